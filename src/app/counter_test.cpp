/*
 * Polls a running frame counter on the first listed phone and prints how far it rose in each
 * second. The sampling loop gathers timed readings, then the bucketing and the formatting, which
 * need no phone, turn them into text.
 */
#include "app/counter_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "base/console.h"
#include "base/paths.h"
#include "core/adb.h"
#include "core/fps.h"

namespace corvane {

std::map<long long, long long> counter_buckets(const std::vector<CounterSample>& samples) {
  std::map<long long, long long> buckets;
  if (samples.empty()) return buckets;
  const double t0 = samples.front().first;
  for (size_t i = 1; i < samples.size(); ++i) {
    const long long d = samples[i].second - samples[i - 1].second;
    // Only this pair is skipped: the next difference starts from the reading just rejected, so a
    // counter reset costs one interval.
    if (d < 0 || d >= 5000) continue;
    // The later reading's second gets the whole difference: (10.0, 100), (10.4, 112), (11.1, 130)
    // give 12 in second 0 and 18 in second 1.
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
    // An even number of buckets takes the upper middle: 50 and 60 give 60.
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
    // A failed read adds no sample, so the next difference spans the gap.
    if (frames) samples.emplace_back(mono_seconds(), *frames);
    sleep_seconds(0.05);
  }
  if (samples.size() < 3) {
    console_print(stdout, "采样失败\n");
    return 1;
  }
  console_print(stdout, counter_report(counter_buckets(samples)));
  return 0;
}

}  // namespace corvane
