#include "vyn/plugins/kinds.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/json/json.h"
#include "core/logs/loggers.h"
#include "vyn/model/format.h"

namespace agent::vyn::plugins {

const KindText DefaultKind::kText{
    .not_exist = "Plugin not exist: {}",
    .start_error = "Plugin execute cmd Start error: {}",
    .finished = "Plugin(PID:{}) process finished successfully",
    .finished_with_error = "Plugin(PID:{}) process finished with error: {}",
    .timed_out = "Plugin({}) has not returned output for {} seconds, so kill it(PID:{}).",
    .kill_failed = "Failed to kill plugin(PID:{}), error is: {}",
    .killed = "Kill plugin(PID:{}) successfully",
    .empty_output = "Plugin read all stdout but get empty",
    .raw_output = "",
    .parse_error = "Plugin unmarshal result error: {}",
    .parsed = "Plugin output is: {}",
    .scheduled = "Plugin is default type, info is {}",
    .none_configured = "",
    .send_data = "Plugin metric data is {}",
    .marshal_error = "",  // the metric post encodes and reports on its own
    .path = "/metric-data",
};

const KindText CustomMonitorKind::kText{
    .not_exist = "Custom monitor plugin not exist: {}",
    .start_error = "Custom monitor plugin execute cmd Start error: {}",
    .finished = "Custom monitor plugin(PID:{}) process finished successfully",
    .finished_with_error = "Custom monitor plugin(PID:{}) process finished with error: {}",
    .timed_out = "Custom monitor plugin({}) has not returned output for {} seconds, so kill it(PID:{}).",
    .kill_failed = "Failed to kill custom monitor plugin(PID:{}), error is: {}",
    .killed = "Kill custom monitor plugin(PID:{}) successfully",
    .empty_output = "",
    .raw_output = "Custom monitor plugin original output is: {}, PID: {}",
    .parse_error = "Custom monitor plugin unmarshal error: {}, PID: {}",
    .parsed = "Custom monitor plugin unmarshal output is: {}, PID: {}",
    .scheduled = "Plugin type is custom monitor, info is {}",
    .none_configured = "",
    .send_data = "Custom monitor plugin data is {}",
    .marshal_error = "Failed marshall custom monitor plugin data. Error: {}",
    .path = "/metric-data",
};

const KindText EventKind::kText{
    .not_exist = "Event plugin not exist: {}",
    .start_error = "Event plugin execute cmd Start error: {}",
    .finished = "Event plugin(PID:{}) process finished successfully",
    .finished_with_error = "Event plugin(PID:{}) process finished with error: {}",
    .timed_out = "Event plugin({}) has not returned output for {} seconds, so kill it(PID:{}).",
    .kill_failed = "Failed to kill event plugin(PID:{}), error is: {}",
    .killed = "Kill event plugin(PID:{}) successfully",
    .empty_output = "Event plugin read all stdout but get empty(normal event)",
    .raw_output = "",
    .parse_error = "Event plugin unmarshal result error: {}",
    .parsed = "Event plugin output is: {}",
    .scheduled = "Plugin type is event, info is {}",
    .none_configured = "Event plugin config is empty.",
    .send_data = "Event plugin data is {}",
    .marshal_error = "Failed marshall event data. Error: {}",
    .path = "/events",
};

namespace {

std::string TooLong() {
  return "standard output is longer than " + std::to_string(kOutputLimit) + " bytes; the rest was dropped";
}

// Reads a JSON array the way the peers' library does: an element whose fields do not fit keeps
// what could be read, the rest is read all the same, and the first such error is reported; the
// list is produced whenever the output is an array. Output that is no JSON, or no array, gives no
// list.
template <typename T>
std::optional<std::vector<T>> ParseArray(std::string_view text, std::string& error) {
  auto doc = core::json::Scan(text);
  if (!doc) {
    error = doc.error();
    return std::nullopt;
  }
  std::vector<T> list;
  if (auto read = doc->Read(list); !read) error = read.error();
  if (doc->kind() != core::json::Kind::kArray) return std::nullopt;
  return list;
}

template <typename Kind>
std::optional<typename Kind::Item> ParseList(const Output& output, platform::Pid pid) {
  auto& log = core::logs::Vyn();
  const KindText& text = Kind::kText;
  if (output.truncated) {
    log.error(fmt::runtime(text.parse_error), TooLong(), pid);
    return std::nullopt;
  }
  if (output.text.empty() && !text.empty_output.empty()) {
    log.warn(fmt::runtime(text.empty_output), pid);
    return std::nullopt;
  }
  if (!text.raw_output.empty()) log.debug(fmt::runtime(text.raw_output), output.text, pid);
  std::string error;
  auto list = ParseArray<typename Kind::Item::value_type>(output.text, error);
  if (!error.empty()) {
    log.error(fmt::runtime(text.parse_error), error, pid);
  } else {
    log.debug(fmt::runtime(text.parsed), list.value_or(typename Kind::Item{}), pid);
  }
  return list;
}

}  // namespace

std::optional<DefaultKind::Item> DefaultKind::Parse(const Output& output, platform::Pid pid) {
  auto& log = core::logs::Vyn();
  const KindText& text = kText;
  auto record = std::make_shared<model::InputMetric>();
  if (output.truncated) {
    log.error(fmt::runtime(text.parse_error), TooLong(), pid);
  } else if (output.text.empty()) {
    log.warn(fmt::runtime(text.empty_output), pid);
  } else if (auto read = core::json::DecodeInto(output.text, *record); !read) {
    // Whatever fitted stays in the record, as with the peers' library.
    log.error(fmt::runtime(text.parse_error), read.error(), pid);
  } else {
    log.debug(fmt::runtime(text.parsed), *record, pid);
  }
  return Item(std::move(record));
}

std::optional<CustomMonitorKind::Item> CustomMonitorKind::Parse(const Output& output, platform::Pid pid) {
  return ParseList<CustomMonitorKind>(output, pid);
}

std::optional<EventKind::Item> EventKind::Parse(const Output& output, platform::Pid pid) {
  return ParseList<EventKind>(output, pid);
}

}  // namespace agent::vyn::plugins
