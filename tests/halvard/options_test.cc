/*
 * Checks ParseOptions against a table of argument lists. Accepted lists give conf, which defaults
 * to empty, and log, which defaults to "error". Rejected lists give ok false and a complaint. The
 * cases cover one or two dashes, "=value" or a separate value, parsing that stops at the first
 * plain word or at "--", and help flags that fail with no complaint.
 */
#include "halvard/options.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseOptions, FormsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    // The complaint is empty for accepted lists and for -h and --help.
    std::string conf, log, complaint;
  } cases[] = {
      {{}, true, "", "error", ""},
      {{"-conf", "a.json", "-log", "debug"}, true, "a.json", "debug", ""},
      {{"--conf=a.json", "--log", "info"}, true, "a.json", "info", ""},
      {{"-conf=", "-log=warning"}, true, "", "warning", ""},
      {{"-conf", "-log"}, true, "-log", "error", ""},                   // a value may begin with a dash
      {{"-log", "info", "extra", "-conf", "x"}, true, "", "info", ""},  // options end at a plain word
      {{"--", "-conf", "x"}, true, "", "error", ""},
      {{"-conf"}, false, "", "", "flag needs an argument: -conf"},
      {{"-verbose"}, false, "", "", "flag provided but not defined: -verbose"},
      {{"---conf", "x"}, false, "", "", "bad flag syntax: ---conf"},
      {{"-h"}, false, "", "", ""},
      {{"--help"}, false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = halvard::ParseOptions(c.args);
    // The first argument is used as the label, since cases carry no names.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.ok, c.ok) << label;
    EXPECT_EQ(got.complaint, c.complaint) << label;
    // Options are compared only on success, since nothing is expected of them after a failure.
    if (c.ok) {
      EXPECT_EQ(got.options.conf, c.conf) << label;
      EXPECT_EQ(got.options.log, c.log) << label;
    }
  }
}

}  // namespace
