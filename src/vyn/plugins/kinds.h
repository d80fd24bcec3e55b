#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"
#include "vyn/config/plugin_config.h"
#include "vyn/model/event.h"
#include "vyn/model/metric.h"

namespace agent::vyn::plugins {

// Standard output kept of one run. Beyond it the output counts as unparseable and the rest is
// read and dropped, so a plugin that prints without end cannot exhaust the agent's memory. A
// plugin prints one JSON list, for which this is thousands of entries; it is kept small because
// each configured plugin may have several runs alive at once, each holding up to this much.
inline constexpr std::size_t kOutputLimit = 256u << 10;

// What a run read from the plugin's standard output.
struct Output {
  std::string text;
  bool truncated = false;  // longer than kOutputLimit
};

// The log lines of one plugin kind, in fmt syntax. Every line about a run also gets the
// plugin's process ID as its last argument, which a kind's line may name or leave out.
// Texts kept word for word, odd spelling included: operators match them.
struct KindText {
  std::string_view not_exist;            // path
  std::string_view start_error;          // error
  std::string_view finished;             // pid
  std::string_view finished_with_error;  // pid, error
  std::string_view timed_out;            // entry, seconds, pid
  std::string_view kill_failed;          // pid, error
  std::string_view killed;               // pid
  std::string_view empty_output;         // none: empty output is parsed like any other
  std::string_view raw_output;           // output; none: the raw output is not logged
  std::string_view parse_error;          // error
  std::string_view parsed;               // parsed value
  std::string_view scheduled;            // entry, when the collect task schedules it
  std::string_view none_configured;      // none: nothing logged when the kind has no entries
  std::string_view send_data;            // item, before it is posted
  std::string_view marshal_error;        // error
  std::string_view path;                 // where the results are posted
};

// Default plugins print one sample: {"collect_time": ms, "data": [metrics]}.
struct DefaultKind {
  using Item = model::InputMetricPtr;
  static const KindText kText;
  static std::vector<config::PluginEntry> List(config::PluginConfigStore& store) {
    return store.GetDefaultPluginConfig();
  }
  // What a run that ends with status 0 queues: always a record, with collect time 0 and no data
  // when the output was empty or did not parse.
  static std::optional<Item> Parse(const Output& output, platform::Pid pid);
};

// Custom monitor plugins print finished metric records, as posted to the endpoint.
struct CustomMonitorKind {
  using Item = model::VynMetricDataArr;
  static const KindText kText;
  static std::vector<config::PluginEntry> List(config::PluginConfigStore& store) {
    return store.GetCustomMonitorPluginConfig();
  }
  // The list whenever the parser produced one, also a partly filled one; nothing otherwise.
  static std::optional<Item> Parse(const Output& output, platform::Pid pid);
};

// Event plugins print an array of events.
struct EventKind {
  using Item = model::VynEventDataArr;
  static const KindText kText;
  static std::vector<config::PluginEntry> List(config::PluginConfigStore& store) {
    return store.GetEventPluginConfig();
  }
  // As the custom monitor kind; an empty output is a normal "no event" and gives nothing.
  static std::optional<Item> Parse(const Output& output, platform::Pid pid);
};

}  // namespace agent::vyn::plugins
