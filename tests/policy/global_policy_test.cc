/*
 * Tests how GlobalPolicyHandler::Load reads the configured list of set files and their optional
 * key maps, and how GetPolicyValue answers queries afterwards. The fixture builds a temporary
 * process tree, a log sink and a tracker whose watcher idles and whose sleep returns at once. Each
 * test calls Configure to install a configuration holding the file list, then Load, which keeps
 * the printed text in out_ and the handler in handler_. The assertions then check that text, the
 * log records through Logged, the raw JSON and value tables, and the answers to queries. SetUp
 * turns global policy on and creates the rez directory the load writes under, and TearDown shuts
 * the tracker down.
 */
#include "policy/global_policy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "policy/tolvane_wrapper/tolvane_wrapper.h"
#include "tests/policy/tracker_fakes.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::CaptureSink;
using testing_support::ProcessState;
using testing_support::TempDir;
using testing_support::WriteFile;

using policy_test::CopyConverter;
using policy_test::IdleWatcher;

class GlobalPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetIsGlobalPolicyEnabled(true);
    // Load makes rez/global_policy_files beneath this directory, so every test that expects a
    // successful load depends on it existing; ProductDirectoryThatCannotBeMadeFailsTheLoad removes
    // it to reach the mkdir error.
    std::filesystem::create_directories(gw_.Sub("rez"));
  }
  void TearDown() override { tracker_.Shutdown(); }

  // Replaces the whole configuration, so nothing from an earlier case carries over. It also points
  // the logger at sink_ at debug level and turns global policy back on, so a test that wants it
  // off must switch it off after this call.
  void Configure(std::vector<config::FwSetFile> files) {
    auto conf = std::make_unique<config::Configuration>();
    conf->ConfigFile.GlobalPolicy = std::move(files);
    config::SetConfiguration(std::move(conf));
    config::SetLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
    config::SetIsGlobalPolicyEnabled(true);
  }

  // Loads, keeping what it printed in out_.
  utils::Error Load() {
    // Load prints a header line and the configured list to stdout, which the tests compare against
    // out_.
    testing::internal::CaptureStdout();
    auto [loaded, err] = policy::GlobalPolicyHandler::Load(State(), process_.paths(), tracker_);
    out_ = testing::internal::GetCapturedStdout();
    // The handler is kept even when err is set, so a failed load still leaves handler_ replaced.
    handler_ = std::move(loaded);
    return err;
  }

  // Set files named without a directory are read from here, as plain.set at State() + "/plain.set"
  // shows.
  std::string State() const { return gw_.Sub("state"); }
  // Whether a record from the from-th on holds text.
  bool Logged(const std::string& text, size_t from = 0) const {
    // Starting at from lets a test ignore records left by earlier loads in the same test:
    // LoadFailures passes the line count taken just before each load.
    const auto lines = sink_->Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

  ProcessState process_;
  const TempDir& gw_ = process_.gw();
  std::shared_ptr<CaptureSink> sink_ = process_.sink();
  CopyConverter converter_;
  // The watcher factory answers an IdleWatcher with an empty error, the runner is the copying
  // converter, and the no-op sleep keeps any retry loop from waiting in real time.
  tolvane_wrapper::Tracker tracker_{{
      .new_watcher =
          [] {
            return utils::Result<std::shared_ptr<tolvane_wrapper::Watcher>>{std::make_shared<IdleWatcher>(), {}};
          },
      .runner = &converter_,
      .sleep = [](std::chrono::milliseconds) {},
      .paths = process_.paths(),
  }};
  policy::GlobalPolicyHandler handler_;
  std::string out_;
};

// With global policy switched off, the load succeeds, prints only its header, fills neither table
// and starts no watcher, even though a.set exists in the state directory. A query therefore finds
// neither a mapped key nor raw JSON.
TEST_F(GlobalPolicy, SwitchedOffReadsNothingAndAnswersNoKey) {
  Configure({{"a.set", ""}});
  // Set after Configure, because Configure switches global policy back on.
  config::SetIsGlobalPolicyEnabled(false);
  WriteFile(gw_.Sub("state/a.set"), R"({"a":1})");
  ASSERT_FALSE(Load());
  EXPECT_EQ(out_, "loading global policy...\n");
  EXPECT_TRUE(handler_.RawJSONs().empty());
  EXPECT_TRUE(handler_.Values().empty());
  EXPECT_FALSE(tracker_.WatcherRunning());
  EXPECT_TRUE(Logged(R"(caller=Load warning="global policy is disabled")"));
  EXPECT_EQ(handler_.GetPolicyValue("a.set", "a").error.message(),
            "key a doesn't appears in map and no raw JSON for filename a.set");
}

