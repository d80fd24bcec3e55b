#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent::tools::endpoint {

// The header that carries the control token on every request to "/_control/".
inline constexpr std::string_view kControlTokenHeader = "X-Control-Token";

// A fresh control token: 32 bytes from the system's random source, in hexadecimal. Empty when
// the system gives no random bytes.
std::string NewControlToken();

// Whether `presented` is `expected`, in a time that does not depend on where they differ.
bool SameToken(std::string_view presented, std::string_view expected);

// Writes the token into a new file at `path`, readable and writable by its owner only whatever
// the umask. An existing file or link at `path` is an error, never followed or reused: another
// user may have put it there.
std::expected<void, std::string> WriteTokenFile(const std::string& path, std::string_view token);

}  // namespace agent::tools::endpoint
