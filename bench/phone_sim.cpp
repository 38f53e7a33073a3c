// Simulated phone figures (median of 21 runs each, wall time, on a fresh state folder):
//   phone_sim shell_ms          `adb shell true`: the round trip every phone command pays
//   phone_sim devices_ms        `adb devices -l`
//   phone_sim full_dump_ms      `adb shell dumpsys SurfaceFlinger` (what each counter read costs)
//   phone_sim latency_dump_ms   `adb shell dumpsys SurfaceFlinger --latency '<layer>'`
//   phone_sim bare_sh_ms        `sh -c true` on the host, for scale (the machine's own start cost)
// The phone shell's target is under 100 ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace fs = std::filesystem;

namespace {

double median_ms(const std::vector<std::string>& argv, int runs = 21) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto s = std::chrono::steady_clock::now();
    corvane::ProcessResult r = corvane::run_process(argv);
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
    if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv.back().c_str(), r.err.c_str());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const std::string adb = std::string(CORVANE_BUILD_DIR) + "/phone_sim/adb";
  fs::path state = fs::temp_directory_path() / ("corvane_bench_phone_sim_" + std::to_string(getpid()));
  setenv("PHONE_SIM_SCENARIO", (std::string(CORVANE_SOURCE_DIR) + "/tools/phone_sim/scenarios/pixel8_a15_120hz.json").c_str(), 1);
  setenv("PHONE_SIM_STATE", state.c_str(), 1);
  corvane::run_process({adb, "start-server"});
  const std::string layer =
      "SurfaceView[com.miHoYo.Yuanshen/com.miHoYo.GetMobileInfo.MainActivity]@0(BLAST)#6206";
  std::printf("phone_sim shell_ms: %.1f ms\n", median_ms({adb, "shell", "true"}));
  std::printf("phone_sim devices_ms: %.1f ms\n", median_ms({adb, "devices", "-l"}));
  std::printf("phone_sim full_dump_ms: %.1f ms\n", median_ms({adb, "shell", "dumpsys SurfaceFlinger"}));
  std::printf("phone_sim latency_dump_ms: %.1f ms\n",
              median_ms({adb, "shell", "dumpsys SurfaceFlinger --latency '" + layer + "'"}));
  std::printf("phone_sim bare_sh_ms: %.1f ms\n", median_ms({"/bin/sh", "-c", "true"}));
  std::error_code ec;
  fs::remove_all(state, ec);
  return 0;
}
