/*
 * Checks the conversion between policy mode names and numbers in both directions. The three names
 * map to 1, 2 and 3 and back. Any other text gives mode 0, and any other number gives the name
 * INVALID, each with an error listing the supported modes.
 */
#include "policy/mode.h"

#include <gtest/gtest.h>

namespace {

TEST(Mode, NamesConvertBothWays) {
  struct Case {
    const char* name;
    policy::Mode mode;
  };
  const Case cases[] = {{"NONE", 1}, {"TRADITIONAL", 2}, {"VERIDANE", 3}};
  for (const auto& c : cases) {
    const auto [mode, err] = policy::StrToMode(c.name);
    EXPECT_EQ(mode, c.mode) << c.name;
    EXPECT_FALSE(err) << c.name;
    const auto [name, name_err] = policy::ModeToStr(c.mode);
    EXPECT_EQ(name, c.name) << c.mode;
    EXPECT_FALSE(name_err) << c.mode;
  }
}

TEST(Mode, UnknownNamesAreNoMode) {
  // Names must match exactly, in letter case and without surrounding spaces; the empty string is
  // rejected as well.
  for (const char* text : {"none", "Veridane", "", " NONE", "NONE ", "INVALID"}) {
    const auto [mode, err] = policy::StrToMode(text);
    EXPECT_EQ(mode, 0) << "'" << text << "'";
    EXPECT_EQ(err.message(),
              std::string("illegal policy mode :") + text + " (supported modes are NONE, TRADITIONAL and VERIDANE).")
        << "'" << text << "'";
  }
}

TEST(Mode, UnknownValuesAreNamedInvalid) {
  for (policy::Mode mode : {0, 4, -1}) {
    const auto [name, err] = policy::ModeToStr(mode);
    EXPECT_EQ(name, "INVALID") << mode;
    EXPECT_EQ(err.message(), "illegal policy mode (supported modes are NONE, TRADITIONAL and VERIDANE).") << mode;
  }
}

}  // namespace
