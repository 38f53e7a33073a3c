/*
 * Models a phone's load, battery, heat and clock speeds as functions of a device description and a
 * time in seconds, then prints them into a folder tree laid out like sysfs and procfs.
 * refresh_phone_tree drives the writing: under a file lock it builds the constant nodes if they
 * are missing, then rewrites the changing ones. load_at supplies the CPU load from which current,
 * voltage, cluster frequencies and tick counters follow, so these move together. Random-looking
 * variation is hashed from the serial and the time, so nothing but the tree itself has to be kept
 * between calls.
 */
#include "phone_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace corvane::phone_sim {

namespace {

// Hashes seed and index instead of drawing from a generator, so a value can be recomputed for any
// moment in any order. Callers that pass whole seconds get a value that holds for one second and
// then jumps; XORing the seed with a small constant gives each reading its own series.
double noise(uint64_t seed, int64_t i) {
  uint64_t x = seed ^ (static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  // The top 53 bits fit a double exactly and the divisor is 2^53, so the result stays below 1.0.
  return static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
}

// Separate commands agree on readings only if the library's string hash is the same in each
// process; the C++ standard promises that only within one run.
uint64_t seed_of(const Device& d) { return std::hash<std::string>{}(d.serial); }

bool rendering(const Device& d, double t) {
  return d.foreground.kind != "launcher" && app_in_front(d, static_cast<int64_t>(t * 1e9));
}

// Idle load lies between 0.10 and 0.14. With an app in front it is the base load plus a 37-second
// wave of ±0.10 and a per-second step of ±0.05, so a base of 0.5 moves between 0.35 and 0.65.
double load_at(const Device& d, double t) {
  if (!rendering(d, t)) return 0.10 + 0.04 * noise(seed_of(d), static_cast<int64_t>(t));
  double l = d.load + 0.10 * std::sin(t * 2 * M_PI / 37.0) + 0.10 * (noise(seed_of(d), static_cast<int64_t>(t)) - 0.5);
  return std::clamp(l, 0.03, 0.98);
}

// Integral of the load over [0, t] in core-seconds per core.
double load_integral(const Device& d, double t) {
  double sum = 0;
  int64_t whole = static_cast<int64_t>(std::floor(t));
  // One sample in the middle of each second is enough because the noise is constant within it. The
  // cost grows with t.
  for (int64_t s = 0; s < whole; ++s) sum += load_at(d, static_cast<double>(s) + 0.5);
  // The unfinished second uses the same midpoint it will have once complete, so the sum never
  // steps back at a second boundary. For t = 2.25 this adds 0.25 of the load at 2.5 to the loads
  // at 0.5 and 1.5.
  return sum + (t - static_cast<double>(whole)) * load_at(d, static_cast<double>(whole) + 0.5);
}

// Time-varying files are rewritten in place: no rename (a file bound over /proc/stat would
// keep showing the old one) and no truncation to zero (ext4 then flushes the file to disk
// at close, which costs milliseconds per file). A reader racing the single write may see
// a mix of old and new digits; the window is one small write() call.
void write_in_place(const fs::path& p, const std::string& text) {
  // The parent folder must already exist, since O_CREAT makes only the file. A failed open leaves
  // the node as it was, without an error.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return;
  ssize_t w = ::pwrite(fd, text.data(), text.size(), 0);
  // Cuts off what a longer old text leaves behind: "Full" written over "Charging" would otherwise
  // be followed by "ing". After a failed write the old length is kept.
  if (w >= 0) (void)!::ftruncate(fd, static_cast<off_t>(text.size()));
  ::close(fd);
}

// For nodes written while the tree is being built; unlike write_in_place it creates missing
// folders and empties the file first.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o << text;
}

// The target is stored as given, so a relative one is resolved from the folder that holds the
// link, and the tree still works when it is reached by another path. Errors, including a link that
// already exists, are ignored.
void link(const fs::path& target, const fs::path& at) {
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  fs::create_directory_symlink(target, at, ec);
}

std::string num(int64_t v) { return std::to_string(v) + "\n"; }

// build_static and refresh_phone_tree both walk this list, so the folders made once are the ones
// written later. A one-cell google phone on tensor gets battery, usb and dc.
std::vector<std::string> supply_names(const Device& d) {
  std::vector<std::string> n = {"battery"};
  if (d.battery.cells >= 2) n.push_back("battery_2");  // second cell (some dual-cell phones)
  n.push_back("usb");
  n.push_back(d.soc == "qcom" ? "bms" : "dc");
  if (d.vendor != "google") n.push_back("ac");
  return n;
}

// Writes what does not change with time, plus the folders that write_in_place needs. The values
// stay as first built for as long as the tree's marker file exists.
void build_static(const PhoneContext& phone) {
  const Device& d = phone.device;
  const fs::path root = phone.root;
  for (const char* dir : {"data/local/tmp", "data/misc/perfetto-traces", "data/misc/perfetto-configs",
                          "sdcard/Download", "proc"})
    fs::create_directories(root / dir);
  const fs::path sys = root / "sys";
  // CPUs and their frequency policies.
  const fs::path cpu = sys / "devices/system/cpu";
  // Highest core number plus one, because the online, possible and present files print a range:
  // cores up to 8 give "0-8".
  int ncpu = 0;
  for (const Cluster& c : d.clusters)
    for (int n : c.cpus) ncpu = std::max(ncpu, n + 1);
  for (size_t i = 0; i < d.clusters.size(); ++i) {
    const Cluster& c = d.clusters[i];
    // A policy is named after the first core of its cluster. refresh_phone_tree builds the same
    // name for scaling_cur_freq, so the two must change together.
    fs::path pol = cpu / "cpufreq" / ("policy" + std::to_string(c.cpus.front()));
    std::string related, freqs;
    for (int n : c.cpus) related += (related.empty() ? "" : " ") + std::to_string(n);
    for (int64_t f : c.freqs_khz) freqs += std::to_string(f) + " ";
    put(pol / "related_cpus", related + "\n");
    put(pol / "affected_cpus", related + "\n");
    // The first entry is taken as the minimum and the last as the maximum, so freqs_khz has to be
    // in ascending order.
    put(pol / "cpuinfo_min_freq", num(c.freqs_khz.front()));
    if (c.readable) {
      put(pol / "cpuinfo_max_freq", num(c.freqs_khz.back()));
    } else {
      // Present but unreadable, as on phones that guard the node: reading it fails.
      put(pol / "cpuinfo_max_freq", "");
      // The mode can only be set once the file exists, hence the empty write before it. Root is
      // not bound by the mode and would read an empty text.
      fs::permissions(pol / "cpuinfo_max_freq", fs::perms::none);
    }
    put(pol / "scaling_min_freq", num(c.freqs_khz.front()));
    put(pol / "scaling_max_freq", num(c.freqs_khz.back()));
    put(pol / "scaling_available_frequencies", freqs + "\n");
    put(pol / "scaling_governor", d.soc == "tensor" ? "sched_pixel\n" : "schedutil\n");
    put(pol / "scaling_driver", d.soc == "qcom" ? "qcom-cpufreq-hw\n" : d.soc == "mtk" ? "mtk-cpufreq-hw\n" : "exynos_cpufreq\n");
    for (int n : c.cpus) {
      fs::path core = cpu / ("cpu" + std::to_string(n));
      fs::create_directories(core);
      put(core / "online", "1\n");
      link("../cpufreq/policy" + std::to_string(c.cpus.front()), core / "cpufreq");
    }
  }
  put(cpu / "online", "0-" + std::to_string(ncpu - 1) + "\n");
  put(cpu / "possible", "0-" + std::to_string(ncpu - 1) + "\n");
  put(cpu / "present", "0-" + std::to_string(ncpu - 1) + "\n");
  // Thermal zones live under devices/virtual/thermal and are linked from class/thermal.
  for (size_t i = 0; i < d.thermal.size(); ++i) {
    std::string z = "thermal_zone" + std::to_string(i);
    put(sys / "devices/virtual/thermal" / z / "type", d.thermal[i].type + "\n");
    put(sys / "devices/virtual/thermal" / z / "mode", "enabled\n");
    link("../../devices/virtual/thermal/" + z, sys / "class/thermal" / z);
  }
  // Power supplies.
  for (const std::string& name : supply_names(d)) {
    fs::path dir = sys / "devices/platform/soc/power_supply" / name;
    // The prefix test makes battery_2 a Battery too, so the second cell also gets the charge nodes
    // below.
    std::string type = name.rfind("battery", 0) == 0 ? "Battery" : name == "usb" ? "USB" : name == "ac" ? "Mains" : name == "bms" ? "BMS" : "Unknown";
    put(dir / "type", type + "\n");
    link("../../devices/platform/soc/power_supply/" + name, sys / "class/power_supply" / name);
    if (type == "Battery") {
      put(dir / "technology", "Li-ion\n");
      put(dir / "present", "1\n");
      put(dir / "health", "Good\n");
      // The capacity covers all cells together: 5000000 with two cells gives 2500000 in each
      // folder.
      put(dir / "charge_full", num(d.battery.capacity_uah / d.battery.cells));
      put(dir / "charge_full_design", num(d.battery.capacity_uah / d.battery.cells));
    }
  }
  // GPU.
  if (d.gpu.kgsl) {
    fs::path k = sys / "devices/platform/soc/3d00000.qcom,kgsl-3d0/kgsl/kgsl-3d0";
    put(k / "gpu_model", "Adreno740v2\n");
    put(k / "max_gpuclk", "680000000\n");
    link("../../devices/platform/soc/3d00000.qcom,kgsl-3d0/kgsl/kgsl-3d0", sys / "class/kgsl/kgsl-3d0");
  }
  if (d.gpu.mali) {
    fs::path m = sys / "devices/platform/1f000000.mali";
    put(m / "max_freq", "890000\n");
    link("../../../devices/platform/1f000000.mali", sys / "class/misc/mali0/device");
  }
  // Only the folders are made here; the load files appear with the first write_gpu_load_node.
  if (d.gpu.load_node == "exynos") fs::create_directories(sys / "kernel/gpu");
  if (d.gpu.load_node == "ged") {
    fs::create_directories(sys / "kernel/ged/hal");
    fs::create_directories(sys / "module/ged/parameters");
  }
  put(sys / "kernel/mm/transparent_hugepage/enabled", "never\n");
  // Written last, so a build that was interrupted has no marker and is done again in full by the
  // next refresh.
  put(root / ".built", "1\n");
}

// The load percentage as each vendor's node prints it: Pixel's kbase platform code "%d"
// under the Mali device (google-modules/gpu, mali_kbase/platform/pixel/pixel_gpu_sysfs.c),
// Samsung's Exynos GPU kobject "%3d%%" (its gpex_dvfs sysfs code, gpu_busy), MediaTek's GED
// "loading block idle" (ged_hal.c gpu_utilization; the loading alone as the ged module's
// gpu_loading parameter, as a 2022 write-up on reading MediaTek GPU load shows:
// nasdaqgodzilla.github.io, "Android平台GPU负载计算、分析方法").
void write_gpu_load_node(const Device& d, const fs::path& sys, int pct) {
  char text[48];
  // This node lies inside the Mali device folder, which build_static creates only when mali is
  // set.
  if (d.gpu.load_node == "pixel" && d.gpu.mali) {
    std::snprintf(text, sizeof text, "%d\n", pct);
    write_in_place(sys / "devices/platform/1f000000.mali/utilization", text);
  } else if (d.gpu.load_node == "exynos") {
    std::snprintf(text, sizeof text, "%3d%%\n", pct);
    write_in_place(sys / "kernel/gpu/gpu_busy", text);
  } else if (d.gpu.load_node == "ged") {
    // The middle number is simply a tenth of the load, so 47 percent prints "47 4 53".
    const int block = pct / 10;
    std::snprintf(text, sizeof text, "%d %d %d\n", pct, block, 100 - pct);
    write_in_place(sys / "kernel/ged/hal/gpu_utilization", text);
    write_in_place(sys / "module/ged/parameters/gpu_loading", num(pct));
  }
}

}  // namespace

