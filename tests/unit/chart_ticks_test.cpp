#include "core/chart_ticks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace corvane {
namespace {

// Over axes from a second (the shortest a chart spans) to two days, and value ranges over many decades:
// every label is different, every tick a whole multiple of a round step, and the ticks
// neither leave the axis nor leave much of it without a tick.
TEST(ChartTicks, RoundValuesAndNoRepeatedLabel) {
  for (double end = 1.0; end < 200'000; end *= 1.37) {
    const auto ticks = time_ticks(0, end);
    ASSERT_GE(ticks.size(), 2u) << end;
    ASSERT_LE(ticks.size(), 7u) << end;
    std::set<std::string> labels;
    for (const auto& t : ticks) {
      EXPECT_TRUE(labels.insert(t.label).second) << end << ": " << t.label;
      EXPECT_EQ(t.value, std::round(t.value)) << end;
      EXPECT_LE(t.value, end) << end;
    }
    const double step = ticks[1].value - ticks[0].value;
    EXPECT_GT(ticks.back().value + step, end) << end;
  }
  for (double top = 0.013; top < 5e6; top *= 1.29) {
    const auto ticks = value_ticks(0, top);
    ASSERT_GE(ticks.size(), 3u) << top;
    ASSERT_LE(ticks.size(), 7u) << top;
    std::set<std::string> labels;
    for (const auto& t : ticks) EXPECT_TRUE(labels.insert(t.label).second) << top << ": " << t.label;
    EXPECT_EQ(ticks.front().label.find_first_not_of("0."), std::string::npos) << top;  // starts at zero
  }
}

TEST(ChartTicks, LabelForms) {
  struct Case { double x0, x1; std::string first, last; };
  for (const auto& c : {Case{0, 59, "0s", "50s"}, Case{0, 119, "0s", "90s"}, Case{0, 120, "0:00", "2:00"},
                        Case{30, 630, "2:00", "10:00"}, Case{0, 3599, "0:00", "50:00"}, Case{0, 3600, "0:00:00", "1:00:00"},
                        Case{3.2, 9.9, "4s", "8s"}}) {
    const auto ticks = time_ticks(c.x0, c.x1);
    EXPECT_EQ(ticks.front().label, c.first) << c.x0 << "-" << c.x1;
    EXPECT_EQ(ticks.back().label, c.last) << c.x0 << "-" << c.x1;
  }
  struct Values { double y1; std::vector<std::string> labels; };
  for (const auto& c : {Values{2.58, {"0.0", "0.5", "1.0", "1.5", "2.0", "2.5"}},
                        Values{129.6, {"0", "25", "50", "75", "100", "125"}},
                        Values{0.3, {"0.00", "0.05", "0.10", "0.15", "0.20", "0.25", "0.30"}},
                        Values{3569, {"0", "1000", "2000", "3000"}}}) {
    std::vector<std::string> got;
    for (const auto& t : value_ticks(0, c.y1)) got.push_back(t.label);
    EXPECT_EQ(got, c.labels) << c.y1;
  }
}

}  // namespace
}  // namespace corvane
