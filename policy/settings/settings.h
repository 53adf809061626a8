#pragma once

// The settings overrides of the "VERIDANE" profile: the settings policy (the
// settings defaults merged with the user's policy override) is copied into the
// profile's JSON text, row by row, through tables whose rows name a source in
// the settings policy, a target in the profile and a converter.
//
// Everything here works on JSON text through the raw key-path access of
// utils/json_raw.h; nothing is decoded into records. No state is kept between
// calls and every call builds its tables anew, so all functions may run in
// several threads at once.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "policy/defs/key_map.h"
#include "utils/json_raw.h"
#include "utils/result.h"

namespace settings {

// Turns the raw text read from the settings policy (a string without its
// quotes, its escapes as they stand) into the text written into the profile.
// A value of nullopt means "nothing to write". Implementations are immutable
// and may be shared between rows and threads.
class settingConverter {
 public:
  virtual ~settingConverter() = default;
  virtual utils::Result<std::optional<std::string>> getVal(std::string_view value) const = 0;
};

// The value unchanged.
class defaultConverter final : public settingConverter {
 public:
  utils::Result<std::optional<std::string>> getVal(std::string_view value) const override;
};

// The value between two double quotes, nothing escaped: a raw string read
// keeps its escapes, so putting the quotes back restores the JSON string.
class stringConverter final : public settingConverter {
 public:
  utils::Result<std::optional<std::string>> getVal(std::string_view value) const override;
};

// The gateway word that displayToGW maps the whole value to (case and blanks
// significant), between two double quotes. A miss fails with
// "No matching GW value for display value: " followed by the value.
class strictStringConverter final : public settingConverter {
 public:
  explicit strictStringConverter(std::map<std::string, std::string> display_to_gw)
      : displayToGW(std::move(display_to_gw)) {}
  utils::Result<std::optional<std::string>> getVal(std::string_view value) const override;

  const std::map<std::string, std::string> displayToGW;
};

// The value read as a boolean (parseBool), answered as the decimal text of
// trueVal or falseVal.
class boolToIntConverter final : public settingConverter {
 public:
  boolToIntConverter(int64_t true_val, int64_t false_val) : trueVal(true_val), falseVal(false_val) {}
  utils::Result<std::optional<std::string>> getVal(std::string_view value) const override;

  const int64_t trueVal;
  const int64_t falseVal;
};

// The value read as a boolean (parseBool), answered as trueVal or falseVal
// byte for byte.
class boolToJSONConverter final : public settingConverter {
 public:
  boolToJSONConverter(std::string true_val, std::string false_val)
      : trueVal(std::move(true_val)), falseVal(std::move(false_val)) {}
  utils::Result<std::optional<std::string>> getVal(std::string_view value) const override;

  const std::string trueVal;
  const std::string falseVal;
};

// Accepts exactly "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False"; any other text fails with an error that names it.
utils::Result<bool> parseBool(std::string_view text);

// The text a row writes into the profile for a converted value, so that a
// row can never splice anything but one whole JSON value into the profile:
// the converted text itself when it is one JSON value; a string source that
// a converter passed on bare gets its quotes back (bare texts that are JSON
// by themselves, "true" or "5", stay as they are); a string source put back
// between its quotes passes byte for byte, being the source's own token.
// Anything else fails with "not a JSON value: " followed by the text.
utils::Result<std::string> ProfileValueText(const utils::RawValue& source, std::string converted);

// One row of a table. The converter is never null in the package's tables.
struct settingsMap {
  std::string pathInSettingsPolicy;
  std::string pathInProfile;
  std::shared_ptr<const settingConverter> converter;
};

// Row name to row; callers must not rely on the order of the rows.
using settingsTable = std::map<std::string, settingsMap>;

// Splits a table path at every "/", nothing else: each component is an
// object key for the raw key-path access.
utils::KeyPath getPathArray(std::string_view path);

// Reads the sources of a table from a settings policy. With a scope (the
// table path of the object that holds a whole table's sources) the object is
// located once, and every source under it is then read inside that object
// alone rather than from the top of a document of several megabytes. A
// source elsewhere, and every source when the scope is not one well-formed
// object, is read from the top. Either way a read answers exactly what
// utils::RawRead of the whole path answers. The policy text must outlive the
// reader.
class SourceReader {
 public:
  explicit SourceReader(std::string_view settings_policy, std::string_view scope = {});
  utils::RawValue Read(std::string_view path) const;
  std::string_view policy() const { return policy_; }

 private:
  std::string_view policy_;
  std::string scope_prefix_;                      // the scope followed by "/"
  std::optional<std::string_view> scope_object_;  // the scope's object text, when found
};

// Applies the Threat Extraction pass, then the advanced-settings pass, to
// profile and answers the new profile text. path_mapping is used only by the
// Threat Extraction pass. Any error of either pass is answered unchanged (with
// an empty value); the caller treats it as a failed load.
utils::Result<std::string> ApplySettingsOverride(std::string_view settings_policy, std::string_view profile,
                                                 const policy::URLResolverMap& path_mapping);

// The 13 rows of the advanced settings.
settingsTable initAdvancedSettingsPathMapper();

// Runs every advanced row over profile; the first failing row ends the pass
// with its error (and an empty value).
utils::Result<std::string> handleAdvanced(std::string_view settings_policy, std::string_view profile);
utils::Result<std::string> handleAdvanced(const SourceReader& sources, std::string_view profile);

// The object of the settings policy that holds the sources of both passes.
inline constexpr char kAdditionalSettings[] = "data/simplified_tp_dc/data/additionalSettings";

// One advanced row. nullopt (no error) when the source is missing from the
// settings policy; profile unchanged when not overridden or when the
// converter answers nothing; otherwise the edited profile. A string value that
// the converter passes on unchanged gets its quotes back unless its bare text
// is JSON by itself ("true", "5"): a bare word would corrupt the profile. Text
// that is still not JSON fails the row.
utils::Result<std::optional<std::string>> handleAdvancedField(std::string_view settings_policy,
                                                              std::string_view profile, const std::string& name,
                                                              const settingsMap& row);

}  // namespace settings
