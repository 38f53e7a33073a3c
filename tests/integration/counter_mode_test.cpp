// The program's frame-counter mode and its command line, run as a user runs them, against
// the simulated phone; and the frame source's latency dump through the phone's real shell.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "app/engine/engine.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "core/adb.h"
#include "core/fps.h"

namespace corvane {
namespace {

const std::string kBuild = CORVANE_BUILD_DIR;

std::string phone(int android, int hz, const std::string& activity = "com.example.game.MainActivity") {
  Record device = {{"serial", "SIM" + std::to_string(android) + "X" + std::to_string(hz)},
                   {"android", android},
                   {"vendor", "google"},
                   {"soc", "tensor"},
                   {"display", {{"width", 1080}, {"height", 2400}, {"peak_hz", hz}, {"modes", {hz}}}},
                   {"foreground", {{"package", "com.example.game"}, {"activity", activity}, {"kind", "surfaceview"}}},
                   {"frames", {{"fps", hz}, {"jitter_ms", 0.2}, {"counter_base", 1000}, {"start_s", -30}}},
                   {"latency", "ok"}};
  return Record{{"name", "counter mode"}, {"devices", Record::array({device})}}.dump();
}

// A fresh home, temporary folder and simulated phone for each test; the simulated adb first
// on PATH.
class WithPhone : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-counter-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "state");
    for (const char* var : {"HOME", "TMPDIR", "PATH", "PHONE_SIM_SCENARIO", "PHONE_SIM_STATE", "ANDROID_HOME", "ANDROID_SDK_ROOT"})
      if (const char* old = std::getenv(var)) saved.emplace_back(var, old);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
    ::setenv("PATH", (kBuild + "/phone_sim:" + std::getenv("PATH")).c_str(), 1);
    ::setenv("PHONE_SIM_STATE", (dir / "state").c_str(), 1);
  }
  void TearDown() override {
    for (const char* var : {"HOME", "TMPDIR", "PHONE_SIM_SCENARIO", "PHONE_SIM_STATE", "ANDROID_HOME", "ANDROID_SDK_ROOT"})
      ::unsetenv(var);
    for (const auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(dir);
  }
  void scenario(const std::string& json) {
    std::ofstream(dir / "scenario.json") << json;
    ::setenv("PHONE_SIM_SCENARIO", (dir / "scenario.json").c_str(), 1);
  }
  ProcessResult corvane(std::vector<std::string> args, double timeout_s = 60) {
    args.insert(args.begin(), kBuild + "/corvane");
    return run_process(args, {.timeout_s = timeout_s});
  }
  fs::path dir;
  std::vector<std::pair<std::string, std::string>> saved;
};

// Bucket counts of the console form, after checking its lines; `last` gets the last second.
std::vector<long long> buckets_of(const std::string& out, long long& last) {
  const auto rows = lines(out);
  EXPECT_GE(rows.size(), 6u) << out;
  if (rows.size() < 6) return {};
  EXPECT_TRUE(std::regex_match(std::string(rows[0]), std::regex(R"(图层: SurfaceView\[com\.example\.game/[^\]]*\]\S*\(BLAST\)#\d+)")))
      << rows[0];
  EXPECT_EQ(rows[1], "采样 3s（每次读完整 dumpsys，约 3Hz）...");
  EXPECT_EQ(rows[2], "每帧数（每秒）:");
  std::vector<long long> counts;
  size_t i = 3;
  for (; i < rows.size() && !rows[i].empty(); ++i) {
    std::smatch m;
    const std::string row(rows[i]);
    EXPECT_TRUE(std::regex_match(row, m, std::regex(R"(  ([ \d]{2}\d)s: (\d+))"))) << row;
    if (m.size() == 3) {
      last = std::stoll(m[1]);
      counts.push_back(std::stoll(m[2]));
    }
  }
  EXPECT_EQ(i + 2, rows.size()) << out;
  if (i + 1 < rows.size()) {
    auto sorted = counts;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
      EXPECT_EQ(rows[i + 1], "min=" + std::to_string(sorted.front()) + " median=" +
                                 std::to_string(sorted[sorted.size() / 2]) + " max=" + std::to_string(sorted.back()));
    }
  }
  return counts;
}

// The per-second counts follow the phone's frame rate. Which second a difference lands in
// depends on when the slow reads return, so single seconds vary; their sum does not: it is
// the frames between the first and the last sample, and the last sample lies in the last
// listed second k - 1, so the sum is about rate x (k - 1) to rate x k. Half a second of
// slack covers the varying delay between a dump and the return of its read.
void expect_rate(const std::vector<long long>& counts_by_second, long long last_second, int hz) {
  ASSERT_GE(counts_by_second.size(), 2u);
  long long sum = 0;
  for (const auto c : counts_by_second) sum += c;
  const double k = static_cast<double>(last_second + 1);
  EXPECT_GE(static_cast<double>(sum), hz * (k - 1.5)) << hz;
  EXPECT_LE(static_cast<double>(sum), hz * (k + 0.5)) << hz;
}

