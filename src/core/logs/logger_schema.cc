#include "core/logs/logger_schema.h"

#include <pugixml.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <charconv>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "platform/native_text.h"
#include "platform/files.h"

namespace agent::core::logs {
namespace {

namespace fs = std::filesystem;

// Logs hold every task's command line: readable by root's group at most, whatever the umask.
// An existing file or folder is never opened wider than it is.
constexpr unsigned kLogFileMode = 0640;
constexpr unsigned kLogFolderMode = 0750;

// How every log file is opened, also when rotation opens a new one: made with its mode before
// the library opens it, kept out of the programs the agent starts once it is open.
spdlog::file_event_handlers LogFileHandlers() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& name) {
    // The name in the system's own form (wide on Windows): back to UTF-8 for the platform layer.
    const fs::path path(name);
    if (path.has_parent_path()) {
      (void)platform::CreateDirectories(platform::Utf8FromPath(path.parent_path()), kLogFolderMode);
    }
    (void)platform::CreateFileIfMissing(platform::Utf8FromPath(path), kLogFileMode);
  };
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    platform::RestrictOpenedFile(file, kLogFileMode);
  };
  return handlers;
}

// spdlog's own ceiling for kept rotated files.
constexpr std::size_t kMaxRotatedFiles = 200000;

std::optional<spdlog::level::level_enum> LevelFromName(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    spdlog::level::level_enum level;
  } kLevels[] = {
      {"debug", spdlog::level::debug},     {"info", spdlog::level::info},
      {"warning", spdlog::level::warn},    {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  };
  for (const auto& l : kLevels) {
    if (l.name == name) return l.level;
  }
  return std::nullopt;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Every attribute of `node` must be one of `allowed`.
std::optional<std::string> CheckAttributes(const pugi::xml_node& node,
                                           std::initializer_list<std::string_view> allowed) {
  for (const auto& attr : node.attributes()) {
    bool known = false;
    for (auto name : allowed) known = known || name == attr.name();
    if (!known) {
      return "unknown attribute " + Quoted(attr.name()) + " on <" + node.name() + ">";
    }
  }
  return std::nullopt;
}

std::expected<spdlog::level::level_enum, std::string> ParseLevel(const pugi::xml_node& node,
                                                                 const char* attr_name,
                                                                 spdlog::level::level_enum fallback) {
  auto attr = node.attribute(attr_name);
  if (!attr) return fallback;
  auto level = LevelFromName(attr.value());
  if (!level) {
    return std::unexpected("unknown level " + Quoted(attr.value()) + " in " + attr_name +
                           " (expected debug, info, warning, error or off)");
  }
  return *level;
}

std::expected<std::size_t, std::string> ParseCount(const pugi::xml_node& node, const char* attr_name,
                                                   std::size_t fallback, std::size_t max) {
  auto attr = node.attribute(attr_name);
  if (!attr) return fallback;
  std::string_view text = attr.value();
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > max) {
    return std::unexpected("bad " + std::string(attr_name) + " " + Quoted(text) + " on <" +
                           node.name() + "> (expected a whole number from 1 to " +
                           std::to_string(max) + ")");
  }
  return value;
}

std::expected<std::string, std::string> ParseFilename(const pugi::xml_node& node) {
  std::string_view filename = node.attribute("filename").value();
  if (filename.empty()) {
    return std::unexpected("<" + std::string(node.name()) + "> needs a filename attribute");
  }
  return std::string(filename);
}

std::expected<LogOutput, std::string> ParseOutput(const pugi::xml_node& node) {
  std::string_view kind = node.name();
  if (kind == "file") {
    if (auto err = CheckAttributes(node, {"filename"})) return std::unexpected(*err);
    auto filename = ParseFilename(node);
    if (!filename) return std::unexpected(filename.error());
    return FileOutput{*filename};
  }
  if (kind == "rotating") {
    if (auto err = CheckAttributes(node, {"filename", "max_size", "max_files"})) {
      return std::unexpected(*err);
    }
    auto filename = ParseFilename(node);
    if (!filename) return std::unexpected(filename.error());
    auto max_size = ParseCount(node, "max_size", kDefaultMaxSize, SIZE_MAX);
    if (!max_size) return std::unexpected(max_size.error());
    auto max_files = ParseCount(node, "max_files", kDefaultMaxFiles, kMaxRotatedFiles);
    if (!max_files) return std::unexpected(max_files.error());
    return RotatingOutput{*filename, *max_size, *max_files};
  }
  if (kind == "console") {
    if (auto err = CheckAttributes(node, {"stream"})) return std::unexpected(*err);
    std::string_view stream = node.attribute("stream").as_string("stdout");
    if (stream != "stdout" && stream != "stderr") {
      return std::unexpected("unknown stream " + Quoted(stream) +
                             " on <console> (expected stdout or stderr)");
    }
    return ConsoleOutput{stream == "stderr"};
  }
  return std::unexpected("unknown output <" + std::string(kind) +
                         "> (expected file, rotating or console)");
}

// Formats each message with its own logger's pattern and hands the finished line to a file
// writer that other loggers may share. The writer's own formatter passes the line through
// untouched, so each logger keeps its pattern while the writer's lock keeps lines whole.
class SharedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SharedFileSink(std::shared_ptr<spdlog::sinks::sink> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    spdlog::details::log_msg finished(msg.time, msg.source, msg.logger_name, msg.level,
                                      spdlog::string_view_t(line.data(), line.size()));
    writer_->log(finished);
  }
  void flush_() override { writer_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> writer_;
};

