// A day of latency dumps at 120 Hz through the merge of a latency-mode run: memory per
// frame (most bytes held at once, the final flat list included) and the merge's time.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/latency_merge.h"

int main() {
  using namespace corvane;
  constexpr double seconds = 86400;
  constexpr std::int64_t period = 8'333'333;  // 120 Hz
  constexpr double poll_s = 0.3;
  constexpr std::size_t dump_rows = 128;  // SurfaceFlinger keeps the last 128 frames
  LatencyMerge merge;
  std::vector<std::int64_t> dump;
  double merge_s = 0;
  std::uint64_t rng = 0x9E3779B97F4A7C15ull;
  std::int64_t next_frame = 0;  // index of the next frame to be presented
  std::vector<std::int64_t> ring(dump_rows);
  const auto frame_ts = [&](std::int64_t i) {
    rng ^= rng << 13; rng ^= rng >> 7; rng ^= rng << 17;  // small present jitter
    return 5'000'000'000 + i * period + static_cast<std::int64_t>(rng % 400'000);
  };
  for (double now = poll_s; now <= seconds; now += poll_s) {
    const auto upto = static_cast<std::int64_t>(now * 1e9) / period;
    for (; next_frame < upto; ++next_frame) ring[static_cast<std::size_t>(next_frame) % dump_rows] = frame_ts(next_frame);
    dump.clear();
    for (std::int64_t i = std::max<std::int64_t>(0, next_frame - static_cast<std::int64_t>(dump_rows)); i < next_frame; ++i)
      dump.push_back(ring[static_cast<std::size_t>(i) % dump_rows]);
    const auto t0 = std::chrono::steady_clock::now();
    merge.add(dump);
    merge_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto frames = merge.take();
  merge_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (static_cast<std::int64_t>(frames.size()) != next_frame) {
    std::fprintf(stderr, "latency_merge: %zu frames merged, %lld presented\n", frames.size(),
                 static_cast<long long>(next_frame));
    return 1;
  }
  std::printf("latency_merge frames: %zu frames\n", frames.size());
  std::printf("latency_merge bytes_per_frame: %.2f bytes\n",
              static_cast<double>(merge.peak_bytes()) / static_cast<double>(frames.size()));
  std::printf("latency_merge day_seconds: %.2f s\n", merge_s);
  return 0;
}
