#include "core/latency_merge.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace corvane {
namespace {

// Polls of a sliding window over a frame stream, as the latency dump gives them.
TEST(LatencyMerge, OverlappingDumpsGiveEachTimestampOnce) {
  std::vector<std::int64_t> stream;
  std::int64_t t = 1'000'000'000;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    t += 8'333'333 + static_cast<int>(rng() % 200'000);
    if (i % 5000 == 4999) t += 6'000'000'000;  // a pause that does not fit a 32-bit step
    stream.push_back(t);
  }
  LatencyMerge merge;
  std::size_t added = 0;
  for (std::size_t end = 40; end <= stream.size(); end += 36) {
    const std::size_t begin = end > 128 ? end - 128 : 0;
    added += merge.add(std::vector<std::int64_t>(stream.begin() + static_cast<long>(begin), stream.begin() + static_cast<long>(end)));
  }
  const std::size_t expected_n = 40 + (stream.size() - 40) / 36 * 36;
  EXPECT_EQ(added, expected_n);
  const auto out = merge.take();
  ASSERT_EQ(out.size(), expected_n);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), stream.begin()));
  EXPECT_EQ(merge.size(), 0u);
}

// Dumps out of order, with repeats and with old timestamps never seen before: the result
// is the sorted set of everything given.
TEST(LatencyMerge, AnyOrderMatchesASet) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    LatencyMerge merge;
    std::set<std::int64_t> ref;
    std::size_t added = 0;
    for (int d = 0; d < 200; ++d) {
      std::vector<std::int64_t> dump;
      const int n = static_cast<int>(rng() % 40);
      const std::int64_t base = static_cast<std::int64_t>(rng() % 5000) * 1000;
      for (int i = 0; i < n; ++i) dump.push_back(base + static_cast<std::int64_t>(rng() % 3000) * 1000);
      if (rng() % 2) std::sort(dump.begin(), dump.end());
      for (const auto ts : dump) added += ref.insert(ts).second;
      merge.add(dump);
    }
    EXPECT_EQ(merge.size(), ref.size());
    const auto out = merge.take();
    EXPECT_EQ(out, std::vector<std::int64_t>(ref.begin(), ref.end()));
    EXPECT_EQ(added, out.size());
  }
}

// Lost time is the phone time between the newest frame seen and the first frame of a dump
// that starts after it; dumps that overlap, touch it or come late with older rows lose none.
TEST(LatencyCoverage, CountsOnlyTheStretchesNoDumpSaw) {
  struct Dump { std::int64_t first, last; std::int64_t gap_before; };
  struct Case { const char* name; std::vector<Dump> dumps; std::int64_t lost; };
  const std::vector<Case> cases = {
      {"one dump loses nothing", {{100, 200, 0}}, 0},
      {"overlapping dumps lose nothing", {{100, 200, 0}, {150, 260, 0}, {260, 300, 0}}, 0},
      {"a dump after the newest frame leaves a gap", {{100, 200, 0}, {250, 400, 50}}, 50},
      {"gaps add up", {{100, 200, 0}, {230, 300, 30}, {300, 310, 0}, {400, 500, 90}}, 120},
      {"an older dump neither gaps nor pulls the newest back",
       {{100, 200, 0}, {10, 50, 0}, {210, 260, 10}}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyCoverage coverage;
    for (const auto& d : c.dumps) {
      const auto gap = coverage.note(d.first, d.last);
      EXPECT_EQ(gap ? gap->before_ns - gap->after_ns : 0, d.gap_before) << d.first;
      if (gap) {
        EXPECT_EQ(gap->before_ns, d.first);
      }
    }
    EXPECT_EQ(coverage.lost_ns(), c.lost);
  }
}

}  // namespace
}  // namespace corvane
