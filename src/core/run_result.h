// A run's result made from what it gathered: the frames of its source become its statistics,
// per-second series and scenes; those and the facts the run knew become the result record
// that the history, the CSV, the report and the page read. Nothing here touches the phone or
// the clock, so the same frames and readings always give the same result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "core/analysis.h"
#include "core/frame_timeline.h"
#include "core/metric_row.h"
#include "core/scenes.h"

namespace corvane {

// The frames a run gathered, whichever source gave them.
struct GatheredFrames {
  std::string source;  // latency, frametimeline, release, or counter (quick mode)
  // Every presented frame (a latency run's merged dump is its one segment; quick mode has
  // none), the rate the run started at and its changes on the phone's clock.
  RunFrames frames;
  std::vector<CounterSample> counter;  // quick mode: the frame counter's readings
  double counter_from = 0;             // quick mode: host seconds where gathering began
  // The phone's clock where gathering began, for runs whose series does not begin at a frame
  // (quick mode, or a run stopped before its first segment); 0 when unknown.
  std::int64_t gather_origin_ns = 0;
  std::int64_t latency_lost_ns = 0;  // phone time between latency dumps that did not overlap
};

// What compute_run makes of the frames.
struct ComputedRun {
  RunStats stats;
  FpsSeries series;
  std::vector<std::int64_t> raw;  // frames per second as counted
  Record refresh_changes;
  std::vector<SceneSpan> scenes;    // none when nothing was marked
  std::vector<RunStats> scene_stats;  // one per scene
  std::vector<std::int64_t> trace_gaps;  // seconds where the counter probe saw more frames than the series

  bool failed() const { return stats.failed(); }
};

// The phone's clock at second 0 of the run's series: its first frame, or where gathering began
// when the series does not begin at a frame.
std::int64_t series_origin(const GatheredFrames& gathered);

// The statistics, series and scenes of the frames. `marks` are on the series' clock;
// `probe` holds the counter probe's readings (seconds since its origin, counter value).
ComputedRun compute_run(const GatheredFrames& gathered, std::vector<SceneMark> marks,
                        const std::vector<CounterSample>& probe);

// What the run knew besides its frames, kept in the result as it was.
struct RunFacts {
  std::string decision;    // why the source was chosen
  std::string pkg;
  std::optional<std::string> layer;
  double refresh_hz_end = 0;
  std::string start_time;  // local time, "%Y-%m-%d %H:%M:%S"
  std::vector<MetricRow> metrics;      // the run's metric series
  std::vector<CounterSample> counter;  // the counter probe's readings
  double elapsed_s = 0;     // from the run's start to its publication
  double wall_s = -1;       // the gathering's length; negative: absent
  std::vector<std::string> cluster_names;
  std::vector<long long> cluster_peaks;
  double finished_at = 0;   // wall-clock seconds
  std::optional<std::string> segment_lost;  // why a Perfetto segment's frames are missing
  std::optional<std::string> interrupted;   // why the run ended early
};

// The result record, its keys in the order every stored result has them.
Record result_record(const GatheredFrames& gathered, const RunFacts& facts, ComputedRun computed);

}  // namespace corvane
