/*
 * Reads a JSON scenario into device records, completes them, and prepares what a command needs to
 * act as one of the phones. load_scenario hands each device entry to parse_device, which copies
 * the given values and calls apply_defaults last, because defaults are chosen by looking for
 * fields still empty. phone_from_env then picks a device by environment variables and
 * phone_context joins it with its folder, clock and frame model. Input errors surface as
 * exceptions that carry the scenario path and, within a device, its index.
 */
#include "scenario.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace corvane::phone_sim {

using json = nlohmann::json;

namespace {

// A missing or null key leaves the target untouched, so whatever it held before the call is the
// default. A value of the wrong type throws.
template <class T>
void get(const json& j, const char* key, T& into) {
  if (j.contains(key) && !j.at(key).is_null()) into = j.at(key).get<T>();
}

// Always one decimal, so 120 becomes "120.0", in the same form as the "60.0" used for the minimum
// rate.
std::string fmt_rate(double hz) {
  std::ostringstream o;
  o.precision(1);
  o << std::fixed << hz;
  return o.str();
}

// Thermal zones by system-on-chip family, in the kernel's zone order.
std::vector<ThermalZone> thermal_preset(const std::string& soc) {
  std::vector<ThermalZone> z;
  // Zones are numbered by their position in this list, so inserting one renumbers those after it.
  // Scale 0 marks a zone whose raw value is printed in place of a temperature.
  auto add = [&](std::string type, double a, double b, int scale = 1000, int64_t raw = 0) {
    ThermalZone t;
    t.type = std::move(type);
    t.start_c = a;
    t.end_c = b;
    t.scale = scale;
    t.raw = raw;
    z.push_back(t);
  };
  if (soc == "tensor") {
    add("BIG", 36, 52); add("MID", 35, 48); add("LITTLE", 34, 44); add("G3D", 35, 50);
    add("ISP", 33, 36); add("TPU", 34, 38); add("AUR", 34, 37); add("modem_therm", 32, 35);
    add("quiet_therm", 31, 36); add("rffe_therm", 31, 34); add("usb_conn_therm", 30, 33);
    add("soc_therm", 35, 46); add("charger_therm", 31, 35); add("display_therm", 31, 37);
    add("maxfg", 30, 35); add("gnss_tcxo_therm", 31, 34); add("battery", 30, 35);
    // Not temperatures: with scale 0 this zone reads 411 at any time.
    add("battery_cycle", 0, 0, 0, 411); add("soc", 0, 0, 0, 43); add("batt_vs", 30, 35);
    add("mdis_morepower", 0, 0, 0, 0); add("thb_hda", 0, 0, 0, 0);
  } else if (soc == "mtk") {
    add("mtktscpu", 38, 58); add("mtktsAP", 36, 47); add("mtktsbattery", 31, 36);
    add("mtktspmic", 35, 41); add("mtktsbtsmdpa", 33, 37); add("soc_max", 39, 60);
    add("cpu-big-core0", 38, 57); add("cpu-big-core1", 38, 56); add("cpu-little-core0", 36, 47);
    add("gpu1", 37, 55); add("apu", 35, 40); add("battery", 31, 36); add("shell_front", 30, 36);
    add("shell_back", 30, 35);
  } else if (soc == "exynos") {
    // The die sensors of Samsung's thermal unit, named after their blocks (Tensor, built on
    // the same unit, lists them too).
    add("BIG", 37, 56); add("MID", 36, 51); add("LITTLE", 35, 45); add("G3D", 36, 54);
    add("ISP", 34, 37);
  } else {  // qcom
    // Also the fallback for a family name that matches none of the above.
    add("aoss-0", 35, 44); add("cpu-0-0-usr", 37, 50); add("cpu-0-1-usr", 37, 50);
    add("cpu-0-2-usr", 37, 49); add("cpu-1-0-usr", 38, 56); add("cpu-1-2-usr", 38, 57);
    add("cpu-1-4-usr", 38, 55); add("cpu-1-6-usr", 38, 56); add("cpu-1-8-usr", 39, 59);
    add("gpuss-0", 37, 55); add("gpuss-1", 37, 54); add("nsphvx-0", 35, 39);
    add("nsphmx-0", 35, 39); add("ddr", 36, 45); add("video", 35, 38); add("camera-0", 34, 36);
    add("mdmss-0", 34, 37); add("pm8550_tz", 34, 40); add("xo-therm", 32, 37);
    add("sys-therm-0", 33, 40); add("skin", 31, 38); add("battery", 30, 35);
    add("batt_therm", 30, 35);
  }
  return z;
}

// Cores are numbered from 0 without gaps and each list ascends, which the writers of the CPU nodes
// count on for core ranges and for minimum and maximum.
std::vector<Cluster> cluster_preset(const std::string& soc) {
  // Evenly spaced values rounded down to a multiple of 100; steps must be at least 2 because of
  // the division. From 324000 to 1704000 in 10 steps the second value is 477333, stored as 477300.
  auto range = [](int64_t lo, int64_t hi, int steps) {
    std::vector<int64_t> f;
    for (int i = 0; i < steps; ++i) {
      int64_t v = lo + (hi - lo) * i / (steps - 1);
      f.push_back(v / 100 * 100);
    }
    // Keeps the top frequency exact even if it is no multiple of 100.
    f.back() = hi;
    return f;
  };
  if (soc == "tensor")
    return {{{0, 1, 2, 3}, range(324000, 1704000, 10), true},
            {{4, 5, 6, 7}, range(402000, 2367000, 15), true},
            {{8}, range(500000, 2914000, 15), true}};
  if (soc == "exynos")
    return {{{0, 1, 2, 3}, range(400000, 2210000, 12), true},
            {{4, 5, 6}, range(507000, 2808000, 14), true},
            {{7}, range(533000, 2912000, 16), true}};
  if (soc == "mtk")
    return {{{0, 1, 2, 3}, range(500000, 2000000, 12), true},
            {{4, 5, 6}, range(650000, 2850000, 14), true},
            {{7}, range(725000, 3100000, 16), true}};
  return {{{0, 1, 2}, range(307200, 2016000, 14), true},
          {{3, 4, 5, 6}, range(499200, 2803200, 16), true},
          {{7}, range(595200, 3187200, 18), true}};
}

// Fills only what the scenario left open, and later defaults build on earlier ones: the SDK on the
// Android version, the foreground app on the launcher.
void apply_defaults(Device& d, const std::string& host) {
  static const std::map<int, int> sdk_for = {{12, 31}, {13, 33}, {14, 34}, {15, 35}};
  // A version outside the table is replaced by 15, which also keeps the lookup with at() from
  // throwing.
  if (!sdk_for.count(d.android)) d.android = 15;
  // Both 0 and 35 count as not set, so Android 13 with sdk 35 ends up with 33, while an explicit
  // 32 is kept.
  if (d.sdk == 0 || d.sdk == 35) d.sdk = sdk_for.at(d.android);
  // A serial with a colon has the host:port form of a network connection and gets no USB path.
  if (d.usb.empty() && d.serial.find(':') == std::string::npos)
    d.usb = host == "macos" ? "17825792X" : "1-4.2";
  // Has to follow the default above: a scenario says "none" to have no USB path, and clearing it
  // earlier would let the default fill it again.
  if (d.usb == "none") d.usb.clear();
  // Props from the scenario win, since a key that exists is not touched.
  auto def = [&](const std::string& k, const std::string& v) {
    if (!d.props.count(k)) d.props[k] = v;
  };
  def("ro.build.version.release", std::to_string(d.android));
  def("ro.build.version.sdk", std::to_string(d.sdk));
  def("ro.product.cpu.abi", "arm64-v8a");
  def("ro.serialno", d.serial);
  def("ro.product.manufacturer", d.vendor == "samsung" ? "samsung" : d.vendor == "xiaomi" ? "Xiaomi" : "Google");
  def("ro.product.brand", d.vendor == "samsung" ? "samsung" : d.vendor == "xiaomi" ? "Xiaomi" : "google");
  def("ro.product.model", "Pixel 7");
  def("ro.product.device", "panther");
  // Reads the device prop after its own default is in place, so a scenario that sets only the
  // device gets the same name here.
  def("ro.product.name", d.props["ro.product.device"]);
  if (d.soc == "tensor") {
    def("ro.soc.model", "Tensor G2"); def("ro.board.platform", "gs201"); def("ro.hardware", "panther");
  } else if (d.soc == "mtk") {
    def("ro.soc.model", "MT6895"); def("ro.board.platform", "mt6895"); def("ro.hardware", "mt6895");
  } else if (d.soc == "exynos") {
    def("ro.soc.model", "Exynos 2100"); def("ro.board.platform", "exynos2100"); def("ro.hardware", "exynos2100");
  } else {
    def("ro.soc.model", "SM8550"); def("ro.board.platform", "kalama"); def("ro.hardware", "qcom");
  }
  def("ro.build.type", "user");
  def("ro.debuggable", "0");
  def("sys.boot_completed", "1");
  def("persist.sys.timezone", "Asia/Shanghai");
  def("ro.product.locale", "zh-CN");
  if (d.modes.empty()) {
    // Highest first, without rates above the peak; the margin tolerates a peak written slightly
    // under a standard rate. A peak of 120 gives 120, 90 and 60.
    for (double r : {144.0, 120.0, 90.0, 60.0})
      if (r <= d.peak_hz + 0.01) d.modes.push_back(r);
    // Adds an unusual peak in front: 100 yields 100, 90 and 60.
    if (d.modes.empty() || d.modes.front() < d.peak_hz) d.modes.insert(d.modes.begin(), d.peak_hz);
  }
  // Without steps in the scenario the display stays at its peak rate from time 0.
  if (d.frames.refresh.empty()) d.frames.refresh.push_back({0, d.peak_hz});
  if (!d.settings.count("system/peak_refresh_rate")) d.settings["system/peak_refresh_rate"] = fmt_rate(d.peak_hz);
  if (!d.settings.count("system/min_refresh_rate")) d.settings["system/min_refresh_rate"] = "60.0";
  if (!d.settings.count("system/screen_brightness")) d.settings["system/screen_brightness"] = "128";
  // Tests for an empty list, so an explicit empty list in the scenario also gets the preset.
  if (d.thermal.empty()) d.thermal = thermal_preset(d.soc);
  if (d.clusters.empty()) d.clusters = cluster_preset(d.soc);
  if (d.launcher.package.empty()) {
    if (d.vendor == "xiaomi") d.launcher = {"com.miui.home", "com.miui.home.launcher.Launcher", "launcher"};
    else if (d.vendor == "samsung") d.launcher = {"com.sec.android.app.launcher", "com.sec.android.app.launcher.activities.LauncherActivity", "launcher"};
    else d.launcher = {"com.google.android.apps.nexuslauncher", "com.google.android.apps.nexuslauncher.NexusLauncherActivity", "launcher"};
  }
  // Overrides any kind given in the scenario, because the load model and phone_context recognise
  // an idle phone by this word.
  d.launcher.kind = "launcher";
  // Comes after the kind is set, so the copy carries it: a scenario without a foreground app
  // describes a phone resting on its home screen.
  if (d.foreground.package.empty()) d.foreground = d.launcher;
  if (d.wifi.mdns_name.empty() && !d.wifi.ip.empty()) {
    static const char* chars = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string tail;
    // Takes six base-56 digits of the serial's hash, so the name stays the same from run to run.
    // The 56 characters leave out look-alikes such as l, o, I, O, 0 and 1.
    uint64_t h = std::hash<std::string>{}(d.serial);
    for (int i = 0; i < 6; ++i, h /= 56) tail += chars[h % 56];
    std::string id = d.serial;
    d.wifi.mdns_name = "adb-" + id + "-" + tail;
  }
  // A seed of 1 counts as not set and is replaced by one from the serial, so phones differ in
  // their frame patterns. Setting the lowest bit keeps it from being zero.
  if (d.frames.seed == 1) d.frames.seed = std::hash<std::string>{}(d.serial) | 1;
}

Device parse_device(const json& j, const std::string& host) {
  Device d;
  get(j, "serial", d.serial);
  // The serial selects the phone, names its folder and seeds its readings, so nothing works
  // without it.
  if (d.serial.empty()) throw std::runtime_error("a device without serial");
  get(j, "state", d.state);
  get(j, "authorized_at_s", d.authorized_at_s);
  get(j, "usb", d.usb);
  get(j, "transport_id", d.transport_id);
  get(j, "android", d.android);
  get(j, "sdk", d.sdk);
  get(j, "vendor", d.vendor);
  get(j, "soc", d.soc);
  // Values must be JSON strings; a bare number such as 33 throws. Unlike with get, so does null.
  if (j.contains("props")) d.props = j.at("props").get<std::map<std::string, std::string>>();
  if (j.contains("settings")) d.settings = j.at("settings").get<std::map<std::string, std::string>>();
  get(j, "uptime_s", d.uptime_s);
  get(j, "mem_kb", d.mem_kb);
  get(j, "load", d.load);
  get(j, "app_pid", d.app_pid);
  get(j, "layer_seq", d.layer_seq);
  get(j, "latency", d.latency);
  get(j, "leave_at_s", d.leave_at_s);
  if (j.contains("display")) {
    const json& x = j.at("display");
    get(x, "width", d.width);
    get(x, "height", d.height);
    get(x, "override_size", d.override_size);
    get(x, "peak_hz", d.peak_hz);
    get(x, "modes", d.modes);
    get(x, "period_round_up", d.period_round_up);
    // Refresh steps are read from the display section but stored with the frame settings, in file
    // order.
    if (x.contains("refresh"))
      for (const json& s : x.at("refresh")) d.frames.refresh.push_back({s.value("from_s", 0.0), s.value("hz", 60.0)});
  }
  if (j.contains("frames")) {
    const json& x = j.at("frames");
    FrameSpec& f = d.frames;
    get(x, "fps", f.fps);
    get(x, "jitter_ms", f.jitter_ms);
    get(x, "miss_rate", f.miss_rate);
    get(x, "dup_rate", f.dup_rate);
    get(x, "burst_every_s", f.burst_every_s);
    get(x, "burst_offset_s", f.burst_offset_s);
    get(x, "burst_len_s", f.burst_len_s);
    get(x, "burst_extra", f.burst_extra);
    get(x, "burst_min_extra", f.burst_min_extra);
    // Recorded separately because a start time has no number to spare for "not given";
    // phone_context moves the start back only when this is false.
    if (x.contains("start_s")) d.frames_start_given = true;
    get(x, "start_s", f.start_s);
    get(x, "stop_s", f.stop_s);
    get(x, "counter_base", f.counter_base);
    get(x, "seed", f.seed);
  }
  auto app = [](const json& x) {
    App a;
    get(x, "package", a.package);
    get(x, "activity", a.activity);
    get(x, "kind", a.kind);
    // Expands the short form used in Android manifests: ".Main" in package com.example.app becomes
    // com.example.app.Main.
    if (!a.activity.empty() && a.activity[0] == '.') a.activity = a.package + a.activity;
    return a;
  };
  if (j.contains("foreground")) d.foreground = app(j.at("foreground"));
  if (j.contains("launcher")) d.launcher = app(j.at("launcher"));
  if (j.contains("battery")) {
    const json& x = j.at("battery");
    Battery& b = d.battery;
    get(x, "level", b.level);
    get(x, "charger", b.charger);
    get(x, "current_ma", b.current_ma);
    get(x, "current_unit", b.current_unit);
    get(x, "voltage_unit", b.voltage_unit);
    get(x, "discharge_negative", b.discharge_negative);
    get(x, "voltage_mv", b.voltage_mv);
    get(x, "temp_c", b.temp_c);
    get(x, "cells", b.cells);
    get(x, "capacity_uah", b.capacity_uah);
  }
  if (j.contains("thermal")) {
    const json& x = j.at("thermal");
    // A plain string picks a preset by family name, which need not be the device's own soc.
    if (x.is_string()) {
      d.thermal = thermal_preset(x.get<std::string>());
    } else {
      for (const json& z : x) {
        ThermalZone t;
        get(z, "type", t.type);
        get(z, "start_c", t.start_c);
        // Set before end_c is read, so a zone with only a start temperature stays level instead of
        // drifting to an unrelated end.
        t.end_c = t.start_c;
        get(z, "end_c", t.end_c);
        get(z, "tau_s", t.tau_s);
        get(z, "scale", t.scale);
        get(z, "raw", t.raw);
        d.thermal.push_back(t);
      }
    }
  }
  if (j.contains("clusters")) {
    for (const json& c : j.at("clusters")) {
      Cluster cl;
      get(c, "cpus", cl.cpus);
      get(c, "freqs_khz", cl.freqs_khz);
      get(c, "readable", cl.readable);
      // The CPU nodes take the first and last frequency and index up to size minus one, all of
      // which need at least one entry.
      if (cl.freqs_khz.empty()) throw std::runtime_error("a cluster without freqs_khz");
      d.clusters.push_back(cl);
    }
  }
  if (j.contains("gpu")) {
    const json& x = j.at("gpu");
    get(x, "gles", d.gpu.gles);
    get(x, "kgsl", d.gpu.kgsl);
    get(x, "mali", d.gpu.mali);
    get(x, "load_node", d.gpu.load_node);
    get(x, "busy_pct", d.gpu.busy_pct);
  } else if (d.soc != "qcom") {
    // Applies only without a gpu section. A scenario that has one, even with just busy_pct, must
    // also set kgsl, mali and gles where their initial values do not fit.
    d.gpu.kgsl = false;
    d.gpu.mali = true;
    d.gpu.gles = d.soc == "tensor"   ? "ARM, Mali-G710, OpenGL ES 3.2 v1.r44p1-11eac0.2d7e1e4a1b0f9b3b4d6c0f1f2f6e4d58"
                 : d.soc == "exynos" ? "ARM, Mali-G78, OpenGL ES 3.2 v1.r38p1-01eac0.3b3c5e7a9d1f2b4c6e8a0c2e4f6a8b0d"
                                     : "ARM, Mali-G610 MC6, OpenGL ES 3.2 v1.r32p1-01eac0.6ba6f1e7b5bc7b2a5b2a1c0a0d13a3b2";
  }
  // Outside the branches above, so a gpu section without load_node still gets the node of its
  // family. With "none" no load file is written.
  if (d.gpu.load_node.empty())
    d.gpu.load_node = d.soc == "tensor" ? "pixel" : d.soc == "exynos" ? "exynos" : d.soc == "mtk" ? "ged" : "none";
  if (j.contains("wifi")) {
    const json& x = j.at("wifi");
    get(x, "ip", d.wifi.ip);
    get(x, "iface", d.wifi.iface);
    get(x, "wireless_debugging", d.wifi.wireless_debugging);
    get(x, "mdns_name", d.wifi.mdns_name);
    get(x, "tls_port", d.wifi.tls_port);
    get(x, "pairing_port", d.wifi.pairing_port);
    get(x, "pairing_code", d.wifi.pairing_code);
    get(x, "tcpip_port", d.wifi.tcpip_port);
  }
  if (j.contains("faults")) {
    const json& x = j.at("faults");
    if (x.contains("slow"))
      for (const json& s : x.at("slow"))
        d.faults.slow.push_back({s.value("match", ""), s.value("exact", ""), s.value("delay_s", 0.0)});
    // A text cuts that tool's output in the middle; {match, bytes} keeps its first bytes.
    if (x.contains("truncate"))
      for (const json& t : x.at("truncate"))
        d.faults.truncate.push_back(t.is_string() ? TruncateRule{t.get<std::string>()}
                                                  : TruncateRule{t.value("match", ""), t.value("bytes", -1L)});
    if (x.contains("hang"))
      for (const json& h : x.at("hang"))
        d.faults.hang.push_back({h.value("match", ""), h.value("exact", ""), h.value("from_s", 0.0)});
    get(x, "gone_at_s", d.faults.gone_at_s);
    get(x, "offline_at_s", d.faults.offline_at_s);
    get(x, "slow_all_s", d.faults.slow_all_s);
    get(x, "hang_pull", d.faults.hang_pull);
    get(x, "refuse_push", d.faults.refuse_push);
  }
  // Must stay last, as it takes an empty field to mean that the scenario did not give it.
  apply_defaults(d, host);
  return d;
}

}  // namespace

