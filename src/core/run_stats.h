// The statistics and the per-second series of a run (or of a stretch or scene of it) as the
// analysis gives them, and their one JSON form: the `stats` of a result, of each scene and of a
// chosen stretch, and the `series` of a result and of the live status.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/record.h"

namespace corvane {

// The statistics of presented frames (FrameStats), in the order of their JSON keys.
struct FrameStats {
  std::int64_t frames = 0;    // after deduplication
  std::int64_t segments = 0;  // segments that counted
  double span_s = 0;
  double avg_fps = 0;  // capped at the highest rate of the run
  double median_fps = 0;
  double p50_ms = 0, p90_ms = 0, p95_ms = 0, p99_ms = 0, max_ms = 0;
  double low_1pct_fps = 0, low_1pct_ms = 0;
  std::int64_t low_1pct_samples = 0;
  double low_01pct_fps = 0, low_01pct_ms = 0;
  std::int64_t low_01pct_samples = 0;
  double low_integral_fps = 0;
  double low_fps_pct = 0, jitter_pct = 0, smooth_pct = 0;
  // Against the panel.
  std::int64_t jank_late = 0, jank = 0, big_jank = 0;
  std::optional<std::int64_t> dropped_vsync;  // null unless the frames were presented
  std::int64_t buffer_stuffing = 0;
  double stdev_ms = 0, vsync_ms = 0;
  double refresh_hz = 0;  // the rate the run started at
  bool presented = true;
  // Against the app's own pace.
  std::int64_t app_jank = 0, app_big_jank = 0;
  double stutter_pct = 0, app_jank_per_10min = 0, app_big_jank_per_10min = 0;

  bool operator==(const FrameStats&) const = default;
};

// Quick mode's statistics, rated from the frame counter's readings.
struct CounterStats {
  std::optional<double> avg_fps;  // absent when no second was rated: written as the whole number 0
  std::int64_t frames = 0;        // the counter's growth over the readings
  double span_s = 0;
  double refresh_hz = 0;

  bool operator==(const CounterStats&) const = default;
};

// Fewer than two intervals were left: the frames there were, and no figures.
inline constexpr const char* TOO_FEW_FRAMES = "帧数不足";
struct TooFewFrames {
  std::int64_t frames = 0;

  bool operator==(const TooFewFrames&) const = default;
};

struct RunStats {
  std::variant<FrameStats, CounterStats, TooFewFrames> figures;
  std::optional<double> avg_fps_sampled;  // the mean of the per-second series, when it has points
  std::optional<double> gap_s;            // phone time lost between latency dumps, when any

  bool failed() const { return std::holds_alternative<TooFewFrames>(figures); }
  std::int64_t frames() const;
  std::optional<double> avg_fps() const;  // absent when failed
  const FrameStats* frame_stats() const { return std::get_if<FrameStats>(&figures); }

  bool operator==(const RunStats&) const = default;
};

// One second of a per-second series: seconds since the series' origin, and its frame rate.
struct FpsPoint {
  double t = 0;
  double fps = 0;

  bool operator==(const FpsPoint&) const = default;
};
using FpsSeries = std::vector<FpsPoint>;

Record to_record(const FpsPoint& point);    // {"t", "fps"}
Record to_record(const FpsSeries& series);  // a list of points

// The JSON form: the figures' keys in their order, then avg_fps_sampled and gap_s when present.
// Too few frames give {"error": "帧数不足", "frames": n}.
Record to_record(const RunStats& stats);

}  // namespace corvane