// Takes the CPU load once and derives current and voltage from it, so a load peak shows in both at
// the same moment.
Readings readings_at(const Device& d, double t) {
  Readings r;
  r.load = load_at(d, t);
  bool front = rendering(d, t);
  // Swings by ±0.06 around the configured share, so busy_pct 40 gives 0.34 to 0.46. It follows its
  // own series and not the CPU load.
  r.gpu_load = front ? std::clamp(d.gpu.busy_pct / 100.0 + 0.12 * (noise(seed_of(d) ^ 7, static_cast<int64_t>(t)) - 0.5), 0.0, 1.0)
                     : 0.02;
  r.charging = d.battery.charger != "none";
  // Current drawn: the scenario's mean scaled by the load; a charger pushes 1.2 A in.
  double draw_ma = d.battery.current_ma * (0.55 + 0.9 * r.load) + 15 * (noise(seed_of(d) ^ 3, static_cast<int64_t>(t * 4)) - 0.5);
  double net_ma = r.charging ? draw_ma - 1200 : draw_ma;  // positive: discharging
  // Positive means discharging unless the scenario flips the sign: a net draw of 508 is then
  // reported as -508.
  r.current_ma = static_cast<int64_t>(std::llround(d.battery.discharge_negative ? -net_ma : net_ma));
  r.current_now = d.battery.current_unit == "ma" ? r.current_ma : r.current_ma * 1000;
  // Charge: the mean draw integrated over time (µAh = mA·s / 3.6).
  double mean_ma = r.charging ? d.battery.current_ma - 700 : d.battery.current_ma;
  int64_t start = d.battery.capacity_uah * d.battery.level / 100;
  // A fixed mean needs no loop over past seconds and keeps the counter from jittering: 360 mA over
  // 100 s takes off 10000 µAh. The clamp holds it between empty and full.
  r.charge_counter_uah = std::clamp<int64_t>(start - static_cast<int64_t>(mean_ma * t / 3.6), 0, d.battery.capacity_uah);
  // Rounds down, so a percent is lost as soon as the charge falls below it.
  r.level = static_cast<int>(r.charge_counter_uah * 100 / std::max<int64_t>(1, d.battery.capacity_uah));
  // Sags by up to 60 mV with load and drifts 36 mV an hour, down on battery and up on a charger.
  r.voltage_uv = static_cast<int64_t>((d.battery.voltage_mv - 0.01 * t * (r.charging ? -1 : 1) - 60 * r.load) * 1000);
  // Approaches its final rise exponentially; after 600 s about 63 percent is reached, 2.5 of the 4
  // degrees. Only what is in front at t counts, not what was there before.
  double bt = d.battery.temp_c + (front ? 4.0 : 1.0) * (1 - std::exp(-t / 600.0));
  r.temp_dc = static_cast<int>(std::lround(bt * 10));
  return r;
}

