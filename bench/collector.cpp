// Collector figures:
//   collector csv_day_seconds        parsing a day-long collector CSV (86,400 lines): CPU time of
//                                    the parsing thread, median of 5
//   collector csv_day_wall_seconds   the same in wall time (depends on the machine's other work)
//   collector processes_per_sample   processes the collector script starts per sample, counted
//                                    by strace -f around the collector inside the phone
//   collector cpu_ms_per_sample      CPU time (user + system of the script and its children, as
//                                    the wrapping shell's `times` reports it) per sample
// Both run the pushed script on the simulated phone in the phone's own shell (mksh, as on
// Android) for the number of samples given as the first argument (default 20); the one-time
// start (finding the nodes) is counted in, spread over the samples.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/collector.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane {
namespace {

std::string day_csv() {
  std::string text = "t,cur,volt,temp,temp_milli,f5,f6,gpu_busy,gpu_total,freqs,cpu_busy,cpu_idle,charge,charging,hz,br,mem\n";
  text.reserve(86400 * 96);
  long long busy = 0, idle = 0, charge = 4000000;
  for (int i = 0; i < 86400; ++i) {
    busy += 300 + i % 97;
    idle += 500 - i % 89;
    if (i % 7 == 0) charge -= 1000;
    text += fmt::format("{},{},{},{},{},,,{},{},{};{};{},{},{},{},{},,{},{}\n", 1000 + i, -480 - i % 61, 4012000 - i,
                        312 + i % 5, 31800 + i % 300, 1000 + i % 900, 1000000, 1200000 + (i % 3) * 100000,
                        2000000, 2800000, busy, idle, charge, i % 2, 120, 3900 + i % 50);
  }
  return text;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The parse's own time: CPU time of this thread, the median of 5, since the machine is
// shared and its wall time depends on the other work on it (printed beside for reference).
double csv_day_seconds(double& wall_median) {
  const auto text = day_csv();
  std::vector<double> cpu, wall;
  size_t rows = 0;
  for (int k = 0; k < 5; ++k) {
    const double c = thread_cpu_seconds(), w = mono_seconds();
    const auto parsed = parse_collector_csv(text, false);
    cpu.push_back(thread_cpu_seconds() - c);  // the caller keeps the rows: freeing them is not parsing
    wall.push_back(mono_seconds() - w);
    rows = parsed.size();
  }
  if (rows != 86400) std::fprintf(stderr, "collector: parsed %zu rows, expected 86400\n", rows);
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  wall_median = wall[2];
  return cpu[2];
}

// One simulated phone (a fresh state folder) and the collector run on it in the phone's
// own shell (mksh, as on Android) by `command`, until it wrote `samples` lines. Returns the
// command's output; `lines` gets the CSV's sample count.
struct SimRun {
  std::string out;
  long long lines = 0;
};
SimRun run_on_sim(const fs::path& state, const std::string& command, size_t samples) {
  const auto adb = (fs::path(CORVANE_BUILD_DIR) / "phone_sim/adb").string();
  auto env = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "PHONE_SIM_STATE=" + state.string(), adb});
    ProcessOptions o;
    o.timeout_s = static_cast<double>(samples) + 60;
    return run_process(args, o);
  };
  const auto payload = fs::path(CORVANE_SOURCE_DIR) / "payload" / COLLECTOR_SCRIPT;
  env({"push", payload.string(), COLLECTOR_REMOTE});
  env({"shell", std::string("rm -f ") + COLLECTOR_STOP_FILE});
  std::thread stopper([&] {
    // Stop once the CSV holds the samples (header included in the count of lines).
    const double end = mono_seconds() + static_cast<double>(samples) + 30;
    while (mono_seconds() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const auto wc = env({"shell", std::string("wc -l < ") + COLLECTOR_CSV});
      if (parse_int(wc.out).value_or(0) > static_cast<long long>(samples)) break;
    }
    env({"shell", std::string("touch ") + COLLECTOR_STOP_FILE});
  });
  SimRun r;
  r.out = env({"shell", command}).out;
  stopper.join();
  r.lines = parse_int(env({"shell", std::string("wc -l < ") + COLLECTOR_CSV}).out).value_or(1) - 1;
  return r;
}

// "0m0.020000s" (the POSIX `times` form) in milliseconds.
double times_ms(std::string_view t) {
  const auto m = t.find('m');
  if (m == std::string_view::npos || t.empty() || t.back() != 's') return 0;
  return static_cast<double>(parse_int(t.substr(0, m)).value_or(0)) * 60000.0 +
         parse_double(t.substr(m + 1, t.size() - m - 2)).value_or(0) * 1000.0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const size_t samples = argc > 1 ? std::stoul(argv[1]) : 20;
  double day_wall = 0;
  const double day = csv_day_seconds(day_wall);
  std::printf("collector csv_day_seconds: %.3f s\ncollector csv_day_wall_seconds: %.3f s\n", day, day_wall);
  std::fflush(stdout);

  if (!fs::exists(fs::path(CORVANE_BUILD_DIR) / "phone_sim/adb")) {
    std::fprintf(stderr, "collector: the simulated phone is not built (build/phone_sim/adb)\n");
    return 1;
  }
  // The phone's tools and folders, and a scenario that has every node the collector reads.
  std::string tmp_pattern = (fs::temp_directory_path() / "corvane_bench_collector_XXXXXX").string();
  if (!::mkdtemp(tmp_pattern.data())) return 1;
  const fs::path dir = tmp_pattern;
  ::setenv("PHONE_SIM_SCENARIO",
           (fs::path(CORVANE_SOURCE_DIR) / "tools/phone_sim/scenarios/oneplus_a14_dual_cell.json").c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);

  // Processes: every fork of the collector's shell, counted by strace inside the phone.
  SimRun traced, timed;
  std::thread counter([&] {
    traced = run_on_sim(dir / "traced",
                        std::string("strace -f -qq -c -o /data/local/tmp/corvane_strace.txt "
                                    "-e trace=fork,vfork,clone,clone3 sh ") + COLLECTOR_REMOTE + " com.example.game",
                        samples);
    traced.out = run_process({"env", "PHONE_SIM_STATE=" + (dir / "traced").string(),
                              (fs::path(CORVANE_BUILD_DIR) / "phone_sim/adb").string(), "shell",
                              "cat /data/local/tmp/corvane_strace.txt"})
                     .out;
  });
  // CPU: the children times that the wrapping shell reports once the collector ended.
  timed = run_on_sim(dir / "timed", std::string("sh -c 'sh ") + COLLECTOR_REMOTE + " com.example.game; times'", samples);
  counter.join();

  long long forks = 0;
  for (auto line : lines(traced.out)) {
    const auto f = split_ws(line);
    if (f.size() >= 5 && (f.back() == "clone" || f.back() == "clone3" || f.back() == "fork" || f.back() == "vfork"))
      forks += parse_int(f[3]).value_or(0);
  }
  if (traced.lines > 0)
    std::printf("collector processes_per_sample: %.2f processes\n",
                static_cast<double>(forks) / static_cast<double>(traced.lines));
  const auto t = lines(timed.out);
  if (timed.lines > 0 && t.size() >= 2) {
    const auto children = split_ws(t.back());
    if (children.size() == 2)
      std::printf("collector cpu_ms_per_sample: %.2f ms\n",
                  (times_ms(children[0]) + times_ms(children[1])) / static_cast<double>(timed.lines));
  }
  std::fflush(stdout);
  std::fprintf(stderr, "collector: %lld samples timed, %lld samples traced, %lld forks\n", timed.lines, traced.lines,
               forks);
  fs::remove_all(dir);
  return 0;
}
