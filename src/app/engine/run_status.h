// What the page and the console see of a run while it goes (and of the last one after it
// ended), and its one reply form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "core/analysis.h"
#include "core/metric_row.h"
#include "core/run_stats.h"

namespace corvane {

struct RunStatus {
  bool running = false;
  std::string phase;
  int progress = 0;                   // percent
  std::optional<double> elapsed_s;    // absent before the run measured any: the whole number 0
  std::optional<double> trace_mb;     // the same
  int segment = 0;                    // the Perfetto segment being captured
  std::optional<std::string> error;
  std::vector<double> probe_fps;      // the counter probe's live rates, oldest first
  double hz = 0;                      // the display's rate at the run's start
  FpsSeries frame_fps;                // seconds of a latency run's frames as they arrive
  // The page's live view, on the host's wall clock: latency, counter or none, and its rates.
  std::optional<std::string> live_source;
  std::vector<LivePoint> live_fps;
  std::vector<MetricRow> metric_rows;  // the collector's rows read so far, else the host sampler's
  std::optional<double> rows_origin;   // host wall-clock seconds of the rows' t = 0

  // The lists hold their last three minutes.
  static constexpr std::size_t POINTS = 180;
};

// running, phase, progress, elapsed, trace_mb, segment, error, fps_series, hz, frame_fps,
// live_source, live_fps ({at (3 decimals), fps}), metric_rows and rows_origin (3 decimals).
Record to_record(const RunStatus& status);

}  // namespace corvane
