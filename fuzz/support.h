#pragma once

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/logs/loggers.h"

namespace agent::fuzz {

// Loggers that format every message, at every level, and write nothing: the message texts are
// part of what a parser does with its input, and writing them would only slow the fuzzer down.
inline void InstallFormattingLoggers() {
  auto make = [](const char* name) {
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    return logger;
  };
  core::logs::Install({.common = make("common"), .vyn = make("vyn"), .assistant = make("assistant")});
}

// A directory of this fuzzing process, removed when the process exits normally.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(ScratchDir()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The invariant of every reader of documents: what it reads, written again and read again,
// gives the same value (compared through the written text, which is canonical). A break is a
// finding: the process aborts with both texts.
template <typename Reader>
void ExpectRereadSame(std::string_view text, Reader read) {
  namespace json = core::json;
  auto first = read(text);
  if (!first) return;
  const std::string written = json::Encode(*first);
  auto second = read(written);
  const std::string again = second ? json::Encode(*second) : "(refused: " + second.error() + ")";
  if (again == written) return;
  std::fprintf(stderr, "read, written and read again, a value changed\nwritten: %.2000s\nagain:   %.2000s\n",
               written.c_str(), again.c_str());
  std::abort();
}

// The same for a record type, read as the agent reads answers (Decode) or configuration files
// (DecodeFirst), and for the document as a Json (Parse) and as a value read into interface{}.
template <typename T>
void ExpectRecordRereadSame(std::string_view text) {
  ExpectRereadSame(text, [](std::string_view t) { return core::json::Decode<T>(t); });
}
template <typename T>
void ExpectConfigRereadSame(std::string_view text) {
  ExpectRereadSame(text, [](std::string_view t) { return core::json::DecodeFirst<T>(t); });
}
inline void ExpectDocumentRereadSame(std::string_view text) {
  ExpectRereadSame(text, [](std::string_view t) { return core::json::Parse(t); });
  ExpectRecordRereadSame<core::json::Json>(text);
}

}  // namespace agent::fuzz
