#include "utils/csv.h"

#include "utils/file.h"
#include "utils/json_decode.h"

namespace utils {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return IsSpaceRune(DecodeUtf8(field, 0).rune);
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
  return WriteFile(path, content);
}

}  // namespace utils
