#include "runtime/timings.h"

namespace agent::runtime {

Timings Timings::Standard() { return Timings{}; }

Timings Timings::Scaled(int factor) {
  Timings t;
  const auto s = [factor](Duration& d) { d /= factor; };
  s(t.app.start_delay_min);
  s(t.app.start_delay_max);
  s(t.app.guard_failure_wait);
  s(t.signal.wake);
  s(t.config.init_retry);
  s(t.config.reload_retry);
  s(t.heartbeat.period);
  s(t.fuse.period);
  s(t.fuse.first_stage_window);
  s(t.fuse.trip_window);
  s(t.fuse.backoff_sleep);
  s(t.vyn.start_delay);
  s(t.vyn.tick);
  s(t.vyn.detail_tick);
  s(t.vyn.collector_limit);
  s(t.vyn.process_cpu_interval);
  s(t.vyn.process_query_limit);
  s(t.vyn.disk_query_limit);
  s(t.vyn.config_retry);
  s(t.vyn.top_cpu_period);
  s(t.vyn.top_cpu_measure);
  s(t.plugin.unit);
  s(t.assistant.config_retry);
  s(t.assistant.heartbeat);
  s(t.assistant.pull);
  s(t.assistant.reply);
  return t;
}

Timings Timings::Fast() {
  Timings t = Scaled(60);
  t.signal.wake = SignalTimings{}.wake;
  return t;
}

}  // namespace agent::runtime
