#pragma once
// Errors are values: every operation that can fail returns Result<T>.

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
  std::string message;
  // The OS error number behind the failure, 0 when there is none.
  int os_error = 0;

  Error() = default;
  explicit Error(std::string text, int errnum = 0) : message(std::move(text)), os_error(errnum) {}
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, int errnum = 0) {
  return std::unexpected(Error(std::move(text), errnum));
}

// "<what>: <strerror> (os error N)" from the given errno value.
inline std::unexpected<Error> fail_errno(const std::string& what, int errnum = errno) {
  return std::unexpected(Error(what + ": " + std::strerror(errnum) + " (os error " +
                                   std::to_string(errnum) + ")",
                               errnum));
}

// The OS text of an errno value in the form the programs print: "<strerror> (os error N)".
inline std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace base
