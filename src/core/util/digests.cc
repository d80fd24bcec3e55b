#include "core/util/digests.h"

#include "platform/crypto.h"

namespace agent::core::util {

std::expected<std::string, std::string> Sha256(std::string_view data) {
  auto digest = platform::Sha256Digest(data);
  if (!digest) return std::unexpected(digest.error().message);
  return std::move(*digest);
}

std::string Md5Hex(std::string_view data) {
  auto digest = platform::Md5Digest(data);
  return digest ? HexEncode(*digest) : std::string();
}

struct Md5Stream::Context {
  platform::Md5Hasher hasher;
  bool ok = true;
};

Md5Stream::Md5Stream() : context_(std::make_unique<Context>()) {}

Md5Stream::~Md5Stream() = default;

void Md5Stream::Update(std::string_view data) {
  if (context_->ok) context_->ok = context_->hasher.Update(data).has_value();
}

std::string Md5Stream::HexDigest() {
  if (!context_->ok) return {};
  context_->ok = false;
  auto digest = context_->hasher.Finish();
  return digest ? HexEncode(*digest) : std::string();
}

std::expected<std::string, std::string> HmacSha256(std::string_view key, std::string_view data) {
  auto digest = platform::HmacSha256Digest(key, data);
  if (!digest) return std::unexpected(digest.error().message);
  return std::move(*digest);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

}  // namespace agent::core::util
