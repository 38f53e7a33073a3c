// Frame analysis: interval statistics, per-second FPS series and the cross-checks between
// frame sources. Every operation is a pure function of its arguments and may run on any thread.
//
// Timestamps are integer nanoseconds on the phone's clock, in any order and possibly with
// duplicate events; intervals are milliseconds. A Perfetto run's frames are a list of segments
// (one list of timestamps per capture), a latency-dump run's frames one list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/record.h"
#include "core/latency_merge.h"
#include "core/run_stats.h"

namespace corvane {

using Timestamps = std::vector<int64_t>;
using Segments = std::vector<std::vector<int64_t>>;

// The gap within which the per-second series counts frames as one event.
inline constexpr double SERIES_GAP_MS = 2.5;

// A sorted copy of `ts` without duplicate events: a timestamp survives when it lies strictly
// more than `min_gap_ms` after the last survivor (not after its raw predecessor).
Timestamps dedupe(const Timestamps& ts, double min_gap_ms = 1.0);

// One segment's share of the statistics.
struct SegmentIntervals {
  std::vector<double> intervals_ms;  // neighbouring survivors' distances; empty when the segment does not count
  int64_t stuffing = 0;              // vsync slots holding more than one frame (0 unless presented)
  int64_t frames = 0;                // frames left after deduplication, reported even when too few
};

// Deduplicates one segment with a gap of max(2.5, 300 / hz) ms; a segment needs 3 frames to count.
SegmentIntervals segment_intervals(const Timestamps& ts_ns, double hz, bool presented = true);

// The element at index round_half_even((p / 100) * (n - 1)) of the sorted values; 0.0 when empty.
double percentile(const std::vector<double>& vals, double p);

// A change of the display's refresh rate: from the phone time `from_ns` on, the panel runs at `hz`.
struct RefreshChange {
  int64_t from_ns = 0;
  double hz = 0;
};
using RefreshChanges = std::vector<RefreshChange>;

// FrameStats over the pooled intervals of all segments, or TooFewFrames when fewer than two
// intervals remain. `hz` (positive) is the rate the run started at; it sets
// the merge gap, the stuffing slots and vsync_ms. Jank is judged twice: against the panel
// (jank_late, jank, big_jank, low_fps_pct, smooth_pct, dropped_vsync), each interval against
// the rate in force when it ended (`hz`, then each of `changes` from its time on), and against
// the app's own pace (app_jank, app_big_jank, stutter_pct and their rates per ten minutes).
// avg_fps is capped at the highest rate of the run.
RunStats stats_segmented(const Segments& segments, double hz, bool presented = true,
                         const RefreshChanges& changes = {});
RunStats stats(const Timestamps& ts_ns, double hz, bool presented = true, const RefreshChanges& changes = {});

// How the statistics judge one frame interval: not janky; janky against the panel only (longer
// than 1.5 refresh periods, as `jank` counts); app jank; big app jank (as app_jank and
// app_big_jank count them).
enum class JankKind : std::uint8_t { none = 0, panel = 1, app = 2, app_big = 3 };

// Every interval that the statistics of these segments count (presented frames), segment by
// segment in time order: the phone time its frame was presented, its length in nanoseconds and
// its judgment.
void judge_intervals(const Segments& segments, double hz, const RefreshChanges& changes,
                     const std::function<void(int64_t end_ns, int64_t ns, JankKind kind)>& take);

// Per-second series, capped at hz rounded to 1 decimal when hz is given and not 0. Each later
// segment starts one window after the previous one's last frame. A segment's last window is
// kept when its frames cover at least half of it, and then rated at the pace of its own frames
// rather than as a whole window.
FpsSeries fps_series_segmented(const Segments& segments, std::optional<double> hz, double window_s = 1.0);
FpsSeries fps_series(const Timestamps& ts_ns, std::optional<double> hz, double window_s = 1.0);

// The per-second series of frames that arrive newest last, as fps_series counts them: windows
// of one second from the first frame, events within SERIES_GAP_MS counting once, each capped
// at the rate given with the frames that complete it (rounded to 1 decimal; 0: no cap). A window is given
// out once a later frame shows it complete; frames older than the newest one given before are
// left to the whole series.
class ArrivingSeries {
 public:
  // Frames in ascending order; the points of the windows they complete.
  FpsSeries add(const std::vector<int64_t>& frames, double hz);
  // The first frame, where window 0 begins; absent before any frame.
  std::optional<int64_t> origin() const { return origin_; }

