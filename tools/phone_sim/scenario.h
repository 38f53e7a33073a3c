// A scenario: the phones that the simulated adb sees, read from a JSON file (see
// README.md beside this file for the format), and where a phone's state lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame_model.h"

namespace corvane::phone_sim {

namespace fs = std::filesystem;

struct App {
  std::string package;   // com.example.game
  std::string activity;  // fully qualified class, e.g. com.unity3d.player.UnityPlayerActivity
  std::string kind = "surfaceview";  // surfaceview (game), view (ordinary app), launcher
};

struct Battery {
  int level = 78;
  std::string charger = "none";   // none, usb, ac, wireless
  double current_ma = 450;        // magnitude drawn from the battery while discharging
  std::string current_unit = "ua";  // unit of current_now and of the dump's current line: ua or ma
  std::string voltage_unit = "uv";  // unit of voltage_now: uv or mv (the dump's voltage line is always mV)
  bool discharge_negative = true; // current_now is negative while discharging
  int voltage_mv = 3950;
  double temp_c = 31.0;           // battery temperature at the start
  int cells = 1;                  // two battery nodes under /sys/class/power_supply when 2
  int64_t capacity_uah = 4500000; // full charge
};

struct ThermalZone {
  std::string type;
  double start_c = 35;   // value at the start
  double end_c = 35;     // value it approaches under load
  double tau_s = 300;    // how fast (seconds)
  int scale = 1000;      // written as degrees × scale (1: plain degrees, 0: fixed raw value)
  int64_t raw = 0;       // the fixed value when scale is 0
};

struct Cluster {
  std::vector<int> cpus;
  std::vector<int64_t> freqs_khz;  // available frequencies, ascending; the last is the maximum
  bool readable = true;            // cpuinfo_max_freq readable
};

struct Gpu {
  std::string gles = "Qualcomm, Adreno (TM) 740, OpenGL ES 3.2 V@0676.42 (GIT@0f2ea6a2d0, Id1e3e2e1e4, 1692687785) (Date:08/22/23)";
  bool kgsl = true;        // /sys/class/kgsl/kgsl-3d0/gpubusy present
  bool mali = false;       // /sys/class/misc/mali0/device/cur_freq present
  // The load percentage node besides kgsl's: "pixel" (the Mali device's `utilization`),
  // "exynos" (/sys/kernel/gpu/gpu_busy), "ged" (MediaTek's /sys/kernel/ged/hal/gpu_utilization
  // and /sys/module/ged/parameters/gpu_loading) or "none"; empty: the one of the phone's soc.
  std::string load_node;
  double busy_pct = 45;    // mean load while the app renders
};

struct Wifi {
  std::string ip;              // 127.0.0.x; empty: not on Wi-Fi
  std::string iface = "wlan0";
  bool wireless_debugging = false;  // advertised over mDNS (Android 11+)
  std::string mdns_name;       // adb-<serial>-<6 chars>
  int tls_port = 37000;        // wireless debugging port
  int pairing_port = 0;        // >0: pairing dialog open on this port
  std::string pairing_code;
  int tcpip_port = 0;          // >0: adbd already listens on this TCP port
};

// Faults the phone can show. Command patterns are substrings of the shell command line.
struct SlowRule {
  std::string match;  // a substring of the command line, e.g. "dumpsys battery"
  std::string exact;  // or the whole command line, e.g. "dumpsys SurfaceFlinger"
  double delay_s = 0;
};
// A phone tool whose output is cut off, as when the service's pipe breaks.
struct TruncateRule {
  std::string match;  // a substring of the tool's invocation
  long bytes = -1;    // only the first this many bytes; negative: the first half
};
// A command that never answers from a model time on, as a wedged service does: it prints
// nothing and ends only when killed.
struct HangRule {
  std::string match;
  std::string exact;
  double from_s = 0;
};
struct Faults {
  std::vector<SlowRule> slow;        // the first rule that fits delays the command
  std::vector<TruncateRule> truncate;
  std::vector<HangRule> hang;        // checked after `slow`
  double gone_at_s = -1;             // the phone disappears from the list at this time
  double offline_at_s = -1;          // the phone turns offline at this time
  double slow_all_s = 0;             // every shell command sleeps this long first
  std::vector<std::string> hang_pull; // a pull of a phone path containing one never ends
  std::vector<std::string> refuse_push; // a push to a phone path containing one fails
};

struct Device {
  std::string serial;
  std::string state = "device";  // device, unauthorized, offline, or any text adb prints
  double authorized_at_s = -1;   // an unauthorized phone's user accepts the prompt at this time
  std::string usb;               // usb: qualifier (host-specific form); empty for TCP
  int transport_id = 1;
  int android = 15;
  int sdk = 35;
  std::string vendor = "google";  // google, samsung, xiaomi, aosp: naming and dump variants
  std::string soc = "qcom";       // qcom, tensor, mtk, exynos: thermal zones and clusters
  std::map<std::string, std::string> props;      // getprop
  std::map<std::string, std::string> settings;   // "system/peak_refresh_rate" → "120.0"
  int width = 1080, height = 2400;
  std::string override_size;      // wm size override, e.g. 720x1600
  double peak_hz = 120;
  std::vector<double> modes;      // supported rates, highest first
  bool period_round_up = false;   // 60 Hz printed as 16666667 instead of 16666666
  FrameSpec frames;               // the foreground app's frames and the display rate
  bool frames_start_given = false;
  App foreground;
  App launcher;
  double leave_at_s = -1;         // the app leaves the foreground (launcher in front)
  std::string latency = "ok";     // ok, zeros (all-zero rows), empty (period line only)
  Battery battery;
  std::vector<ThermalZone> thermal;
  std::vector<Cluster> clusters;
  Gpu gpu;
  int64_t mem_kb = 7654321;
  double uptime_s = 273645.0;     // phone uptime at the scenario's start
  double load = 0.45;             // mean CPU load while the app renders
  Wifi wifi;
  Faults faults;
  int app_pid = 12345;
  int layer_seq = 6200;           // first sequence id of the app's layers (Android 13+)

