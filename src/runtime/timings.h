#pragma once

#include <chrono>

namespace agent::runtime {

using Duration = std::chrono::milliseconds;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Every period, delay and time limit that the agent defines itself, grouped by subsystem.
// `Standard()` holds the product's values; `Fast()` runs the agent's periods and waits 60 times
// faster for end-to-end runs and demos, but keeps every duration that judges real work or real
// load at its standard length (see Scaled and Fast), so that the fast build decides as the
// product does. Durations that come from the assistant endpoint (a task's time-out, cron
// expressions) are not here and never scaled. Tests build their own values.
struct AppTimings {
  Duration start_delay_min = seconds(30);     // draws below this are raised to it
  Duration start_delay_max = seconds(1259);   // inclusive upper end of the draw
  Duration guard_failure_wait = seconds(60);  // life left after a failed single-instance check
};

struct SignalTimings {
  Duration wake = seconds(3);
};

struct ConfigTimings {
  Duration init_retry = seconds(5);
  Duration reload_retry = seconds(10);
};

struct HttpTimings {
  Duration connect_timeout = seconds(10);
  Duration total_timeout = seconds(10);
};

struct HeartbeatTimings {
  Duration period = seconds(60);
};

struct FuseTimings {
  // The first check only sets the CPU baseline (it reads CPU 0), so it judges memory alone.
  Duration first_check = seconds(60);
  // Between later checks, and so also the span of real time over which CPU use is judged.
  Duration period = seconds(60);
  Duration first_stage_window = seconds(131);  // first-stage findings older than this are dropped
  Duration trip_window = seconds(720);    // three trips within this window force the back-off
  Duration backoff_sleep = seconds(1200);
};

struct VynTimings {
  Duration start_delay = seconds(5);
  Duration tick = seconds(60);
  Duration detail_tick = seconds(10);
  // One enabled process's collection: its CPU interval and 2 s for the reads around it.
  Duration collector_limit = seconds(3);
  Duration process_cpu_interval = seconds(1);
  Duration process_query_limit = seconds(3);  // the command lines of all processes
  Duration disk_query_limit = seconds(3);  // the per-device I/O counters
  Duration config_retry = seconds(10);
  Duration top_cpu_period = seconds(300);
  Duration top_cpu_measure = seconds(60);
  // A pass over all processes at either end of the measuring interval: the 3 s that the 63 s
  // limit of a measurement leaves beyond its 60 s interval.
  Duration top_cpu_pass_limit = seconds(3);
};

struct PluginTimings {
  // Plugin periods and time-outs come from the plugin configuration in seconds; they are
  // multiplied by this unit, so the fast build runs them 60 times faster as well.
  Duration unit = seconds(1);
};

struct AssistantTimings {
  Duration config_retry = seconds(10);
  Duration heartbeat = seconds(60);
  Duration pull = seconds(10);
  Duration reply = seconds(5);
};

struct Timings {
  AppTimings app;
  SignalTimings signal;
  ConfigTimings config;
  HttpTimings http;
  HeartbeatTimings heartbeat;
  FuseTimings fuse;
  VynTimings vyn;
  PluginTimings plugin;
  AssistantTimings assistant;

  static Timings Standard();
  // Standard() with every period, delay and wait divided by `factor`. Limits on real work are
  // kept, since the work takes as long whatever the factor: the HTTP limits, the pass over all
  // processes, the command-line and disk-counter queries (a 50 ms limit fails them on a busy
  // host), and of a process collection's limit the 2 s beyond its (scaled) CPU interval.
  static Timings Scaled(int factor);
  // Scaled(60), except
  // - the fuse's judgement: the period between its later checks (the real time over which it
  //   judges CPU use), the first-stage window and the trip window keep their standard length,
  //   so that the same load ends the fast build exactly when it ends the product (a noisy
  //   second on a busy host is not a busy minute). Its first check (memory only) and the
  //   back-off sleep are scaled.
  // - the signal task's idle wake: it has no effect but a wake-up, so the fast build keeps the
  //   standard one rather than waking 20 times a second for nothing.
  static Timings Fast();
};

}  // namespace agent::runtime
