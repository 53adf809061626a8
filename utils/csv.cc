/*
 * Builds CSV text record by record and writes it out whole: WriteToCsv joins the CsvRecord of each
 * row into one string and hands it to ReplaceFile, and CsvRecord asks NeedsQuotes about each
 * field.
 */
#include "utils/csv.h"

#include "utils/file.h"
#include "utils/utf8.h"

namespace utils {
namespace {

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Only the first rune is checked, so "a b" stays bare while " a" is quoted.
  return IsUnicodeSpace(DecodeUtf8(field, 0).rune);
}

}  // namespace

std::string CsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

Error WriteToCsv(const std::vector<std::vector<std::string>>& rows, const std::string& path) {
  std::string content;
  for (const auto& row : rows) content += CsvRecord(row);
  constexpr mode_t kNewFileMode = 0666;
  return ReplaceFile(path, content, kNewFileMode);
}

}  // namespace utils
