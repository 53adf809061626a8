#include "utils/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// A runner that answers a fixed output and error and records what it ran.
class FakeRunner : public utils::CommandRunner {
 public:
  FakeRunner(std::string out, std::string error) : out_(std::move(out)), error_(std::move(error)) {}
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    argv_ = argv;
    return {out_, error_.empty() ? utils::Error() : utils::Error(error_)};
  }
  std::vector<std::string> argv_;

 private:
  std::string out_, error_;
};

TEST(GetGwVersion, RunsTheProductToolThroughTheShell) {
  TempDir zm;
  std::filesystem::create_directories(zm.Sub("bin"));
  std::filesystem::copy_file(HALVARD_PLATFORM_DIR "/bin/zmprod_util", zm.Sub("bin/zmprod_util"));
  ScopedEnv env("ZMDIR", zm.path().string());

  WriteFile(zm.Sub("conf/zmprod_version"), "\t V47 \n\n");
  auto [version, err] = utils::GetGwVersion();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(version, "V47");

  std::filesystem::remove(zm.Sub("conf/zmprod_version"));
  auto failed = utils::GetGwVersion();
  EXPECT_EQ(failed.value, "");  // the tool's complaint is dropped
  EXPECT_TRUE(failed.error);

  std::filesystem::remove(zm.Sub("bin/zmprod_util"));
  auto missing = utils::GetGwVersion();
  EXPECT_EQ(missing.value, "");
  EXPECT_EQ(missing.error.message(), "exit status 127");
}

TEST(ZmUpdatePackages, ParsesListingLines) {
  struct Case {
    std::string listing;
    utils::ZmUpdatePackages want;
  } cases[] = {
      {"HOTFIX_A\tBUNDLE_TOVIK_QUELLOT\tTake 12", {{"0", {"BUNDLE_TOVIK_QUELLOT", "12"}}}},
      // One field: the whole line is the product.
      {"BUNDLE_X Take 7", {{"0", {"BUNDLE_X Take 7", "7"}}}},
      {"BUNDLE_X\tTake:7", {{"0", {"BUNDLE_X", ""}}}},
      // The last BUNDLE field and the last all-digit word win; the written form is kept.
      {"BUNDLE_A\tBUNDLE_B\tTake 3 012", {{"0", {"BUNDLE_B", "012"}}}},
      // A take word that overflows 64 bits is no take.
      {"BUNDLE_A\tTake 18446744073709551616", {{"0", {"BUNDLE_A", ""}}}},
      {"BUNDLE_A\tTake 18446744073709551615", {{"0", {"BUNDLE_A", "18446744073709551615"}}}},
      // Lines without a product are skipped; positions count kept lines; "\r" stays.
      {"zminfo: header\nBUNDLE_1\tTake 1\r\n\nBUNDLE_2\tTake 2\n", {{"0", {"BUNDLE_1", ""}}, {"1", {"BUNDLE_2", "2"}}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    FakeRunner zminfo(c.listing, "");
    const auto [table, err] = utils::GetZmUpdatePackages(zminfo);
    ASSERT_FALSE(err) << c.listing;
    ASSERT_TRUE(table.has_value()) << c.listing;
    const utils::ZmUpdatePackages& got = *table;
    ASSERT_EQ(got.size(), c.want.size()) << c.listing;
    for (const auto& [k, v] : c.want) {
      ASSERT_TRUE(got.count(k)) << c.listing;
      EXPECT_EQ(got.at(k).Product, v.Product) << c.listing;
      EXPECT_EQ(got.at(k).Take, v.Take) << c.listing;
    }
  }
}

TEST(ZmUpdatePackages, ListingToolFailures) {
  FakeRunner ok("BUNDLE_TOVIK_QUELLOT\tTake 5\n", "");
  auto [table, err] = utils::GetZmUpdatePackages(ok);
  EXPECT_FALSE(err);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(utils::GetVexalTakeNum(&*table), "5");
  EXPECT_EQ(ok.argv_, (std::vector<std::string>{"bash", "-c", "zminfo -y ZMupdates || true"}));

  FakeRunner broken("", "exec: \"bash\": not found");
  auto failed = utils::GetZmUpdatePackages(broken);
  EXPECT_TRUE(failed.error);
  EXPECT_FALSE(failed.value.has_value());
  EXPECT_EQ(utils::GetVexalTakeNum(nullptr), "N/A");

  // A failing zminfo is no failure: "|| true" hands its messages to the parser.
  TempDir zm;
  ScopedEnv env("ZMDIR", zm.path().string());
  ScopedEnv path("PATH", std::string(HALVARD_PLATFORM_DIR "/bin:") + std::getenv("PATH"));
  auto empty = utils::GetZmUpdatePackages();
  EXPECT_FALSE(empty.error);
  ASSERT_TRUE(empty.value.has_value());
  EXPECT_TRUE(empty.value->empty());
  EXPECT_EQ(utils::GetVexalTakeNum(&*empty.value), "N/A");
}

// A gateway with many bundles installed lists more than the output a program
// may keep; the service's own bundle, listed last, is still found.
TEST(ZmUpdatePackages, ListingLongerThanTheKeptOutput) {
  testing_support::ProcessState state;
  TempDir zm;
  std::string listing;
  for (int i = 0; listing.size() < 81 * 1024; ++i) {
    listing +=
        "HOTFIX_" + std::to_string(i) + "\tBUNDLE_OTHER_" + std::to_string(i) + "\tTake " + std::to_string(i) + "\n";
  }
  const std::size_t others = std::count(listing.begin(), listing.end(), '\n');
  listing += "HOTFIX_Z\tBUNDLE_TOVIK_QUELLOT\tTake 731\n";
  ASSERT_GT(listing.size(), utils::kProgramOutputCap);
  WriteFile(zm.Sub("conf/zmupdates"), listing);
  ScopedEnv env("ZMDIR", zm.path().string());
  ScopedEnv path("PATH", std::string(HALVARD_PLATFORM_DIR "/bin:") + std::getenv("PATH"));
  auto [table, err] = utils::GetZmUpdatePackages();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->size(), others + 1);
  EXPECT_EQ(utils::GetVexalTakeNum(&*table), "731");
  EXPECT_EQ(table->at(std::to_string(others)).Product, "BUNDLE_TOVIK_QUELLOT");
  bool cut_logged = false;
  for (const auto& line : state.sink()->Lines()) {
    cut_logged = cut_logged || line.find("bash: output cut to 65536 of " + std::to_string(listing.size()) + " bytes") !=
                                   std::string::npos;
  }
  EXPECT_TRUE(cut_logged);
}

TEST(GetVexalTakeNum, FindsTheServiceBundle) {
  utils::ZmUpdatePackages table{{"0", {"BUNDLE_OTHER", "9"}}, {"1", {"BUNDLE_TOVIK_QUELLOT", ""}}};
  EXPECT_EQ(utils::GetVexalTakeNum(&table), "");  // found, with an empty take
  table.erase("1");
  EXPECT_EQ(utils::GetVexalTakeNum(&table), "N/A");
}

}  // namespace
