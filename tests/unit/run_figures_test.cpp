/*
 * Checks how metric rows, run statistics and cluster names become the figures of a result, and how
 * those figures join a finished run. The first test parses a table of JSON cases, feeds each to
 * `run_figures` and compares the record made by `figures_record` with the wanted one. The second
 * passes a whole run through `with_figures` and looks at key order as well as values.
 */
#include "core/run_figures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

struct FiguresCase {
  std::string name;
  // Each row's `freqs` is matched to `clusters` by position. A position beyond the names is
  // labelled 簇 plus its index, so a third frequency with only two names becomes 簇2.
  std::string metrics, stats, clusters;  // JSON
  // A figure without usable readings is written as null, while `cpu_freq_mhz` becomes an empty
  // list.
  std::string want;                      // the `figures` record, JSON
};

// The figures of the result panel from known metric rows.
TEST(RunFigures, FromMetricRows) {
  // Powers are divided by 1,000,000: 4000000 and 6000000 average to 5.0, and 5.0 over 50 fps gives
  // a frame power of 0.1. Nulls and zero frequencies stay out of the means, so the third cluster
  // keeps 3000. In the host rows 1804 and 1805 average to 1804.5, and 1804.0 is expected.
  const std::vector<FiguresCase> cases = {
      {"no rows: every figure absent", "[]", R"({"avg_fps": 60.0})", "[]",
       R"({"avg_power_w": null, "peak_power_w": null, "frame_power_w": null, "max_temp_c": null,
           "max_soc_temp_c": null, "cpu_load_pct": null, "cpu_freq_mhz": [], "gpu_load_pct": null})"},
      {"collector rows: means, maxima and per-cluster frequencies",
       R"([{"t": 1, "cpu": 20.0, "temp": 31.26, "soc": 40.0, "power": 4000000.0, "freqs": [1000, 2000, 3000], "gpu": 10.0},
           {"t": 2, "cpu": 30.0, "temp": 32.0, "soc": 45.55, "power": 6000000.0, "freqs": [1200, 2100, 0], "gpu": 30.0},
           {"t": 3, "cpu": null, "temp": null, "power": null, "freqs": [1400], "gpu": null}])",
       R"({"avg_fps": 50.0})", R"(["little", "big"])",
       R"({"avg_power_w": 5.0, "peak_power_w": 6.0, "frame_power_w": 0.1, "max_temp_c": 32.0,
           "max_soc_temp_c": 45.5, "cpu_load_pct": 25.0,
           "cpu_freq_mhz": [{"cluster": "little", "mhz": 1200.0}, {"cluster": "big", "mhz": 2050.0},
                            {"cluster": "簇2", "mhz": 3000.0}],
           "gpu_load_pct": 20.0})"},
      {"a zero power is no reading for the mean, and the peak is the highest reading",
       R"([{"t": 1, "power": 0.0}, {"t": 2, "power": 2500000.0}, {"t": 3, "power": 1500000.0}])",
       R"({"avg_fps": 0.0})", "[]",
       R"({"avg_power_w": 2.0, "peak_power_w": 2.5, "frame_power_w": null, "max_temp_c": null,
           "max_soc_temp_c": null, "cpu_load_pct": null, "cpu_freq_mhz": [], "gpu_load_pct": null})"},
      {"only zero powers: no average and no frame power",
       R"([{"t": 1, "power": 0.0, "temp": 0.0}])", R"({"avg_fps": 60.0})", "[]",
       R"({"avg_power_w": null, "peak_power_w": 0.0, "frame_power_w": null, "max_temp_c": 0.0,
           "max_soc_temp_c": null, "cpu_load_pct": null, "cpu_freq_mhz": [], "gpu_load_pct": null})"},
      {"host rows: a frequency per core, a cluster that never read is left out",
       R"([{"t": 1.0, "cpu": 12.2, "freqs": [0, 1804], "gpu": 0.0, "power": 1234567.8},
           {"t": 2.1, "cpu": 12.4, "freqs": [0, 1805], "gpu": 0.0, "power": 1234567.8}])",
       R"({"error": "帧数不足", "frames": 0})", R"(["0-3", "4-7"])",
       R"({"avg_power_w": 1.23, "peak_power_w": 1.23, "frame_power_w": null, "max_temp_c": null,
           "max_soc_temp_c": null, "cpu_load_pct": 12.3, "cpu_freq_mhz": [{"cluster": "4-7", "mhz": 1804.0}],
           "gpu_load_pct": 0.0})"},
  };
  for (const auto& c : cases) {
    const RunFigures f = run_figures(Record::parse(c.metrics), Record::parse(c.stats), Record::parse(c.clusters));
    EXPECT_EQ(figures_record(f), Record::parse(c.want)) << c.name << ": " << figures_record(f).dump();
  }
}

// The replies get the figures after every key they already had; other values pass unchanged.
TEST(RunFigures, AddedAtTheEndOfARun) {
  const Record run = Record::parse(
      R"({"source": "latency", "stats": {"avg_fps": 40.0}, "metrics": [{"t": 1, "power": 2000000.0}],
          "cluster_names": [], "hist_id": "20250101_100000"})");
  const Record out = with_figures(run);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // Comparing vectors checks the order too, so `figures` anywhere but last fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "stats", "metrics", "cluster_names", "hist_id", "figures"}));
  EXPECT_EQ(out["figures"]["avg_power_w"], 2.0);
  // The average of 2.0 over 40 fps.
  EXPECT_EQ(out["figures"]["frame_power_w"], 0.05);
  EXPECT_EQ(with_figures(Record()), Record());
}

}  // namespace
}  // namespace corvane
