/*
 * Turns a run's frame timestamps into figures for a chosen stretch of time, counted from the
 * earliest frame. stretch_stats cuts the stretch out and hands it to the shared analysis, while a
 * FrameTimeline judges the whole run once on construction and then answers queries. It keeps three
 * parallel vectors ordered by end time, where one index means one interval, and range reads the
 * slice between two binary searches.
 */
#include "core/frame_timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#include "core/scenes.h"

namespace corvane {

// Neither the segments nor their contents are taken to be sorted, so each non-empty one is scanned
// for its minimum. The largest int64 stands for no frame found and becomes 0.
std::int64_t first_frame_ns(const Segments& segments) {
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  for (const auto& segment : segments)
    if (!segment.empty()) first = std::min(first, *std::min_element(segment.begin(), segment.end()));
  return first == std::numeric_limits<std::int64_t>::max() ? 0 : first;
}

namespace {

// Clamping to 9e18 keeps the rounded value inside int64, which ends near 9.22e18. NaN would pass
// through the clamp, so callers rule it out first.
std::int64_t ns_of(double s) { return std::llround(std::clamp(s * 1e9, -9e18, 9e18)); }

}  // namespace

RunStats stretch_stats(const RunFrames& frames, double from_s, double to_s) {
  if (!std::isfinite(from_s) || !std::isfinite(to_s)) from_s = to_s = 0;
  const std::int64_t origin = first_frame_ns(frames.segments);
  const Segments inside = frames_between(frames.segments, origin + ns_of(from_s), origin + ns_of(to_s) + 1);
  return stats_segmented(inside, frames.hz, true, frames.changes);
}

FrameTimeline::FrameTimeline(const RunFrames& frames) {
  std::size_t total = 0;
  for (const auto& segment : frames.segments) total += segment.size();
  if (total == 0) return;
  origin_ns_ = first_frame_ns(frames.segments);
  end_ns_.reserve(total);
  ms_.reserve(total);
  kind_.reserve(total);
  // The origin must be set before this call, because the callback subtracts it. An interval of
  // 16,666,667 ns is stored as about 16.667 ms, in a float that takes half the room of a double.
  judge_intervals(frames.segments, frames.hz, frames.changes, [&](std::int64_t end, std::int64_t ns, JankKind kind) {
    end_ns_.push_back(end - origin_ns_);
    ms_.push_back(static_cast<float>(static_cast<double>(ns) / 1e6));
    kind_.push_back(kind);
  });
  if (std::is_sorted(end_ns_.begin(), end_ns_.end())) return;
  // Segments that overlap in time (not seen from a phone, but possible in a file) are put in
  // time order, so that a range is found by its bounds.
  std::vector<std::size_t> order(end_ns_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return end_ns_[a] < end_ns_[b]; });
  const auto permuted = [&](const auto& v) {
    std::remove_cvref_t<decltype(v)> out;
    out.reserve(v.size());
    for (const std::size_t i : order) out.push_back(v[i]);
    return out;
  };
  // One order, computed before any vector is replaced, is applied to the three of them, so index i
  // still names one interval.
  end_ns_ = permuted(end_ns_);
  ms_ = permuted(ms_);
  kind_ = permuted(kind_);
}

double FrameTimeline::span_s() const { return end_ns_.empty() ? 0.0 : static_cast<double>(end_ns_.back()) / 1e9; }

Record FrameTimeline::range(double from_s, double to_s, int columns, std::size_t max_janks) const {
  if (!std::isfinite(from_s) || !std::isfinite(to_s) || to_s < from_s) from_s = to_s = 0;
  columns = std::clamp(columns, 1, 10000);
  const std::int64_t from_ns = ns_of(from_s), to_ns = ns_of(to_s);
  // lo is the first interval ending at or after from_ns and hi the first ending after to_ns, so
  // both ends of the range are included.
  const std::size_t lo = std::lower_bound(end_ns_.begin(), end_ns_.end(), from_ns) - end_ns_.begin();
  const std::size_t hi = std::upper_bound(end_ns_.begin(), end_ns_.end(), to_ns) - end_ns_.begin();
  const auto ms_text = [](double v) { return round_to(v, 3); };

  Record t = Record::array(), low = Record::array(), high = Record::array();
  if (hi - lo <= 2 * static_cast<std::size_t>(columns)) {
    for (std::size_t i = lo; i < hi; ++i) {
      t.push_back(time_s(i));
      low.push_back(ms_text(ms_[i]));
      high.push_back(ms_text(ms_[i]));
    }
  } else {
    // Column c holds the frames before its end; the last one takes the range's end too.
    const double width_ns = static_cast<double>(to_ns - from_ns) / columns;
    std::size_t i = lo;
    for (int c = 0; c < columns && i < hi; ++c) {
      // A range of 10 s in 1000 columns gives a width of 10,000,000 ns. The last end comes from
      // to_ns directly, so rounding cannot drop the closing frames.
      const std::int64_t end = c + 1 == columns ? to_ns + 1 : from_ns + static_cast<std::int64_t>(width_ns * (c + 1));
      if (end_ns_[i] >= end) continue;
      float shortest = ms_[i], longest = ms_[i];
      for (; i < hi && end_ns_[i] < end; ++i) {
        shortest = std::min(shortest, ms_[i]);
        longest = std::max(longest, ms_[i]);
      }
      t.push_back((static_cast<double>(from_ns) + width_ns * c) / 1e9);
      low.push_back(ms_text(shortest));
      high.push_back(ms_text(longest));
    }
  }

  std::vector<std::size_t> janks;
  for (std::size_t i = lo; i < hi; ++i)
    if (kind_[i] >= JankKind::app) janks.push_back(i);
  if (janks.size() > max_janks) {
    // Partitioning puts the longest max_janks first without a full sort. Sorting the surviving
    // indices then restores time order, since a lower index never ends later.
    std::nth_element(janks.begin(), janks.begin() + static_cast<std::ptrdiff_t>(max_janks), janks.end(),
                     [&](std::size_t a, std::size_t b) { return ms_[a] > ms_[b]; });
    janks.resize(max_janks);
    std::sort(janks.begin(), janks.end());
  }
  Record jank_list = Record::array();
  for (const std::size_t i : janks)
    jank_list.push_back(Record::array({time_s(i), ms_text(ms_[i]), static_cast<int>(kind_[i])}));

  Record r = Record::object();
  r["from_s"] = from_s;
  r["to_s"] = to_s;
  r["frames"] = hi - lo;
  r["t"] = std::move(t);
  r["min_ms"] = std::move(low);
  r["max_ms"] = std::move(high);
  r["janks"] = std::move(jank_list);
  return r;
}

const char* jank_kind_text(JankKind kind) {
  switch (kind) {
    case JankKind::none: return "";
    case JankKind::panel: return "卡顿（按刷新率）";
    case JankKind::app: return "卡顿";
    case JankKind::app_big: return "严重卡顿";
  }
  return "";
}

}  // namespace corvane