// One writer per log file in the process, keyed by the file's canonical path. Writers live as
// long as some logger uses them.
class FileWriterRegistry {
 public:
  std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> Get(const fs::path& path,
                                                                       const LogOutput& output) {
    const auto* rotating = std::get_if<RotatingOutput>(&output);
    Settings wanted{rotating != nullptr, rotating ? rotating->max_size : 0,
                    rotating ? rotating->max_files : 0};
    std::lock_guard lock(mutex_);
    auto& entry = entries_[platform::Utf8FromPath(path)];
    if (auto writer = entry.writer.lock()) {
      if (entry.settings != wanted) {
        return std::unexpected("file " + Quoted(platform::Utf8FromPath(path)) +
                               " is already written by an output with other settings");
      }
      return writer;
    }
    // spdlog takes the path in the system's own form (wide on Windows, where it is built to
    // open files by their wide names).
    std::shared_ptr<spdlog::sinks::sink> writer;
    if (rotating) {
      writer = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.native(), rotating->max_size,
                                                                      rotating->max_files, false, LogFileHandlers());
    } else {
      writer = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.native(), false, LogFileHandlers());
    }
    writer->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    entry = {writer, wanted};
    return writer;
  }

 private:
  struct Settings {
    bool rotating = false;
    std::size_t max_size = 0;
    std::size_t max_files = 0;
    bool operator==(const Settings&) const = default;
  };
  struct Entry {
    std::weak_ptr<spdlog::sinks::sink> writer;
    Settings settings;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

FileWriterRegistry& Writers() {
  static FileWriterRegistry registry;
  return registry;
}

// Creates the parent directories and gives the path under which the file is registered.
std::expected<fs::path, std::string> PrepareLogFile(const std::string& filename) {
  std::error_code ec;
  fs::path path = fs::absolute(platform::PathFromUtf8(filename), ec);
  if (ec) return std::unexpected("cannot resolve " + Quoted(filename) + ": " + ec.message());
  if (path.has_parent_path()) {
    if (auto made = platform::CreateDirectories(platform::Utf8FromPath(path.parent_path()), kLogFolderMode); !made) {
      return std::unexpected("cannot create the directory of " + Quoted(filename) + ": " +
                             made.error().message);
    }
  }
  fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : canonical;
}

std::expected<std::shared_ptr<spdlog::logger>, std::string> BuildFromSpec(const std::string& name,
                                                                         const LoggerSpec& parsed) {
  std::vector<spdlog::sink_ptr> sinks;
  std::set<std::string> files;
  for (const auto& output : parsed.outputs) {
    if (const auto* console = std::get_if<ConsoleOutput>(&output)) {
      if (console->to_stderr) {
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
      } else {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
      }
      continue;
    }
    const std::string& filename = std::holds_alternative<FileOutput>(output)
                                      ? std::get<FileOutput>(output).filename
                                      : std::get<RotatingOutput>(output).filename;
    auto path = PrepareLogFile(filename);
    if (!path) return std::unexpected(path.error());
    // Two outputs of one logger on one file would write every line twice.
    if (!files.insert(platform::Utf8FromPath(*path)).second) {
      return std::unexpected("file " + Quoted(platform::Utf8FromPath(*path)) + " is named by two outputs");
    }
    auto writer = Writers().Get(*path, output);
    if (!writer) return std::unexpected(writer.error());
    sinks.push_back(std::make_shared<SharedFileSink>(*writer));
  }
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  // Lines end with a line feed on every system; spdlog would end them with CR LF on Windows.
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(parsed.pattern, spdlog::pattern_time_type::local, "\n"));
  logger->set_level(parsed.level);
  logger->flush_on(parsed.flush_on);
  return logger;
}

}  // namespace

std::expected<LoggerSpec, std::string> ParseLoggerSpec(std::string_view text) {
  if (text.empty()) return std::unexpected("empty logging configuration");
  pugi::xml_document doc;
  auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    return std::unexpected("logging configuration is not well-formed XML: " +
                           std::string(result.description()) + " at offset " +
                           std::to_string(result.offset));
  }
  auto root = doc.document_element();
  if (std::string_view(root.name()) != "logger") {
    return std::unexpected("the logging configuration must be a <logger> element, not <" +
                           std::string(root.name()) + ">");
  }
  if (auto err = CheckAttributes(root, {"level", "pattern", "flush_on"})) {
    return std::unexpected(*err);
  }
  LoggerSpec parsed;
  auto level = ParseLevel(root, "level", spdlog::level::info);
  if (!level) return std::unexpected(level.error());
  parsed.level = *level;
  auto flush_on = ParseLevel(root, "flush_on", spdlog::level::debug);
  if (!flush_on) return std::unexpected(flush_on.error());
  parsed.flush_on = *flush_on;
  parsed.pattern = root.attribute("pattern").as_string(std::string(kDefaultPattern).c_str());
  for (const auto& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    auto output = ParseOutput(child);
    if (!output) return std::unexpected(output.error());
    parsed.outputs.push_back(std::move(*output));
  }
  if (parsed.outputs.empty()) {
    return std::unexpected("the logger has no outputs (add <file>, <rotating> or <console>)");
  }
  return parsed;
}

std::expected<std::shared_ptr<spdlog::logger>, std::string> BuildLogger(const std::string& name,
                                                                       std::string_view text) {
  auto parsed = ParseLoggerSpec(text);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    return BuildFromSpec(name, *parsed);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace agent::core::logs
