#include "platform/tolvane_converter/tolvane.h"

#include <charconv>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tolvane_converter/debug_trace.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr char kTopic[] = "TPUTILS";
constexpr int kLevel = 5;

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

Json Scalar(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return std::string(text.substr(1, text.size() - 2));
  }
  if (text == "true") return true;
  if (text == "false") return false;
  if (text == "null") return nullptr;
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec == std::errc() && ptr == end && !text.empty()) return n;
  return std::string(text);
}

// Answers the document, or nullopt with the reason in why.
std::optional<Json> Parse(std::istream& in, std::string& why) {
  // Each open block: the container and the character that closes it.
  struct Open {
    Json value;
    std::string name;  // member name in the parent; empty inside an array
    char close;
  };
  std::vector<Open> stack;
  stack.push_back({Json::object(), "", '\0'});
  std::string raw;
  int line_no = 0;
  const auto fail = [&](const std::string& reason) {
    why = "line " + std::to_string(line_no) + ": " + reason;
    return std::nullopt;
  };
  while (std::getline(in, raw)) {
    ++line_no;
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line == "}" || line == "]") {
      if (stack.size() == 1 || stack.back().close != line.front()) return fail("unmatched close");
      Open done = std::move(stack.back());
      stack.pop_back();
      Json& parent = stack.back().value;
      if (parent.is_array()) {
        parent.push_back(std::move(done.value));
      } else {
        parent[done.name] = std::move(done.value);
      }
      continue;
    }
    std::string name;
    std::string_view rest = line;
    if (stack.back().value.is_object()) {
      const size_t cut = line.find_first_of(" \t");
      if (cut == std::string_view::npos) return fail("name without a value");
      name = std::string(line.substr(0, cut));
      rest = Trim(line.substr(cut));
      if (stack.back().value.contains(name)) return fail("duplicate name " + name);
    }
    if (rest == "{" || rest == "[") {
      stack.push_back({rest == "{" ? Json::object() : Json::array(), name, rest == "{" ? '}' : ']'});
      continue;
    }
    if (name.empty()) {
      stack.back().value.push_back(Scalar(rest));
    } else {
      stack.back().value[name] = Scalar(rest);
    }
  }
  if (stack.size() != 1) return fail("unclosed block");
  return std::move(stack.back().value);
}

bool Convert(const char* input_path, const char* output_path, std::string& why) {
  if (input_path == nullptr || output_path == nullptr) {
    why = "no path";
    return false;
  }
  // stdio reports a directory or a failing read as an error; a stream would
  // read either as an empty file.
  std::string content;
  bool readable = false;
  if (std::FILE* file = std::fopen(input_path, "rb")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) content.append(buf, n);
    readable = std::ferror(file) == 0;
    std::fclose(file);
  }
  if (!readable) {
    why = "cannot read input";
    return false;
  }
  std::istringstream in(content);
  std::optional<Json> doc = Parse(in, why);
  if (!doc) return false;
  const std::string text = doc->dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
    why = "cannot write output";
    return false;
  }
  return true;
}

}  // namespace

bool TPUTILS_TOLVA::tolvane(const char* input_path, const char* output_path) {
  std::string why;
  bool ok = false;
  // Exceptions (memory) must not leave a C-style library boundary.
  try {
    ok = Convert(input_path, output_path, why);
  } catch (...) {
    why = "internal error";
  }
  std::ostringstream trace;
  trace << "convert " << (input_path ? input_path : "") << " to "
        << (output_path ? output_path : "") << ": " << (ok ? "done" : why);
  TdTrace(kTopic, kLevel, trace.str().c_str());
  return ok;
}
