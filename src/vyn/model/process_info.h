#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/json.h"

namespace agent::vyn::model {

// Type and member names of the records below kept as the design documents have them; the keys written
// and read are in the JsonFields below.
// One entry of the top-CPU inventory, or an enabled process that has vanished (Status false,
// empty Cmdline, CreateTime 0).
struct ProcessInfo {
  int32_t Pid = 0;
  std::string Pname{};
  bool Status = false;
  // At most 4096 bytes.
  std::string Cmdline{};
  // Milliseconds since 1970-01-01 UTC.
  int64_t CreateTime = 0;

  bool operator==(const ProcessInfo&) const = default;
};

// Element of the process-info queue; entries are copied in, never shared.
using ChProcessList = std::vector<ProcessInfo>;

struct HashProcess {
  std::string ProcessHashID{};
  ProcessInfo Info{};

  bool operator==(const HashProcess&) const = default;
};

// Body of a process-info post.
struct ProcessInfoDB {
  std::string InstanceID{};
  std::vector<HashProcess> Processes{};

  bool operator==(const ProcessInfoDB&) const = default;
};

inline constexpr auto JsonFields(std::type_identity<ProcessInfo>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("pid", &ProcessInfo::Pid), json::Field("name", &ProcessInfo::Pname),
                    json::Field("status", &ProcessInfo::Status),
                    json::Field("cmdline", &ProcessInfo::Cmdline),
                    json::Field("create_time", &ProcessInfo::CreateTime)};
}

inline constexpr auto JsonFields(std::type_identity<HashProcess>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("process_hashid", &HashProcess::ProcessHashID),
                    json::Field("info", &HashProcess::Info)};
}

// An inventory with nothing measured is posted with "processes": null.
inline constexpr auto JsonFields(std::type_identity<ProcessInfoDB>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("instance_id", &ProcessInfoDB::InstanceID),
                    json::Field("processes", &ProcessInfoDB::Processes, json::kNullWhenEmpty)};
}

// The post body for a process list: each entry with the hash that its per-process metrics carry
// as prefix (GenerateHashID of name and pid).
ProcessInfoDB BuildProcessInfoByList(const ChProcessList& list, std::string_view instance_id);

// Debug text of a list: " {PID is 1, Pname is a, Cmdline is b, CreateTime is 2}" per entry.
std::string ProcessListText(const ChProcessList& list);

}  // namespace agent::vyn::model
