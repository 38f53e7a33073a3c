// A phone's /sys, /proc and /data as a folder, for running the collector script on the host
// without the simulated phone: a copy of the script whose absolute node paths are moved
// under the folder (the only change made to it).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::testing_support {

namespace fs = std::filesystem;

class FakeNodes {
 public:
  // A Qualcomm-like phone: one battery in microamperes and microvolts, a kgsl GPU node, a
  // battery thermal zone, two CPU policies, a backlight.
  explicit FakeNodes(fs::path root) : root_(std::move(root)) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "data/local/tmp");
    fs::create_directories(root_ / "proc");
    fs::create_symlink("/proc/uptime", root_ / "proc/uptime");
    put("sys/class/power_supply/battery/type", "Battery");
    put("sys/class/power_supply/usb/type", "USB");
    put("sys/class/power_supply/battery/current_now", "-512000");
    put("sys/class/power_supply/battery/voltage_now", "4012000");
    put("sys/class/power_supply/battery/temp", "312");
    put("sys/class/power_supply/battery/charge_counter", "3000000");
    put("sys/class/power_supply/battery/status", "Discharging");
    put("sys/class/thermal/thermal_zone0/type", "cpu-0-0-usr");
    put("sys/class/thermal/thermal_zone0/temp", "45000");
    put("sys/class/thermal/thermal_zone1/type", "battery");
    put("sys/class/thermal/thermal_zone1/temp", "31800");
    put("sys/class/kgsl/kgsl-3d0/gpubusy", "     50     200");
    put("sys/devices/system/cpu/cpufreq/policy0/cpuinfo_max_freq", "1804800");
    put("sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "1200000");
    put("sys/devices/system/cpu/cpufreq/policy4/cpuinfo_max_freq", "2400000");
    put("sys/devices/system/cpu/cpufreq/policy4/scaling_cur_freq", "2000000");
    put("sys/class/backlight/panel0-backlight/brightness", "120");
    put("proc/stat", "cpu  100 0 50 1000 10 5 5 0 0 0\ncpu0 100 0 50 1000 10 5 5 0 0 0\n");
    put("proc/meminfo", "MemTotal:        7655000 kB\nMemFree:         1000000 kB\nMemAvailable:    4096000 kB\n");
  }

  const fs::path& root() const { return root_; }
  fs::path csv() const { return root_ / "data/local/tmp/corvane_metrics.csv"; }
  fs::path stop_file() const { return root_ / "data/local/tmp/corvane.stop"; }
  fs::path pid_file() const { return root_ / "data/local/tmp/corvane_collect.pid"; }

  // Replaces a node's text in one step (a reader never sees half a value).
  void put(const std::string& rel, const std::string& text) const {
    const auto path = root_ / rel;
    fs::create_directories(path.parent_path());
    const auto tmp = path.string() + ".new";
    std::ofstream(tmp, std::ios::binary) << text << "\n";
    fs::rename(tmp, path);
  }
  void remove(const std::string& rel) const { fs::remove_all(root_ / rel); }

  // The payload script with /sys/, /proc/ and /data/ moved under the folder.
  fs::path script(const fs::path& payload) const {
    std::ifstream in(payload, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str(), out;
    const std::string root = root_.string();
    for (size_t i = 0; i < text.size();) {
      bool moved = false;
      for (const char* prefix : {"/sys/", "/proc/", "/data/"}) {
        const std::string p = prefix;
        if (text.compare(i, p.size(), p) == 0 && (i == 0 || text[i - 1] != '/')) {
          out += root + p;
          i += p.size();
          moved = true;
          break;
        }
      }
      if (!moved) out += text[i++];
    }
    const auto path = root_ / "corvane_collect.sh";
    std::ofstream(path, std::ios::binary) << out;
    return path;
  }

  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  fs::path root_;
};

}  // namespace corvane::testing_support
