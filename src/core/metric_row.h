// One row of a run's metric series, as one of its two producers makes it: the on-phone
// collector (a line of its CSV) or the host sampler (a metrics snapshot). The two keep the key
// sets and number forms of their stored rows, which the report, the CSV export and the
// history read as they were written.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "base/record.h"
#include "core/metrics.h"

namespace corvane {

// A collector row, its fields in the order of their keys.
struct CollectorRow {
  long long t = 0;  // whole seconds since the first accepted line
  std::optional<double> cpu;  // load in percent
  std::optional<double> temp;  // battery, °C
  std::optional<double> power;  // 1 decimal; absent when it computed to 0
  std::optional<long long> cur;  // the current used, halves to even
  std::optional<long long> cur_raw;  // the CSV's current as read
  std::optional<long long> volt;
  std::vector<long long> freqs;  // MHz, one per CPU cluster
  std::optional<double> gpu;  // load in percent
  bool charging = false;
  std::optional<long long> br, mem;  // carried unchanged
  std::optional<double> hz;
  std::optional<double> soc;  // the hottest SoC zone, °C

  bool operator==(const CollectorRow&) const = default;
};

// A host-sampler row, its fields in the order of their keys.
struct HostRow {
  double t = 0;  // seconds since the run's start, 1 decimal
  std::optional<double> cpu;
  std::optional<long long> freq;  // the cores' mean, MHz
  std::vector<long long> freqs;  // MHz, one per core
  std::optional<double> temp;
  std::optional<double> power;  // microwatts, as the collector's rows hold it
  std::optional<CurrentMa> cur;
  std::optional<long long> volt;
  std::optional<double> gpu;
  std::optional<double> soc;

  bool operator==(const HostRow&) const = default;
};

using MetricRow = std::variant<CollectorRow, HostRow>;

// The row's time in seconds.
double row_seconds(const MetricRow& row);

Record to_record(const MetricRow& row);
Record to_record(const std::vector<MetricRow>& rows);  // a list of rows

}  // namespace corvane
