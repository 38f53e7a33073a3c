/*
 * Reads a phone's battery, temperatures, CPU and GPU with one shell script and turns the reply
 * into a MetricsSnapshot. split_sections cuts the reply at its marker lines, a parser handles each
 * section on its own, and make_snapshot joins the results. Metrics holds what must last between
 * snapshots: the previous CPU counters, the battery cell count, the dual setting and whether the
 * script should also ask for the fallback current. The mutex guards the first three, and the last
 * is atomic.
 */
#include "core/metrics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "base/clock.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/device_info.h"

namespace corvane {

// Each marker must match a name in split_sections, or its lines are dropped. Errors go to
// /dev/null, so a file the phone lacks just leaves its section short or empty. grep -H puts the
// path before each value, which parse_thermal needs to pair types with temperatures and
// parse_gpu_percent needs to find its colon. The closing true keeps a failed last grep from
// becoming the script's exit status.
const std::string SNAPSHOT_SCRIPT =
    "echo \"@@BAT\"; "
    "dumpsys battery 2>/dev/null | grep -E "
    "\"Battery current|Charger voltage|PhoneTemp|current now|voltage:|level:|USB powered|AC powered\"; "
    "echo \"@@TEMP\"; "
    "grep -H . /sys/class/thermal/thermal_zone*/type /sys/class/thermal/thermal_zone*/temp 2>/dev/null; "
    "echo \"@@STAT\"; "
    "head -1 /proc/stat 2>/dev/null; "
    "echo \"@@FREQ\"; "
    "cat /sys/devices/system/cpu/cpu[0-9]*/cpufreq/scaling_cur_freq 2>/dev/null; "
    "echo \"@@GPU\"; "
    "cat /sys/class/kgsl/kgsl-3d0/gpubusy 2>/dev/null; "
    // Percentages, in the order the collector script tries them: the Mali kbase device of
    // Pixel phones (its platform code's `utilization`), Samsung's Exynos GPU kobject
    // (`gpu_busy`, printed as "%3d%%"), MediaTek's GED ("loading block idle", and the
    // loading alone as a module parameter).
    "echo \"@@GPUPCT\"; "
    "grep -H . /sys/class/misc/mali0/device/utilization /sys/kernel/gpu/gpu_busy "
    "/sys/kernel/ged/hal/gpu_utilization /sys/module/ged/parameters/gpu_loading 2>/dev/null || true";

namespace {

// The snapshot script's section for phones whose battery dump gives no current.
const std::string CURRENT_SECTION = std::string("; echo \"@@CUR\"; ") + CURRENT_FALLBACK_COMMAND;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The sections hold views into output, so that string must outlive them.
SnapshotSections split_sections(std::string_view output) {
  SnapshotSections s;
  std::vector<std::string_view>* current = nullptr;
  for (auto raw : lines(output)) {
    const auto line = trim(raw);
    if (starts_with(line, "@@")) {
      const auto name = line.substr(2);
      // An unknown marker sets no target, so the lines after it are skipped until a known one, as
      // are lines before the first marker.
      current = name == "BAT" ? &s.bat : name == "TEMP" ? &s.temp : name == "STAT" ? &s.stat
              : name == "FREQ" ? &s.freq : name == "GPU" ? &s.gpu : name == "GPUPCT" ? &s.gpu_pct
              : name == "CUR" ? &s.cur : nullptr;
      continue;
    }
    if (current) current->push_back(line);
  }
  return s;
}

// Accepts two spellings of current and voltage. When several lines give the same reading the last
// that parses wins, and one without a number leaves the earlier value alone.
BatteryReading parse_battery(const std::vector<std::string_view>& battery_lines) {
  BatteryReading r;
  for (auto raw : battery_lines) {
    const auto line = trim(raw);
    const auto low = to_lower(line);
    const auto colon = line.rfind(':');
    const auto value = colon == std::string_view::npos ? std::optional<long long>{} : parse_int(line.substr(colon + 1));
    if (starts_with(line, "current now:") || starts_with(low, "battery current")) {
      if (value) r.current = value;
    } else if (starts_with(line, "voltage:") || starts_with(low, "charger voltage")) {
      if (value) r.voltage = value;
    } else if (starts_with(line, "level:")) {
      if (value) r.level = value;
    } else if (starts_with(low, "phonetemp")) {
      // The phone reports tenths of a degree, so 325 becomes 32.5.
      if (value) r.phone_temp_c = round_to(static_cast<double>(*value) / 10.0, 1);
    } else if (starts_with(low, "usb powered") || starts_with(low, "ac powered")) {
      // Charging is set and never cleared here, so either power source reading true is enough,
      // whatever the order of the lines.
      if (contains(low, "true")) r.charging = true;
    }
  }
  return r;
}

// Takes the fourth word after the offset on the reply's first row as a signed 32-bit number and
// divides it by 1000. Only the first row with that offset is judged: if it is too short or not
// hexadecimal there is no current.
std::optional<double> parse_current_fallback(std::string_view reply) {
  for (auto raw : lines(reply)) {
    const auto line = trim(raw);
    if (!starts_with(line, "0x00000000:")) continue;
    const auto fields = split_ws(line.substr(line.find(':') + 1));
    if (fields.size() < 4) return std::nullopt;
    const auto word = fields[3];
    // Eight hex digits fill 32 bits exactly, so the limit keeps the accumulation below from
    // overflowing.
    if (word.empty() || word.size() > 8) return std::nullopt;
    std::uint32_t bits = 0;
    for (char c : word) {
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return std::nullopt;
      bits = bits * 16u + static_cast<std::uint32_t>(digit);
    }
    // Undoes two's complement: fffe7960 is 4294867296 unsigned, which becomes -100000 here and
    // -100.0 on return.
    const long long value = bits >= 0x80000000u ? static_cast<long long>(bits) - 0x100000000LL : bits;
    return static_cast<double>(value) / 1000.0;
  }
  return std::nullopt;
}

// Works in two passes, because the script prints the zone types first and the temperatures after
// them. The first pass joins both by their directory, and the second converts the values and sorts
// them into SoC, body and battery, keeping the highest of each.
ThermalReading parse_thermal(const std::vector<std::string_view>& temp_lines) {
  struct Zone {
    std::string_view path, type, temp;
  };
  std::vector<Zone> zones;
  std::unordered_map<std::string_view, size_t> index;
  for (auto line : temp_lines) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto path = line.substr(0, colon);
    const auto value = trim(line.substr(colon + 1));
    const auto slash = path.rfind('/');
    const auto dir = slash == std::string_view::npos ? path : path.substr(0, slash);
    const auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The map holds positions in zones, not pointers, so they stay right when the vector grows.
    // zones itself keeps the order in which directories first appeared.
    auto [it, added] = index.try_emplace(dir, zones.size());
    if (added) zones.push_back({dir, {}, {}});
    if (file == "type") zones[it->second].type = value;
    else if (file == "temp") zones[it->second].temp = value;
  }

