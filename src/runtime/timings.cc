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
  s(t.fuse.first_check);
  s(t.fuse.period);
  s(t.fuse.first_stage_window);
  s(t.fuse.trip_window);
  s(t.fuse.backoff_sleep);
  s(t.vyn.start_delay);
  s(t.vyn.tick);
  s(t.vyn.detail_tick);
  const Duration reads = t.vyn.collector_limit - t.vyn.process_cpu_interval;
  s(t.vyn.process_cpu_interval);
  t.vyn.collector_limit = t.vyn.process_cpu_interval + reads;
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
  const Timings standard;
  Timings t = Scaled(60);
  t.fuse.period = standard.fuse.period;
  t.fuse.first_stage_window = standard.fuse.first_stage_window;
  t.fuse.trip_window = standard.fuse.trip_window;
  t.signal.wake = standard.signal.wake;
  return t;
}

}  // namespace agent::runtime
