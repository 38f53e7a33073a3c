/*
 * Boils a run's metric rows down to one set of figures and attaches it to the run's record. A
 * single pass feeds one Tally per quantity and one per frequency column; rounding comes after the
 * last row, and a value that is absent leaves its tally untouched. with_figures takes the inputs
 * out of the run, adds the figures, and asks for the warnings last.
 */
#include "core/run_figures.h"

#include <algorithm>

#include "core/run_warnings.h"

namespace corvane {
namespace {

// A running mean and maximum of the values a key takes.
struct Tally {
  double sum = 0;
  long long count = 0;
  std::optional<double> max;

  void add(double v) {
    sum += v;
    ++count;
    // The first value becomes the maximum as it is, so readings that are all negative keep a
    // negative maximum instead of a false 0.
    max = max ? std::max(*max, v) : v;
  }
  std::optional<double> mean(int decimals, double scale = 1) const {
    if (count == 0) return std::nullopt;
    return round_to(sum / static_cast<double>(count) / scale, decimals);
  }
  std::optional<double> highest(int decimals, double scale = 1) const {
    if (!max) return std::nullopt;
    return round_to(*max / scale, decimals);
  }
};

}  // namespace

RunFigures run_figures(const Record& metrics, const Record& stats, const Record& cluster_names) {
  return run_figures(metrics, record_number(record_key(stats, "avg_fps")), cluster_names);
}

RunFigures run_figures(const Record& metrics, std::optional<double> avg_fps, const Record& cluster_names) {
  Tally power, all_power, temp, soc, cpu, gpu;
  std::vector<Tally> freqs;
  if (metrics.is_array()) {
    for (const auto& row : metrics) {
      if (const auto p = record_number(record_key(row, "power"))) {
        all_power.add(*p);
        // A row without a reading stores 0 on some paths: it is no measured power.
        if (*p != 0) power.add(*p);
      }
      if (const auto t = record_number(record_key(row, "temp"))) temp.add(*t);
      if (const auto t = record_number(record_key(row, "soc"))) soc.add(*t);
      if (const auto c = record_number(record_key(row, "cpu"))) cpu.add(*c);
      if (const auto g = record_number(record_key(row, "gpu"))) gpu.add(*g);
      if (const Record* f = record_key(row, "freqs"); f && f->is_array()) {
        // Rows may carry different numbers of columns: the list grows to the widest row seen and
        // never shrinks, so index k stays the same column throughout.
        if (freqs.size() < f->size()) freqs.resize(f->size());
        for (size_t k = 0; k < f->size(); ++k)
          // The collector writes 0 for a cluster whose frequency did not read.
          if (const auto mhz = record_number(&(*f)[k]); mhz && *mhz > 0) freqs[k].add(*mhz);
      }
    }
  }

  RunFigures out;
  out.avg_power_w = power.mean(2, MICROWATTS_PER_WATT);
  // Rows that all hold 0 give a peak of 0 here while the average stays absent.
  out.peak_power_w = all_power.highest(2, MICROWATTS_PER_WATT);
  // Divides the average already rounded to 2 decimals: 4.25 W at 60 fps is 0.0708, stored as 0.07.
  if (out.avg_power_w && *out.avg_power_w != 0 && avg_fps && *avg_fps != 0)
    out.frame_power_w = round_to(*out.avg_power_w / *avg_fps, 2);
  out.max_temp_c = temp.highest(1);
  out.max_soc_temp_c = soc.highest(1);
  out.cpu_load_pct = cpu.mean(1);
  out.gpu_load_pct = gpu.mean(1);
  for (size_t k = 0; k < freqs.size(); ++k) {
    const auto mhz = freqs[k].mean(0);
    // A column with no positive reading is dropped, but the others keep their numbers: with column
    // 1 silent and no names given, the list reads 簇0, 簇2.
    if (!mhz) continue;
    const bool named = cluster_names.is_array() && k < cluster_names.size() && cluster_names[k].is_string();
    out.cpu_freq_mhz.push_back({named ? cluster_names[k].get<std::string>() : "簇" + std::to_string(k), *mhz});
  }
  return out;
}

Record figures_record(const RunFigures& f) {
  Record clusters = Record::array();
  for (const auto& c : f.cpu_freq_mhz)
    clusters.push_back(Record{{"cluster", c.cluster}, {"mhz", c.mhz}});
  Record rec = Record::object();
  rec["avg_power_w"] = or_null(f.avg_power_w);
  rec["peak_power_w"] = or_null(f.peak_power_w);
  rec["frame_power_w"] = or_null(f.frame_power_w);
  rec["max_temp_c"] = or_null(f.max_temp_c);
  rec["max_soc_temp_c"] = or_null(f.max_soc_temp_c);
  rec["cpu_load_pct"] = or_null(f.cpu_load_pct);
  rec["cpu_freq_mhz"] = std::move(clusters);
  rec["gpu_load_pct"] = or_null(f.gpu_load_pct);
  return rec;
}

Record with_figures(Record run) {
  if (!run.is_object()) return run;
  const Record none;
  const auto part = [&](const char* key) -> const Record& {
    const Record* v = record_key(run, key);
    return v ? *v : none;
  };
  // part hands out references into run, so the figures are finished before the new key is added to
  // it.
  Record figures = figures_record(run_figures(part("metrics"), part("stats"), part("cluster_names")));
  run["figures"] = std::move(figures);
  if (auto warnings = run_warnings(run); !warnings.empty()) run["warnings"] = std::move(warnings);
  return run;
}

}  // namespace corvane
