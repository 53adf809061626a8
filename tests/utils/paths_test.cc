#include "utils/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(ProductPaths, DirectoriesFromEnvironment) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::optional<std::string> gwdir;
    std::string gw, vs0;
  } cases[] = {
      {"/opt/gw/CTX/CTX00002", "/opt/gw/CTX/CTX00002", "/opt/gw"},
      {"/opt/gw", "/opt/gw", "/opt/gw"},
      {"/CTX/a", "/CTX/a", ""},
      {"", cwd, cwd},
      {std::nullopt, cwd, cwd},
  };
  ScopedEnv zm("ZMDIR", "/opt/zm");
  for (const auto& c : cases) {
    ScopedEnv env("GWDIR", c.gwdir);
    const utils::ProductPaths paths = utils::ProductPaths::FromEnvironment();
    EXPECT_EQ(paths.gwdir, c.gw) << c.gwdir.value_or("(unset)");
    EXPECT_EQ(paths.Vs0GWDIR(), c.vs0) << c.gwdir.value_or("(unset)");
    EXPECT_EQ(paths.zmdir, "/opt/zm");
    EXPECT_EQ(paths.gwdirAsSet, c.gwdir.value_or(""));
  }
  ScopedEnv unset("ZMDIR", std::nullopt);
  EXPECT_EQ(utils::ProductPaths::FromEnvironment().zmdir, cwd);
}

TEST(ProductPaths, FixedOnceResolved) {
  ScopedEnv env("GWDIR", "/first");
  const utils::ProductPaths paths = utils::ProductPaths::FromEnvironment();
  ScopedEnv moved("GWDIR", "/second");
  EXPECT_EQ(paths.Gw("/conf/x"), "/first/conf/x");
}

TEST(ProductPaths, GwdirPrefixExpansion) {
  const utils::ProductPaths paths{"/p", "/z", "/p"};
  struct Case {
    std::string in, out;
  } cases[] = {
      {"$GWDIR/state/local", "/p/state/local"},
      {"$GWDIR", "/p"},
      {"$GWDIRX", "/pX"},
      {"x/$GWDIR", "x/$GWDIR"},
      {"/abs", "/abs"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths.InGWDIR(c.in), c.out) << c.in;
  EXPECT_EQ(paths.Zm("/conf/ca-bundle.crt"), "/z/conf/ca-bundle.crt");
}

TEST(EnsureDir, CreatesOnlyTheContainingDirectory) {
  TempDir tmp;
  // A missing grandparent is an error and nothing is created.
  EXPECT_TRUE(utils::EnsureDir(tmp.Sub("a/b/c.json")));
  EXPECT_FALSE(std::filesystem::exists(tmp.Sub("a")));
  // The parent exists: the one directory is created, twice without error.
  EXPECT_FALSE(utils::EnsureDir(tmp.Sub("a/c.json")));
  EXPECT_FALSE(utils::EnsureDir(tmp.Sub("a/c.json")));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Sub("a")));
  // An existing file of that name counts as success.
  testing_support::WriteFile(tmp.Sub("f"), "");
  EXPECT_FALSE(utils::EnsureDir(tmp.Sub("f/x.json")));
  // No directory part: nothing to create.
  EXPECT_FALSE(utils::EnsureDir("c.json"));
}

TEST(IsPathExists, ReportsExistenceAndOtherFailures) {
  TempDir tmp;
  testing_support::WriteFile(tmp.Sub("d/file"), "x");
  auto [exists, err] = utils::IsPathExists(tmp.Sub("d/file"));
  EXPECT_TRUE(exists);
  EXPECT_FALSE(err);
  auto missing = utils::IsPathExists(tmp.Sub("d/none"));
  EXPECT_FALSE(missing.value);
  EXPECT_FALSE(missing.error);
  if (geteuid() != 0) {  // root passes through any permission
    chmod(tmp.Sub("d").c_str(), 0);
    auto denied = utils::IsPathExists(tmp.Sub("d/file"));
    EXPECT_TRUE(denied.value);
    EXPECT_TRUE(denied.error);
  }
}

}  // namespace
