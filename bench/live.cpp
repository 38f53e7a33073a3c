// Live readings against the simulated phone (Android 15, a game at 120 fps), one a second as
// the page asks for them, for 40 s after a connect:
//   live reading_ms            median wall time of one `live` call (frame rate and metrics)
//   live adb_calls_per_reading adb commands per call, averaged over every call (the layer's
//                              periodic new search included)
// The targets are under 300 ms and at most two commands.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/engine.h"

namespace fs = std::filesystem;

namespace {

constexpr int READINGS = 40;

long count_lines(const fs::path& file) {
  std::ifstream in(file);
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("corvane_bench_live_" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  const fs::path log = root / "adb.log";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (std::string(CORVANE_BUILD_DIR) + "/phone_sim:" + path).c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("PHONE_SIM_SCENARIO", (std::string(CORVANE_SOURCE_DIR) + "/tools/phone_sim/scenarios/pixel8_a15_120hz.json").c_str(), 1);
  setenv("PHONE_SIM_STATE", (root / "state").c_str(), 1);
  setenv("PHONE_SIM_LOG", log.c_str(), 1);
  int status = 0;
  {
    corvane::Engine engine;
    engine.connect("38071FDJH00A7K");
    std::vector<double> ms;
    long calls = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < READINGS; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::seconds(1);
      const long before = count_lines(log);
      const auto start = std::chrono::steady_clock::now();
      const corvane::Record reading = engine.live();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      calls += count_lines(log) - before;
      if (!reading["fps"]["fps"].is_number()) {
        std::fprintf(stderr, "live: reading without a rate: %s\n", reading.dump().c_str());
        status = 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("live reading_ms: %.1f ms\n", ms[ms.size() / 2]);
    std::printf("live adb_calls_per_reading: %.2f\n", static_cast<double>(calls) / READINGS);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
