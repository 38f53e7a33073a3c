// Every frame of a day-long 120 Hz run (48 half-hour captures, ten million frames with jitter
// and a hitch a minute), as the frame-time chart asks for it:
//   frames build_ms    building the timeline once (deduplicating and judging every interval)
//   frames range_ms    median time of one range query over the day: the whole day, an hour and
//                      a minute, each reduced to 1600 columns (target: at most 50 ms)
//   frames stretch_ms  the statistics of a ten-minute stretch chosen on the chart
//   frames file_mb     the frames file beside the history entry, and its encode_ms and decode_ms
//   frames draw_ms     median time for the page's chart to draw the whole day's range in
//                      headless Chromium (bench/frames_draw.mjs; needs tests/e2e's npm packages)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/process.h"
#include "core/frame_file.h"
#include "core/frame_timeline.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

double ms_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

RunFrames day_at_120hz() {
  RunFrames run;
  run.hz = 120;
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> jitter(-200'000, 200'000);
  const std::int64_t period = 8'333'333;
  std::int64_t t = 9'000'000'000'000;
  for (int segment = 0; segment < 48; ++segment) {
    Timestamps frames;
    frames.reserve(1800 * 120);
    for (int i = 0; i < 1800 * 120; ++i) {
      t += i % 7200 == 3600 ? 150'000'000 : period;  // a hitch a minute
      frames.push_back(t + jitter(rng));
    }
    run.segments.push_back(std::move(frames));
    t += 1'000'000'000;
  }
  return run;
}

}  // namespace

int main() {
  const RunFrames run = day_at_120hz();
  std::unique_ptr<FrameTimeline> timeline;
  const double build = ms_of([&] { timeline = std::make_unique<FrameTimeline>(run); });
  const double day = timeline->span_s();
  std::vector<double> times;
  Record whole;
  for (int i = 0; i < 7; ++i) {
    times.push_back(ms_of([&] { whole = timeline->range(0, day, 1600); }));
    times.push_back(ms_of([&] { (void)timeline->range(day / 3, day / 3 + 3600, 1600); }));
    times.push_back(ms_of([&] { (void)timeline->range(day / 2, day / 2 + 60, 1600); }));
  }
  const double stretch = ms_of([&] { (void)stretch_stats(run, 7200, 7800); });
  std::string bytes;
  const double encode = ms_of([&] { bytes = encode_frames(run); });
  const double decode = ms_of([&] { (void)decode_frames(bytes); });

  std::printf("frames frames: %zu\n", timeline->size() + run.segments.size());
  std::printf("frames build_ms: %.1f ms\n", build);
  std::printf("frames range_ms: %.2f ms\n", median(times));
  std::printf("frames stretch_ms: %.1f ms\n", stretch);
  std::printf("frames file_mb: %.1f MB\n", static_cast<double>(bytes.size()) / 1e6);
  std::printf("frames encode_ms: %.1f ms\n", encode);
  std::printf("frames decode_ms: %.1f ms\n", decode);
  std::fflush(stdout);

  // The page's drawing of the day's range, in the browser the tests use.
  const fs::path source = CORVANE_SOURCE_DIR;
  if (!fs::exists(source / "tests/e2e/node_modules/playwright-core") || !fs::exists("/usr/bin/chromium")) {
    std::printf("frames draw_ms: not measured (needs Chromium and tests/e2e's npm packages)\n");
    return 0;
  }
  const fs::path range_file = fs::temp_directory_path() / ("corvane_bench_frames_" + std::to_string(getpid()) + ".json");
  std::ofstream(range_file) << whole.dump();
  ProcessOptions options;
  options.timeout_s = 120;
  const auto drawn = run_process({"node", (source / "bench/frames_draw.mjs").string(), range_file.string()}, options);
  fs::remove(range_file);
  std::fputs(drawn.out.c_str(), stdout);
  if (drawn.exit_code != 0) std::fprintf(stderr, "frames draw: %s\n", drawn.err.c_str());
  return drawn.exit_code == 0 ? 0 : 1;
}
