#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "app/check/config_checks.h"
#include "runtime/files.h"
#include "runtime/launcher.h"
#include "runtime/threads.h"
#include "runtime/timings.h"

namespace agent::app::check {

// `compact` (one JSON text) laid out with two-space indentation. Only white space is added:
// every string and number keeps the bytes the agent would post.
std::string Indent(std::string_view compact);

struct CollectOptions {
  // The second reading of the CPU and network counters, and the top-CPU measurement, come this
  // long after the first (the agent measures over its one-minute window).
  runtime::Duration interval = std::chrono::seconds(1);
  bool plugins = false;  // also run each configured plugin once
};

// One collection as the agent makes it, printed as the bodies it would post, keyed by the path
// each goes to: the metric records (CPU, memory, network, disks, process count, enabled and
// specified processes), the top-CPU inventory and, with `plugins`, what each plugin's run would
// forward. Nothing is sent and nothing is written; what the agent's code logs goes to `notes`.
// Returns false when the configuration the collection needs cannot be read. `threads` starts
// the measuring task and the bounded reads; the plugins are started through `launcher`, the
// configuration read through `files`.
bool Collect(const AgentFolder& folder, const CollectOptions& options, runtime::Clock& clock, runtime::Threads& threads,
             runtime::Launcher& launcher, runtime::Files& files, std::ostream& out, std::ostream& notes);

}  // namespace agent::app::check