// Moves from start_c towards end_c with time constant tau_s, but covers only 30 percent of the way
// when nothing renders. A zone from 36 to 52 is near 46.1 after tau_s, with ±0.3 of noise. The
// floor of one second prevents division by zero.
double zone_temp_c(const Device& d, size_t i, double t) {
  const ThermalZone& z = d.thermal[i];
  double rise = rendering(d, t) ? 1.0 : 0.3;
  double v = z.start_c + (z.end_c - z.start_c) * rise * (1 - std::exp(-t / std::max(1.0, z.tau_s)));
  return v + 0.6 * (noise(seed_of(d) ^ (i + 11), static_cast<int64_t>(t)) - 0.5);
}

int64_t cluster_freq_khz(const Device& d, size_t i, double t) {
  const Cluster& c = d.clusters[i];
  double l = load_at(d, t);
  // Maps load linearly onto the table and shifts it by up to one step. With 15 frequencies and a
  // load of 0.5 the position is 7 ± 1, so entries 6 to 8.
  double pos = l * static_cast<double>(c.freqs_khz.size() - 1) + 2.0 * (noise(seed_of(d) ^ (i + 101), static_cast<int64_t>(t)) - 0.5);
  // Rounding and noise can leave the table at either end; the upper bound needs at least one
  // frequency.
  auto idx = static_cast<size_t>(std::clamp(std::lround(pos), 0L, static_cast<long>(c.freqs_khz.size() - 1)));
  return c.freqs_khz[idx];
}

