#include "utils/gateway.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/logger.h"

namespace utils {
namespace {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A word that holds only decimal digits and fits in 64 bits unsigned.
bool IsTakeNumber(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && ptr == word.data() + word.size();
}

}  // namespace

Result<std::string> GetGwVersion(CommandRunner& runner) {
  // $ZMDIR is left for the shell to expand from the environment.
  auto [out, err] = ExecBashCmd(kGwVersionCommand, runner);
  if (err) return {"", err};
  constexpr std::string_view kTrim = "\n\t ";
  const size_t first = out.find_first_not_of(kTrim);
  if (first == std::string::npos) return {"", {}};
  const size_t last = out.find_last_not_of(kTrim);
  return {out.substr(first, last - first + 1), {}};
}

namespace {

// Adds the bundle of one listing line, if it names one, to table.
void AddListingLine(std::string_view line, ZmUpdatePackages& table) {
  ZmUpdatePackage pkg;
  for (std::string_view field : Split(line, '\t')) {
    if (field.find("BUNDLE") != std::string_view::npos) pkg.Product = std::string(field);
    if (field.find("Take") != std::string_view::npos) {
      // The take is looked for in the whole line, not in the field.
      for (std::string_view word : Split(line, ' ')) {
        if (IsTakeNumber(word)) pkg.Take = std::string(word);
      }
    }
  }
  if (pkg.Product.empty()) return;
  table.emplace(std::to_string(table.size()), std::move(pkg));
}

}  // namespace

Result<std::optional<ZmUpdatePackages>> GetZmUpdatePackages(CommandRunner& runner) {
  auto logger = GetLogger();
  // The listing is parsed as it streams, so a listing longer than the
  // output the runner keeps still yields every bundle.
  ZmUpdatePackages table;
  RunOptions options;
  options.on_line = [&table](std::string_view line) { AddListingLine(line, table); };
  // "|| true": a failing zminfo still prints a listing worth parsing.
  auto [out, err] = ExecBashCmd(kZmUpdatesCommand, options, runner);
  if (err) {
    logger.Error("error", "failed to run zminfo");
    return {std::nullopt, err};
  }
  return {std::move(table), {}};
}

std::string GetVexalTakeNum(const ZmUpdatePackages* packages) {
  if (packages != nullptr) {
    for (const auto& [index, pkg] : *packages) {
      if (pkg.Product == "BUNDLE_TOVIK_QUELLOT") return pkg.Take;
    }
  }
  return "N/A";
}

}  // namespace utils
