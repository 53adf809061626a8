#pragma once

// Levelled logfmt logger shared by the whole service.
//
// A Logger is a small value (a sink, a minimum level and an optional caller
// name); copies share the sink. Safe to use from any thread: the sink
// serialises whole records, so lines never interleave.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/result.h"

namespace utils {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Maps the -log option to the lowest level written: "debug", "info" and
// "warning" exactly; anything else (also "warn") writes error records only.
LogLevel ParseLogLevel(std::string_view option);

// One key or value of a record. Keys are values too: a record whose key is
// not a plain, non-empty text is dropped whole.
class LogValue {
 public:
  enum class Kind { kNull, kText, kInt, kUint, kDouble, kBool, kUnsupported };

  LogValue(std::nullptr_t) : kind_(Kind::kNull) {}
  LogValue(const char* s) : kind_(s ? Kind::kText : Kind::kNull), text_(s ? s : "") {}
  LogValue(std::string_view s) : kind_(Kind::kText), text_(s) {}
  LogValue(const std::string& s) : kind_(Kind::kText), text_(s) {}
  LogValue(const Error& e) : kind_(e ? Kind::kText : Kind::kNull), text_(e.message()) {}
  LogValue(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  LogValue(double d) : kind_(Kind::kDouble), double_(d) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(v);
    }
  }

  // A structure, list or table passed as such: written "unsupported value type".
  static LogValue Unsupported() {
    LogValue v(nullptr);
    v.kind_ = Kind::kUnsupported;
    return v;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double double_value() const { return double_; }
  bool bool_value() const { return int_ != 0; }

 private:
  Kind kind_ = Kind::kNull;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
};

// Where finished records go. Write receives one whole line, newline included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The ts layout: local time "2006-01-02T15:04:05.999Z" (a literal Z).
std::string FormatTimestamp(std::chrono::system_clock::time_point ts);

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<LogSink> sink, LogLevel min_level, WallClock clock = nullptr);

  // A copy whose records carry caller=<name>.
  Logger WithCaller(std::string caller) const;

  template <typename... A>
  void Debug(const A&... kv) const { Log(LogLevel::kDebug, {LogValue(kv)...}); }
  template <typename... A>
  void Info(const A&... kv) const { Log(LogLevel::kInfo, {LogValue(kv)...}); }
  template <typename... A>
  void Warn(const A&... kv) const { Log(LogLevel::kWarn, {LogValue(kv)...}); }
  template <typename... A>
  void Error(const A&... kv) const { Log(LogLevel::kError, {LogValue(kv)...}); }

  void Log(LogLevel level, std::initializer_list<LogValue> kv) const;
  void Log(LogLevel level, const std::vector<LogValue>& kv) const;

  bool Enabled(LogLevel level) const { return sink_ && level >= min_level_; }
  const std::string& caller() const { return caller_; }

 private:
  void Emit(LogLevel level, std::span<const LogValue> kv) const;

  std::shared_ptr<LogSink> sink_;
  LogLevel min_level_ = LogLevel::kError;
  WallClock clock_;
  std::string caller_;
};

// The process's base logger, installed once at start-up (and by tests).
// Before installation it is a logger that writes nothing.
void SetBaseLogger(Logger logger);
Logger BaseLogger();

// The base logger bound to caller=<bare name of the calling function>.
// The default argument is evaluated at the call site, so the name is the
// caller's own, without namespace, class or parameters.
Logger GetLogger(const char* caller = __builtin_FUNCTION());

}  // namespace utils