void cpu_ticks(const Device& d, double t, int64_t& busy, int64_t& idle) {
  int ncpu = 0;
  for (const Cluster& c : d.clusters) ncpu += static_cast<int>(c.cpus.size());
  const double hz = 100.0 * ncpu;  // USER_HZ over all cores
  double up = d.uptime_s + t;
  // The time before t = 0 counts as 18 percent busy. Eight cores give 800 ticks a second, so 1000
  // s of uptime start the counter at 144000.
  double b = d.uptime_s * 0.18 * hz + load_integral(d, t) * hz;
  busy = static_cast<int64_t>(b);
  // Taken as the remainder, so busy and idle add up to the elapsed ticks and a share computed from
  // two readings matches the modelled load.
  idle = static_cast<int64_t>(up * hz) - busy;
}

void refresh_phone_tree(const PhoneContext& phone, int64_t model_ns) {
  const Device& d = phone.device;
  const fs::path root = phone.root;
  // One writer at a time: commands run side by side, and two in-place rewrites of one file
  // with texts of different lengths could otherwise leave a mix.
  fs::create_directories(root);
  int lock = ::open((root / "refresh.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  // Waits for any other command to finish. If the lock file cannot be opened, the refresh goes on
  // without a lock.
  if (lock >= 0) flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      // Closing the descriptor releases the lock, also when an exception leaves the function.
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  // Checked under the lock, so of two first commands one builds and the other finds the marker.
  if (!fs::exists(root / ".built")) build_static(phone);
  const double t = static_cast<double>(model_ns) / 1e9;
  const fs::path sys = root / "sys";
  Readings r = readings_at(d, t);
  // Battery nodes.
  for (const std::string& name : supply_names(d)) {
    fs::path dir = sys / "devices/platform/soc/power_supply" / name;
    if (name.rfind("battery", 0) == 0) {
      // Each cell of a two-cell phone reports its own current, voltage and charge.
      int cells = std::max(1, d.battery.cells);
      write_in_place(dir / "current_now", num(r.current_now));
      write_in_place(dir / "voltage_now", num(d.battery.voltage_unit == "mv" ? r.voltage_uv / 1000 : r.voltage_uv));
      write_in_place(dir / "temp", num(r.temp_dc));
      write_in_place(dir / "capacity", num(r.level));
      // Only the charge is divided among the cells; the other nodes get the same text in both
      // battery folders.
      write_in_place(dir / "charge_counter", num(r.charge_counter_uah / cells));
      write_in_place(dir / "status", r.charging ? (r.level >= 100 ? "Full\n" : "Charging\n") : "Discharging\n");
    } else if (name == "usb" || name == "ac") {
      bool online = (name == "usb" && d.battery.charger == "usb") || (name == "ac" && d.battery.charger == "ac");
      write_in_place(dir / "online", online ? "1\n" : "0\n");
    }
  }
  // Thermal zones.
  for (size_t i = 0; i < d.thermal.size(); ++i) {
    const ThermalZone& z = d.thermal[i];
    // Scale 0 marks a zone that is no temperature: its raw number is printed unchanged at every
    // moment.
    int64_t v = z.scale == 0 ? z.raw : static_cast<int64_t>(std::llround(zone_temp_c(d, i, t) * z.scale));
    // 43267 becomes 43200.
    if (z.scale == 1000) v = v / 100 * 100;  // most sensors step in 0.1 °C
    write_in_place(sys / "devices/virtual/thermal" / ("thermal_zone" + std::to_string(i)) / "temp", num(v));
  }
  // CPU frequencies.
  for (size_t i = 0; i < d.clusters.size(); ++i) {
    fs::path pol = sys / "devices/system/cpu/cpufreq" / ("policy" + std::to_string(d.clusters[i].cpus.front()));
    write_in_place(pol / "scaling_cur_freq", num(cluster_freq_khz(d, i, t)));
  }
  // GPU.
  if (d.gpu.kgsl) {
    int64_t total = 100000 + static_cast<int64_t>(noise(seed_of(d) ^ 5, static_cast<int64_t>(t)) * 900);
    // Readers divide the two numbers to get the load, so busy is derived from the slightly varying
    // total.
    auto busy = static_cast<int64_t>(static_cast<double>(total) * r.gpu_load);
    char line[64];
    std::snprintf(line, sizeof line, "%7lld %7lld\n", static_cast<long long>(busy), static_cast<long long>(total));
    write_in_place(sys / "devices/platform/soc/3d00000.qcom,kgsl-3d0/kgsl/kgsl-3d0/gpubusy", line);
    write_in_place(sys / "devices/platform/soc/3d00000.qcom,kgsl-3d0/kgsl/kgsl-3d0/gpu_busy_percentage",
                 std::to_string(std::lround(r.gpu_load * 100)) + " %\n");
  }
  // Just two clock steps, switched at a load of 0.3; the idle load of 0.02 gives the low one.
  if (d.gpu.mali)
    write_in_place(sys / "devices/platform/1f000000.mali/cur_freq", num(r.gpu_load > 0.3 ? 848000 : 151000));
  write_gpu_load_node(d, sys, static_cast<int>(std::lround(r.gpu_load * 100)));
  // /proc/stat: the aggregate line and one per core.
  int64_t busy = 0, idle = 0;
  cpu_ticks(d, t, busy, idle);
  std::ostringstream st;
  auto line = [&](const std::string& name, int64_t b, int64_t i) {
    int64_t user = b * 55 / 100, nice = b * 3 / 100, system = b * 30 / 100, irq = b * 4 / 100, softirq = b * 2 / 100;
    int64_t iowait = i / 200;
    // What the rounded shares leave over goes to system, so the columns add up to b. For b = 1000
    // the shares take 940 and system becomes 300 + 60.
    int64_t rest = b - user - nice - system - irq - softirq;
    st << name << ' ' << user << ' ' << nice << ' ' << system + rest << ' ' << i - iowait << ' ' << iowait << ' ' << irq
       << ' ' << softirq << " 0 0 0\n";
  };
  // The space in the name yields the double space that the kernel prints after "cpu".
  line("cpu ", busy, idle);
  int ncpu = 0;
  for (const Cluster& c : d.clusters) ncpu += static_cast<int>(c.cpus.size());
  // Ticks are spread evenly, with cores numbered from 0 without gaps.
  for (int n = 0; n < ncpu; ++n) line("cpu" + std::to_string(n), busy / ncpu, idle / ncpu);
  // Does not contain t, so the boot time stays put while the clock origin does.
  int64_t boot = static_cast<int64_t>(phone.clock.origin_wall_ns / 1000000000 - static_cast<int64_t>(d.uptime_s));
  // These counters are multiples of busy ticks, so they can only grow, as readers of cumulative
  // counters expect.
  st << "intr " << busy * 37 << " 0 0 0\nctxt " << busy * 91 << "\nbtime " << boot << "\nprocesses "
     << 41234 + static_cast<int64_t>(t / 3) << "\nprocs_running " << 1 + static_cast<int>(r.load * 6)
     << "\nprocs_blocked 0\nsoftirq " << busy * 5 << " 0 0 0 0 0 0 0 0 0 0\n";
  write_in_place(root / "proc/stat", st.str());
  // /proc/meminfo.
  std::ostringstream mi;
  auto kb = [&](const char* k, int64_t v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%-16s%8lld kB\n", (std::string(k) + ":").c_str(), static_cast<long long>(v));
    mi << buf;
  };
  int64_t avail = d.mem_kb * 38 / 100 - static_cast<int64_t>(r.load * 150000);
  kb("MemTotal", d.mem_kb);
  kb("MemFree", d.mem_kb / 20);
  kb("MemAvailable", avail);
  kb("Buffers", 10436);
  kb("Cached", d.mem_kb * 30 / 100);
  kb("SwapCached", 23516);
  kb("Active", d.mem_kb * 25 / 100);
  kb("Inactive", d.mem_kb * 22 / 100);
  kb("SwapTotal", 6291452);
  kb("SwapFree", 4126360);
  kb("Dirty", 1420);
  kb("Shmem", 44876);
  write_in_place(root / "proc/meminfo", mi.str());
  // /proc/uptime: the phone's, not the host's, on BOOTTIME (time asleep included).
  char up[64];
  // Only this file includes time asleep; the ticks in proc/stat count time awake.
  const double uptime = d.uptime_s + t + static_cast<double>(suspended_ns(d)) / 1e9;
  // The second number is idle time summed over cores, so it may exceed the uptime: with 8 cores it
  // is 4.4 times as large.
  std::snprintf(up, sizeof up, "%.2f %.2f\n", uptime, uptime * 0.55 * static_cast<double>(ncpu));
  write_in_place(root / "proc/uptime", up);
}

}  // namespace corvane::phone_sim
