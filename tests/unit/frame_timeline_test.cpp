#include "core/frame_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/frame_file.h"
#include "core/scenes.h"

namespace corvane {
namespace {

constexpr std::int64_t ORIGIN = 7'000'000'000'000;

// A run of `segments` captures at `hz`, with jitter, duplicate events, hitches of 50 to 400 ms
// and a gap of a second between captures.
RunFrames random_run(std::mt19937_64& rng, int segments, int frames_each, double hz = 120) {
  RunFrames run;
  run.hz = hz;
  const auto period = static_cast<std::int64_t>(1e9 / hz);
  std::uniform_int_distribution<std::int64_t> jitter(-300'000, 300'000);
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<std::int64_t> hitch(50'000'000, 400'000'000);
  std::int64_t t = ORIGIN;
  for (int s = 0; s < segments; ++s) {
    Timestamps seg;
    for (int i = 0; i < frames_each; ++i) {
      t += chance(rng) < 0.01 ? hitch(rng) : period;
      seg.push_back(t + jitter(rng));
      if (chance(rng) < 0.02) seg.push_back(seg.back() + 100'000);  // an event written twice
    }
    run.segments.push_back(std::move(seg));
    t += 1'000'000'000;
  }
  run.changes = {{ORIGIN + 2'000'000'000, 60.0}};
  return run;
}

// Every interval that the statistics count, with the intervals' lengths in ms as the statistics
// see them: the timeline holds the same number, the same janks and the same longest interval.
TEST(FrameTimeline, HoldsTheIntervalsAndJanksOfTheStatistics) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    const RunFrames run = random_run(rng, 1 + trial % 3, 400 + 200 * trial);
    const FrameTimeline timeline(run);
    const RunStats whole = stats_segmented(run.segments, run.hz, true, run.changes);
    ASSERT_NE(whole.frame_stats(), nullptr);
    const FrameStats& stats = *whole.frame_stats();
    ASSERT_EQ(static_cast<std::int64_t>(timeline.size()), stats.frames - stats.segments);
    std::int64_t app = 0, big = 0;
    double longest = 0;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
      app += timeline.kind(i) >= JankKind::app;
      big += timeline.kind(i) == JankKind::app_big;
      longest = std::max(longest, timeline.ms(i));
      if (i) {
        EXPECT_LE(timeline.time_s(i - 1), timeline.time_s(i));
      }
    }
    EXPECT_EQ(app, stats.app_jank);
    EXPECT_EQ(big, stats.app_big_jank);
    EXPECT_NEAR(longest, stats.max_ms, 0.01);
    // The whole run as one stretch is the run's own statistics.
    EXPECT_EQ(stretch_stats(run, 0, timeline.span_s()), whole);
  }
}

// A range's columns against a plain scan of the intervals in each column.
TEST(FrameTimeline, RangeColumnsHoldEachColumnsShortestAndLongest) {
  std::mt19937_64 rng(5);
  const RunFrames run = random_run(rng, 3, 3000);
  const FrameTimeline timeline(run);
  std::uniform_real_distribution<double> at(0, timeline.span_s());
  for (int trial = 0; trial < 30; ++trial) {
    double from = at(rng), to = at(rng);
    if (from > to) std::swap(from, to);
    const int columns = 1 + trial * 37 % 500;
    SCOPED_TRACE(testing::Message() << from << " " << to << " " << columns);
    const Record r = timeline.range(from, to, columns, 5);
    std::vector<std::size_t> inside;
    for (std::size_t i = 0; i < timeline.size(); ++i)
      if (timeline.time_s(i) >= from - 1e-9 && timeline.time_s(i) <= to + 1e-9) inside.push_back(i);
    ASSERT_EQ(r["frames"].get<std::size_t>(), inside.size());
    const auto& t = r["t"];
    if (inside.size() <= 2u * columns) {
      ASSERT_EQ(t.size(), inside.size());
      for (std::size_t k = 0; k < inside.size(); ++k) EXPECT_EQ(r["max_ms"][k], round_to(timeline.ms(inside[k]), 3));
    } else {
      ASSERT_LE(t.size(), static_cast<std::size_t>(columns));
      const double width = (to - from) / columns;
      for (std::size_t k = 0; k < t.size(); ++k) {
        const double start = t[k].get<double>(), end = start + width;
        double lo = 1e18, hi = 0;
        for (const std::size_t i : inside)
          if (timeline.time_s(i) >= start - 1e-9 && (timeline.time_s(i) < end - 1e-9 || k + 1 == t.size())) {
            lo = std::min(lo, timeline.ms(i));
            hi = std::max(hi, timeline.ms(i));
          }
        EXPECT_EQ(r["min_ms"][k], round_to(lo, 3)) << k;
        EXPECT_EQ(r["max_ms"][k], round_to(hi, 3)) << k;
      }
    }
    // At most five janks: the longest of the range, in time order.
    std::vector<double> jank_ms;
    for (const std::size_t i : inside)
      if (timeline.kind(i) >= JankKind::app) jank_ms.push_back(timeline.ms(i));
    std::sort(jank_ms.rbegin(), jank_ms.rend());
    const auto& janks = r["janks"];
    ASSERT_EQ(janks.size(), std::min<std::size_t>(5, jank_ms.size()));
    double shortest_kept = 1e18;
    for (std::size_t k = 0; k < janks.size(); ++k) {
      if (k) {
        EXPECT_LE(janks[k - 1][0].get<double>(), janks[k][0].get<double>());
      }
      shortest_kept = std::min(shortest_kept, janks[k][1].get<double>());
    }
    if (!janks.empty()) {
      EXPECT_NEAR(shortest_kept, jank_ms[janks.size() - 1], 0.001);
    }
  }
}

TEST(FrameTimeline, EmptyAndBackwardRangesGiveNothing) {
  const FrameTimeline none(RunFrames{});
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.range(0, 10, 100)["frames"], 0);
  std::mt19937_64 rng(1);
  const FrameTimeline timeline(random_run(rng, 1, 500));
  EXPECT_EQ(timeline.range(5, 1, 100)["frames"], 0);
  EXPECT_EQ(timeline.range(std::nan(""), 1, 100)["frames"], 0);
}

TEST(FrameFile, RoundTripsEveryFrameAndRate) {
  std::mt19937_64 rng(3);
  RunFrames run = random_run(rng, 3, 2000);
  run.segments.push_back({});  // a capture that gave nothing
  run.segments[0][5] = run.segments[0][4] - 7;  // out of order, as a trace may give them
  const std::string bytes = encode_frames(run);
  std::size_t frames = 0;
  for (const auto& seg : run.segments) frames += seg.size();
  EXPECT_LT(bytes.size(), frames * 4);  // jitter of ±0.3 ms leaves about 19 bits a frame to keep
  const auto back = decode_frames(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->segments, run.segments);
  EXPECT_EQ(back->hz, run.hz);
  ASSERT_EQ(back->changes.size(), 1u);
  EXPECT_EQ(back->changes[0].from_ns, run.changes[0].from_ns);
  EXPECT_EQ(back->changes[0].hz, 60.0);
}

TEST(FrameFile, DamagedFilesAreRefused) {
  std::mt19937_64 rng(4);
  const std::string good = encode_frames(random_run(rng, 2, 300));
  std::vector<std::string> bad{"", "CORVFRM1", good.substr(0, good.size() / 2), "CORVFRM2" + good.substr(8)};
  std::string huge = good;
  huge[15] = '\x7f';  // a body length far beyond any run
  bad.push_back(huge);
  std::string flipped = good;
  flipped[good.size() - 3] ^= 0x5a;
  bad.push_back(flipped);
  for (const auto& bytes : bad) EXPECT_FALSE(decode_frames(bytes)) << bytes.size();
  // Random bytes behind the right head never crash the reader.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int trial = 0; trial < 200; ++trial) {
    std::string noise = good.substr(0, 16);
    for (int i = 0; i < 64; ++i) noise += static_cast<char>(byte(rng));
    (void)decode_frames(noise);
  }
}

}  // namespace
}  // namespace corvane