// An unknown key gives an empty string and is not added to the map.
std::string Device::prop(const std::string& key) const {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

Scenario load_scenario(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read scenario " + path.string());
  json j;
  try {
    // No callback, exceptions on, and comments in the JSON skipped, so scenarios can be annotated.
    j = json::parse(in, nullptr, true, true);
  } catch (const std::exception& e) {
    throw std::runtime_error("scenario " + path.string() + ": " + e.what());
  }
  Scenario s;
  // Made absolute so that it still names the file after a change of working directory.
  s.path = fs::absolute(path);
  get(j, "name", s.name);
  get(j, "host", s.host);
  if (j.contains("devices")) {
    int n = 0;
    for (const json& d : j.at("devices")) {
      try {
        s.devices.push_back(parse_device(d, s.host));
      } catch (const std::exception& e) {
        // The index counts from 0 in file order, which finds the entry even when its serial is
        // what is missing.
        throw std::runtime_error("scenario " + path.string() + ": device " + std::to_string(n) + ": " + e.what());
      }
      // Numbered from 1 by position, so the third phone gets 3. The id depends on the order of the
      // entries unless it is given.
      if (!d.contains("transport_id")) s.devices.back().transport_id = n + 1;
      ++n;
    }
  }
  return s;
}

// The environment variable wins. Otherwise the folder is derived from the scenario path alone, so
// separate commands on one scenario meet in the same place without passing anything along.
fs::path state_dir_for(const fs::path& scenario_path) {
  if (const char* s = std::getenv("PHONE_SIM_STATE"); s && *s) return fs::path(s);
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  // Normalised so that different spellings such as a/../b.json and b.json share one folder;
  // symbolic links are not resolved. The hash separates scenarios of equal name in different
  // folders.
  std::string abs = fs::absolute(scenario_path).lexically_normal().string();
  std::ostringstream name;
  name << "corvane_phone_sim_" << scenario_path.stem().string() << '_' << std::hex
       << (std::hash<std::string>{}(abs) & 0xffffffffULL);
  return base / name.str();
}

fs::path phone_root(const fs::path& state, const std::string& serial) {
  std::string safe;
  // Colons, slashes and other special characters become underscores: phone-1:5555 is stored as
  // phone-1_5555. Serials that differ only in such characters would share a folder.
  for (char c : serial) safe += (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
  return state / "phones" / safe;
}

// A quarter of the uptime, cut to whole milliseconds: 1000 s awake add 250 s asleep.
int64_t suspended_ns(const Device& d) { return static_cast<int64_t>(d.uptime_s * 250.0) * 1'000'000; }

// A negative leave_at_s means the app never leaves. At exactly the leave time it no longer counts
// as in front.
bool app_in_front(const Device& d, int64_t model_ns) {
  return d.leave_at_s < 0 || static_cast<double>(model_ns) < d.leave_at_s * 1e9;
}

PhoneContext phone_context(const Scenario& scenario, const Device& device, const fs::path& state) {
  // Adjusted as a copy, so device.frames keeps the values from the scenario.
  FrameSpec spec = device.frames;
  // The home screen produces no frames, whatever rate the scenario gives.
  if (device.foreground.kind == "launcher") spec.fps = 0;
  // Unless the scenario says when the app starts, it has been rendering for a while, so
  // that SurfaceFlinger's frame history is full from the first command on.
  if (!device.frames_start_given) spec.start_s = -30;
  // Frames end at the earlier of the two times, a negative stop_s meaning no end. Leaving at 20
  // turns a stop at 30 into 20, while a stop at 10 stays.
  if (device.leave_at_s >= 0 && (spec.stop_s < 0 || spec.stop_s > device.leave_at_s)) spec.stop_s = device.leave_at_s;
  // The initialisers follow the member order of PhoneContext. The frame model gets the adjusted
  // spec, so it agrees with app_in_front about when the app is gone.
  PhoneContext c{scenario, device, state, phone_root(state, device.serial), load_clock(state, device.uptime_s),
                 FrameModel(spec)};
  return c;
}

// Lets a process find its phone without arguments. The scenario is loaded anew on each call; a
// missing one or an unmatched serial throws.
PhoneContext phone_from_env() {
  const char* sc = std::getenv("PHONE_SIM_SCENARIO");
  const char* st = std::getenv("PHONE_SIM_STATE");
  const char* se = std::getenv("PHONE_SIM_SERIAL");
  if (!sc || !*sc) throw std::runtime_error("PHONE_SIM_SCENARIO is not set");
  Scenario s = load_scenario(sc);
  // Falls back to the same derivation as other commands, so both end up with one state folder.
  fs::path state = st && *st ? fs::path(st) : state_dir_for(sc);
  // The serial may be left out only when the scenario has exactly one phone. One that is given has
  // to match, even then.
  for (const Device& d : s.devices)
    if ((se && d.serial == se) || ((!se || !*se) && s.devices.size() == 1)) return phone_context(s, d, state);
  throw std::runtime_error("PHONE_SIM_SERIAL does not name a phone of the scenario");
}

}  // namespace corvane::phone_sim
