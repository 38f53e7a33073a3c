// Perfetto captures on the simulated phone, driven by the program's Perfetto class through
// the simulated adb: started detached, growing, stopped with SIGINT, pulled with progress and
// parsed by the bundled trace processor into exactly the scenario's frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/perfetto.h"
#include "sim_trace.h"

using namespace corvane;
namespace sim = corvane::phone_sim;

namespace {

const fs::path kAdb = fs::path(CORVANE_BUILD_DIR) / "phone_sim" / "adb";

// Fixture for captures compared with the model. A test calls `use` first, since `adb_` and
// `perfetto_` are null until then, and checks what the parser reads from the trace against what
// the model in `phone()` predicts.
class SimPerfetto : public testing::Test {
 protected:
  // The environment is set before anything runs, because the simulated adb and phone tools are
  // separate processes that inherit it. The pid and test name in the folder keep parallel runs
  // apart.
  void use(const fs::path& scenario) {
    scenario_ = scenario;
    root_ = fs::path(testing::TempDir()) /
            ("corvane_sim_perfetto_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover state folder would bring back an earlier clock origin, so it goes first.
    fs::remove_all(root_);
    for (const char* d : {"home", "tmp", "state"}) fs::create_directories(root_ / d);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("PHONE_SIM_SCENARIO", scenario.c_str(), 1);
    ::setenv("PHONE_SIM_STATE", (root_ / "state").c_str(), 1);
    ::unsetenv("ANDROID_SERIAL");
    adb_ = std::make_unique<Adb>(kAdb.string());
    perfetto_ = std::make_unique<Perfetto>(*adb_, fs::path(CORVANE_BUILD_DIR) / "assets" / "trace_processor_shell");
  }
  // `pid_` is still set here only if `capture` did not get as far as resetting it; that process is
  // killed before its folder is removed.
  void TearDown() override {
    if (pid_) adb_->shell("kill -9 " + std::to_string(*pid_));
    fs::remove_all(root_);
  }

  // Loads the scenario again with the same state folder, so its clock has the origin the phone's
  // processes use and computed timestamps can be compared for equality.
  sim::PhoneContext phone() const {
    const auto s = sim::load_scenario(scenario_);
    return sim::phone_context(s, s.devices.at(0), root_ / "state");
  }

  // Captures for about `seconds`, checking that the file grows, then stops and pulls it.
  fs::path capture(double seconds, bool ft_only = false) {
    // The label "1" names this trace in the later size, stop and pull calls, so it must be the
    // same in each.
    pid_ = perfetto_->start_capture(60, 262144, 6442450944LL, "1", ft_only);
    EXPECT_TRUE(pid_.has_value());
    // A function that returns a value cannot use ASSERT_*, so failure comes back as an empty path,
    // which the tests check.
    if (!pid_) return {};
    std::vector<long long> sizes;
    const auto t0 = std::chrono::steady_clock::now();
    // At least three readings however slow the machine is, over at least `seconds`.
    while (sizes.size() < 3 || std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
      sizes.push_back(perfetto_->trace_size("1"));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_GE(sizes.size(), 3u);
    // First and last are compared, not neighbours: the trace is written in batches, and two
    // readings 300 ms apart may be equal.
    EXPECT_GT(sizes.back(), sizes.front()) << "the trace grows while the capture runs";
    const long long stopped = perfetto_->signal_stop(*pid_, "1");
    EXPECT_GE(stopped, sizes.back());
    // Gone, or a zombie: processes detached from the shell may wait for a reaper here.
    const std::string proc = "/proc/" + std::to_string(*pid_);
    EXPECT_EQ(adb_->shell("[ ! -e " + proc + " ] || grep -q '^State:.*Z' " + proc + "/status").exit_code, 0)
        << "perfetto exits on SIGINT";
    pid_.reset();
    std::vector<double> progress;
    auto [path, message] = perfetto_->pull_trace("1", [&](double f) { progress.push_back(f); });
    EXPECT_TRUE(path.has_value()) << message;
    // Both numbers equal the size at the stop: the pull was complete and nothing was appended
    // afterwards.
    EXPECT_EQ(message, "pull ok " + std::to_string(stopped) + "/" + std::to_string(stopped));
    EXPECT_FALSE(progress.empty());
    for (size_t i = 0; i < progress.size(); ++i) {
      EXPECT_GE(progress[i], 0.0);
      EXPECT_LE(progress[i], 1.0);
    }
    return path.value_or(fs::path());
  }

  // The model's frames whose event time (mapped by `when`) lies within [first, last], in
  // order, duplicates written twice counted twice.
  template <class When>
  std::vector<int64_t> model_frames(const sim::PhoneContext& p, int64_t first, int64_t last, When when, bool dups) {
    // Trace time minus this offset is model time. The model selects by present time while `when`
    // may give a start or release time, so the range is widened by a second on both sides and cut
    // exactly in the loop. With an offset of 500 s, a first stamp of 503 s searches from 2 s.
    const int64_t offset = sim::perfetto::boottime_ns(p, 0);
    std::vector<int64_t> out;
    for (const auto& f : p.model.frames_between(first - offset - 1'000'000'000, last - offset + 1'000'000'000)) {
      const int64_t ts = sim::perfetto::boottime_ns(p, when(f));
      if (ts < first || ts > last) continue;
      out.push_back(ts);
      if (dups && f.duplicate) out.push_back(ts);
    }
    std::stable_sort(out.begin(), out.end());
    return out;
  }

  // Pauses between readings of the trace's size cut to a fifth of a second.
  ClockOverride pauses_{{{}, {}, [](Event& e, double s) { return e.wait(std::min(s, 0.2)); }}};
  fs::path scenario_, root_;
  // Declared before `perfetto_`, which is built on it, so it is destroyed after it.
  std::unique_ptr<Adb> adb_;
  std::unique_ptr<Perfetto> perfetto_;
  std::optional<long long> pid_;
};

}  // namespace

TEST_F(SimPerfetto, CaptureAt144HzYieldsExactlyTheGamesFrames) {
  use(fs::path(CORVANE_SOURCE_DIR) / "tools/phone_sim/scenarios/xiaomi13tpro_a14_144hz.json");
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path trace = capture(2.0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(trace.empty());
  const auto p = phone();
  const TraceFrames r = perfetto_->parse(trace, p.device.foreground.package);
  ASSERT_EQ(r.source, "frametimeline");
  const auto& frames = r.frames;
  // The range compared below is taken from the trace itself, so a trace cut short would still
  // match; these bounds catch that. The upper one is loose because `seconds` also covers starting,
  // stopping and pulling.
  ASSERT_GT(frames.size(), 144u * 1);
  EXPECT_LT(static_cast<double>(frames.size()), 144.0 * (seconds + 1));
  const auto expected =
      model_frames(p, frames.front(), frames.back(), [&](const sim::Frame& f) { return sim::perfetto::frame_start_model(p.model, f); }, true);
  EXPECT_EQ(frames, expected);
  // The frame in flight when the capture stopped never got its end.
  const auto rows = perfetto_->query(trace, frames_query(p.device.foreground.package));
  ASSERT_EQ(rows.size(), frames.size());
  // The second column is -1 for an unfinished slice. Comparing the two booleans checks both ways:
  // the last row is open and no earlier one is.
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(split(rows[i], ',').at(1) == "-1", i + 1 == rows.size()) << rows[i];
}

TEST_F(SimPerfetto, Android12FrameTimelineOnMonotonicIsMovedToBoottime) {
  use(fs::path(SIM_PERFETTO_DIR) / "tests/scenarios/game_90hz_android12.json");
  const fs::path trace = capture(1.2, true);
  ASSERT_FALSE(trace.empty());
  const auto p = phone();
  const TraceFrames r = perfetto_->parse(trace, p.device.foreground.package);
  ASSERT_EQ(r.source, "frametimeline");
  const auto& frames = r.frames;
  ASSERT_FALSE(frames.empty());
  // The expected stamps are on BOOTTIME although the packets carry MONOTONIC ones, so equality
  // needs the trace's clock snapshots to be applied; otherwise the stamps would be off by the
  // suspended time.
  EXPECT_EQ(frames, model_frames(p, frames.front(), frames.back(),
                                 [&](const sim::Frame& f) { return sim::perfetto::frame_start_model(p.model, f); }, true));
}

TEST_F(SimPerfetto, WithoutFrameTimelineTheReleaseSlicesGiveTheFrames) {
  use(fs::path(SIM_PERFETTO_DIR) / "tests/scenarios/game_120hz_no_frametimeline.json");
  const fs::path trace = capture(1.5);
  ASSERT_FALSE(trace.empty());
  const auto p = phone();
  const TraceFrames r = perfetto_->parse(trace, "com.example.game");
  ASSERT_EQ(r.source, "release");
  const auto& frames = r.frames;
  ASSERT_GT(frames.size(), 100u);
  // Duplicates are not counted, since the writer repeats timeline packets but not release slices.
  EXPECT_EQ(frames, model_frames(p, frames.front(), frames.back(),
                                 [](const sim::Frame& f) { return sim::perfetto::frame_release_model(f); }, false));
}

TEST_F(SimPerfetto, NeitherSourceNamingThePackageGivesNoneAndTheBusiestLayers) {
  use(fs::path(SIM_PERFETTO_DIR) / "tests/scenarios/app_60hz_no_frametimeline.json");
  const fs::path trace = capture(1.5);
  ASSERT_FALSE(trace.empty());
  const TraceFrames r = perfetto_->parse(trace, "com.example.notes");
  // The queue name holds the activity, "VRI[MainActivity]", not the package, so a search by
  // package finds nothing and the parser offers layer names instead.
  EXPECT_EQ(r.source, "none");
  EXPECT_TRUE(r.frames.empty());
  const auto& layers = r.busiest_layers;
  ASSERT_FALSE(layers.empty());
  EXPECT_LE(layers.size(), 6u);
  // The app's own queue renders every frame: it is the busiest.
  EXPECT_EQ(layers.front().rfind("releaseBufferCallback - VRI[MainActivity]#", 0), 0u) << layers.front();
}

TEST_F(SimPerfetto, HonoursDurationAndFileSizeLimits) {
  use(fs::path(CORVANE_SOURCE_DIR) / "tools/phone_sim/scenarios/xiaomi13tpro_a14_144hz.json");
  // Run in the foreground of the shell: it must end by itself after duration_ms.
  const fs::path cfg = root_ / "tmp" / "short.cfg";
  std::ofstream(cfg) << build_cfg(1024, 100000000, 1000);
  ASSERT_EQ(adb_->run({"push", cfg.string(), "/data/misc/perfetto-configs/short.cfg"}).exit_code, 0);
  adb_->shell("mkdir -p /data/misc/perfetto-traces");
  const auto t0 = std::chrono::steady_clock::now();
  const auto captured = adb_->shell(
      "perfetto --txt -c /data/misc/perfetto-configs/short.cfg -o /data/misc/perfetto-traces/short.pftrace", 20);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(captured.ok()) << captured.text;
  // A little under the 1 s duration is tolerated; the upper bound leaves room for a slow machine.
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 6.0);
  const fs::path local = root_ / "tmp" / "short.pftrace";
  ASSERT_EQ(adb_->run({"pull", "/data/misc/perfetto-traces/short.pftrace", local.string()}).exit_code, 0);
  const auto frames = perfetto_->parse(local, "com.tencent.tmgp.sgame").frames;
  ASSERT_FALSE(frames.empty());
  EXPECT_NEAR(static_cast<double>(frames.back() - frames.front()) / 1e9, 1.0, 0.1);

  // A size limit ends the capture before the file passes it.
  std::ofstream(cfg) << build_cfg(1024, 30000, 60000);
  // A duration of 60 s leaves it to the 30000-byte limit to end this run.
  ASSERT_EQ(adb_->run({"push", cfg.string(), "/data/misc/perfetto-configs/short.cfg"}).exit_code, 0);
  const auto limited = adb_->shell(
      "perfetto --txt -c /data/misc/perfetto-configs/short.cfg -o /data/misc/perfetto-traces/small.pftrace", 30);
  EXPECT_TRUE(limited.ok()) << limited.text;
  const auto size = parse_int(adb_->out("stat -c %s /data/misc/perfetto-traces/small.pftrace"));
  ASSERT_TRUE(size.has_value());
  // A batch that would pass the limit is dropped whole, so the file may end well below 30000; the
  // lower bound shows that earlier batches were kept.
  EXPECT_GT(*size, 10000);
  EXPECT_LE(*size, 30000);
}
