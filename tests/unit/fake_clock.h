// Clocks that tests put in place of the program's for their length.
#pragma once

#include <algorithm>

#include "base/clock.h"

namespace corvane::testing {

// A wall clock that the test sets and moves by hand; the monotonic clock and the waits stay real.
struct FakeWallClock {
  explicit FakeWallClock(double start) : now(start) {}
  double now;
  ClockOverride seam{{[this] { return now; }, {}, {}}};
};

// Every wait and pause cut to at most `longest` seconds; the clocks stay real.
struct ShortWaits {
  explicit ShortWaits(double cap = 0.01) : longest(cap) {}
  double longest;
  ClockOverride seam{{{}, {}, [this](Event& e, double s) { return e.wait(std::min(s, longest)); }}};
};

}  // namespace corvane::testing