  std::string prop(const std::string& key) const;
};

struct Scenario {
  std::string name;
  std::string host = "linux";     // linux, macos, windows: adb's texts and usb: forms
  std::vector<Device> devices;
  fs::path path;                  // where it was read from
};

// Reads a scenario file; throws std::runtime_error with a readable message.
Scenario load_scenario(const fs::path& path);

// The state folder: $PHONE_SIM_STATE, else a folder in the temporary directory named
// after the scenario file's absolute path.
fs::path state_dir_for(const fs::path& scenario_path);

// Everything a phone-side tool or the Perfetto stand-in needs about one phone now.
struct PhoneContext {
  Scenario scenario;
  Device device;
  fs::path state;     // the scenario's state folder
  fs::path root;      // this phone's folder in it (data/, sys/, proc/)
  PhoneClock clock;
  FrameModel model;
};

// From the environment that the simulated adb gives its phone shell
// (PHONE_SIM_SCENARIO, PHONE_SIM_STATE, PHONE_SIM_SERIAL). Throws when missing.
PhoneContext phone_from_env();
PhoneContext phone_context(const Scenario& scenario, const Device& device, const fs::path& state);

// The folder of one phone inside a state folder.
fs::path phone_root(const fs::path& state, const std::string& serial);

// True while the foreground app is in front at model time t.
bool app_in_front(const Device& d, int64_t model_ns);
// BOOTTIME (the clock of traces and of /proc/uptime) runs ahead of CLOCK_MONOTONIC by the
// time the phone spent asleep: a quarter of its uptime at the scenario's start, in whole
// milliseconds.
int64_t suspended_ns(const Device& d);

}  // namespace corvane::phone_sim
