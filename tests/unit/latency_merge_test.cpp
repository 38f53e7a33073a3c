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

}  // namespace
}  // namespace corvane
