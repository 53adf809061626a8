#pragma once

// The service's one error style. An operation answers a value and an error
// side by side; several operations answer a usable value together with an
// error (the gateway JSON with its defaults, a command's output after a
// non-zero exit), so the two are not exclusive.

#include <string>
#include <string_view>
#include <utility>

namespace utils {

// An error value; the default-constructed one means "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool set_ = false;
};

// A value and an error. Use with structured bindings:
//   auto [out, err] = utils::ExecBashCmd("true");
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  bool ok() const { return error.ok(); }
};

// An error in the form "<op> <path>: <reason>" with the reason in lower case,
// the form the service's callers print and log ("open /x: no such file or directory").
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace utils
