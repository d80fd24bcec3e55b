#include "vyn/model/process_info.h"

#include <fmt/format.h>

#include "vyn/model/naming.h"

namespace agent::vyn::model {

ProcessInfoDB BuildProcessInfoByList(const ChProcessList& list, std::string_view instance_id) {
  ProcessInfoDB db{.InstanceID = std::string(instance_id)};
  db.Processes.reserve(list.size());
  for (const ProcessInfo& entry : list) {
    db.Processes.push_back({.ProcessHashID = GenerateHashID(entry.Pname, entry.Pid), .Info = entry});
  }
  return db;
}

std::string ProcessListText(const ChProcessList& list) {
  std::string text;
  for (const ProcessInfo& entry : list) {
    text += fmt::format(" {{PID is {}, Pname is {}, Cmdline is {}, CreateTime is {}}}", entry.Pid,
                        entry.Pname, entry.Cmdline, entry.CreateTime);
  }
  return text;
}

}  // namespace agent::vyn::model
