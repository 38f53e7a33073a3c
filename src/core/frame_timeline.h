// Every frame of a run as the frame-time chart and the per-frame CSV show it: the intervals
// that the statistics count, each with the time its frame was presented and its judgment.
// A day at 120 Hz is ten million intervals; a range of them is reduced to the shortest and
// longest interval of each pixel column before it goes to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/record.h"
#include "core/analysis.h"

namespace corvane {

// The frames of a run and what judging them needs.
struct RunFrames {
  Segments segments;  // phone nanoseconds, one list per capture
  double hz = 60;     // the rate the run started at
  RefreshChanges changes;
};

// The first frame of the run: time 0 of its frame-time chart (0 without frames).
std::int64_t first_frame_ns(const Segments& segments);

// The statistics of the frames presented within [from_s, to_s] seconds of the first frame, by
// the same analysis as the run's own (the error form when too few remain).
RunStats stretch_stats(const RunFrames& frames, double from_s, double to_s);

class FrameTimeline {
 public:
  explicit FrameTimeline(const RunFrames& frames);

  std::size_t size() const { return end_ns_.size(); }
  // Seconds from the first frame (time 0 of the chart) to the last.
  double span_s() const;

  // The intervals whose frames were presented within [from_s, to_s] (seconds since the first
  // frame): {from_s, to_s, frames, t, min_ms, max_ms, janks}. With more than two intervals a
  // column, `t` holds each of `columns` equal columns' start and min_ms/max_ms its shortest and
  // longest interval (columns without frames left out); otherwise each interval is its own
  // point (min_ms = max_ms). `janks`: [t, ms, kind] of each app jank in the range (kind 2,
  // big 3), the longest `max_janks` of them when there are more, in time order.
  Record range(double from_s, double to_s, int columns, std::size_t max_janks = 2000) const;

  // Interval i in time order: its frame's time since the first frame, its length, its judgment.
  double time_s(std::size_t i) const { return static_cast<double>(end_ns_[i]) / 1e9; }
  double ms(std::size_t i) const { return ms_[i]; }
  JankKind kind(std::size_t i) const { return kind_[i]; }

 private:
  std::int64_t origin_ns_ = 0;
  std::vector<std::int64_t> end_ns_;  // since origin_ns_
  std::vector<float> ms_;
  std::vector<JankKind> kind_;
};

// The words of a jank kind in the per-frame CSV: "", 卡顿（按刷新率）, 卡顿, 严重卡顿.
const char* jank_kind_text(JankKind kind);

}  // namespace corvane