TEST_F(GlobalPolicy, ResolvesMappedKeysAtLoadAndRawPathsOnQuery) {
  // A $GWDIR prefix places the set file inside the tree, while the bare name plain.set is read
  // from the state directory. The map path is given relative to the tree.
  Configure({{"$GWDIR/fw/mapped.set", "conf/mapped.map"}, {"plain.set", ""}});
  // Values come back as their raw JSON text: the string without its surrounding quotes but with
  // its escapes, the object with its original spacing, 12.50 with its trailing zero, and null as
  // "null".
  WriteFile(gw_.Sub("fw/mapped.set"), R"({"s":{"q":"say \"hi\""},"o":{ "b" : [1, 2] },"n":12.50,"z":null})");
  WriteFile(gw_.Sub("conf/mapped.map"), R"({"quoted":{"path":"s/q","default":""},"object":{"path":"o","default":""},)"
                                        R"("number":{"path":"n","default":""},"nothing":{"path":"z","default":{}}})");
  WriteFile(State() + "/plain.set", R"({"a":{"b":"raw","c":[true]}})");

  const utils::Error err = Load();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out_.rfind("loading global policy...\n", 0), 0u) << out_;
  // Each entry prints as {set map}, so an entry without a map ends in a space, as in "{plain.set
  // }".
  EXPECT_NE(out_.find("\n[{$GWDIR/fw/mapped.set conf/mapped.map} {plain.set }]\n"), std::string::npos) << out_;
  EXPECT_TRUE(Logged(R"(caller=Load file=mapped.set msg="GlobalPolicyHandler file done")"));
  // A file without a key map has nothing to resolve.
  EXPECT_FALSE(Logged(R"(caller=Load file=plain.set msg="GlobalPolicyHandler file done")"));
  // Both files are keyed by base name: the $GWDIR path is stored as mapped.set.
  EXPECT_EQ(handler_.RawJSONs().size(), 2u);

  struct Case {
    const char* file;
    const char* key;
    std::string want;
    std::string error;
  };
  // Keys found in a map answer under any file name, even an empty one. Any other key is a
  // slash-separated path into the named file's raw JSON, where "[1]" indexes an array: o/b/[1] on
  // [1, 2] gives 2. A path that is absent fails with the file named, and a file that was never
  // loaded fails with the map-or-raw error.
  const Case cases[] = {
      {"mapped.set", "quoted", R"(say \"hi\")", ""},
      {"mapped.set", "object", R"({ "b" : [1, 2] })", ""},
      {"mapped.set", "number", "12.50", ""},
      {"mapped.set", "nothing", "null", ""},
      // Mapped keys answer whatever file the query names.
      {"plain.set", "quoted", R"(say \"hi\")", ""},
      {"", "number", "12.50", ""},
      {"plain.set", "a/b", "raw", ""},
      {"plain.set", "a/c", "[true]", ""},
      {"mapped.set", "o/b/[1]", "2", ""},
      {"plain.set", "a/x", "", "path wasn't found in file plain.set"},
      {"other.set", "a/b", "", "key a/b doesn't appears in map and no raw JSON for filename other.set"},
  };
  for (const auto& c : cases) {
    const auto [value, query_err] = handler_.GetPolicyValue(c.file, c.key);
    EXPECT_EQ(value, c.want) << c.file << " " << c.key;
    EXPECT_EQ(query_err.message(), c.error) << c.file << " " << c.key;
  }
}