  static const std::array<std::string_view, 12> kSoc{"cpu", "gpu", "sys-therm", "nsp", "ddr", "qmx",
                                                     "mdmss", "cpullc", "video", "camera", "nsphvx", "nsphmx"};
  // Whole names: the die sensors of Exynos and Tensor chips, named after their blocks, and
  // MediaTek's hottest-sensor zone. Never a part of a name: Tensor's `soc` zone reads no
  // temperature (43 on a cool Pixel 8a) and its `soc_therm` is none of the die's sensors.
  static const std::array<std::string_view, 8> kSocExact{"BIG", "MID", "LITTLE", "G3D", "ISP", "TPU", "AUR",
                                                         "soc_max"};
  static const std::array<std::string_view, 4> kBody{"skin", "shell_back", "shell_frame", "shell_front"};
  static const std::array<std::string_view, 3> kBattery{"battery", "batt_temp", "batt_m_temp"};
  auto raise = [](std::optional<double>& best, double c) {
    if (!best || c > *best) best = c;
  };

  ThermalReading r;
  for (const auto& z : zones) {
    const auto v = parse_int(z.temp);
    if (!v) continue;
    // Zones report either degrees or thousandths of them. A magnitude above 200 is read as
    // thousandths, so 43500 gives 43.5 while 38 stays 38.
    const double c = std::llabs(*v) > 200 ? static_cast<double>(*v) / 1000.0 : static_cast<double>(*v);
    if (!(c > -20.0 && c < 150.0)) continue;
    const double temp_c = round_to(c, 1);
    const auto slash = z.path.rfind('/');
    const auto zone = slash == std::string_view::npos ? z.path : z.path.substr(slash + 1);
    const auto name = trim(z.type);
    r.temps.push_back({std::string(zone), std::string(name), temp_c});
    // Such a reading stays in the list of zones but does not count towards the SoC, body or
    // battery value. The test uses the rounded value, so 98.96 is left out as 99.0.
    if (temp_c >= 99.0) continue;
    // The first list matches any part of a name and the second whole names only, so a zone called
    // cpu-0-1 counts through the key cpu.
    const bool soc_zone = std::any_of(kSoc.begin(), kSoc.end(), [&](auto key) { return contains(name, key); }) ||
                          std::find(kSocExact.begin(), kSocExact.end(), name) != kSocExact.end();
    if (soc_zone) raise(r.soc, temp_c);
    for (auto key : kBody)
      if (name == key) raise(r.body, temp_c);
    for (auto key : kBattery)
      if (name == key) raise(r.battery, temp_c);
  }
  // This is a choice by priority, not the highest of the three: with the SoC at 45 and the battery
  // at 48 it is 45. A body value of exactly 0.0 is passed over for the battery.
  if (r.soc) r.max = r.soc;
  else if (r.body && *r.body != 0.0) r.max = r.body;
  else r.max = r.battery;
  return r;
}

// Accepts only the aggregate line, whose first word is cpu without a number. A field that does not
// parse counts as 0.
std::optional<CpuTimes> parse_cpu_times(std::string_view stat_line) {
  const auto fields = split_ws(stat_line);
  if (fields.size() < 5 || fields[0] != "cpu") return std::nullopt;
  CpuTimes t;
  // The first eight counters make up the total, with idle and iowait, fields 4 and 5, as the idle
  // part. The guest counters after them are left out because the kernel already includes them in
  // user and nice.
  for (size_t i = 1; i <= 8 && i < fields.size(); ++i) {
    const long long v = parse_int(fields[i]).value_or(0);
    t.total += v;
    if (i == 4 || i == 5) t.idle += v;
  }
  return t;
}

// The counters run up from boot, so a load needs two readings. If the total goes from 1000 to 1400
// and idle from 600 to 900, 300 of 400 ticks were idle and the load is 25.0.
std::optional<double> cpu_load(const CpuTimes& previous, const CpuTimes& now) {
  const long long dt = now.total - previous.total;
  // Without elapsed ticks there is nothing to divide by, and a total that went down gives no
  // meaningful share.
  if (dt <= 0) return std::nullopt;
  const double di = static_cast<double>(now.idle - previous.idle);
  return round_to((1.0 - di / static_cast<double>(dt)) * 100.0, 1);
}

std::vector<long long> parse_core_freqs(const std::vector<std::string_view>& freq_lines) {
  std::vector<long long> mhz;
  // The kernel gives kHz, so 1804800 becomes 1805. Lines that do not parse are skipped, so an
  // index in the result need not be the core's number.
  for (auto line : freq_lines)
    if (auto khz = parse_int(line)) mhz.push_back(round_half_even(static_cast<double>(*khz) / 1000.0));
  return mhz;
}

// Expects busy and total time on the first line, so 250000 of 1000000 gives 25.0.
std::optional<double> parse_gpu_load(const std::vector<std::string_view>& gpu_lines) {
  if (gpu_lines.empty()) return std::nullopt;
  const auto fields = split_ws(gpu_lines.front());
  if (fields.size() < 2) return std::nullopt;
  const auto busy = parse_int(fields[0]);
  const auto total = parse_int(fields[1]);
  if (!busy || !total) return std::nullopt;
  // A zero total is a reading of an idle GPU, not a missing one, so gpu_load does not go on to the
  // percentages.
  if (*total <= 0) return 0.0;
  return round_to(static_cast<double>(*busy) / static_cast<double>(*total) * 100.0, 1);
}

// The first line with a value from 0 to 100 wins, so the order of the files in the script sets the
// preference. Taking the first word after the colon also handles a padded "37%" and a line of
// several numbers such as "12 0 88", which gives 12.
std::optional<double> parse_gpu_percent(const std::vector<std::string_view>& gpu_lines) {
  for (auto line : gpu_lines) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto words = split_ws(line.substr(colon + 1));
    if (words.empty()) continue;
    auto word = words.front();
    if (!word.empty() && word.back() == '%') word.remove_suffix(1);
    const auto pct = parse_int(word);
    if (pct && *pct >= 0 && *pct <= 100) return static_cast<double>(*pct);
  }
  return std::nullopt;
}

