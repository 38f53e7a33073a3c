#include "core/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace corvane {
namespace {

constexpr int64_t kOrigin = 5'123'456'789'000;  // an uptime-like clock origin, in ns

// Timestamps at the given milliseconds after the origin.
Timestamps at_ms(std::initializer_list<double> ms, int64_t origin = kOrigin) {
  Timestamps out;
  for (const double m : ms) out.push_back(origin + std::llround(m * 1e6));
  return out;
}

// The statistics in the form results keep them.
Record stats_record(const Timestamps& ts, double hz, bool presented = true, const RefreshChanges& changes = {}) {
  return to_record(stats(ts, hz, presented, changes));
}
Record segmented_record(const Segments& segments, double hz, bool presented = true, const RefreshChanges& changes = {}) {
  return to_record(stats_segmented(segments, hz, presented, changes));
}

// Frames every `step_ms` from `from_ms` to `to_ms` inclusive.
Timestamps every(double step_ms, double from_ms, double to_ms, int64_t origin = kOrigin) {
  Timestamps out;
  for (int i = 0;; ++i) {
    const double m = from_ms + step_ms * i;
    if (m > to_ms + 1e-9) break;
    out.push_back(origin + std::llround(m * 1e6));
  }
  return out;
}

// Frames whose consecutive intervals are the given milliseconds.
Timestamps from_intervals(const std::vector<double>& intervals_ms, int64_t origin = kOrigin) {
  Timestamps out{origin};
  int64_t t = origin;
  for (const double m : intervals_ms) out.push_back(t += std::llround(m * 1e6));
  return out;
}

TEST(FrameStats, WorkedExampleAt100Hz) {
  const auto ts = at_ms({0, 10, 20, 21, 30, 50, 60, 65, 70, 80, 110, 120, 125, 130});
  const std::string want =
      R"({"frames": 13, "segments": 1, "span_s": 0.13, "avg_fps": 92.31, "median_fps": 100.0, )"
      R"("p50_ms": 10.0, "p90_ms": 20.0, "p95_ms": 20.0, "p99_ms": 30.0, "max_ms": 30.0, )"
      R"("low_1pct_fps": 33.3, "low_1pct_ms": 30.0, "low_1pct_samples": 1, )"
      R"("low_01pct_fps": 33.3, "low_01pct_ms": 30.0, "low_01pct_samples": 1, "low_integral_fps": 33.3, )"
      R"("low_fps_pct": 8.3, "jitter_pct": 50.0, "smooth_pct": 91.7, "jank_late": 2, "jank": 2, )"
      R"("big_jank": 0, "dropped_vsync": 3, "buffer_stuffing": 2, "stdev_ms": 7.02, "vsync_ms": 10.0, )"
      R"("refresh_hz": 100.0, "presented": true, "app_jank": 0, "app_big_jank": 0, "stutter_pct": 0.0, )"
      R"("app_jank_per_10min": 0.0, "app_big_jank_per_10min": 0.0})";
  EXPECT_EQ(json_line(stats_record(ts, 100.0)), want);
  EXPECT_EQ(json_line(segmented_record({ts}, 100.0)), want);

  // Any input order gives the same record.
  auto shuffled = ts;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  EXPECT_EQ(json_line(stats_record(shuffled, 100.0)), want);

  // Without presentation times only stuffing and dropped vsyncs change.
  const Record off = stats_record(ts, 100.0, false);
  Record expect = stats_record(ts, 100.0, true);
  expect["dropped_vsync"] = nullptr;
  expect["buffer_stuffing"] = 0;
  expect["presented"] = false;
  EXPECT_EQ(json_line(off), json_line(expect));
}

TEST(FrameStats, TooFewFramesGiveTheErrorForm) {
  const std::string want = R"({"error": "帧数不足", "frames": 0})";
  struct Case { const char* name; Segments segments; };
  const Case cases[] = {
      {"no segments", {}},
      {"empty segments", {{}, {}}},
      {"two frames", {at_ms({0, 16.7})}},
      {"three events, one within the merge gap", {at_ms({0, 16.7, 18})}},
      {"several short segments", {at_ms({0, 20}), at_ms({0}, kOrigin * 2), at_ms({0, 1, 2, 3, 4})}},
  };
  for (const auto& c : cases) EXPECT_EQ(json_line(segmented_record(c.segments, 60.0)), want) << c.name;
  EXPECT_EQ(json_line(stats_record({}, 60.0)), want);
}

TEST(FrameStats, SegmentsPoolTheirIntervalsOnly) {
  // Exactly 3 frames are enough for a full record.
  const Record three = stats_record(at_ms({0, 16, 34}), 60.0);
  EXPECT_EQ(three["frames"], 3);
  EXPECT_EQ(three["p99_ms"], 18.0);
  EXPECT_EQ(three["median_fps"], 58.8);  // (16 + 18) / 2 = 17 ms

  // A segment with 2 frames leaves no trace.
  const auto hundred = every(20, 0, 1980);
  const Record with_short = segmented_record({at_ms({0, 20}, kOrigin - 10'000'000'000), hundred}, 60.0);
  EXPECT_EQ(json_line(with_short), json_line(stats_record(hundred, 60.0)));
  EXPECT_EQ(with_short["segments"], 1);
  EXPECT_EQ(with_short["frames"], 100);

  // Two segments of 100 frames: 199 frames over 2 × 1.98 s; the pause between them counts nowhere,
  // and neither does where the second one lies or which comes first.
  const auto later = every(20, 0, 1980, kOrigin + 60'000'000'000);
  const auto much_later = every(20, 0, 1980, kOrigin + 7'200'000'000'000);
  const Record two = segmented_record({hundred, later}, 60.0);
  EXPECT_EQ(two["segments"], 2);
  EXPECT_EQ(two["frames"], 200);
  EXPECT_EQ(two["span_s"], 3.96);
  EXPECT_EQ(two["avg_fps"], 50.25);  // 199 / 3.96 = 50.2525…
  EXPECT_EQ(two["max_ms"], 20.0);
  EXPECT_EQ(json_line(segmented_record({hundred, much_later}, 60.0)), json_line(two));
  EXPECT_EQ(json_line(segmented_record({later, hundred}, 60.0)), json_line(two));
  // As one list the pause would be an interval of its own.
  Timestamps joined = hundred;
  joined.insert(joined.end(), later.begin(), later.end());
  EXPECT_GT(stats_record(joined, 60.0)["max_ms"].get<double>(), 50'000.0);
}

TEST(FrameStats, Deduplication) {
  struct Case { const char* name; Timestamps ts; double gap_ms; Timestamps want; };
  const Case cases[] = {
      {"compared with the last survivor", at_ms({0, 1, 2, 3, 4}), 2.5, at_ms({0, 3})},
      {"chain 2 ms apart", at_ms({0, 2, 4, 6, 8, 10}), 2.5, at_ms({0, 4, 8})},
      {"equal timestamps collapse", at_ms({5, 5, 5, 10}), 0.0, at_ms({5, 10})},
      {"gap is strict", at_ms({0, 2.5, 5.0001}), 2.5, at_ms({0, 5.0001})},
      {"sorted first", at_ms({30, 0, 10, 11, 20}), 1.0, at_ms({0, 10, 20, 30})},
      {"empty", {}, 1.0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe(c.ts, c.gap_ms), c.want) << c.name;
  EXPECT_EQ(dedupe(at_ms({0, 1, 1.5, 3})), at_ms({0, 1.5, 3}));  // default gap 1.0 ms

  // The merge gap is max(2.5 ms, 30 % of a period).
  struct Gap { double hz; Timestamps ts; int64_t frames; };
  const Gap gaps[] = {
      {60, at_ms({0, 1, 16.7, 33.4}), 3},          // 1 ms apart merge at 60 Hz
      {60, at_ms({0, 4.9, 16.7, 33.4}), 3},        // gap 5.0 ms
      {60, at_ms({0, 5.1, 16.7, 33.4}), 4},
      {90, at_ms({0, 3.3, 11.1, 22.2}), 3},        // gap 3.333… ms
      {90, at_ms({0, 3.4, 11.1, 22.2}), 4},
      {144, at_ms({0, 2.2, 6.9, 13.9}), 3},        // 2.5 ms, not 300 / 144 = 2.08 ms
      {120, at_ms({0, 2, 4, 6, 8, 16.7}), 4},      // 0, 4, 8, 16.7
  };
  for (const auto& g : gaps) EXPECT_EQ(segment_intervals(g.ts, g.hz).frames, g.frames) << g.hz;
}

TEST(FrameStats, SegmentIntervalsAndStuffing) {
  const auto seg = segment_intervals(at_ms({0, 10, 20, 21, 30, 50, 60, 65, 70, 80, 110, 120, 125, 130}), 100);
  EXPECT_EQ(seg.frames, 13);
  EXPECT_EQ(seg.stuffing, 2);
  EXPECT_EQ(seg.intervals_ms, (std::vector<double>{10, 10, 10, 20, 10, 5, 5, 10, 30, 10, 5, 5}));

  // Three frames in one slot count once; stuffing needs presentation times.
  const auto ts = at_ms({0, 10, 13.5, 17, 20.5});
  EXPECT_EQ(segment_intervals(ts, 100).stuffing, 1);
  EXPECT_EQ(segment_intervals(ts, 100, false).stuffing, 0);

  // A segment that does not count reports its frames but nothing else.
  const auto two = segment_intervals(at_ms({0, 10, 11}), 100);
  EXPECT_EQ(two.frames, 2);
  EXPECT_TRUE(two.intervals_ms.empty());
  EXPECT_EQ(two.stuffing, 0);
}

TEST(FrameStats, PercentileRule) {
  struct Case { std::vector<double> vals; double p; double want; };
  const Case cases[] = {
      {{20, 10}, 50, 10},                    // index 0.5 -> 0
      {{4, 1, 3, 2}, 50, 3},                 // 1.5 -> 2
      {{1, 2, 3, 4, 5, 6}, 90, 5},           // 4.5 -> 4
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 95, 11},  // 9.5 -> 10
      {{1, 2, 3}, 0, 1},
      {{1, 2, 3}, 100, 3},
      {{7}, 99, 7},
      {{}, 50, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(percentile(c.vals, c.p), c.want) << c.vals.size() << " values, p" << c.p;
}

TEST(FrameStats, NumericEdgeCases) {
  // 1000 intervals at 100 Hz: 5 of 40 ms, 10 of 20 ms, 985 of 10 ms.
  std::vector<double> mix(985, 10.0);
  mix.insert(mix.begin() + 300, 10, 20.0);
  mix.insert(mix.begin() + 700, 5, 40.0);
  const Record r = stats_record(from_intervals(mix), 100.0);
  EXPECT_EQ(r["low_1pct_samples"], 10);
  EXPECT_EQ(r["low_1pct_ms"], 30.0);
  EXPECT_EQ(r["low_1pct_fps"], 33.3);
  EXPECT_EQ(r["low_01pct_samples"], 1);
  EXPECT_EQ(r["low_01pct_fps"], 25.0);
  EXPECT_EQ(r["low_integral_fps"], 25.0);
  EXPECT_EQ(r["p99_ms"], 20.0);
  EXPECT_EQ(r["dropped_vsync"], 25);
  EXPECT_EQ(r["big_jank"], 5);
  EXPECT_EQ(r["low_fps_pct"], 0.5);
  EXPECT_EQ(r["smooth_pct"], 99.5);

  struct Case {
    const char* name;
    std::vector<double> intervals_ms;
    double hz;
    const char* key;
    Record want;
  };
  const Case cases[] = {
      {"2.5 periods drop 1", {20, 20, 50}, 50, "dropped_vsync", 1},
      {"3.5 periods drop 3", {20, 20, 70}, 50, "dropped_vsync", 3},
      {"1.5 periods drop 1", {16.666667, 25}, 60, "dropped_vsync", 1},
      {"short intervals drop none", {5, 5, 5}, 100, "dropped_vsync", 0},
      {"exactly 2 periods is not low", {10, 20, 10}, 100, "low_fps_pct", 0.0},
      {"exactly 2 periods is smooth", {10, 20, 10}, 100, "smooth_pct", 100.0},
      {"just over 2 periods is low", {10, 20.001, 10}, 100, "low_fps_pct", 33.3},
      {"exactly 3 periods is no big jank", {10, 30, 10}, 100, "big_jank", 0},
      {"exactly 1.5 periods is no jank", {10, 15, 10}, 100, "jank", 0},
      {"exactly 1.05 periods is not late", {10, 10.5, 10}, 100, "jank_late", 0},
      {"just over 1.05 periods is late", {10, 10.501, 10}, 100, "jank_late", 1},
      {"16.625 ms keeps two decimals, tie to even", {10, 16.625}, 100, "max_ms", 16.62},
      {"rate above the refresh rate is capped", {10, 10, 10}, 60, "avg_fps", 60.0},
      {"cap at hz rounded to 2 decimals", {5, 5, 5}, 119.8812, "avg_fps", 119.88},
      {"median of an even count is the mean of the middle two", {10, 20}, 60, "median_fps", 66.7},
      {"p50 of two is the smaller", {20, 10}, 60, "p50_ms", 10.0},
      {"jitter is strictly beyond 10 % of the median", {10, 10, 11, 9, 11.001}, 100, "jitter_pct", 20.0},
      {"population standard deviation", {10, 20}, 60, "stdev_ms", 5.0},
      {"vsync to 3 decimals", {10, 10}, 60, "vsync_ms", 16.667},
      {"refresh rate as passed", {10, 10}, 59.94, "refresh_hz", 59.94},
  };
  for (const auto& c : cases) {
    const Record got = stats_record(from_intervals(c.intervals_ms), c.hz);
    EXPECT_EQ(json_line(got[c.key]), json_line(c.want)) << c.name;
  }
}

TEST(FrameStats, IntegralWalkStopsAtOnePercentOfTime) {
  // One 20 ms interval among 198 of 10 ms: alone it reaches exactly 1% of 2000 ms, which is enough.
  std::vector<double> v(198, 10.0);
  v.insert(v.begin() + 50, 20.0);
  EXPECT_EQ(stats_record(from_intervals(v), 100.0)["low_integral_fps"], 50.0);
  // Two 15 ms intervals among 10 ms ones: 1% of the total needs both when T > 1500 ms.
  std::vector<double> w(200, 10.0);
  w[10] = 15.0;
  w[20] = 14.0;
  EXPECT_EQ(stats_record(from_intervals(w), 100.0)["low_integral_fps"], 71.4);  // 15 + 14 >= 20.09, stops at 14
}

// The statistics recomputed straight from the rules with doubles and one fresh sort each.
Record reference_stats(const Segments& segments, double hz) {
  std::vector<double> pooled;
  int64_t frames = 0, contributing = 0, stuffing = 0, app_jank = 0, app_big = 0;
  double span = 0, app_jank_ms = 0;
  for (const auto& seg : segments) {
    const auto s = segment_intervals(seg, hz);
    if (s.intervals_ms.empty()) continue;
    ++contributing;
    frames += s.frames;
    stuffing += s.stuffing;
    const auto& v = s.intervals_ms;
    for (size_t i = 3; i < v.size(); ++i) {
      const double pace = (v[i - 1] + v[i - 2] + v[i - 3]) / 3;
      if (v[i] > 2 * pace && v[i] > 2 * 1000.0 / 24) {
        ++app_jank;
        app_jank_ms += v[i];
        app_big += v[i] > 3 * 1000.0 / 24;
      }
    }
    double sum = 0;
    for (const double x : s.intervals_ms) sum += x;
    span += sum / 1000;
    pooled.insert(pooled.end(), s.intervals_ms.begin(), s.intervals_ms.end());
  }
  std::sort(pooled.begin(), pooled.end());
  const size_t n = pooled.size();
  const double P = 1000 / hz;
  const double M = n % 2 ? pooled[n / 2] : (pooled[n / 2 - 1] + pooled[n / 2]) / 2;
  auto low = [&](size_t k) {
    double sum = 0;
    for (size_t i = n - k; i < n; ++i) sum += pooled[i];
    return sum / static_cast<double>(k);
  };
  double total = 0;
  for (const double x : pooled) total += x;
  double run = 0, integral = 0;
  for (size_t i = n; i-- > 0;) {
    run += pooled[i];
    if (run >= 0.01 * total) { integral = pooled[i]; break; }
  }
  auto count = [&](double thr) {
    return static_cast<int64_t>(std::count_if(pooled.begin(), pooled.end(), [&](double x) { return x > thr; }));
  };
  int64_t jit = 0, dropped = 0;
  double sq = 0, mean = total / static_cast<double>(n);
  for (const double x : pooled) {
    jit += std::abs(x - M) > 0.1 * M;
    dropped += std::max<long long>(0, round_half_even(x / P) - 1);
    sq += (x - mean) * (x - mean);
  }
  const size_t k1 = std::max<size_t>(1, n / 100), k01 = std::max<size_t>(1, n / 1000);
  const double nd = static_cast<double>(n), lows = 100.0 * static_cast<double>(count(2 * P)) / nd;
  Record r;
  r["frames"] = frames;
  r["segments"] = contributing;
  r["span_s"] = round_to(span, 2);
  r["avg_fps"] = std::min(round_to(static_cast<double>(frames - 1) / span, 2), round_to(hz, 2));
  r["median_fps"] = round_to(1000 / M, 1);
  for (const auto& [key, p] : {std::pair{"p50_ms", 50}, {"p90_ms", 90}, {"p95_ms", 95}, {"p99_ms", 99}})
    r[key] = round_to(percentile(pooled, p), 2);
  r["max_ms"] = round_to(pooled.back(), 2);
  r["low_1pct_fps"] = round_to(1000 / low(k1), 1);
  r["low_1pct_ms"] = round_to(low(k1), 2);
  r["low_1pct_samples"] = static_cast<int64_t>(k1);
  r["low_01pct_fps"] = round_to(1000 / low(k01), 1);
  r["low_01pct_ms"] = round_to(low(k01), 2);
  r["low_01pct_samples"] = static_cast<int64_t>(k01);
  r["low_integral_fps"] = round_to(1000 / integral, 1);
  r["low_fps_pct"] = round_to(lows, 1);
  r["jitter_pct"] = round_to(100.0 * static_cast<double>(jit) / nd, 1);
  r["smooth_pct"] = round_to(100 - lows, 1);
  r["jank_late"] = count(1.05 * P);
  r["jank"] = count(1.5 * P);
  r["big_jank"] = count(3.0 * P);
  r["dropped_vsync"] = dropped;
  r["buffer_stuffing"] = stuffing;
  r["stdev_ms"] = round_to(std::sqrt(sq / nd), 2);
  r["vsync_ms"] = round_to(P, 3);
  r["refresh_hz"] = hz;
  r["presented"] = true;
  r["app_jank"] = app_jank;
  r["app_big_jank"] = app_big;
  r["stutter_pct"] = round_to(100 * app_jank_ms / total, 1);
  r["app_jank_per_10min"] = round_to(static_cast<double>(app_jank) * 600 / span, 1);
  r["app_big_jank_per_10min"] = round_to(static_cast<double>(app_big) * 600 / span, 1);
  return r;
}

TEST(FrameStats, AgreesWithTheRulesOnRandomRuns) {
  // Jittered frames with duplicates, jank, stalls longer than 4.3 s and unsorted segments.
  std::mt19937_64 rng(42);
  for (int run = 0; run < 12; ++run) {
    const double hz = std::array{60.0, 90.0, 120.0, 144.0}[run % 4];
    const double period_ns = 1e9 / hz;
    Segments segs(1 + run % 3);
    int64_t t = kOrigin;
    for (auto& seg : segs) {
      const int frames = 5 + static_cast<int>(rng() % 3000);
      for (int i = 0; i < frames; ++i) {
        const auto r = rng() % 1000;
        int64_t step = static_cast<int64_t>(period_ns) + static_cast<int64_t>(rng() % 400'000) - 200'000;
        if (r < 30) step *= 2 + static_cast<int64_t>(rng() % 4);
        if (r >= 30 && r < 40) step = 60'000'000 + static_cast<int64_t>(rng() % 100'000'000);  // hitches around 83 and 125 ms
        if (r == 999) step = 4'000'000'000 + static_cast<int64_t>(rng() % 3'000'000'000);
        t += step;
        seg.push_back(t);
        if (r >= 990) seg.push_back(t + static_cast<int64_t>(rng() % 2'000'000));
      }
      if (run % 2) std::shuffle(seg.begin(), seg.end(), rng);
      t += 30'000'000'000;
    }
    EXPECT_EQ(json_line(segmented_record(segs, hz)), json_line(reference_stats(segs, hz))) << "run " << run;
  }
}

TEST(FrameStats, JankByTheAppsOwnPace) {
  // Intervals of one segment (or several), and what the app-pace keys say about them.
  struct Case {
    const char* name;
    Segments segs;
    double hz;
    int64_t jank, big;
    double stutter;
  };
  auto steady = [](double ms, int n) { return std::vector<double>(static_cast<size_t>(n), ms); };
  auto with = [](std::vector<double> v, size_t at, std::vector<double> more) {
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
    return v;
  };
  const auto pace60 = steady(1000.0 / 60, 600);
  const Case cases[] = {
      {"steady 60 fps on a 120 Hz panel", {from_intervals(pace60)}, 120, 0, 0, 0.0},
      {"one hitch of 100 ms", {from_intervals(with(pace60, 300, {100}))}, 120, 1, 0, 1.0},
      {"one hitch of 150 ms is big as well", {from_intervals(with(pace60, 300, {150}))}, 120, 1, 1, 1.5},
      {"hitches among the first three intervals of a segment are not judged",
       {from_intervals(with(steady(16.0, 100), 0, {150, 150, 150}))}, 60, 0, 0, 0.0},
      {"the fourth interval is judged against the first three",
       {from_intervals(with(steady(16.0, 100), 0, {16, 16, 16, 150}))}, 60, 1, 1, 8.3},
      {"each segment starts without history",
       {from_intervals(steady(16.0, 50)), from_intervals(with(steady(16.0, 50), 0, {150}), kOrigin * 2)}, 60, 0, 0,
       0.0},
      {"83.333333 ms is not beyond two film frames", {from_intervals(with(steady(20, 20), 10, {83.333333}))}, 60, 0,
       0, 0.0},
      {"83.333334 ms is", {from_intervals(with(steady(20, 20), 10, {83.333334}))}, 60, 1, 0, 17.2},
      {"125 ms is not beyond three film frames", {from_intervals(with(steady(40, 20), 10, {125}))}, 60, 1, 0, 13.5},
      {"125.000001 ms is", {from_intervals(with(steady(40, 20), 10, {125.000001}))}, 60, 1, 1, 13.5},
      {"exactly twice the pace is not a jank", {from_intervals(with(steady(50, 20), 10, {100}))}, 60, 0, 0, 0.0},
      {"just over twice is", {from_intervals(with(steady(50, 20), 10, {100.000001}))}, 60, 1, 0, 9.1},
      {"a pace change counts once, at the change",
       {from_intervals([&] { auto v = steady(33.0, 30); const auto slow = steady(100, 30); v.insert(v.end(), slow.begin(), slow.end()); return v; }())},
       60, 1, 0, 2.5},
  };
  for (const auto& c : cases) {
    const Record r = segmented_record(c.segs, c.hz);
    EXPECT_EQ(r["app_jank"], c.jank) << c.name;
    EXPECT_EQ(r["app_big_jank"], c.big) << c.name;
    EXPECT_EQ(r["stutter_pct"], c.stutter) << c.name;
  }

  // The panel-relative keys keep counting against the vsync period: a steady 60 fps app on a
  // 120 Hz panel is late on almost every interval, though its own pace never falters.
  const Record steady_game = stats_record(from_intervals(with(pace60, 300, {100, 16.7, 16.7, 16.7, 150})), 120);
  EXPECT_EQ(steady_game["app_jank"], 2);
  EXPECT_EQ(steady_game["app_big_jank"], 1);
  EXPECT_GE(steady_game["jank"].get<int64_t>(), 600);
  // Rates per ten minutes of measured time: 2 and 1 in 10.3 s.
  EXPECT_EQ(steady_game["app_jank_per_10min"], 116.5);
  EXPECT_EQ(steady_game["app_big_jank_per_10min"], 58.3);
  EXPECT_EQ(steady_game["stutter_pct"], 2.4);
}

TEST(FrameStats, EachIntervalJudgedAgainstTheRateInForceWhenItEnded) {
  // 2 s at 120 fps on a 120 Hz panel, then the panel drops to 60 Hz and the app follows.
  const auto fast = every(1000.0 / 120, 0, 2000);
  const auto slow = every(1000.0 / 60, 2000 + 1000.0 / 60, 4000);
  Timestamps run = fast;
  run.insert(run.end(), slow.begin(), slow.end());
  const int64_t drop = fast.back() + 1;  // the rate changed just after the last fast frame
  const int64_t slow_intervals = static_cast<int64_t>(slow.size());

  struct Case {
    const char* name;
    Segments segs;
    RefreshChanges changes;
    int64_t jank;
    double smooth;  // negative: not looked at (the slow intervals sit on the 2-period edge at 120 Hz)
  };
  const Case cases[] = {
      {"without the change every slow interval is late", {run}, {}, slow_intervals, -1},
      {"with it none is", {run}, {{drop, 60.0}}, 0, 100.0},
      {"an interval ending at the change's time is judged at the new rate", {run}, {{fast.back() + 16'666'667, 60.0}},
       0, 100.0},
      {"one ending just before it at the old rate", {run}, {{fast.back() + 16'666'668, 60.0}}, 1, 99.7},
      {"a later segment starts at the rate then in force", {fast, every(1000.0 / 60, 0, 2000, kOrigin + 50'000'000'000)},
       {{kOrigin + 10'000'000'000, 60.0}}, 0, 100.0},
  };
  for (const auto& c : cases) {
    const Record r = segmented_record(c.segs, 120.0, true, c.changes);
    EXPECT_EQ(r["jank"], c.jank) << c.name;
    if (c.smooth >= 0) {
      EXPECT_EQ(r["smooth_pct"], c.smooth) << c.name;
    }
    EXPECT_EQ(r["refresh_hz"], 120.0) << c.name;  // the rate the run started at
  }

  // The average is capped at the run's highest rate, not at the rate it started at.
  const auto up = stats_record(run, 60.0, true, {{kOrigin - 1, 60.0}, {kOrigin + 1, 120.0}});
  EXPECT_GT(up["avg_fps"].get<double>(), 60.0);
  // Changes may come in any order.
  EXPECT_EQ(json_line(stats_record(run, 120.0, true, {{drop + 5'000'000'000, 30.0}, {drop, 60.0}})),
            json_line(stats_record(run, 120.0, true, {{drop, 60.0}, {drop + 5'000'000'000, 30.0}})));
}

std::string series_text(const FpsSeries& series) {
  std::string out;
  for (const FpsPoint& p : series) out += "(" + num_text(p.t) + ", " + num_text(p.fps) + ")";
  return out;
}

TEST(FpsSeries, WorkedExampleTwoSegments) {
  const Segments segs = {every(10, 0, 2700), every(10, 0, 1400, kOrigin + 3'600'000'000'000)};
  ASSERT_EQ(segs[0].size(), 271u);
  ASSERT_EQ(segs[1].size(), 141u);
  const FpsSeries series = fps_series_segmented(segs, 120.0);
  EXPECT_EQ(json_line(to_record(series)),
            R"([{"t": 0.0, "fps": 100.0}, {"t": 1.0, "fps": 100.0}, {"t": 2.0, "fps": 100.0}, )"
            R"({"t": 3.7, "fps": 100.0}])");
  EXPECT_EQ(series_text(fps_series_segmented(segs, 60.0)), "(0.0, 60.0)(1.0, 60.0)(2.0, 60.0)(3.7, 60.0)");

  RunStats with_avg = stats_segmented(segs, 120.0);
  add_sampled_average(with_avg, series);
  const Record kept = to_record(with_avg);
  EXPECT_EQ(kept.back(), 100.0);
  EXPECT_EQ(std::prev(kept.end()).key(), "avg_fps_sampled");

  EXPECT_EQ(raw_frame_counts(segs), (std::vector<int64_t>{100, 100, 71, 100, 41}));

  // Where the later segment lies, or whether its frames come sorted, changes nothing.
  Segments moved = {segs[0], every(10, 0, 1400, kOrigin + 90'000'000'000)};
  std::mt19937 rng(3);
  std::shuffle(moved[1].begin(), moved[1].end(), rng);
  EXPECT_EQ(fps_series_segmented(moved, 120.0), series);
  EXPECT_EQ(raw_frame_counts(moved), raw_frame_counts(segs));
}

TEST(FpsSeries, WindowsOffsetsAndCaps) {
  struct Case {
    const char* name;
    Segments segs;
    std::optional<double> hz;
    const char* want;
  };
  const int64_t later = kOrigin + 100'000'000'000;
  // The series merges with a fixed 2.5 ms gap; the statistics would merge these at 60 Hz (5 ms).
  auto doubled = every(16, 0, 992);
  for (size_t i = 0, n = doubled.size(); i < n; ++i) doubled.push_back(doubled[i] + 3'000'000);
  ASSERT_EQ(stats_record(doubled, 60.0)["frames"], 63);
  const Case cases[] = {
      {"short segment: no point, but moves the offset by 0.2 + 1.0 s",
       {every(10, 0, 200), every(10, 0, 1990, later)}, 120.0, "(1.2, 100.0)(2.2, 100.0)"},
      {"a second without frames is a hole", {[] {
          auto ts = every(10, 0, 990);
          const auto more = every(10, 2000, 2990);
          ts.insert(ts.end(), more.begin(), more.end());
          return ts;
        }()},
       120.0, "(0.0, 100.0)(2.0, 100.0)"},
      {"2 frames left: skipped without moving the offset",
       {at_ms({0, 1, 500}), every(10, 0, 990, later)}, 120.0, "(0.0, 100.0)"},
      {"exactly half of the last window is kept, at its frames' pace", {every(10, 0, 1500)}, 120.0,
       "(0.0, 100.0)(1.0, 100.0)"},
      {"less than half is dropped", {every(10, 0, 1490)}, 120.0, "(0.0, 100.0)"},
      {"the last window's pace, wherever its first frame lies", {every(20, 5, 1745)}, 120.0,
       "(0.0, 50.0)(1.0, 50.0)"},
      {"a slower last window shows its own pace", {[] {
          auto ts = every(10, 0, 990);
          const auto slow = every(25, 1000, 1700);
          ts.insert(ts.end(), slow.begin(), slow.end());
          return ts;
        }()},
       120.0, "(0.0, 100.0)(1.0, 40.0)"},
      {"a lone frame in the last window: over the part covered", {at_ms({0, 400, 800, 1600})}, 120.0,
       "(0.0, 3.0)(1.0, 1.7)"},
      {"the segment's only window", {every(10, 0, 700)}, 120.0, "(0.0, 100.0)"},
      {"cap at hz rounded to 1 decimal", {every(5, 0, 1995)}, 119.88, "(0.0, 119.9)(1.0, 119.9)"},
      {"no cap without hz", {every(5, 0, 1995)}, std::nullopt, "(0.0, 200.0)(1.0, 200.0)"},
      {"no cap at hz 0", {every(5, 0, 995)}, 0.0, "(0.0, 200.0)"},
      {"events 3 ms apart both count at 60 Hz", {doubled}, std::nullopt, "(0.0, 125.6)"},  // 125 / 0.995 s
      {"and are capped", {doubled}, 60.0, "(0.0, 60.0)"},
      {"no segments", {}, 60.0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(series_text(fps_series_segmented(c.segs, c.hz)), c.want) << c.name;

  // One list is one segment.
  const auto one = every(10, 0, 2700);
  EXPECT_EQ(fps_series(one, 120.0), fps_series_segmented({one}, 120.0));
  EXPECT_TRUE(fps_series({}, 120.0).empty());
}

// Frames handed over in overlapping batches, as a latency run's dumps bring them, give the
// run's series window by window: every point but the last, which no later frame completes.
TEST(FpsSeries, ArrivingFramesGiveTheSeriesAsWindowsComplete) {
  std::vector<int64_t> all;
  const long long base = 900000000000LL;
  for (long long ms = 0; ms <= 3600; ms += 10) {
    if (ms > 1300 && ms < 2500) continue;  // a pause of 1.2 s
    all.push_back(base + ms * 1000000);
    if (ms % 70 == 0) all.push_back(base + ms * 1000000 + 1000000);  // a second event 1 ms later
  }
  ArrivingSeries arriving;
  FpsSeries points;
  for (std::size_t from = 0; from < all.size(); from += 88) {
    const std::vector<int64_t> batch(all.begin() + static_cast<std::ptrdiff_t>(from),
                                       all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + 128)));
    for (const FpsPoint& p : arriving.add(batch, 60)) points.push_back(p);
  }
  FpsSeries series = fps_series(all, 60.0);
  ASSERT_EQ(series.size(), 4u);  // 60 (capped), 31, 50, and the last 0.6 s at its pace
  series.pop_back();
  EXPECT_EQ(points, series);
}

// The seconds of arriving frames placed on the host's clock: each at the end of its window,
// by the smallest difference between a reading's return and its newest frame. A reading that
// came back late moves nothing; an earlier-returning one moves every later second.
TEST(FpsSeries, LiveRatesArePlacedOnTheHostClock) {
  const long long base = 500000000000LL;  // the phone's clock, 500 s after boot
  std::vector<int64_t> frames;
  for (long long ms = 0; ms <= 4000; ms += 10) frames.push_back(base + ms * 1000000);
  const auto upto = [&](long long ms) {
    return std::vector<int64_t>(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(ms / 10 + 1));
  };
  LiveFrameRates rates;
  // Host time 2000 s was the phone's 500 s; the readings come back 0.2, 0.05 and 0.5 s after
  // their newest frames.
  const auto first = rates.add(2000.0 + 1.5 + 0.2, upto(1500), 120);
  ASSERT_EQ(first.live.size(), 1u);
  EXPECT_EQ(first.points.size(), 1u);
  EXPECT_NEAR(first.live[0].at, 2001.2, 1e-6);
  EXPECT_EQ(first.live[0].fps, 100.0);
  const auto second = rates.add(2000.0 + 2.5 + 0.05, upto(2500), 120);
  ASSERT_EQ(second.live.size(), 1u);
  EXPECT_NEAR(second.live[0].at, 2002.05, 1e-6);
  const auto third = rates.add(2000.0 + 4.0 + 0.5, upto(4000), 120);
  ASSERT_EQ(third.live.size(), 2u);
  EXPECT_NEAR(third.live[0].at, 2003.05, 1e-6);
  EXPECT_NEAR(third.live[1].at, 2004.05, 1e-6);
  EXPECT_EQ(third.points, (FpsSeries{{2.0, 100.0}, {3.0, 100.0}}));
  EXPECT_TRUE(rates.add(2010.0, {}, 120).live.empty());
}

// Readings of a steady 144 fps layer's table (its last 127 frames, 0.88 s), two of them late.
// Where unseen frames are lost, the seconds that hold them fall; where the readings feed the
// live view only, those seconds are rated over the time seen, and one seen for less than half
// is left out. The run's points are the same either way.
TEST(FpsSeries, LiveRatesOverUnseenTime) {
  const Timestamps frames = every(1000.0 / 144, 0, 8000);
  const auto table_at = [&](double ms) {
    const auto end = std::upper_bound(frames.begin(), frames.end(), kOrigin + std::llround(ms * 1e6));
    return Timestamps(end - 127, end);
  };
  // The first reading begins with frame 0. Late readings at 2700 ms (the frames from 1507 to
  // 1813 unseen) and 6600 ms (4701 to 5715: 0.3 s of the second from 4 s, 0.72 s of the next).
  const std::vector<double> read_ms = {880, 1500, 2700, 3200, 3700, 4200, 4700, 6600, 7100, 7600, 8000};
  const auto run = [&](LiveFrameRates::Unseen unseen) {
    LiveFrameRates rates(unseen);
    LiveFrameRates::Added all;
    for (const double ms : read_ms) {
      const auto added = rates.add(ms / 1000, table_at(ms), 165);  // a 165 Hz panel: no cap
      all.points.insert(all.points.end(), added.points.begin(), added.points.end());
      all.live.insert(all.live.end(), added.live.begin(), added.live.end());
    }
    return all;
  };
  const auto lost = run(LiveFrameRates::Unseen::lost);
  const auto live = run(LiveFrameRates::Unseen::rated_over_seen_time);
  EXPECT_EQ(live.points, lost.points);
  ASSERT_EQ(lost.points.size(), 8u);  // seconds 0 to 7; the frame at 8 s completes the last
  std::vector<double> lost_fps, live_fps, live_at;
  for (const auto& p : lost.live) lost_fps.push_back(p.fps);
  for (const auto& p : live.live) live_fps.push_back(p.fps), live_at.push_back(std::round(p.at * 1000) / 1000);
  EXPECT_EQ(lost_fps, (std::vector<double>{144, 99, 144, 144, 101, 40, 144, 144}));
  ASSERT_EQ(live_fps.size(), 7u);
  for (const double fps : live_fps) EXPECT_NEAR(fps, 144, 0.2) << ::testing::PrintToString(live_fps);
  // Every second on the host's clock as before, the one from 5 to 6 s left out.
  EXPECT_EQ(live_at, (std::vector<double>{1, 2, 3, 4, 5, 7, 8}));
}

TEST(FpsSeries, SteadyRunsAgreeWithTheIntervalAverage) {
  // Whatever the length and pace, a steady run's curve ends without a false drop and its mean
  // lies within 1 % of avg_fps.
  for (const double fps : {120.0, 90.0, 60.0, 24.0}) {
    for (const double seconds : {10.0, 10.4, 10.6, 30.7, 61.99}) {
      const auto ts = every(1000.0 / fps, 3.2, seconds * 1000);
      const FpsSeries series = fps_series(ts, 120.0);
      RunStats s = stats(ts, 120.0);
      add_sampled_average(s, series);
      const double avg = *s.avg_fps(), sampled = *s.avg_fps_sampled;
      EXPECT_NEAR(sampled, avg, avg / 100) << fps << " fps over " << seconds << " s";
      EXPECT_NEAR(series.back().fps, fps, fps / 100) << fps << " fps over " << seconds << " s";
    }
  }
}

TEST(CounterMode, SeriesAndQuickStats) {
  const std::vector<CounterSample> samples = {
      {103.2, 5000}, {103.5, 5030}, {103.8, 5060}, {104.1, 5090}, {104.4, 5120}};
  const auto got = counter_series_stats(samples, 100.0, 90.0);
  EXPECT_EQ(got.series, (FpsSeries{{3.0, 90.0}, {4.0, 90.0}}));
  EXPECT_EQ(json_line(to_record(got.stats)), R"({"avg_fps": 90.0, "frames": 120, "span_s": 1.2, "refresh_hz": 90.0, )"
                                  R"("segments": 1, "source": "counter", "presented": false})");
  RunStats with_avg = got.stats;
  add_sampled_average(with_avg, got.series);
  EXPECT_EQ(with_avg.avg_fps_sampled, with_avg.avg_fps());

  // Rates per second are averaged, then capped at hz itself (not rounded).
  const auto capped = counter_series_stats({{0.2, 0}, {0.7, 60}, {1.2, 120}, {1.7, 180}}, 0.0, 119.88);
  EXPECT_EQ(series_text(capped.series), "(0.0, 119.88)(1.0, 119.88)");
  const auto mixed = counter_series_stats({{10.0, 0}, {10.4, 40}, {10.6, 50}, {11.2, 110}}, 10.0, 120.0);
  EXPECT_EQ(series_text(mixed.series), "(0.0, 75.0)(1.0, 100.0)");  // mean of 100 and 50
  EXPECT_EQ(mixed.stats.avg_fps(), 87.5);

  // A counter that restarted: the plain difference, and no rate across the restart.
  const auto restart = counter_series_stats({{10.0, 5000}, {10.5, 5050}, {11.0, 20}, {11.5, 70}}, 10.0, 60.0);
  EXPECT_EQ(restart.stats.frames(), -4930);
  EXPECT_EQ(series_text(restart.series), "(0.0, 60.0)(1.0, 60.0)");

  // No usable pair: an empty series and the integer 0.
  const auto none = counter_series_stats({{10.0, 50}, {10.0, 60}, {10.5, 40}}, 10.0, 60.0);
  EXPECT_TRUE(none.series.empty());
  EXPECT_EQ(json_line(to_record(none.stats)["avg_fps"]), "0");
  RunStats untouched = none.stats;
  add_sampled_average(untouched, none.series);
  EXPECT_EQ(untouched, none.stats);
}

TEST(CrossChecks, SampledAverageGoesLastOnAnyRecord) {
  const FpsSeries series = {{0.0, 59.9}, {1.0, 60.0}, {2.0, 30.0}};
  RunStats error = stats({}, 60.0);
  add_sampled_average(error, series);
  EXPECT_EQ(json_line(to_record(error)), R"({"error": "帧数不足", "frames": 0, "avg_fps_sampled": 49.97})");
  RunStats empty_series = stats({}, 60.0);
  add_sampled_average(empty_series, {});
  EXPECT_EQ(json_line(to_record(empty_series)), R"({"error": "帧数不足", "frames": 0})");
}

TEST(CrossChecks, TraceGapSeconds) {
  const FpsSeries series = {{1.0, 100.0}, {2.0, 110.0}};
  struct Case { const char* name; std::vector<CounterSample> counter; FpsSeries series; std::vector<int64_t> want; };
  const Case cases[] = {
      {"rates of 120 against 100 and 110", {{0.5, 1000}, {1.5, 1120}, {2.5, 1240}}, series, {1}},
      {"exactly 15 more is no gap", {{0.5, 1000}, {1.5, 1115}}, series, {}},
      {"no counter series", {}, series, {}},
      {"the later pair of a second wins", {{0.5, 1000}, {1.2, 1140}, {1.7, 1190}}, series, {}},
      {"backwards counter and backwards time give no rate",
       {{0.5, 1000}, {1.2, 1200}, {1.7, 1100}, {1.6, 1150}}, series, {1}},
      {"whole seconds toward zero, in series order",
       {{0.0, 0}, {1.9, 380}, {2.9, 580}},
       {{2.7, 150.0}, {1.3, 20.0}, {5.0, 1.0}}, {2, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(trace_gap_seconds(c.counter, c.series), c.want) << c.name;
}

TEST(CrossChecks, RawFrameCounts) {
  // Nothing merged, nothing capped, empty seconds left out, each segment from its own first frame.
  auto flat = every(5, 0, 995);  // 200 in second 0
  flat.push_back(flat.back() + 1);   // a duplicate event counts too
  const auto late = every(10, 3000, 3500);  // 51 in second 3, no entries for 1 and 2
  flat.insert(flat.end(), late.begin(), late.end());
  std::mt19937 rng(5);
  std::shuffle(flat.begin(), flat.end(), rng);
  EXPECT_EQ(raw_frame_counts(flat), (std::vector<int64_t>{201, 51}));
  EXPECT_EQ(raw_frame_counts(Segments{{}, every(10, 500, 1490), at_ms({0})}), (std::vector<int64_t>{100, 1}));
  EXPECT_TRUE(raw_frame_counts(Timestamps{}).empty());
  EXPECT_TRUE(raw_frame_counts(Segments{}).empty());
}

}  // namespace
}  // namespace corvane
