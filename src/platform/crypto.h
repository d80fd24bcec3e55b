#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace agent::platform {

// Digests from the system's cryptography library, as raw bytes.
Result<std::string> Sha256Digest(std::string_view data);  // 32 bytes
Result<std::string> Md5Digest(std::string_view data);     // 16 bytes
// HMAC-SHA256 (RFC 2104); an empty key is valid.
Result<std::string> HmacSha256Digest(std::string_view key, std::string_view data);

// MD5 of data that arrives piece by piece. After a failure every later call fails too.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  Result<void> Update(std::string_view data);
  // The 16-byte digest of everything given so far. Ends the hasher.
  Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace agent::platform
