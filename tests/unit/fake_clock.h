// A wall clock that a test sets and moves by hand, in place of the program's for the test's
// length; the monotonic clock and the waits stay real.
#pragma once

#include "base/clock.h"

namespace corvane::testing {

struct FakeWallClock {
  explicit FakeWallClock(double start) : now(start) {}
  double now;
  ClockOverride seam{{[this] { return now; }, {}, {}}};
};

}  // namespace corvane::testing
