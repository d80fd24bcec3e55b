#include "platform/crypto.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "platform/windows/text.h"

namespace agent::platform {
namespace {

// BCrypt's status codes are NTSTATUS values, not Win32 errors.
Error StatusError(std::string_view what, NTSTATUS status) {
  return DataError(std::string(what) + ": status 0x" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(status));
    return std::string(hex);
  }());
}

// One hash (or HMAC, with a key) over `data` with a provider opened for this call only.
Result<std::string> Hash(LPCWSTR algorithm, std::string_view key, bool hmac, std::string_view data) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(StatusError("open hash provider", status));
  Result<std::string> result = std::unexpected(DataError("hash not computed"));
  DWORD length = 0;
  DWORD got = 0;
  status = ::BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0);
  if (!BCRYPT_SUCCESS(status)) {
    result = std::unexpected(StatusError("hash length", status));
  } else {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // An empty HMAC key is valid; BCrypt wants a pointer all the same.
    static UCHAR empty = 0;
    PUCHAR secret = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    status = ::BCryptCreateHash(provider, &hash, nullptr, 0, hmac ? secret : nullptr,
                                hmac ? static_cast<ULONG>(key.size()) : 0, 0);
    if (!BCRYPT_SUCCESS(status)) {
      result = std::unexpected(StatusError("create hash", status));
    } else {
      std::string digest(length, '\0');
      // BCryptHashData takes at most ULONG bytes at a time.
      std::string_view rest = data;
      while (BCRYPT_SUCCESS(status) && !rest.empty()) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(rest.size(), 1u << 30));
        status = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), chunk, 0);
        rest.remove_prefix(chunk);
      }
      if (BCRYPT_SUCCESS(status)) {
        status = ::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), length, 0);
      }
      if (BCRYPT_SUCCESS(status)) {
        result = std::move(digest);
      } else {
        result = std::unexpected(StatusError("hash data", status));
      }
      ::BCryptDestroyHash(hash);
    }
  }
  ::BCryptCloseAlgorithmProvider(provider, 0);
  return result;
}

}  // namespace

Result<std::string> Sha256Digest(std::string_view data) { return Hash(BCRYPT_SHA256_ALGORITHM, {}, false, data); }

Result<std::string> Md5Digest(std::string_view data) { return Hash(BCRYPT_MD5_ALGORITHM, {}, false, data); }

Result<std::string> HmacSha256Digest(std::string_view key, std::string_view data) {
  return Hash(BCRYPT_SHA256_ALGORITHM, key, true, data);
}

}  // namespace agent::platform
