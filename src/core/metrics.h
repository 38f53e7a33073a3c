// Whole-device metrics in one phone round trip: battery current, voltage and power,
// charge level and charger, thermal zones with the SoC, body and battery maxima, CPU
// load and core frequencies, GPU load.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record.h"
#include "core/adb.h"

namespace corvane {

// The snapshot script: six sections, each opened by an echoed "@@NAME" marker. Its last
// command cannot fail, so a phone without any GPU load node still returns every other
// section; Adb::out would otherwise drop the whole output of a command whose exit status
// is not 0.
extern const std::string SNAPSHOT_SCRIPT;
inline constexpr const char* CURRENT_FALLBACK_COMMAND = "service call batteryproperties 1 i32 2";

// The script's output cut into its sections (lines trimmed; lines before the first marker
// and under unknown markers are dropped).
struct SnapshotSections {
  std::vector<std::string_view> bat, temp, stat, freq, gpu, gpu_pct;
  std::vector<std::string_view> cur;  // the current fallback's reply, where the script asked for it
};
SnapshotSections split_sections(std::string_view output);

struct BatteryReading {
  std::optional<long long> current;  // as the phone reports it
  std::optional<long long> voltage;
  std::optional<long long> level;
  std::optional<double> phone_temp_c;
  bool charging = false;
};
BatteryReading parse_battery(const std::vector<std::string_view>& lines);

// The current (mA) from the batteryproperties reply: the fourth word after the
// "0x00000000:" prefix as a signed 32-bit value, divided by 1000.
std::optional<double> parse_current_fallback(std::string_view reply);

// One thermal zone that read a plausible temperature.
struct ZoneTemp {
  std::string zone;  // the zone's folder name
  std::string name;  // its type
  double temp_c = 0;

  bool operator==(const ZoneTemp&) const = default;
};

struct ThermalReading {
  std::vector<ZoneTemp> temps;  // every kept zone, in the phone's order
  std::optional<double> soc, body, battery, max;
};
ThermalReading parse_thermal(const std::vector<std::string_view>& lines);

struct CpuTimes {
  long long total = 0;
  long long idle = 0;
};
// The aggregate "cpu" line of /proc/stat; absent when it is not one.
std::optional<CpuTimes> parse_cpu_times(std::string_view stat_line);
// Load in percent between two readings; absent when no time passed.
std::optional<double> cpu_load(const CpuTimes& previous, const CpuTimes& now);

// Core frequencies in MHz (kHz / 1000, halves to even), unreadable lines skipped.
std::vector<long long> parse_core_freqs(const std::vector<std::string_view>& lines);
// GPU load from the "busy total" line.
std::optional<double> parse_gpu_load(const std::vector<std::string_view>& lines);
// GPU load from the "path:value" lines of the percentage nodes (Mali and MediaTek phones):
// the first value, its first word without a trailing "%", that reads as 0 to 100.
std::optional<double> parse_gpu_percent(const std::vector<std::string_view>& lines);
// The Qualcomm pair when it gives a load, else the percentage nodes.
std::optional<double> gpu_load(const SnapshotSections& sections);

// The battery current in milliamperes: whole as the battery dump reports it, a decimal as
// the fallback reads it. The two keep their forms in every output (-350 and -350.0).
using CurrentMa = std::variant<long long, double>;
// A current not read is null.
Record to_record(const std::optional<CurrentMa>& current);

// One reading of the whole device.
struct MetricsSnapshot {
  struct Power {
    std::optional<CurrentMa> current_ma;
    std::optional<long long> voltage_mv;
    std::optional<double> power_mw;  // |current| × voltage, doubled for two cells, 1 decimal
    std::optional<long long> battery_pct;
    bool charging = false;
    std::optional<double> phone_temp_c;
    int cells = 1;
    bool dual = false;
  };
  struct Cpu {
    std::optional<double> load_pct;
    std::vector<long long> freqs_mhz;  // one per core
    // The cores' mean, halves to even; absent with no core read.
    std::optional<long long> avg_freq_mhz() const;
  };

  Power power;
  std::optional<double> gpu_util_pct;
  std::vector<ZoneTemp> temps;
  std::optional<double> soc_temp_c, body_temp_c, battery_temp_c, max_temp_c;
  Cpu cpu;
  double ts = 0;  // wall-clock seconds of the reading
};

// The snapshot's JSON form, the part of the live sample after its `fps`: power, gpu (its
// freq_mhz always null), temps, the four temperatures, cpu (with avg_freq_mhz and cores) and ts.
Record to_record(const MetricsSnapshot& snapshot);

// Assembles a MetricsSnapshot from parsed readings (no phone access).
MetricsSnapshot make_snapshot(const BatteryReading& battery, const ThermalReading& thermal, std::optional<double> load,
                     const std::vector<long long>& freqs, std::optional<double> gpu, int cells, bool dual,
                     std::optional<double> fallback_current, double ts);

class Metrics {
 public:
  // `dual`: the user's dual-cell setting; absent lets the phone's battery nodes decide.
  explicit Metrics(const Adb& adb, std::optional<bool> dual = std::nullopt);

  // One reading. Phone failures show as absent values; an error that the bridge itself
  // raises escapes. Safe to call from several threads at once.
  MetricsSnapshot snapshot();

  std::optional<bool> dual() const;
  void set_dual(std::optional<bool> dual);

 private:
  int cells();

  const Adb& adb_;
  mutable std::mutex mutex_;  // guards the three fields below, never held across a phone command
  std::optional<bool> dual_;
  std::optional<CpuTimes> prev_cpu_;
  std::optional<int> cells_;
  // Set once the battery dump gave no current: later snapshots then ask for the fallback in
  // the same phone command, so that a reading stays one command.
  std::atomic<bool> current_in_script_{false};
};

}  // namespace corvane
