// Collector figures:
//   collector csv_day_seconds        parsing a day-long collector CSV (86,400 lines): CPU time of
//                                    the parsing thread, median of 5
//   collector csv_day_wall_seconds   the same in wall time (depends on the machine's other work)
//   collector processes_per_sample   processes the collector script starts per sample (strace -f)
//   collector cpu_ms_per_sample      CPU time (user + system, the script and its children) per sample
// The script runs under the phone's shell, dash here (Android's is mksh), over a phone's nodes
// laid out in a folder, for a number of seconds given as the first argument (default 10).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "../tests/integration/fake_nodes.h"
#include "app/collector.h"
#include "base/paths.h"
#include "base/text.h"

extern char** environ;

namespace corvane {
namespace {

using testing_support::FakeNodes;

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
double csv_day_seconds() {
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
  std::printf("collector csv_day_wall_seconds: %.3f s\n", wall[2]);
  return cpu[2];
}

size_t data_lines(const FakeNodes& phone) {
  const auto text = phone.read(phone.csv());
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
}

// Runs argv until the collector wrote `samples` lines, then drops its stop file; the
// child's rusage (with the children it waited for) comes back.
struct Run {
  rusage usage{};
  size_t samples = 0;
};
Run run_collector(const FakeNodes& phone, std::vector<std::string> argv, size_t samples) {
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return {};
  const double end = mono_seconds() + static_cast<double>(samples) + 10;
  while (mono_seconds() < end) {
    if (fs::exists(phone.csv()) && data_lines(phone) >= samples) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  phone.put("data/local/tmp/corvane.stop", "");
  Run r;
  int status = 0;
  wait4(pid, &status, 0, &r.usage);
  r.samples = data_lines(phone);
  return r;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const size_t samples = argc > 1 ? std::stoul(argv[1]) : 10;
  const double day = csv_day_seconds();
  std::printf("collector csv_day_seconds: %.3f s\n", day);
  std::fflush(stdout);

  const auto payload = fs::path(CORVANE_SOURCE_DIR) / "payload" / "corvane_collect.sh";
  FakeNodes traced(temp_dir() / fmt::format("corvane_bench_traced_{}", ::getpid()));
  FakeNodes plain(temp_dir() / fmt::format("corvane_bench_plain_{}", ::getpid()));
  const auto trace_log = traced.root() / "strace.txt";
  Run counted, timed;
  std::thread counter([&] {
    counted = run_collector(traced,
                            {"strace", "-f", "-qq", "-c", "-o", trace_log.string(), "-e",
                             "trace=fork,vfork,clone,clone3", "dash", traced.script(payload).string(), "pkg"},
                            samples);
  });
  timed = run_collector(plain, {"dash", plain.script(payload).string(), "pkg"}, samples);
  counter.join();

  long long forks = -1;
  {
    std::ifstream in(trace_log);
    std::string line;
    while (std::getline(in, line)) {
      const auto f = split_ws(line);
      // "% time  seconds  usecs/call  calls  [errors]  syscall"
      if (f.size() >= 5 && (f.back() == "clone" || f.back() == "clone3" || f.back() == "fork" || f.back() == "vfork")) {
        if (forks < 0) forks = 0;
        forks += parse_int(f[3]).value_or(0);
      }
    }
    if (forks < 0 && counted.samples > 0) forks = 0;  // the summary lists no process calls at all
  }
  if (counted.samples > 0 && forks >= 0)
    std::printf("collector processes_per_sample: %.2f processes\n",
                static_cast<double>(forks) / static_cast<double>(counted.samples));
  else
    std::fprintf(stderr, "collector: the traced run gave no samples\n");

  const double cpu_ms = (static_cast<double>(timed.usage.ru_utime.tv_sec + timed.usage.ru_stime.tv_sec) * 1000.0 +
                         static_cast<double>(timed.usage.ru_utime.tv_usec + timed.usage.ru_stime.tv_usec) / 1000.0);
  if (timed.samples > 0)
    std::printf("collector cpu_ms_per_sample: %.2f ms\n", cpu_ms / static_cast<double>(timed.samples));
  std::fflush(stdout);
  std::fprintf(stderr, "collector: %zu samples timed, %zu samples traced\n", timed.samples, counted.samples);
  fs::remove_all(traced.root());
  fs::remove_all(plain.root());
  return 0;
}
