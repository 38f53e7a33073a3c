/*
 * Checks how samples of a rising counter become per-second totals, and how those totals are
 * printed with their minimum, median and maximum.
 */
#include "app/counter_test.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CounterTest, Buckets) {
  using S = CounterSample;
  // The counter went back from 120 to 50: that drop is discarded, 50 to 110 counts.
  EXPECT_EQ(counter_buckets({S{0, 0}, S{0.4, 60}, S{0.8, 120}, S{1.2, 50}, S{1.6, 110}}),
            (std::map<long long, long long>{{0, 120}, {1, 60}}));
  // Seconds count from the first sample, so 11.5 falls in second 1. The jump of 5000 is dropped,
  // the one of 4999 counts.
  EXPECT_EQ(counter_buckets({S{10, 0}, S{10.5, 5000}, S{11.5, 9999}}),
            (std::map<long long, long long>{{1, 4999}}));
  EXPECT_EQ(counter_buckets({S{0, 7}, S{0.3, 7}, S{0.9, 8}}), (std::map<long long, long long>{{0, 1}}));
  EXPECT_TRUE(counter_buckets({S{0, 7}}).empty());
  EXPECT_TRUE(counter_buckets({}).empty());
}

TEST(CounterTest, Report) {
  // With an even number of values the median is the upper middle one: 60 out of 58, 59, 60, 61.
  EXPECT_EQ(counter_report({{0, 58}, {1, 60}, {2, 61}, {3, 59}}),
            "每帧数（每秒）:\n    0s: 58\n    1s: 60\n    2s: 61\n    3s: 59\n\nmin=58 median=60 max=61\n");
  EXPECT_EQ(counter_report({{0, 119}, {12, 121}, {1000, 3}}),
            "每帧数（每秒）:\n    0s: 119\n   12s: 121\n  1000s: 3\n\nmin=3 median=119 max=121\n");
  EXPECT_EQ(counter_report({}), "每帧数（每秒）:\n");
}

}  // namespace
}  // namespace corvane
