// Axis ticks of the report's charts: round values only, each label different from the others.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct Tick {
  double value;
  std::string label;
};

// Ticks of a time axis from x0 to x1 seconds: at most six steps of 1, 2, 5, 10, 15, 30 s, whole
// minutes or hours, labelled in seconds while the axis ends before two minutes ("45s"), as
// minutes and seconds before an hour ("12:30"), else as hours, minutes and seconds ("1:05:00").
std::vector<Tick> time_ticks(double x0, double x1);

// Ticks of a value axis from y0 to y1 (y0 < y1): the multiples of the smallest step of 1, 2,
// 2.5 or 5 times a power of ten that gives at most six steps, with as many decimals as the
// step needs ("0.5", "2.5", "120").
std::vector<Tick> value_ticks(double y0, double y1);

}  // namespace corvane
