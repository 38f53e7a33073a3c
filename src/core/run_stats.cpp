/*
 * Converts a run's statistics into the record that is stored. RunStats holds one of three shapes
 * in figures, and std::visit sends it to the stats_record overload for that shape, so a new shape
 * needs an overload here, a case in AverageRate and a frames member. The keys that depend on the
 * shape come first; the sampled average and the gap are added afterwards.
 */
#include "core/run_stats.h"

namespace corvane {

namespace {

Record stats_record(const FrameStats& s) {
  Record r;
  r["frames"] = s.frames;
  r["segments"] = s.segments;
  r["span_s"] = s.span_s;
  r["avg_fps"] = s.avg_fps;
  r["median_fps"] = s.median_fps;
  r["p50_ms"] = s.p50_ms;
  r["p90_ms"] = s.p90_ms;
  r["p95_ms"] = s.p95_ms;
  r["p99_ms"] = s.p99_ms;
  r["max_ms"] = s.max_ms;
  r["low_1pct_fps"] = s.low_1pct_fps;
  r["low_1pct_ms"] = s.low_1pct_ms;
  r["low_1pct_samples"] = s.low_1pct_samples;
  r["low_01pct_fps"] = s.low_01pct_fps;
  r["low_01pct_ms"] = s.low_01pct_ms;
  r["low_01pct_samples"] = s.low_01pct_samples;
  r["low_integral_fps"] = s.low_integral_fps;
  r["low_fps_pct"] = s.low_fps_pct;
  r["jitter_pct"] = s.jitter_pct;
  r["smooth_pct"] = s.smooth_pct;
  r["jank_late"] = s.jank_late;
  r["jank"] = s.jank;
  r["big_jank"] = s.big_jank;
  // Stored as null when unset, so the key is there in every record of this shape.
  r["dropped_vsync"] = or_null(s.dropped_vsync);
  r["buffer_stuffing"] = s.buffer_stuffing;
  r["stdev_ms"] = s.stdev_ms;
  r["vsync_ms"] = s.vsync_ms;
  r["refresh_hz"] = s.refresh_hz;
  r["presented"] = s.presented;
  r["app_jank"] = s.app_jank;
  r["app_big_jank"] = s.app_big_jank;
  r["stutter_pct"] = s.stutter_pct;
  r["app_jank_per_10min"] = s.app_jank_per_10min;
  r["app_big_jank_per_10min"] = s.app_big_jank_per_10min;
  return r;
}

Record stats_record(const CounterStats& s) {
  Record r;
  // A counter run without an average stores 0 rather than null; AverageRate answers 0 for it as
  // well, so the record and avg_fps() agree.
  r["avg_fps"] = s.avg_fps ? Record(*s.avg_fps) : Record(0);
  r["frames"] = s.frames;
  r["span_s"] = s.span_s;
  r["refresh_hz"] = s.refresh_hz;
  r["segments"] = 1;
  r["source"] = "counter";
  r["presented"] = false;
  return r;
}

Record stats_record(const TooFewFrames& s) {
  Record r;
  // This shape has no avg_fps key, which matches the nullopt AverageRate gives it.
  r["error"] = TOO_FEW_FRAMES;
  r["frames"] = s.frames;
  return r;
}

struct AverageRate {
  std::optional<double> operator()(const FrameStats& s) const { return s.avg_fps; }
  std::optional<double> operator()(const CounterStats& s) const { return s.avg_fps.value_or(0); }
  std::optional<double> operator()(const TooFewFrames&) const { return std::nullopt; }
};

}  // namespace

std::int64_t RunStats::frames() const {
  return std::visit([](const auto& s) { return s.frames; }, figures);
}

std::optional<double> RunStats::avg_fps() const { return std::visit(AverageRate{}, figures); }

Record to_record(const FpsPoint& point) { return Record{{"t", point.t}, {"fps", point.fps}}; }

Record to_record(const FpsSeries& series) {
  // Starts as an array so that an empty series is stored as an empty list and not as null.
  Record list = Record::array();
  for (const FpsPoint& p : series) list.push_back(to_record(p));
  return list;
}

Record to_record(const RunStats& stats) {
  Record r = std::visit([](const auto& s) { return stats_record(s); }, stats.figures);
  // Unset values leave their keys out altogether, unlike dropped_vsync.
  if (stats.avg_fps_sampled) r["avg_fps_sampled"] = *stats.avg_fps_sampled;
  if (stats.gap_s) r["gap_s"] = *stats.gap_s;
  return r;
}

}  // namespace corvane
