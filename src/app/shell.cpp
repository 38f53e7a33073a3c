/*
 * Keeps the per-user settings file and runs the frame-counter test. Public settings calls take one
 * process-wide lock and then work through the unlocked helpers, which load, set a broken file
 * aside or save; the notice about a broken file waits under the same lock until it is taken. The
 * test picks a device and a layer, samples the counter until the time is up, and passes the
 * samples through counter_buckets to counter_report.
 */
#include "app/shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/local_time.h"
#include "base/console.h"
#include "base/text.h"
#include "core/adb.h"
#include "core/fps.h"

namespace corvane {
namespace {

std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

// Far more than the four keys ever take; a larger file is not a settings document.
constexpr size_t MAX_SETTINGS_BYTES = 1u << 20;

// Set when a broken settings file was put aside, until the page has been told.
std::string& pending_notice() {
  static std::string notice;
  return notice;
}

// Keeps a settings file that is not a JSON object beside it as .corvane.json.broken-<time>,
// so that the next save cannot destroy what the user may want back, and says so.
void set_aside(const fs::path& cfg) {
  auto kept = cfg;
  kept += ".broken-" + local_time("%Y%m%d_%H%M%S");
  std::error_code ec;
  fs::rename(cfg, kept, ec);
  const std::string where = ec ? "（无法另存：" + ec.message() + "）" : "，已另存为 " + path_text(kept);
  // Replaces a notice not yet taken. The caller must hold the settings lock, which guards this
  // text too.
  pending_notice() = "设置文件 " + path_text(cfg) + " 已损坏" + where + "，现使用默认设置";
  log("settings: " + pending_notice());
}

// Call with the settings lock held. std::mutex is not recursive, so update_cfg, which already
// holds it, must use this and not load_cfg.
Settings load_unlocked() {
  const auto cfg = CFG_PATH();
  const auto file = read_regular_file(cfg, MAX_SETTINGS_BYTES);
  if (file.status == FileRead::Status::ok || file.status == FileRead::Status::too_large) {
    if (auto doc = parse_json(file.bytes); doc && doc->is_object()) return std::move(*doc);
    set_aside(cfg);
  }
  return Settings::object();
}

void save_unlocked(const Settings& settings) {
  try {
    write_file_atomic(CFG_PATH(), json_line(settings));
  } catch (...) {
  }
}

}  // namespace

fs::path LOG_PATH() { return log_path(); }
fs::path CFG_PATH() { return home_dir() / ".corvane.json"; }
fs::path HIST_DIR() { return home_dir() / ".corvane" / "history"; }
fs::path hist_json(const std::string& id) { return HIST_DIR() / (id + ".json"); }
fs::path hist_png(const std::string& id) { return HIST_DIR() / (id + ".png"); }

fs::path page_output_dir() { return page_output_dir(base_dir() / "ui", home_dir()); }

fs::path page_output_dir(const fs::path& ui_dir, const fs::path& home) {
  std::error_code ec;
  try {
    const fs::path probe = ui_dir / ".corvane-write-test";
    write_file_atomic(probe, "");
    fs::remove(probe, ec);
    return ui_dir;
  } catch (const std::system_error&) {
  }
  const fs::path own = home / ".corvane" / "ui";
  fs::create_directories(own, ec);
  return own;
}

Settings load_cfg() {
  std::lock_guard lock(settings_lock());
  return load_unlocked();
}

void save_cfg(const Settings& settings) {
  std::lock_guard lock(settings_lock());
  save_unlocked(settings);
}

std::string take_settings_notice() {
  std::lock_guard lock(settings_lock());
  return std::exchange(pending_notice(), {});
}

void update_cfg(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settings_lock());
  auto doc = load_unlocked();
  // If `change` throws, the save is not reached and the guard still releases the lock.
  change(doc);
  save_unlocked(doc);
}

std::map<long long, long long> counter_buckets(const std::vector<CounterSample>& samples) {
  std::map<long long, long long> buckets;
  if (samples.empty()) return buckets;
  const double t0 = samples.front().first;
  for (size_t i = 1; i < samples.size(); ++i) {
    // The whole difference goes to the second of the later sample: (10.0, 100), (10.4, 112),
    // (11.2, 130) give {0: 12, 1: 18}. A difference of 0 still makes a bucket, but a second in
    // which no difference was kept has none. After a dropped difference, counting goes on from the
    // later sample.
    const long long d = samples[i].second - samples[i - 1].second;
    if (d < 0 || d >= 5000) continue;
    buckets[static_cast<long long>(std::floor(samples[i].first - t0))] += d;
  }
  return buckets;
}

std::string counter_report(const std::map<long long, long long>& buckets) {
  std::string out = "每帧数（每秒）:\n";
  std::vector<long long> counts;
  for (const auto& [second, count] : buckets) {
    out += fmt::format("  {:>3}s: {}\n", second, count);
    counts.push_back(count);
  }
  if (!counts.empty()) {
    std::sort(counts.begin(), counts.end());
    // For an even number of buckets this is the upper of the two middle values: 58, 60, 61, 62
    // gives index 2, so 61.
    out += fmt::format("\nmin={} median={} max={}\n", counts.front(), counts[counts.size() / 2],
                       counts.back());
  }
  return out;
}

int counter_test(Adb& adb, int seconds) {
  const auto devices = adb.devices();
  if (devices.empty()) {
    console_print(stdout, std::string(adb.missing() ? ADB_MISSING : "没有设备") + "\n");
    return 1;
  }
  adb.set_serial(devices.front().serial);
  FpsSource source(adb);
  const auto [name, id] = source.find_layer(true);
  if (!name) {
    console_print(stdout, "未找到游戏图层\n");
    return 1;
  }
  console_print(stdout, fmt::format("图层: {}\n采样 {}s（每次读完整 dumpsys，约 3Hz）...\n", *name, seconds));

  std::vector<CounterSample> samples;
  const double end = mono_seconds() + seconds;
  while (mono_seconds() < end) {
    const auto frames = source.read_counter();
    // Stamped after the read returns; a read without a value adds no sample, and the loop goes on.
    if (frames) samples.emplace_back(mono_seconds(), *frames);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Failed reads do not count here, so a short run or a silent counter ends with exit code 1.
  if (samples.size() < 3) {
    console_print(stdout, "采样失败\n");
    return 1;
  }
  console_print(stdout, counter_report(counter_buckets(samples)));
  return 0;
}

}  // namespace corvane