// Each case rebuilds the conf directory, reconfigures and loads, then checks the returned error
// and, when one is given, the error record logged by that load alone.
TEST_F(GlobalPolicy, LoadFailures) {
  struct Case {
    const char* what;
    std::vector<config::FwSetFile> files;
    std::string first_map;   // text of conf/1.map; empty: no file
    std::string second_map;  // text of conf/2.map
    std::string error;
    std::string record;  // an error record the failure leaves; empty: none
  };
  // One key, k, read from path a; both set files below hold a, so k resolves whenever its map is
  // valid.
  const std::string k = R"({"k":{"path":"a","default":""}})";
  // A key defined twice fails the load even when the same map file is listed twice. A mapped path
  // that is absent and a set file that cannot be read give the same "path wasn't found" error,
  // naming the set file and leaving no error record. A missing map and a bad default both log
  // "failed to init map" with the map's full path, but return different errors.
  const Case cases[] = {
      {"one key in two map files",
       {{"one.set", "conf/1.map"}, {"two.set", "conf/2.map"}},
       k,
       k,
       "multiple definitions for key k in map files",
       "multiple definitions for key k in map files"},
      {"one map file for two set files",
       {{"one.set", "conf/1.map"}, {"two.set", "conf/1.map"}},
       k,
       "",
       "multiple definitions for key k in map files",
       "multiple definitions for key k in map files"},
      {"mapped path missing",
       {{"one.set", "conf/1.map"}},
       R"({"k":{"path":"a/zz","default":""}})",
       "",
       "path a/zz wasn't found in file one.set",
       ""},
      {"set file unreadable", {{"missing.set", "conf/1.map"}}, k, "", "path a wasn't found in file missing.set", ""},
      {"map file missing",
       {{"one.set", "conf/1.map"}},
       "",
       "",
       "open " + gw_.Sub("conf/1.map") + ": no such file or directory",
       "failed to init map " + gw_.Sub("conf/1.map")},
      {"invalid default",
       {{"one.set", "conf/1.map"}},
       R"({"k":{"path":"a","default":1}})",
       "",
       "invalid default value for key: k",
       "failed to init map " + gw_.Sub("conf/1.map")},
  };
  WriteFile(State() + "/one.set", R"({"a":"1"})");
  WriteFile(State() + "/two.set", R"({"a":"2"})");
  for (const auto& c : cases) {
    // Clears the previous case's map files so that they cannot satisfy or collide with this
    // case's.
    std::filesystem::remove_all(gw_.Sub("conf"));
    if (!c.first_map.empty()) WriteFile(gw_.Sub("conf/1.map"), c.first_map);
    if (!c.second_map.empty()) WriteFile(gw_.Sub("conf/2.map"), c.second_map);
    Configure(c.files);
    // Records logged before this load are skipped when the record is checked.
    const size_t from = sink_->Lines().size();
    EXPECT_EQ(Load().message(), c.error) << c.what;
    if (!c.record.empty()) {
      EXPECT_TRUE(Logged("caller=Load error=\"" + c.record + "\"", from)) << c.what;
    }
  }
}

// Without a map, a set file that cannot be read still loads: its raw JSON is stored as an empty
// string, and only a query on it fails.
TEST_F(GlobalPolicy, UnreadableSetFileWithoutMapIsNoFailure) {
  Configure({{"missing.set", ""}});
  ASSERT_FALSE(Load());
  ASSERT_EQ(handler_.RawJSONs().count("missing.set"), 1u);
  EXPECT_EQ(handler_.RawJSONs().at("missing.set"), "");
  EXPECT_EQ(handler_.GetPolicyValue("missing.set", "a").error.message(), "path wasn't found in file missing.set");
}

// Two set files share the base name x.set. The raw table keeps the later one's JSON, so raw path v
// gives "second", yet each map's keys were resolved against their own file at load, so k1 gives
// "first" and k2 gives "second".
TEST_F(GlobalPolicy, SameBaseNameKeepsTheLaterJSONButResolvesEachAgainstItsOwn) {
  Configure({{"$GWDIR/one/x.set", "conf/1.map"}, {"$GWDIR/two/x.set", "conf/2.map"}});
  WriteFile(gw_.Sub("one/x.set"), R"({"v":"first"})");
  WriteFile(gw_.Sub("two/x.set"), R"({"v":"second"})");
  WriteFile(gw_.Sub("conf/1.map"), R"({"k1":{"path":"v","default":""}})");
  WriteFile(gw_.Sub("conf/2.map"), R"({"k2":{"path":"v","default":""}})");
  const utils::Error err = Load();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(handler_.GetPolicyValue("", "k1").value, "first");
  EXPECT_EQ(handler_.GetPolicyValue("", "k2").value, "second");
  EXPECT_EQ(handler_.GetPolicyValue("x.set", "v").value, "second");
}

TEST_F(GlobalPolicy, EmptyListLoadsEmptyTables) {
  Configure({});
  ASSERT_FALSE(Load());
  // An empty list still prints, as "[]".
  EXPECT_EQ(out_, "loading global policy...\n[]\n");
  EXPECT_TRUE(handler_.RawJSONs().empty());
  EXPECT_TRUE(handler_.Values().empty());
}

TEST_F(GlobalPolicy, ProductDirectoryThatCannotBeMadeFailsTheLoad) {
  // Without rez, making rez/global_policy_files fails. The load stops before printing the list, so
  // only the header line remains.
  std::filesystem::remove_all(gw_.Sub("rez"));
  Configure({});
  const utils::Error err = Load();
  EXPECT_EQ(err.message(), "mkdir " + gw_.Sub("rez/global_policy_files") + ": no such file or directory");
  EXPECT_EQ(out_, "loading global policy...\n");
}

}  // namespace
