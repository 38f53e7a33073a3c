#include "core/refresh_watch.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"

namespace corvane {

void RefreshWatch::note(std::optional<double> hz, std::int64_t from_ns) {
  if (!hz || std::fabs(*hz - now_) <= 1) return;
  log(fmt::format("refresh changed during test: {} -> {} Hz from frame time {}", num_text(now_), num_text(*hz),
                  from_ns));
  changes_.push_back({from_ns, *hz});
  now_ = *hz;
  top_ = std::max(top_, *hz);
}

void DisplayModePoll::poll() {
  const double now = wall_seconds();
  if (last_poll_ && now - *last_poll_ < period_s_) return;
  last_poll_ = now;
  const auto reading = adb_.clocked_refresh();
  if (!reading) return;
  if (!anchor_) anchor_ = std::make_pair(now, reading->phone_ns);
  // The rate of the previous reading held up to its time; the frames after it may be at the new one.
  watch_.note(reading->hz, last_phone_ ? *last_phone_ + 1 : reading->phone_ns);
  last_phone_ = reading->phone_ns;
}

std::optional<std::int64_t> DisplayModePoll::phone_ns_at(double wall_s) const {
  if (!anchor_) return std::nullopt;
  return anchor_->second + std::llround((wall_s - anchor_->first) * 1e9);
}

}  // namespace corvane
