#include "vyn/model/top_cpu.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/util/text.h"

namespace agent::vyn::model {

void SortByCpu(CPUProcessList& list) {
  std::sort(list.begin(), list.end(), [](const CPUProcess& a, const CPUProcess& b) { return a.CPU > b.CPU; });
}

std::string CPUProcessListText(const CPUProcessList& list) {
  std::string text;
  for (const CPUProcess& p : list) {
    text += fmt::format(" {{PID is {}, Pname is {}, CPU percent is {:f}, Cmdline is {}, CreateTime is {}}}", p.Pid,
                        p.Pname, p.CPU, p.Cmdline, p.CreateTime);
  }
  return text;
}

std::string LimitCmdline(std::string_view cmdline) {
  if (cmdline.size() <= kCmdlineLimit) return std::string(cmdline);
  return core::util::SubStr(cmdline, static_cast<std::int64_t>(kCmdlineCut)) + "...";
}

}  // namespace agent::vyn::model
