// Cron expressions as the assistant endpoint sends them with a task, and the activations the
// scheduler computes from them.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "assistant/cron/schedule.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cron = agent::assistant::cron;
  const auto text = agent::fuzz::Text(data, size);
  (void)cron::ParseDuration(text);
  auto schedule = cron::Parse(text);
  if (!schedule) return 0;
  static const agent::platform::TimeZone* const zone = cron::LoadZone("Asia/Shanghai");
  // A fixed start, so every finding replays; a few activations in a row, as a running schedule
  // takes them.
  cron::TimePoint at = cron::TimePoint(std::chrono::seconds(1700000000));
  for (int i = 0; i < 4 && at != cron::kNever; ++i) at = schedule->Next(at, zone);
  return 0;
}
