// The program's time: wall-clock seconds, monotonic seconds, the timed wait on a stop event
// and every pause, all read through this one seam. A test replaces any of its three functions
// for as long as it holds a ClockOverride; what it leaves empty stays the real one.
#pragma once

#include <functional>

#include "base/event.h"

namespace corvane {

double wall_seconds();  // seconds since the epoch
double mono_seconds();  // a monotonic clock, in seconds
// Waits up to `seconds` for `event`; true when it is set.
bool wait_on(Event& event, double seconds);
// Waits `seconds` (a pause nothing can cut short) through the same seam.
void sleep_seconds(double seconds);

struct Clock {
  std::function<double()> wall;
  std::function<double()> mono;
  std::function<bool(Event&, double)> wait;
};

// Puts `fake` in place of the real clock until destroyed; overrides do not nest. Install it
// before starting threads that read the clock, and let them end before it goes.
class ClockOverride {
 public:
  explicit ClockOverride(Clock fake);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  Clock fake_;
};

}  // namespace corvane
