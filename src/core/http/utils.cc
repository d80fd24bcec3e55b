#include "core/http/utils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/logs/loggers.h"
#include "platform/native_text.h"

namespace agent::core::http {
namespace {

// Width of the UTF-8 sequence at `pos`, or 1 when the bytes there do not form a valid one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t RuneWidth(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned c0 = b(pos);
  if (c0 < 0x80) return 1;
  std::size_t width;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    width = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    width = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    width = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (pos + width > s.size()) return 1;
  if (b(pos + 1) < lo || b(pos + 1) > hi) return 1;
  for (std::size_t i = 2; i < width; ++i) {
    if (b(pos + i) < 0x80 || b(pos + i) > 0xBF) return 1;
  }
  return width;
}

}  // namespace

double Limit2Decimal(double number) {
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), "%.2f", number);
  return std::strtod(buffer, nullptr);
}

std::string ConcatStr(std::string_view str1, std::string_view str2) {
  std::string out;
  out.reserve(str1.size() + str2.size());
  out += str1;
  out += str2;
  return out;
}

std::string SubStr(std::string_view str, std::int64_t size) {
  if (size <= 0) return std::string();
  if (static_cast<std::uint64_t>(size) >= str.size()) return std::string(str);
  const auto limit = static_cast<std::size_t>(size);
  std::size_t end = 0;
  while (end < str.size()) {
    std::size_t next = end + RuneWidth(str, end);
    if (next > limit) break;
    end = next;
  }
  return std::string(str.substr(0, end));
}

std::expected<void, std::string> CreateDir(const std::string& dir) {
  std::error_code ec;
  (void)std::filesystem::status(platform::PathFromUtf8(dir), ec);
  if (!ec) return {};
  if (!std::filesystem::create_directory(platform::PathFromUtf8(dir), ec) && ec) {
    std::string error = "mkdir " + dir + ": " + ec.message();
    logs::Vyn().warn("Create agent tmp dir failed, err:{}", error);
    return std::unexpected(error);
  }
  return {};
}

bool IsFileExist(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(platform::PathFromUtf8(path), ec);
  if (ec) return ec == std::errc::file_exists;
  return status.type() != std::filesystem::file_type::not_found;
}

std::int64_t GetCurrTSInMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace agent::core::http
