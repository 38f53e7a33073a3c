// What a run cost the phone, over its metric rows: power, temperatures, CPU and GPU load.
// One computation for every place that shows these figures: the CSV's summary block, the
// history list and the result panel (the result and history replies).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace corvane {

// Metric rows store power in microwatts: a row's `power` divided by this is watts.
inline constexpr double MICROWATTS_PER_WATT = 1e6;

struct ClusterFrequency {
  std::string cluster;  // the cluster's name, or 簇 and its column number (as the report labels it)
  double mhz = 0;                      // mean of the readings that answered, whole MHz
};

// Each figure is absent when no metric row has a value for it.
struct RunFigures {
  std::optional<double> avg_power_w;    // mean of the present, non-zero powers, W, 2 decimals
  std::optional<double> peak_power_w;   // the highest power, W, 2 decimals
  std::optional<double> frame_power_w;  // average power ÷ avg_fps (FramePower), 2 decimals; needs both non-zero
  std::optional<double> max_temp_c;     // the highest battery temperature (a row's `temp`), 1 decimal
  std::optional<double> max_soc_temp_c; // the highest SoC temperature (a row's `soc`), 1 decimal
  std::optional<double> cpu_load_pct;   // mean CPU load, %, 1 decimal
  std::vector<ClusterFrequency> cpu_freq_mhz;  // one per frequency column of the rows
  std::optional<double> gpu_load_pct;   // mean GPU load, %, 1 decimal
};

// `metrics` is a list of MetricRows (stored power in microwatts), `avg_fps` the run's average
// rate, `cluster_names` the run's cluster labels.
RunFigures run_figures(const Record& metrics, std::optional<double> avg_fps, const Record& cluster_names);
// The same with the average rate read from a stored statistics record.
RunFigures run_figures(const Record& metrics, const Record& stats, const Record& cluster_names);

// The figures as the replies carry them under `figures`: every key present, null when absent.
Record figures_record(const RunFigures& figures);

// `run` (a result or a history record) as the page is given it: `figures` added at its end,
// computed from its own metrics, stats and cluster_names, then `warnings` (the run's warning
// texts) when it has any; anything but an object is answered unchanged.
Record with_figures(Record run);

}  // namespace corvane
