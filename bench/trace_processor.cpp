// Trace processor figures:
//   trace_processor q1_mb_per_s   the stand-in answering the package's frame-timeline query over
//                                 a generated 1 GiB trace: file size / wall time of the run, in
//                                 MB (10^6 bytes) per second; the file is in the page cache
//   trace_processor q1_peak_mb    the stand-in's peak resident memory during that run, in MB
//   trace_processor q1_rows       rows answered (checked against the frames written)
//   trace_processor trace_hours   span of the generated trace
// The trace holds 120 Hz frames as a phone writes them: expected and actual display and
// surface frames (the app's layer, and a status bar every 60th frame), each start followed
// by its end, display frames written after the surface frames, frame timeline on
// CLOCK_MONOTONIC with a clock snapshot every 10 s, and per frame three "gfx" atrace slices
// (buffer release, queue, latch) as ftrace print events in bundles of eight frames. A day of
// such frames would be about 8 GB; the file stops at 1 GiB (or at the size in MiB given as
// the first argument). It is written to the temporary folder and deleted afterwards.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tools/trace_processor/trace_writer.h"
#include "base/paths.h"

extern char** environ;

using namespace corvane;
namespace w = tp::write;

namespace {

const std::string kApp = "TX - com.corvane.bench/com.corvane.bench.MainActivity#4321";
const std::string kStatusBar = "TX - StatusBar#12";

struct Written {
  uint64_t bytes = 0;
  uint64_t app_frames = 0;
  double hours = 0;
};

Written generate(const fs::path& path, uint64_t target) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int64_t period = 8'333'333;
  const int64_t mono0 = 3'600'000'000'000LL, boot_offset = 5'000'000'000'000LL;
  const int64_t day_frames = 86400LL * 120;
  std::string chunk;
  std::vector<w::Print> prints;
  Written r;
  int64_t cookie = 1;
  int64_t i = 0;
  for (; i < day_frames && r.bytes + chunk.size() < target; ++i) {
    const int64_t vsync = mono0 + i * period;
    if (i % 1200 == 0)
      chunk += w::framed(w::clock_snapshot({{w::kMonotonic, vsync}, {w::kBoottime, vsync + boot_offset}}));
    const int64_t token = 100000 + i;
    auto surface = [&](const std::string& layer, int32_t pid) {
      w::SurfaceFrame s{cookie, token, token + 1, pid, layer};
      s.jank = i % 97 == 0 ? w::kAppDeadline : i % 131 == 0 ? w::kBufferStuffing : w::kJankNone;
      s.present = s.jank == w::kJankNone ? w::kOnTime : w::kLate;
      chunk += w::framed(w::expected_surface_start(vsync - 2 * period, w::kMonotonic, 7, s));
      chunk += w::framed(w::frame_end(vsync - period, w::kMonotonic, 7, cookie++));
      s.cookie = cookie;
      chunk += w::framed(w::actual_surface_start(vsync - 2 * period + 150'000, w::kMonotonic, 7, s));
      chunk += w::framed(w::frame_end(vsync - period + (s.jank == w::kJankNone ? -900'000 : 4'000'000),
                                      w::kMonotonic, 7, cookie++));
    };
    surface(kApp, 4321);
    ++r.app_frames;
    if (i % 60 == 0) surface(kStatusBar, 1800);
    if (i > 0) {  // the previous vsync's display frame, written after this frame's surfaces
      w::DisplayFrame d{cookie, token, 640};
      chunk += w::framed(w::expected_display_start(vsync - 2 * period, w::kMonotonic, 7, d));
      chunk += w::framed(w::frame_end(vsync - period, w::kMonotonic, 7, cookie++));
      d.cookie = cookie;
      chunk += w::framed(w::actual_display_start(vsync - 2 * period + 50'000, w::kMonotonic, 7, d));
      chunk += w::framed(w::frame_end(vsync - period + 200'000, w::kMonotonic, 7, cookie++));
    }
    const int64_t boot = vsync + boot_offset;
    prints.push_back({boot - 700'000, 4400, "B|4321|releaseBufferCallback - VRI[MainActivity]#0(f:0,a:1)"});
    prints.push_back({boot - 690'000, 4400, "E|4321"});
    prints.push_back({boot - 3'000'000, 4330, "B|4321|queueBuffer"});
    prints.push_back({boot - 2'950'000, 4330, "E|4321"});
    prints.push_back({boot - 1'000'000, 640, "B|640|latchBuffer"});
    prints.push_back({boot - 980'000, 640, "E|640"});
    if (i % 8 == 7) {
      chunk += w::framed(w::ftrace_bundle(static_cast<uint32_t>(i % 3), prints));
      prints.clear();
    }
    if (chunk.size() >= (8u << 20)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      r.bytes += chunk.size();
      chunk.clear();
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  r.bytes += chunk.size();
  r.hours = static_cast<double>(i) / 120.0 / 3600.0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t target = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  const fs::path tool = fs::path(CORVANE_BUILD_DIR) / "assets" / "trace_processor_shell";
  const fs::path trace = temp_dir() / fmt::format("corvane_bench_{}.pftrace", ::getpid());
  const fs::path answer = temp_dir() / fmt::format("corvane_bench_{}.txt", ::getpid());
  const auto written = generate(trace, target);

  const std::string sql =
      "select ts || ',' || dur || ',' || coalesce(jank_type,'') || ',' || coalesce(layer_name,'') as l from "
      "actual_frame_timeline_slice where layer_name like '%com.corvane.bench%' order by ts";
  std::vector<std::string> args{tool.string(), "-Q", sql, trace.string()};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int status = 0;
  rusage usage{};
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ) != 0 || wait4(pid, &status, 0, &usage) != pid) {
    std::fprintf(stderr, "trace_processor: cannot run %s\n", tool.c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&actions);

  // Check the answer: one row per app frame, in time order.
  uint64_t rows = 0;
  bool sorted = true;
  {
    std::ifstream in(answer);
    std::string line;
    long long last = -1;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      ++rows;
      const long long ts = std::atoll(line.c_str() + 1);
      if (ts < last) sorted = false;
      last = ts;
    }
  }
  std::error_code ec;
  fs::remove(trace, ec);
  fs::remove(answer, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || rows != written.app_frames || !sorted) {
    std::fprintf(stderr, "trace_processor: wrong answer (status %d, %llu rows of %llu, sorted %d)\n", status,
                 static_cast<unsigned long long>(rows), static_cast<unsigned long long>(written.app_frames), sorted);
    return 1;
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("trace_processor q1_mb_per_s: %.0f MB/s\n", static_cast<double>(written.bytes) / 1e6 / cpu);
  std::printf("trace_processor q1_wall_mb_per_s: %.0f MB/s\n", static_cast<double>(written.bytes) / 1e6 / seconds);
  std::printf("trace_processor q1_peak_mb: %.1f MB\n", static_cast<double>(usage.ru_maxrss) * 1024 / 1e6);
  std::printf("trace_processor q1_rows: %llu rows\n", static_cast<unsigned long long>(rows));
  std::printf("trace_processor trace_hours: %.2f h\n", written.hours);
  return 0;
}
