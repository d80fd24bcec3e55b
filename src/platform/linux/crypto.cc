#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

namespace agent::platform {
namespace {

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return DataError(std::string(what));
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return DataError(std::string(what) + ": " + buffer);
}

// Algorithms are looked up in the providers once: an implicit lookup on every call (what
// EVP_sha256() and a fetch per HMAC amount to) costs more than hashing a request. Fetched
// algorithms are immutable and safe to share between threads.
const EVP_MD* FetchedDigest(const char* name) {
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return std::string_view(name) == "SHA256" ? sha256 : md5;
}

Result<std::string> Digest(std::string_view data, const char* algorithm, std::string_view name) {
  const EVP_MD* md = FetchedDigest(algorithm);
  if (md == nullptr) return std::unexpected(OpenSslError(std::string(name) + " unavailable"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) {
    return std::unexpected(OpenSslError(std::string(name) + " failed"));
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// An HMAC-SHA256 context with its digest chosen and no key: every call copies it and keys the
// copy, so the digest is resolved once. Copying only reads the template, so threads share it.
const EVP_MAC_CTX* HmacTemplate() {
  static const EVP_MAC_CTX* const tmpl = []() -> EVP_MAC_CTX* {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
    if (!mac) return nullptr;
    MacContext ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    if (!ctx) return nullptr;
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
    return ctx.release();
  }();
  return tmpl;
}

}  // namespace

Result<std::string> Sha256Digest(std::string_view data) { return Digest(data, "SHA256", "sha256"); }

Result<std::string> Md5Digest(std::string_view data) { return Digest(data, "MD5", "md5"); }

Result<std::string> HmacSha256Digest(std::string_view key, std::string_view data) {
  const EVP_MAC_CTX* tmpl = HmacTemplate();
  if (tmpl == nullptr) return std::unexpected(OpenSslError("hmac unavailable"));
  MacContext ctx(EVP_MAC_CTX_dup(tmpl), &EVP_MAC_CTX_free);
  if (!ctx) return std::unexpected(OpenSslError("hmac context failed"));

  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), nullptr) != 1) {
    return std::unexpected(OpenSslError("hmac init failed"));
  }
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(OpenSslError("hmac update failed"));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (EVP_MAC_final(ctx.get(), out, &length, sizeof(out)) != 1) {
    return std::unexpected(OpenSslError("hmac final failed"));
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

struct Md5Hasher::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::optional<Error> error;
};

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), FetchedDigest("MD5"), nullptr) != 1) {
    state_->error = OpenSslError("md5 init failed");
  }
}

Md5Hasher::~Md5Hasher() = default;

Result<void> Md5Hasher::Update(std::string_view data) {
  if (!state_->error && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    state_->error = OpenSslError("md5 update failed");
  }
  if (state_->error) return std::unexpected(*state_->error);
  return {};
}

Result<std::string> Md5Hasher::Finish() {
  if (state_->error) return std::unexpected(*state_->error);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) == 1;
  state_->error = ok ? DataError("md5 already finished") : OpenSslError("md5 final failed");
  if (!ok) return std::unexpected(*state_->error);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace agent::platform