std::optional<double> gpu_load(const SnapshotSections& sections) {
  // This tests whether a value is present, so a load of 0.0 still wins over the percentages.
  if (auto pair = parse_gpu_load(sections.gpu)) return pair;
  return parse_gpu_percent(sections.gpu_pct);
}

// Visiting keeps the number's own form: whole when it came from the battery dump, fractional when
// it came from the fallback.
Record to_record(const std::optional<CurrentMa>& current) {
  if (!current) return nullptr;
  return std::visit([](auto value) { return Record(value); }, *current);
}

std::optional<long long> MetricsSnapshot::Cpu::avg_freq_mhz() const {
  if (freqs_mhz.empty()) return std::nullopt;
  long long sum = 0;
  for (auto f : freqs_mhz) sum += f;
  // Rounds to even on a tie, so cores at 1000 and 1001 average to 1000.
  return round_half_even(static_cast<double>(sum) / static_cast<double>(freqs_mhz.size()));
}

Record to_record(const MetricsSnapshot& snapshot) {
  const auto& p = snapshot.power;
  Record power = Record::object();
  power["current_ma"] = to_record(p.current_ma);
  power["voltage_mv"] = or_null(p.voltage_mv);
  power["power_mw"] = or_null(p.power_mw);
  power["battery_pct"] = or_null(p.battery_pct);
  power["charging"] = p.charging;
  power["phone_temp_c"] = or_null(p.phone_temp_c);
  power["cells"] = p.cells;
  power["dual"] = p.dual;

  Record temps = Record::array();
  for (const auto& z : snapshot.temps) temps.push_back(Record{{"zone", z.zone}, {"name", z.name}, {"temp_c", z.temp_c}});

  const auto& c = snapshot.cpu;
  Record cpu = Record::object();
  cpu["load_pct"] = or_null(c.load_pct);
  cpu["freqs_mhz"] = c.freqs_mhz;
  cpu["avg_freq_mhz"] = or_null(c.avg_freq_mhz());
  // Counts the frequencies that were read, so a core without a readable frequency is not included.
  cpu["cores"] = static_cast<long long>(c.freqs_mhz.size());

  Record r = Record::object();
  r["power"] = std::move(power);
  // The GPU frequency is a fixed null, since the snapshot carries no such reading.
  r["gpu"] = Record{{"util_pct", or_null(snapshot.gpu_util_pct)}, {"freq_mhz", nullptr}};
  r["temps"] = std::move(temps);
  r["soc_temp_c"] = or_null(snapshot.soc_temp_c);
  r["body_temp_c"] = or_null(snapshot.body_temp_c);
  r["battery_temp_c"] = or_null(snapshot.battery_temp_c);
  r["max_temp_c"] = or_null(snapshot.max_temp_c);
  r["cpu"] = std::move(cpu);
  r["ts"] = snapshot.ts;
  return r;
}

