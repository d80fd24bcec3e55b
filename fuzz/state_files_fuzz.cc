// The agent's own state files, which anything with write access to its directory may have
// changed: the pid lock file (vynAgent.pid) and the trip record file (vynAgentCircuitBreaker),
// read at start-up by the single-instance check and the restart back-off.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "core/circuitbreaker/time_text.h"
#include "core/circuitbreaker/trip_records.h"
#include "fuzz/support.h"
#include "tests/support/simulated_clock.h"
#include "platform/pid_lock.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::InstallFormattingLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cb = agent::core::circuitbreaker;
  const auto text = agent::fuzz::Text(data, size);
  (void)agent::platform::ParsePidText(text);
  (void)cb::ParseTimeText(text);

  static const std::string path = (agent::fuzz::ScratchDir() / "vynAgentCircuitBreaker").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  static agent::testing::SimulatedClock clock{cb::WallTime(std::chrono::seconds(1700000000))};
  static agent::runtime::SystemFiles files;
  const cb::TripRecordFile records(path, clock, files, agent::runtime::FuseTimings{});
  (void)records.readFile();
  (void)records.IsSleepNeeded();
  agent::fuzz::ExpectRecordRereadSame<cb::Record>(text);
  return 0;
}
