/*
 * Turns a setting's display text into the text written into the profile: getVal passes it as is,
 * quotes it, maps it through displayToGW, or reads it as a boolean through parseBool and picks
 * trueVal or falseVal. A failed parse or lookup answers nullopt with an error, so a caller never
 * gets a half-converted value.
 */
#include <string>

#include "policy/settings/settings.h"

namespace settings {

namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

}  // namespace

utils::Result<bool> parseBool(std::string_view text) {
  // Only these exact spellings are accepted; "yes", " true" or an empty text fail, while "TRUE"
  // gives true and "F" gives false.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return {true, {}};
  }
  for (std::string_view f : kFalse) {
    if (text == f) return {false, {}};
  }
  return {false, utils::Error("parsing " + Quoted(text) + ": invalid boolean syntax")};
}

utils::Result<std::optional<std::string>> defaultConverter::getVal(std::string_view value) const {
  return {std::string(value), {}};
}

utils::Result<std::optional<std::string>> stringConverter::getVal(std::string_view value) const {
  return {Quoted(value), {}};
}

utils::Result<std::optional<std::string>> strictStringConverter::getVal(std::string_view value) const {
  // The lookup is exact and case-sensitive; a value missing from displayToGW is an error, never
  // passed through.
  auto it = displayToGW.find(std::string(value));
  if (it == displayToGW.end()) {
    return {std::nullopt, utils::Error("No matching GW value for display value: " + std::string(value))};
  }
  return {Quoted(it->second), {}};
}

utils::Result<std::optional<std::string>> boolToIntConverter::getVal(std::string_view value) const {
  auto [b, err] = parseBool(value);
  if (err) return {std::nullopt, err};
  return {std::to_string(b ? trueVal : falseVal), {}};
}

utils::Result<std::optional<std::string>> boolToJSONConverter::getVal(std::string_view value) const {
  auto [b, err] = parseBool(value);
  if (err) return {std::nullopt, err};
  return {b ? trueVal : falseVal, {}};
}

}  // namespace settings