MetricsSnapshot make_snapshot(const BatteryReading& battery, const ThermalReading& thermal, std::optional<double> load,
                              const std::vector<long long>& freqs, std::optional<double> gpu, int cells, bool dual,
                              std::optional<double> fallback_current, double ts) {
  MetricsSnapshot snap;
  auto& power = snap.power;
  // The battery dump's current comes first, and the fallback is used only when the dump has none.
  if (battery.current) power.current_ma = *battery.current;
  else if (fallback_current) power.current_ma = *fallback_current;
  power.voltage_mv = battery.voltage;
  if (power.current_ma && battery.voltage) {
    const double current = std::visit([](auto value) { return static_cast<double>(value); }, *power.current_ma);
    // The sign of the current is dropped, so power is positive whether the battery charges or
    // drains. At -500 mA and 4000 mV it is 2000.0 mW, or 4000.0 when dual is set; the stored
    // current is neither doubled nor made positive.
    double mw = std::fabs(current) * static_cast<double>(*battery.voltage) / 1000.0;
    if (dual) mw *= 2.0;
    power.power_mw = round_to(mw, 1);
  }
  power.battery_pct = battery.level;
  power.charging = battery.charging;
  power.phone_temp_c = battery.phone_temp_c;
  power.cells = cells;
  power.dual = dual;
  snap.gpu_util_pct = gpu;
  snap.temps = thermal.temps;
  snap.soc_temp_c = thermal.soc;
  snap.body_temp_c = thermal.body;
  snap.battery_temp_c = thermal.battery;
  snap.max_temp_c = thermal.max;
  snap.cpu.load_pct = load;
  snap.cpu.freqs_mhz = freqs;
  snap.ts = ts;
  return snap;
}

