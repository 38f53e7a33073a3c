// The panel's refresh rate as a run sees it change while it gathers: a latency run from the
// period line of each table it polls, a Perfetto or frame-counter run from the display mode
// read every few seconds. The frames from a change on are judged against the new rate.
#pragma once

#include <cstdint>
#include <optional>

#include "core/adb.h"
#include "core/analysis.h"

namespace corvane {

class RefreshWatch {
 public:
  explicit RefreshWatch(double hz) : now_(hz), top_(hz) {}

  // A reading of the rate: one more than 1 Hz away from the rate in force starts a new rate,
  // counted from the frames at and after `from_ns` (the phone's clock).
  void note(std::optional<double> hz, std::int64_t from_ns);

  const RefreshChanges& changes() const { return changes_; }
  double top() const { return top_; }  // the highest rate of the run, the cap of its curve

 private:
  double now_;
  double top_;
  RefreshChanges changes_;
};

// Reads the display mode with the phone's clock at most every `period_s` seconds; a change
// counts from the frames after the previous reading.
class DisplayModePoll {
 public:
  DisplayModePoll(const Adb& adb, RefreshWatch& watch, double period_s = 3.0)
      : adb_(adb), watch_(watch), period_s_(period_s) {}

  // Reads when the period has passed since the last reading (at once the first time).
  void poll();

  // The phone's clock at the wall time `wall_s`, estimated from the first reading; absent
  // before any reading.
  std::optional<std::int64_t> phone_ns_at(double wall_s) const;

 private:
  const Adb& adb_;
  RefreshWatch& watch_;
  double period_s_;
  std::optional<double> last_poll_;          // wall time of the last attempt
  std::optional<std::int64_t> last_phone_;   // the phone's clock at the last reading
  std::optional<std::pair<double, std::int64_t>> anchor_;  // (wall, phone) of the first reading
};

}  // namespace corvane
