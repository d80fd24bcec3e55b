#include "vyn/service/collector_set.h"

#include "vyn/collectors/collectors.h"
#include "vyn/collectors/disk.h"

namespace agent::vyn::service {

std::shared_ptr<CollectorSet> NewCollectorSet(platform::SystemStats& stats, platform::Processes& processes,
                                              platform::Volumes& volumes, runtime::Clock& clock,
                                              const runtime::VynTimings& timings) {
  // Shared so that each function can own its collector and the saved state in it.
  auto cpu = std::make_shared<collectors::CPUCollector>(stats);
  auto mem = std::make_shared<collectors::MemCollector>(stats);
  auto disk = std::make_shared<collectors::DiskCollector>(volumes, clock, timings.disk_query_limit);
  auto net = std::make_shared<collectors::NetCollector>(stats);
  auto tcp = std::make_shared<collectors::NetTCPCollector>();
  auto load = std::make_shared<collectors::LoadCollector>();
  auto count = std::make_shared<collectors::ProcStatusCollector>(processes);
  const auto of = [](auto collector) -> CollectFn {
    return [collector](int64_t t) { return collector->Collect(t); };
  };

  auto set = std::make_shared<CollectorSet>();
  set->system = {
      of(cpu),
      of(mem),
      of(disk),
      of(net),
      of(tcp),
      of(load),
      of(count),
  };
  set->process = [&processes, interval = timings.process_cpu_interval](const config::HbProcess& p, int64_t t) {
    return collectors::ProcessCollector(processes, p.Pid, interval).Collect(t);
  };
  set->specified = [&processes, limit = timings.process_query_limit](const std::vector<std::string>& lines,
                                                                      int64_t t) {
    return collectors::SpeProcCountCollector(processes, lines, limit).Collect(t);
  };
  return set;
}

}  // namespace agent::vyn::service
