#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

// Digests of the system's cryptography library in the forms the agent's peers read: request
// signatures, metric name hashes, package checks.
namespace agent::core::util {

// Raw 32-byte SHA-256 digest of `data`.
std::expected<std::string, std::string> Sha256(std::string_view data);

// Lower-case hexadecimal MD5 of `data` (32 digits). MD5 of a buffer in memory fails only when
// the library itself is broken; the digest is then empty, which matches nothing.
std::string Md5Hex(std::string_view data);

// MD5 of data that arrives piece by piece, so it never has to be held whole.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  void Update(std::string_view data);
  // Lower-case hexadecimal MD5 of everything given so far, as Md5Hex gives it; empty when the
  // library failed. Ends the stream.
  std::string HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Raw 32-byte HMAC-SHA256 (RFC 2104) of `data` under `key`.
std::expected<std::string, std::string> HmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal form of arbitrary bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace agent::core::util
