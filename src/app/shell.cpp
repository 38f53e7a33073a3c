#include "app/shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/text.h"
#include "core/adb.h"
#include "core/fps.h"

namespace corvane {
namespace {

std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

Settings load_unlocked() {
  try {
    std::ifstream in(CFG_PATH(), std::ios::binary);
    if (!in) return Settings::object();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = Settings::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return Settings::object();
    return doc;
  } catch (...) {
    return Settings::object();
  }
}

std::FILE* open_for_write(const fs::path& p) {
#ifdef _WIN32
  return _wfopen(p.c_str(), L"wb");
#else
  return std::fopen(p.c_str(), "wb");
#endif
}

int current_pid() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

void save_unlocked(const Settings& settings) {
  static std::atomic<unsigned> counter{0};
  try {
    const auto target = CFG_PATH();
    const std::string text = json_line(settings);
    auto tmp = target;
    tmp += fmt::format(".{}-{}.tmp", current_pid(), counter++);
    std::FILE* f = open_for_write(tmp);
    if (!f) return;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fflush(f) == 0 && ok;
#ifdef _WIN32
    ok = _commit(_fileno(f)) == 0 && ok;
#else
    ok = ::fsync(fileno(f)) == 0 && ok;
#endif
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) {
#ifdef _WIN32
      ok = MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
      fs::rename(tmp, target, ec);
      ok = !ec;
#endif
    }
    if (!ok) fs::remove(tmp, ec);
  } catch (...) {
  }
}

}  // namespace

fs::path LOG_PATH() { return log_path(); }
fs::path CFG_PATH() { return home_dir() / ".corvane.json"; }
fs::path HIST_DIR() { return home_dir() / ".corvane" / "history"; }
fs::path hist_json(const std::string& id) { return HIST_DIR() / (id + ".json"); }
fs::path hist_png(const std::string& id) { return HIST_DIR() / (id + ".png"); }

Settings load_cfg() {
  std::lock_guard lock(settings_lock());
  return load_unlocked();
}

void save_cfg(const Settings& settings) {
  std::lock_guard lock(settings_lock());
  save_unlocked(settings);
}

void update_cfg(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settings_lock());
  auto doc = load_unlocked();
  change(doc);
  save_unlocked(doc);
}

std::map<long long, long long> counter_buckets(const std::vector<CounterSample>& samples) {
  std::map<long long, long long> buckets;
  if (samples.empty()) return buckets;
  const double t0 = samples.front().first;
  for (size_t i = 1; i < samples.size(); ++i) {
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
    out += fmt::format("\nmin={} median={} max={}\n", counts.front(), counts[counts.size() / 2],
                       counts.back());
  }
  return out;
}

int counter_test(Adb& adb, int seconds) {
  const auto devices = adb.devices();
  if (devices.empty()) {
    std::fputs("没有设备\n", stdout);
    return 1;
  }
  adb.set_serial(devices.front().serial);
  FpsSource source(adb);
  const auto [name, id] = source.find_layer(true);
  if (!name) {
    std::fputs("未找到游戏图层\n", stdout);
    return 1;
  }
  std::fputs(fmt::format("图层: {}\n采样 {}s（每次读完整 dumpsys，约 3Hz）...\n", *name, seconds).c_str(),
             stdout);
  std::fflush(stdout);

  std::vector<CounterSample> samples;
  const double end = mono_seconds() + seconds;
  while (mono_seconds() < end) {
    const auto frames = source.read_counter();
    if (frames) samples.emplace_back(mono_seconds(), *frames);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (samples.size() < 3) {
    std::fputs("采样失败\n", stdout);
    return 1;
  }
  std::fputs(counter_report(counter_buckets(samples)).c_str(), stdout);
  return 0;
}

}  // namespace corvane
