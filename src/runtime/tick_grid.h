#pragma once

namespace agent::runtime {

// The tick grid of a periodic schedule: ticks at `tick + k * period` (k = 0, 1, ...). Gives the
// first of them later than `now`: `tick` itself while it is still ahead, otherwise the next one
// on the grid, so ticks that passed while their reader was away are skipped (never delivered
// late one after another) and the schedule never drifts. A tick that falls exactly at `now`
// counts as passed. `period` must be positive.
template <typename TimePoint>
TimePoint NextTickAfter(TimePoint tick, typename TimePoint::duration period, TimePoint now) {
  if (tick > now) return tick;
  return tick + ((now - tick) / period + 1) * period;
}

}  // namespace agent::runtime
