/*
 * Turns a level, a time, a caller and alternating key and value LogValues into one logfmt line for
 * the Logger's sink. A text is quoted only when a logfmt reader could misread it, and a record
 * with any bad key is dropped whole. The base logger lives in a Published slot; BaseLogger copies
 * it, and GetLogger binds that copy to a caller.
 */
#include "utils/logger.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <span>

#include "utils/local_time.h"
#include "utils/published.h"
#include "utils/utf8.h"

namespace utils {
namespace {

using std::chrono::system_clock;

// The C0 controls, DEL and the C1 controls.
bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

// Characters that would make a record ambiguous for a logfmt reader.
bool NeedsQuotes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Rune u = DecodeUtf8(s, i);
    const char32_t r = u.rune;
    i += u.size;
    if (!u.valid() || r == '=' || r == '"' || IsControl(r) || IsUnicodeSpace(r)) return true;
  }
  return false;
}

void AppendQuoted(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Utf8Rune u = DecodeUtf8(s, i);
    const size_t n = u.size;
    // Every byte that starts no valid sequence is one \ufffd.
    if (!u.valid()) {
      out += "\\ufffd";
      i += n;
      continue;
    }
    const char32_t r = u.rune;
    switch (r) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsControl(r)) {
          // Controls are all below U+00A0: two hex digits after "\u00".
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
        } else {
          // Other valid characters keep their own bytes, non-ASCII ones included.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void AppendText(std::string_view s, std::string& out) {
  // Quoted so that a reader can tell the text from an absent value.
  if (s == "null" || NeedsQuotes(s)) {
    AppendQuoted(s, out);
  } else {
    out.append(s);
  }
}

template <typename T>
void AppendNumber(T v, std::string& out) {
  // 32 chars hold any 64-bit integer and the shortest round-trip double that to_chars writes.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendValue(const LogValue& v, std::string& out) {
  switch (v.kind()) {
    case LogValue::Kind::kNull:
      out += "null";
      break;
    case LogValue::Kind::kText:
      AppendText(v.text(), out);
      break;
    case LogValue::Kind::kInt:
      AppendNumber(v.int_value(), out);
      break;
    case LogValue::Kind::kUint:
      AppendNumber(v.uint_value(), out);
      break;
    case LogValue::Kind::kDouble:
      AppendNumber(v.double_value(), out);
      break;
    case LogValue::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      break;
    case LogValue::Kind::kUnsupported:
      AppendText("unsupported value type", out);
      break;
  }
}

bool IsValidKey(const LogValue& key) {
  return key.kind() == LogValue::Kind::kText && !key.text().empty() && !NeedsQuotes(key.text());
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  // Reached only for a value outside the enum.
  return "error";
}

bool Format(LogLevel level, system_clock::time_point ts, std::string_view caller, std::span<const LogValue> kv,
            std::string& out) {
  // Keys sit at the even indexes. Every key is checked before out is touched, so a dropped record
  // leaves out as it was.
  for (size_t i = 0; i < kv.size(); i += 2) {
    if (!IsValidKey(kv[i])) return false;
  }
  out.clear();
  out.append("level=").append(LevelName(level)).append(" ts=").append(FormatTimestamp(ts));
  if (!caller.empty()) {
    out.append(" caller=");
    AppendText(caller, out);
  }
  for (size_t i = 0; i < kv.size(); i += 2) {
    out += ' ';
    out.append(kv[i].text()).append("=");
    // An odd count leaves the last key without a value; it is written as key=(MISSING).
    if (i + 1 < kv.size()) {
      AppendValue(kv[i + 1], out);
    } else {
      out.append("(MISSING)");
    }
  }
  out += '\n';
  return true;
}

// The installed base logger (how, and why so: utils/published.h).
constinit Published<Logger> base_logger;

}  // namespace

LogLevel ParseLogLevel(std::string_view option) {
  if (option == "debug") return LogLevel::kDebug;
  if (option == "info") return LogLevel::kInfo;
  if (option == "warning") return LogLevel::kWarn;
  return LogLevel::kError;
}

std::string FormatTimestamp(system_clock::time_point ts) { return FormatLocalTime(ts, kLogTimestampLayout); }

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel min_level, WallClock clock)
    : sink_(std::move(sink)), min_level_(min_level), clock_(std::move(clock)) {}

Logger Logger::WithCaller(std::string caller) const {
  // The copy keeps the same sink, level and clock; only the caller differs.
  Logger copy = *this;
  copy.caller_ = std::move(caller);
  return copy;
}

void Logger::Log(LogLevel level, std::initializer_list<LogValue> kv) const {
  // The span views the initializer list, which lives until Emit returns.
  Emit(level, std::span<const LogValue>(kv.begin(), kv.size()));
}

void Logger::Log(LogLevel level, const std::vector<LogValue>& kv) const { Emit(level, kv); }

void Logger::Emit(LogLevel level, std::span<const LogValue> kv) const {
  // Tested again here because Log can be called directly, not only through LogAt.
  if (!Enabled(level)) return;
  try {
    std::string line;
    // The wall clock is read only when no clock was given at construction.
    if (Format(level, clock_ ? clock_() : system_clock::now(), caller_, kv, line)) sink_->Write(line);
  } catch (const std::bad_alloc&) {
    // The record is lost, not the caller's step (see Logger).
  }
}

void SetBaseLogger(Logger logger) {
  // The old logger, perhaps the last owner of a file writer that joins its
  // thread, goes when the last thread that took it lets it go.
  base_logger.Store(std::make_shared<const Logger>(std::move(logger)));
}

Logger BaseLogger() {
  const std::shared_ptr<const Logger> installed = base_logger.Load();
  // Before any SetBaseLogger, this is a default Logger with no sink, so Enabled drops all of its
  // records.
  return installed ? *installed : Logger();
}

// A null caller gives an empty name, and Format then leaves caller= out of the line.
Logger GetLogger(const char* caller) { return BaseLogger().WithCaller(caller ? caller : ""); }

}  // namespace utils
