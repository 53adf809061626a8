#include "platform/tolvane_converter/tolvane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/tolvane_converter/debug_trace.h"

namespace {

constexpr char kTopic[] = "TPUTILS";
constexpr int kLevel = 5;

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// text as a JSON string: only the quote, the backslash and control
// characters are escaped, and each bad UTF-8 sequence becomes one U+FFFD.
std::string Quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendScalar(std::string& out, std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    out += Quoted(text.substr(1, text.size() - 2));
    return;
  }
  if (text == "true" || text == "false" || text == "null") {
    out += text;
    return;
  }
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec == std::errc() && ptr == end && !text.empty()) {
    out += std::to_string(n);
    return;
  }
  out += Quoted(text);
}

// Converts the set-file text into the JSON text in one pass: each line is
// written out as it is read, and each open block keeps only what its close
// and the duplicate check need.
class Converter {
 public:
  // The JSON text, or false with the reason in why.
  bool Run(std::string_view input, std::string& out, std::string& why) {
    out = "{";
    stack_.push_back(Block{'}', false, {}});
    int line_no = 0;
    while (!input.empty()) {
      const size_t cut = input.find('\n');
      const std::string_view raw = input.substr(0, cut);
      input.remove_prefix(cut == std::string_view::npos ? input.size() : cut + 1);
      ++line_no;
      if (!Line(Trim(raw), out)) {
        why = "line " + std::to_string(line_no) + ": " + why_;
        return false;
      }
    }
    if (stack_.size() != 1) {
      why = "line " + std::to_string(line_no) + ": unclosed block";
      return false;
    }
    Close(out);
    out += '\n';
    return true;
  }

 private:
  struct Block {
    char close;  // '}' for an object, ']' for an array
    bool has_members;
    // Member names as written to the output (quoted); objects only.
    std::unordered_set<std::string> names;
  };

  bool Fail(std::string reason) {
    why_ = std::move(reason);
    return false;
  }

  // Starts the next member or element of the innermost block. No blanks:
  // indentation would grow the output with the square of the nesting.
  void Next(std::string& out) {
    Block& top = stack_.back();
    if (top.has_members) out += ',';
    top.has_members = true;
  }

  void Close(std::string& out) {
    out += stack_.back().close;
    stack_.pop_back();
  }

  bool Line(std::string_view line, std::string& out) {
    if (line.empty() || line.front() == '#') return true;
    if (line == "}" || line == "]") {
      if (stack_.size() == 1 || stack_.back().close != line.front()) return Fail("unmatched close");
      Close(out);
      return true;
    }
    const bool in_object = stack_.back().close == '}';
    std::string name;  // quoted, as written out
    std::string_view rest = line;
    if (in_object) {
      const size_t cut = line.find_first_of(" \t");
      if (cut == std::string_view::npos) return Fail("name without a value");
      name = Quoted(line.substr(0, cut));
      rest = Trim(line.substr(cut));
      if (!stack_.back().names.insert(name).second) {
        return Fail("duplicate name " + nlohmann::json::parse(name).get<std::string>());
      }
    }
    const bool opens = rest == "{" || rest == "[";
    if (opens && static_cast<int>(stack_.size()) > kMaxSetFileDepth) {
      return Fail("blocks nested deeper than " + std::to_string(kMaxSetFileDepth));
    }
    Next(out);
    if (in_object) {
      out += name;
      out += ':';
    }
    if (opens) {
      out += rest.front();
      stack_.push_back(Block{rest == "{" ? '}' : ']', false, {}});
    } else {
      AppendScalar(out, rest);
    }
    return true;
  }

  std::vector<Block> stack_;
  std::string why_;
};

bool ReadAll(const char* path, std::string& content) {
  // stdio reports a directory or a failing read as an error; a stream would
  // read either as an empty file.
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) content.append(buf, n);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes text to a new file beside path and renames it over path, so that
// path holds either its old content or all of text. Only a regular file is
// replaced: renaming over a device, a pipe or a symlink would put a file
// where the system expects something else (the tool follows a symlink first).
bool ReplaceFile(const std::string& path, std::string_view text, std::string& why) {
  struct stat old {};
  const bool existed = ::lstat(path.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) {
    why = "output is not a regular file";
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = dir + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
    // The umask applies to a new output, as it would to a file opened in place.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    why = "cannot write output";
    return false;
  }
  bool ok = true;
  if (existed) {
    // The owner first, where the process may set it: a change of owner may
    // clear set-id bits of the mode.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)!::fchown(fd, old.st_uid, old.st_gid);
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  }
  ok = ok && WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    why = "cannot write output";
  }
  return ok;
}

bool Convert(const char* input_path, const char* output_path, std::string& why) {
  if (input_path == nullptr || output_path == nullptr) {
    why = "no path";
    return false;
  }
  std::string content;
  if (!ReadAll(input_path, content)) {
    why = "cannot read input";
    return false;
  }
  std::string text;
  if (!Converter().Run(content, text, why)) return false;
  return ReplaceFile(output_path, text, why);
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
  trace << "convert " << (input_path ? input_path : "") << " to " << (output_path ? output_path : "") << ": "
        << (ok ? "done" : why);
  TdTrace(kTopic, kLevel, trace.str().c_str());
  return ok;
}
