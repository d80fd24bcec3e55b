#pragma once

#include <cstdint>
#include <string>

#include "runtime/timings.h"

namespace agent::app {

// The random start delay spreads a fleet's first requests: a draw r from 0..1259 gives r
// "seconds" when r >= 30, else 30; the timings scale what one such second lasts.
inline constexpr int kStartDrawMax = 1259;
inline constexpr int kStartDrawFloor = 30;

runtime::Duration StartDelayForDraw(int draw, const runtime::AppTimings& timings);

// Draws r with a generator seeded with `seed` (the agent's: the wall clock in nanoseconds).
int DrawStartDelay(std::uint64_t seed);

// A duration written the way the logs show it: 20m59s, 1m0s, 30s, 1h0m0s, 500ms, 20.983s.
std::string FormatDuration(runtime::Duration d);

}  // namespace agent::app
