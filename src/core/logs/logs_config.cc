#include "core/logs/logs_config.h"

#include "core/logs/logger_schema.h"
#include "core/logs/loggers.h"
#include "core/logs/program_path.h"
#include "platform/local_time.h"

#include <pugixml.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

namespace agent::core::logs {
namespace {

std::string DirectCharacterData(const pugi::xml_node& element) {
  std::string text;
  for (const auto& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

std::size_t LineOf(std::string_view text, std::ptrdiff_t offset) {
  const auto end = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)),
                                         text.size());
  std::size_t line = 1;
  for (std::size_t i = 0; i < end; ++i) line += text[i] == '\n';
  return line;
}

// Matches byte-wise so that '.' takes any byte but a line feed, whatever the encoding.
RE2::Options LatinOneOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(false);
  return options;
}

const RE2& LogFileNameRex() {
  static const RE2 re("filename=\"(.*).log\"", LatinOneOptions());
  return re;
}

const RE2& QuotedRex() {
  static const RE2 re("\"(.*)\"", LatinOneOptions());
  return re;
}

// The whole leftmost match of `re` in `text`, if any.
std::optional<std::string_view> FindFirst(const RE2& re, std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  return std::string_view(match.data(), match.size());
}

// The rejection line: local date and time, then the reason, e.g. "2024/05/01 13:04:05 reason".
void PrintRejection(const std::string& error) {
  const platform::LocalTime local = platform::LocalTimeAt(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local.fields);
  std::fprintf(stderr, "%s %s\n", stamp, error.c_str());
  std::fflush(stderr);
}

void PrintOnStdout(const char* format, const std::string& error) {
  std::fprintf(stdout, format, error.c_str());
  std::fflush(stdout);
}

}  // namespace

std::expected<LogsConfig, std::string> ParseLogsConfig(std::string_view xml) {
  pugi::xml_document doc;
  // Whitespace is character data like any other: an element holding only spaces is not empty.
  auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                pugi::encoding_utf8);
  if (!result) {
    return std::unexpected("line " + std::to_string(LineOf(xml, result.offset)) + ": " +
                           result.description());
  }
  auto root = doc.document_element();
  if (!root) return std::unexpected(std::string("no root element"));
  LogsConfig config;
  // A repeated element replaces the text of an earlier one.
  for (const auto& element : root.children()) {
    if (element.type() != pugi::node_element) continue;
    std::string_view name = element.name();
    if (name == "common") config.CommonConfig = DirectCharacterData(element);
    if (name == "vyn") config.VynConfig = DirectCharacterData(element);
    if (name == "assistant") config.AssistantConfig = DirectCharacterData(element);
  }
  return config;
}

std::string findLogfileName(std::string_view text, std::string_view directory) {
  auto matched = FindFirst(LogFileNameRex(), text);
  if (!matched) return std::string(text);
  // The match holds at least the two quotes of filename="...log", so this always matches.
  auto quoted = FindFirst(QuotedRex(), *matched);
  if (!quoted) return std::string(text);
  std::string_view name = quoted->substr(1, quoted->size() - 2);
  const std::string replacement =
      "filename=\"" + std::string(directory) + "/" + std::string(name) + "\"";
  const std::string needle(*matched);
  std::string out;
  std::size_t pos = 0;
  for (auto hit = text.find(needle); hit != std::string_view::npos; hit = text.find(needle, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(replacement);
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string findLogfileName(std::string_view text) {
  return findLogfileName(text, GetCurrentDirectory());
}

bool LogsConfigStore::LoadConfig() {
  logs_config_ = LogsConfig{};
  auto content = files_.Read(GetCurrentDirectory() + "/logs_config.xml");
  if (!content) {
    PrintOnStdout("Load logs_config.xml failed, error is: %s.\n", content.error().message);
    return false;
  }
  auto parsed = ParseLogsConfig(*content);
  if (!parsed) {
    PrintOnStdout("Parse logs_config.xml failed, error is: %s.\n", parsed.error());
    return false;
  }
  logs_config_ = std::move(*parsed);
  is_loaded_ = true;
  return true;
}

void LogsConfigStore::EnsureLoaded() {
  if (!is_loaded_) LoadConfig();
}

std::string LogsConfigStore::getCommonLog() {
  EnsureLoaded();
  return findLogfileName(logs_config_.CommonConfig);
}

std::string LogsConfigStore::getVynLog() {
  EnsureLoaded();
  return findLogfileName(logs_config_.VynConfig);
}

std::string LogsConfigStore::getAssistantLog() {
  EnsureLoaded();
  if (logs_config_.AssistantConfig.empty()) return "";
  return findLogfileName(logs_config_.AssistantConfig);
}

void loadAppConfig(LogsConfigStore& store) {
  Install({});
  auto common = BuildLogger("common", store.getCommonLog());
  if (!common) {
    PrintRejection(common.error());
    return;
  }
  // Installed at once: building the next loggers may report on the common logger.
  Install({*common, nullptr, nullptr});
  auto vyn = BuildLogger("vyn", store.getVynLog());
  if (!vyn) {
    PrintRejection(vyn.error());
    return;
  }
  auto assistant_text = store.getAssistantLog();
  if (assistant_text.empty()) {
    Install({*common, *vyn, *vyn});
    return;
  }
  auto assistant = BuildLogger("assistant", assistant_text);
  if (!assistant) {
    PrintRejection(assistant.error());
    Install({*common, *vyn, nullptr});
    return;
  }
  Install({*common, *vyn, *assistant});
}

void loadAppConfig(runtime::Files& files) {
  LogsConfigStore store(files);
  loadAppConfig(store);
}

}  // namespace agent::core::logs