// An empty dual leaves the decision to the cell count, while a value overrides it.
Metrics::Metrics(const Adb& adb, std::optional<bool> dual) : adb_(adb), dual_(dual) {}

std::optional<bool> Metrics::dual() const {
  std::lock_guard lock(mutex_);
  return dual_;
}

void Metrics::set_dual(std::optional<bool> dual) {
  std::lock_guard lock(mutex_);
  dual_ = dual;
}

// Asks the phone until a count has been stored, then answers from memory. The lock is taken twice,
// so other threads are not held up while adb runs.
int Metrics::cells() {
  {
    std::lock_guard lock(mutex_);
    if (cells_) return *cells_;
  }
  // Asked without the lock; when two first snapshots race, the first answer stays.
  int count = 1;
  try {
    // No nodes found counts as one cell, as does a query that throws, and that 1 is stored like
    // any other answer.
    count = std::max(1, battery_nodes(adb_));
  } catch (...) {
    count = 1;
  }
  std::lock_guard lock(mutex_);
  if (!cells_) cells_ = count;
  return *cells_;
}

// Runs the script, fills in a missing current, then works out the load against the previous
// snapshot. The first snapshot has no load, because there are no earlier counters to compare with.
MetricsSnapshot Metrics::snapshot() {
  // Read once, since this value decides both which script runs and where the fallback reply is
  // looked for. Another thread may set the flag in between.
  const bool current_in_script = current_in_script_.load();
  const auto output = adb_.out(current_in_script ? SNAPSHOT_SCRIPT + CURRENT_SECTION : SNAPSHOT_SCRIPT, 25);
  const auto sections = split_sections(output);
  const auto battery = parse_battery(sections.bat);

  std::optional<double> fallback;
  if (!battery.current) {
    // From the next snapshot on, the fallback command travels with the script and saves a second
    // adb call. This one still has to ask separately if its script lacked the section.
    current_in_script_ = true;
    try {
      std::string reply;
      for (const auto line : sections.cur) reply.append(line).append("\n");
      fallback = parse_current_fallback(current_in_script ? reply : adb_.out(CURRENT_FALLBACK_COMMAND));
    } catch (...) {
      // A failed fallback costs the snapshot its current and power, while the other readings are
      // kept.
      fallback.reset();
    }
  }
  // cells takes the mutex itself and may wait for the phone, so it is called before the lock
  // below.
  const int cell_count = cells();

  std::optional<double> load;
  bool dual;
  {
    // Comparing with the previous counters and replacing them happens under one lock, so
    // concurrent snapshots cannot mix their readings.
    std::lock_guard lock(mutex_);
    if (!sections.stat.empty()) {
      if (const auto now = parse_cpu_times(sections.stat.front())) {
        if (prev_cpu_) load = cpu_load(*prev_cpu_, *now);
        prev_cpu_ = *now;
      }
    }
    // Without an explicit setting, two or more cells count as dual.
    dual = dual_ ? *dual_ : cell_count >= 2;
  }

  return make_snapshot(battery, parse_thermal(sections.temp), load, parse_core_freqs(sections.freq),
                       gpu_load(sections), cell_count, dual, fallback, wall_seconds());
}

}  // namespace corvane
