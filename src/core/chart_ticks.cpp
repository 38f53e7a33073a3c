/*
 * Turns an axis range into ticks, each a value with its label text. Both entry points first choose
 * a step, then share one helper that lists the multiples of it inside the range, so an axis end
 * that is no multiple gets no tick. The label form is fixed once per axis, by the axis end for
 * times and by the step for values.
 */
#include "core/chart_ticks.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace corvane {
namespace {

constexpr int kMaxTimeSteps = 6;
constexpr int kMaxValueSteps = 6;

// The axis end, not `s`, picks the form, so the labels of one axis agree: 45 reads "0:45" on an
// axis that ends at 600.
std::string clock_text(long long s, double axis_end) {
  if (axis_end < 120) return fmt::format("{}s", s);
  if (axis_end < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// The multiples of `step` within [from, to], nudged so that rounding never drops an end.
std::vector<double> multiples(double from, double to, double step) {
  std::vector<double> out;
  const double eps = step * 1e-9;
  // Multiplying instead of summing keeps rounding errors from adding up; 3 to 17 by 5 gives k = 1
  // to 3.
  for (double k = std::ceil((from - eps) / step); k * step <= to + eps; ++k) out.push_back(k * step);
  return out;
}

}  // namespace

std::vector<Tick> time_ticks(double x0, double x1) {
  static constexpr std::array<double, 19> kSteps = {1,    2,    5,    10,    15,    30,    60,
                                                     120,  300,  600,  900,   1800,  3600,  7200,
                                                     10800, 21600, 43200, 86400, 172800};
  double step = kSteps.back();
  for (const double s : kSteps) {
    if ((x1 - x0) / s <= kMaxTimeSteps) {
      step = s;
      break;
    }
  }
  std::vector<Tick> ticks;
  for (const double v : multiples(x0, x1, step))
    ticks.push_back({v, clock_text(std::llround(v), x1)});
  return ticks;
}

std::vector<Tick> value_ticks(double y0, double y1) {
  const double span = y1 - y0;
  // For a span of 33 this starts at 1, where even step 5 needs 6.6 steps, so the loop moves on to
  // 10 and takes step 10.
  double power = std::pow(10.0, std::floor(std::log10(span / kMaxValueSteps)));
  double step = 0;
  int decimals = 0;
  for (;; power *= 10) {
    for (const double m : {1.0, 2.0, 2.5, 5.0}) {
      if (span / (m * power) <= kMaxValueSteps + 1e-9) {
        step = m * power;
        // Decimals the step needs: those of the power, one more for 2.5.
        decimals = std::max(0, static_cast<int>(-std::floor(std::log10(power) + 1e-9)) + (m == 2.5 ? 1 : 0));
        break;
      }
    }
    if (step > 0) break;
  }
  std::vector<Tick> ticks;
  for (const double v : multiples(y0, y1, step)) {
    // A zero can arrive as -0.0, which would be labelled with a minus sign.
    const double shown = std::fabs(v) < step * 1e-9 ? 0.0 : v;
    ticks.push_back({shown, fmt::format("{:.{}f}", shown, decimals)});
  }
  return ticks;
}

}  // namespace corvane