 private:
  std::optional<int64_t> origin_;  // the first frame
  int64_t last_ = 0;               // the newest frame counted
  int64_t window_ = 0;
  int64_t count_ = 0;              // frames counted in window_
};

// A rate the page draws while a run goes: the host's wall-clock seconds at the end of the
// second it covers, and the frames per second in it.
struct LivePoint {
  double at = 0;
  double fps = 0;
  bool operator==(const LivePoint&) const = default;
};

// ArrivingSeries over readings of the phone's frames, each of its seconds also placed on the
// host's wall clock. A reading's newest frame was presented at or before the moment the
// reading came back, so the smallest difference seen between the two clocks is the closest
// to the truth; every second is placed with it.
//
// A reading holds only the layer's most recent frames: one that begins after the newest frame
// seen before leaves the frames in between unseen. Where those frames count as lost (the run's
// own frames, as a latency run gathers them), a second that holds unseen time rates what was
// seen over the whole second, as the run's series does. Where the readings serve the live view
// only (a Perfetto run's trace holds every frame), `Unseen::rated_over_seen_time` rates such a
// second by its frames over the time seen, and leaves out a second seen for less than half.
class LiveFrameRates {
 public:
  enum class Unseen { lost, rated_over_seen_time };
  explicit LiveFrameRates(Unseen unseen = Unseen::lost) : unseen_(unseen) {}

  struct Added {
    FpsSeries points;             // as ArrivingSeries::add gives them
    std::vector<LivePoint> live;  // the same seconds on the host's clock
  };
  // One reading that came back at host wall time `now`, its frames ascending.
  Added add(double now, const std::vector<int64_t>& frames, double hz);
  // Host wall-clock seconds minus the phone's seconds, as the seconds are placed; absent
  // before any frame.
  std::optional<double> host_minus_phone_s() const { return offset_s_; }

 private:
  // The live rate of a second that ArrivingSeries gave as `p`; absent to leave it out.
  std::optional<double> live_rate(const FpsPoint& p, double hz) const;
  // Phone time at which window t begins.
  double window_from_ns(double t) const;

  Unseen unseen_;
  ArrivingSeries series_;
  std::optional<double> offset_s_;  // host seconds minus phone seconds, the least seen
  LatencyCoverage coverage_;        // the readings' gaps
  // Stretches of phone time between two readings that no reading held, oldest first; kept
  // only while a second not yet given out may overlap them.
  std::vector<std::pair<int64_t, int64_t>> unseen_ns_;
};

// A frame-counter reading: (wall-clock seconds, counter value). The counter probe's series uses
// the same pairs with seconds since its own origin.
using CounterSample = std::pair<double, int64_t>;

struct CounterSeriesStats {
  FpsSeries series;  // whole seconds since `started`
  RunStats stats;    // CounterStats
};

// Quick mode: rates between consecutive samples, averaged per second since `started` and capped
// at hz. Meant for at least three samples.
CounterSeriesStats counter_series_stats(const std::vector<CounterSample>& samples, double started, double hz);

// Sets `avg_fps_sampled` (mean of the series' fps, 2 decimals) when the series holds at least
// one point; leaves the statistics alone otherwise.
void add_sampled_average(RunStats& stats, const FpsSeries& series);

// Whole seconds of the series in which the counter probe's rate exceeds the series' fps by
// more than 15, in the series' order. `counter` holds (seconds, counter value) readings.
std::vector<int64_t> trace_gap_seconds(const std::vector<CounterSample>& counter, const FpsSeries& series);

// Raw timestamps per second of each segment (nothing merged, nothing capped, no empty seconds).
std::vector<int64_t> raw_frame_counts(const Segments& segments);
std::vector<int64_t> raw_frame_counts(const Timestamps& ts_ns);

}  // namespace corvane
