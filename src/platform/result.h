#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace agent::platform {

using Duration = std::chrono::milliseconds;

// A failed platform query. `code` is the errno value when a system call failed (ESRCH for a
// process that is gone, ETIMEDOUT for a time limit), 0 for malformed data.
struct Error {
  int code = 0;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

inline Error ErrnoError(std::string_view what, int err) {
  return Error{err, std::string(what) + ": " + std::generic_category().message(err)};
}

// Stand-ins for std::expected's and_then and transform, which GCC 12 does not have yet.
template <typename T, typename F>
auto AndThen(const Result<T>& r, F&& f) -> decltype(f(*r)) {
  if (!r) return std::unexpected(r.error());
  return f(*r);
}

template <typename T, typename F>
auto Map(const Result<T>& r, F&& f) -> Result<std::decay_t<decltype(f(*r))>> {
  if (!r) return std::unexpected(r.error());
  return f(*r);
}

inline Error DataError(std::string message) { return Error{0, std::move(message)}; }

}  // namespace agent::platform