TEST_F(WithPhone, CountsFramesOfA60And120HzAndroid15Phone) {
  for (const int hz : {60, 120}) {
    scenario(phone(15, hz));
    const auto r = corvane({"--counter-test", "3"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    long long last = -1;
    const auto counts = buckets_of(r.out, last);
    expect_rate(counts, last, hz);
  }
}

TEST_F(WithPhone, AndroidWithoutTheCounterEndsWithTooFewSamples) {
  for (const int android : {13, 12}) {  // 12 names its layer #0: still a layer
    scenario(phone(android, 60));
    const auto r = corvane({"--counter", "2"});
    EXPECT_EQ(r.exit_code, 1) << android;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_TRUE(rows[0].starts_with("图层: SurfaceView[com.example.game/")) << rows[0];
    EXPECT_EQ(rows[2], "采样失败");
  }
}

TEST_F(WithPhone, NoPhoneListed) {
  scenario(R"({"name": "nothing attached", "devices": []})");
  // The counter test is chosen whatever else the line asks for.
  const auto r = corvane({"--counter-test=5", "--cli"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "没有设备\n");
  EXPECT_EQ(r.err, "");
}

// Without adb anywhere the program looks (no assets/adb, nothing on PATH, no Android SDK in
// the home folder), every console mode says so and how to get it, instead of "没有设备".
TEST_F(WithPhone, MissingAdbIsExplained) {
  ::setenv("PATH", dir.c_str(), 1);
  for (const char* var : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) ::unsetenv(var);
  const std::string told = std::string(ADB_MISSING) + "\n";
  for (const auto& line : std::vector<std::vector<std::string>>{{"--counter-test", "3"}, {"--cli", "--seconds", "3"}}) {
    const auto r = corvane(line);
    EXPECT_EQ(r.exit_code, 1) << line[0];
    EXPECT_EQ(r.out, told) << line[0];
  }
}

// The page learns it too: from the live view it polls, and from a run it starts.
TEST_F(WithPhone, MissingAdbOnThePage) {
  EngineConfig config;
  config.adb_tool = path_text(dir / "adb");
  Engine engine(config);
  EXPECT_EQ(engine.live(), (Record{{"error", ADB_MISSING}}));
  engine.start_benchmark(3, false);
  Record st = to_record(engine.status());
  for (const double end = mono_seconds() + 30; st["running"].get<bool>() && mono_seconds() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st = to_record(engine.status());
  }
  EXPECT_EQ(st["error"], ADB_MISSING);
}

TEST_F(WithPhone, CommandLineErrorsAndHelp) {
  const auto bad = corvane({"--seconds", "abc"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("用法: corvane"), std::string::npos);
  EXPECT_NE(bad.err.find("abc"), std::string::npos);
  for (const char* line : {"--bogus", "--c"}) EXPECT_EQ(corvane({line}).exit_code, 2) << line;

  for (const char* help : {"--help", "-h", "--he"}) {
    const auto r = corvane({help});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("--counter-test"), std::string::npos);
    EXPECT_NE(r.out.find("--no-perfetto"), std::string::npos);
  }
}

TEST_F(WithPhone, OddLayerNameReachesTheLatencyDumpWhole) {
  scenario(phone(13, 60, "com.example.game.Main$Inner 'x' \"y\" (z) \\w *"));
  Adb adb(kBuild + "/phone_sim/adb");
  FpsSource source(adb);
  const auto [name, id] = source.find_layer(true);
  ASSERT_TRUE(name);
  EXPECT_NE(name->find("Main$Inner 'x' \"y\" (z) \\w *"), std::string::npos) << *name;
  // A fresh simulated phone's latency dump holds only the frames presented since its first
  // command: at 60 Hz, 8 take 133 ms, more than the calls above take on a fast machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(source.latency_available());
  const auto frames = source.latency_frames();
  ASSERT_TRUE(frames);
  EXPECT_GE(frames->size(), 8u);
  // 60 Hz: neighbouring present times about 16.7 ms apart.
  const double span_ms = static_cast<double>(frames->back() - frames->front()) / 1e6;
  EXPECT_NEAR(span_ms / static_cast<double>(frames->size() - 1), 16.67, 1.0);
}

}  // namespace
}  // namespace corvane
