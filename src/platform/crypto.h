#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace agent::platform {

// Digests from the system's cryptography library, as raw bytes.
Result<std::string> Sha256Digest(std::string_view data);  // 32 bytes
Result<std::string> Md5Digest(std::string_view data);     // 16 bytes
// HMAC-SHA256 (RFC 2104); an empty key is valid.
Result<std::string> HmacSha256Digest(std::string_view key, std::string_view data);

}  // namespace agent::platform
