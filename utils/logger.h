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
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace utils {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Maps the -log option to the lowest level written: "debug", "info" and
// "warning" exactly; anything else (also "warn") writes error records only.
LogLevel ParseLogLevel(std::string_view option);

// One key or value of a record. Keys are values too: a record whose key is
// not a plain, non-empty text is dropped whole.
//
// A value made from text it was handed by reference (a const char*, a
// std::string_view or a named std::string) only views that text, so a
// multi-megabyte document costs nothing to pass; such a value must not
// outlive the text, which the logging calls below guarantee by using their
// values only during the call. A value made from a temporary std::string or
// Error keeps the text itself. A value made from a callable holds what the
// callable answers: the levelled calls of Logger make their values only when
// the level lets the record be written, so a value that is expensive to
// build (a shortened copy of a document) is passed as a lambda and built
// only then.
class LogValue {
 public:
  enum class Kind { kNull, kText, kInt, kUint, kDouble, kBool, kUnsupported };

  LogValue(std::nullptr_t) : kind_(Kind::kNull) {}
  LogValue(const char* s) : kind_(s ? Kind::kText : Kind::kNull), view_(s ? s : "") {}
  LogValue(std::string_view s) : kind_(Kind::kText), view_(s) {}
  LogValue(const std::string& s) : kind_(Kind::kText), view_(s) {}
  LogValue(std::string&& s) : kind_(Kind::kText), owned_(std::move(s)), owns_(true) {}
  LogValue(const Error& e) : kind_(e ? Kind::kText : Kind::kNull), view_(e.message()) {}
  LogValue(Error&& e) : kind_(e ? Kind::kText : Kind::kNull), owned_(e.message()), owns_(true) {}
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
  // A callable taking nothing: the value is what it answers, made now.
  template <typename F,
            std::enable_if_t<std::is_invocable_v<const F&> && !std::is_convertible_v<const F&, std::string_view> &&
                                 !std::is_convertible_v<const F&, const char*>,
                             int> = 0>
  LogValue(const F& make) : LogValue(LogValue::From(make())) {}

  // A structure, list or table passed as such: written "unsupported value type".
  static LogValue Unsupported() {
    LogValue v(nullptr);
    v.kind_ = Kind::kUnsupported;
    return v;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return owns_ ? std::string_view(owned_) : view_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double double_value() const { return double_; }
  bool bool_value() const { return int_ != 0; }

 private:
  // What a callable answered, kept: a text it answered by value has no
  // other owner once the call is over.
  template <typename R>
  static LogValue From(R&& made) {
    if constexpr (std::is_same_v<R, std::string>) {
      return LogValue(std::move(made));
    } else {
      LogValue v(std::forward<R>(made));
      // A view into what the callable answered would end with the call.
      if (v.kind_ == Kind::kText && !v.owns_) v = LogValue(std::string(v.view_));
      return v;
    }
  }
  Kind kind_ = Kind::kNull;
  std::string owned_;      // the text, when owns_
  std::string_view view_;  // the text, when !owns_
  bool owns_ = false;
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

  // The values are made only when the level lets the record be written:
  // below it a call costs the level test and nothing else. Logging never
  // throws for want of memory: a record that cannot be made then is lost,
  // not the step that wrote it (error paths log while memory is short).
  template <typename... A>
  void Debug(const A&... kv) const {
    LogAt(LogLevel::kDebug, kv...);
  }
  template <typename... A>
  void Info(const A&... kv) const {
    LogAt(LogLevel::kInfo, kv...);
  }
  template <typename... A>
  void Warn(const A&... kv) const {
    LogAt(LogLevel::kWarn, kv...);
  }
  template <typename... A>
  void Error(const A&... kv) const {
    LogAt(LogLevel::kError, kv...);
  }

  void Log(LogLevel level, std::initializer_list<LogValue> kv) const;
  void Log(LogLevel level, const std::vector<LogValue>& kv) const;

  bool Enabled(LogLevel level) const { return sink_ && level >= min_level_; }
  const std::string& caller() const { return caller_; }

 private:
  template <typename... A>
  void LogAt(LogLevel level, const A&... kv) const {
    if (!Enabled(level)) return;
    try {
      Log(level, {LogValue(kv)...});
    } catch (const std::bad_alloc&) {
      // See Emit: the values are made here.
    }
  }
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
