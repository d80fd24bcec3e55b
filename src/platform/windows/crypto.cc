#include "platform/crypto.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace agent::platform {
namespace {

// BCrypt's status codes are NTSTATUS values, not Win32 errors.
Error StatusError(std::string_view what, NTSTATUS status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(status));
  return DataError(std::string(what) + ": status 0x" + hex);
}

// One hash (or HMAC, with a key) with a provider of its own, fed in pieces.
class Hash {
 public:
  Hash(LPCWSTR algorithm, std::optional<std::string_view> hmac_key) {
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&provider_, algorithm, nullptr,
                                                    hmac_key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (!BCRYPT_SUCCESS(status)) {
      provider_ = nullptr;
      error_ = StatusError("open hash provider", status);
      return;
    }
    DWORD got = 0;
    status = ::BCryptGetProperty(provider_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length_), sizeof length_, &got, 0);
    if (!BCRYPT_SUCCESS(status)) {
      error_ = StatusError("hash length", status);
      return;
    }
    // An empty HMAC key is valid; BCrypt wants a pointer all the same.
    static UCHAR empty = 0;
    PUCHAR secret = nullptr;
    ULONG secret_size = 0;
    if (hmac_key) {
      secret = hmac_key->empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(hmac_key->data()));
      secret_size = static_cast<ULONG>(hmac_key->size());
    }
    status = ::BCryptCreateHash(provider_, &hash_, nullptr, 0, secret, secret_size, 0);
    if (!BCRYPT_SUCCESS(status)) {
      hash_ = nullptr;
      error_ = StatusError("create hash", status);
    }
  }
  ~Hash() {
    if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
    if (provider_ != nullptr) ::BCryptCloseAlgorithmProvider(provider_, 0);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  Result<void> Update(std::string_view data) {
    // BCryptHashData takes at most ULONG bytes at a time.
    while (!error_ && !data.empty()) {
      const auto chunk = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
      const NTSTATUS status = ::BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0);
      if (!BCRYPT_SUCCESS(status)) error_ = StatusError("hash data", status);
      data.remove_prefix(chunk);
    }
    if (error_) return std::unexpected(*error_);
    return {};
  }

  Result<std::string> Finish() {
    if (error_) return std::unexpected(*error_);
    std::string digest(length_, '\0');
    const NTSTATUS status = ::BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(digest.data()), length_, 0);
    error_ = BCRYPT_SUCCESS(status) ? DataError("hash already finished") : StatusError("finish hash", status);
    if (!BCRYPT_SUCCESS(status)) return std::unexpected(*error_);
    return digest;
  }

 private:
  BCRYPT_ALG_HANDLE provider_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  DWORD length_ = 0;
  std::optional<Error> error_;
};

Result<std::string> HashOf(LPCWSTR algorithm, std::optional<std::string_view> hmac_key, std::string_view data) {
  Hash hash(algorithm, hmac_key);
  if (auto fed = hash.Update(data); !fed) return std::unexpected(fed.error());
  return hash.Finish();
}

}  // namespace

Result<std::string> Sha256Digest(std::string_view data) { return HashOf(BCRYPT_SHA256_ALGORITHM, std::nullopt, data); }

Result<std::string> Md5Digest(std::string_view data) { return HashOf(BCRYPT_MD5_ALGORITHM, std::nullopt, data); }

Result<std::string> HmacSha256Digest(std::string_view key, std::string_view data) {
  return HashOf(BCRYPT_SHA256_ALGORITHM, key, data);
}

struct Md5Hasher::State {
  Hash hash{BCRYPT_MD5_ALGORITHM, std::nullopt};
};

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) {}

Md5Hasher::~Md5Hasher() = default;

Result<void> Md5Hasher::Update(std::string_view data) { return state_->hash.Update(data); }

Result<std::string> Md5Hasher::Finish() { return state_->hash.Finish(); }

}  // namespace agent::platform
