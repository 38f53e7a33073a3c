// Perfetto runs against the simulated 144 Hz phone: rotation into several segments with
// small limits, the app leaving the foreground, a force stop, and stops that cut a hanging pull.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/engine/engine.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/analysis.h"
#include "engine_sim.h"
#include "frame_model.h"
#include "scenario.h"
#include "sim_trace.h"

namespace corvane {
namespace {

using test::SimPhone;
using test::wait_for;

// The bundled Pixel 8 turned into a 144 Hz phone whose game renders above 120 fps.
void at_144(Record& s) {
  Record& d = s["devices"][0];
  d["display"]["peak_hz"] = 144;
  d["frames"]["fps"] = 144;
}

// Each segment's frames, as the run logged their ends, from the phone's frame model: a frame's
// timeline row starts with its actual surface frame, on the trace's clock.
Segments logged_segments(const SimPhone& phone) {
  const std::string log = phone.log();
  const auto scenario = phone_sim::load_scenario(phone.root() / "scenario.json");
  const auto ctx = phone_sim::phone_context(scenario, scenario.devices[0], phone.state());
  const long long asleep = phone_sim::suspended_ns(ctx.device);
  Segments out;
  const std::regex seg_re("segment [0-9]+ frames: first=([0-9]+) last=([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), seg_re); it != std::sregex_iterator(); ++it) {
    const long long first = std::stoll((*it)[1]), last = std::stoll((*it)[2]);
    Timestamps seg;
    const long long from = ctx.clock.model_ns(first - asleep) - 1'000'000'000LL;
    for (const auto& f : ctx.model.frames_between(from, ctx.clock.model_ns(last - asleep) + 1'000'000'000LL)) {
      const long long ts = phone_sim::perfetto::boottime_ns(ctx, phone_sim::perfetto::frame_start_model(ctx.model, f));
      if (ts >= first && ts <= last) seg.push_back(ts);
    }
    out.push_back(seg);
  }
  return out;
}

EngineConfig small_segments() {
  EngineConfig c;
  c.limits.chunk_s = 3;
  return c;
}

// Rotation by time: every segment is stopped, pulled and parsed, the next one recording
// meanwhile; the statistics are those of the phone's frames in each segment. The run goes
// until stopped, and the stop comes once the second pass records, however slow the machine.
// A Perfetto run's frames come only with its parsed trace: while it records, the status's live
// rates come from the frame counter where the phone has one (Android 15), else from the
// layer's latency table where it answers, and otherwise the status says there are none.
TEST(EnginePerfetto, LiveRatesWhileTheTraceRecords) {
  const struct {
    const char* name;
    int android;
    const char* latency;
    const char* source;
    double tolerance;  // share of the app's rate
  } cases[] = {
      // The counter's rate runs over host-timed intervals: a busy machine's late answers move it.
      {"frame counter", 15, "ok", "counter", 0.15},
      {"latency table", 14, "ok", "latency", 0.02},
      {"neither", 14, "empty", "none", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPhone phone("pixel8_a15_120hz.json", [&](Record& s) {
      at_144(s);
      Record& d = s["devices"][0];
      d["android"] = c.android;
      d["latency"] = c.latency;
      d["frames"]["miss_rate"] = 0;
    });
    Engine e;
    e.connect("38071FDJH00A7K");
    ASSERT_EQ(e.start_benchmark(0)["ok"], true);
    const Record st = test::status_after(e, 5);
    ASSERT_TRUE(st.is_object()) << phone.log();
    const double now = wall_seconds();
    EXPECT_NE(st["phase"].get<std::string>().find("采集第 1 段"), std::string::npos) << st["phase"];
    EXPECT_EQ(st["live_source"], c.source);
    if (c.tolerance == 0) {
      EXPECT_TRUE(st["live_fps"].empty()) << st["live_fps"].dump();
    } else {
      ASSERT_GE(st["live_fps"].size(), 3u) << st.dump();
      EXPECT_NEAR(test::median_live_fps(st), 144, 144 * c.tolerance) << st["live_fps"].dump();
      EXPECT_LT(now - st["live_fps"].back()["at"].get<double>(), 1.5) << st["live_fps"].dump();
    }
    EXPECT_FALSE(st["metric_rows"].empty()) << "the collector's rows arrive whatever the frame source";
    e.stop_benchmark();
    ASSERT_TRUE(wait_for([&] { return !to_record(e.status())["running"].get<bool>(); }, 120));
  }
}

TEST(EnginePerfetto, SegmentsRotateAndPool) {
  SimPhone phone("pixel8_a15_120hz.json", at_144);
  Engine e(small_segments());
  e.connect("38071FDJH00A7K");
  ASSERT_EQ(e.start_benchmark(0), (Record{{"ok", true}}));
  std::vector<int> seen;
  std::set<std::string> phases;
  bool stopped = false;
  ASSERT_TRUE(wait_for(
      [&] {
        const Record st = to_record(e.status());
        const int seg = st["segment"].get<int>();
        if (seen.empty() || seen.back() != seg) seen.push_back(seg);
        phases.insert(st["phase"].get<std::string>());
        if (!stopped && st["phase"] == "采集第 2 段（点停止结束）") {
          e.stop_benchmark();
          stopped = true;
        }
        return !st["running"].get<bool>();
      },
      120));
  const Record st = to_record(e.status());
  ASSERT_TRUE(st["error"].is_null()) << st["error"] << phone.log();
  const Record res = e.get_result();
  EXPECT_EQ(res["source"], "frametimeline");
  EXPECT_TRUE(std::regex_match(res["decision"].get<std::string>(),
                               std::regex("实时 1[2-4][0-9]\\.[0-9] fps＞120 → 逐帧链路（分段采集）")))
      << res["decision"];
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i)) << "segment counts up";
  EXPECT_TRUE(phases.count("采集第 1 段（点停止结束）"));
  EXPECT_TRUE(phases.count("采集第 2 段（点停止结束）"));

  // Each segment's frames against the phone's frame model.
  const std::string log = phone.log();
  const Segments expected = logged_segments(phone);
  ASSERT_EQ(expected.size(), 2u) << log;
  EXPECT_NE(log.find("segment 2 started while processing 1"), std::string::npos);
  const double hz = res["refresh_hz"].get<double>();
  RunStats expect = stats_segmented(expected, hz);
  add_sampled_average(expect, fps_series_segmented(expected, hz));
  const Record want = to_record(expect);
  EXPECT_EQ(res["stats"], want) << json_line(res["stats"]) << "\n" << json_line(want);
  EXPECT_EQ(res["stats"]["segments"], static_cast<int>(expected.size()));
}

// The panel drops from 120 to 60 Hz while the trace records and the game follows it: the run
// reads the display mode every few seconds, counts the change from the frames after the
// reading before it, judges each interval against the rate in force when it ended, and lists
// both rates.
TEST(EnginePerfetto, RefreshDropIsJudgedPerRate) {
  SimPhone phone("pixel8_a15_120hz.json", [](Record& s) {
    s["devices"][0]["latency"] = "empty";  // no latency dump: the run takes the trace
    s["devices"][0]["display"]["modes"] = Record::array({120, 60});
  });
  Engine e;
  e.connect("38071FDJH00A7K");
  // The phone's trace tool reads the scenario when it starts: the drop is scheduled before the
  // run, far enough ahead to fall within the recording whatever the preparation takes.
  const double drop_s = phone.model_seconds() + 10;
  phone.change([&](Record& s) {
    s["devices"][0]["display"]["refresh"] =
        Record::array({Record{{"from_s", 0}, {"hz", 120}}, Record{{"from_s", drop_s}, {"hz", 60}}});
  });
  e.start_benchmark(0);
  ASSERT_TRUE(wait_for([&] { return to_record(e.status())["phase"] == "采集第 1 段（点停止结束）"; }, 60)) << to_record(e.status()).dump();
  ASSERT_LT(phone.model_seconds(), drop_s) << "the recording started after the drop";
  ASSERT_TRUE(wait_for([&] { return phone.model_seconds() > drop_s + 5; }, 60));
  e.stop_benchmark();
  ASSERT_TRUE(wait_for([&] { return !to_record(e.status())["running"].get<bool>(); }, 120)) << to_record(e.status()).dump();
  ASSERT_TRUE(to_record(e.status())["error"].is_null()) << to_record(e.status()).dump() << phone.log();
  const Record res = e.get_result();
  ASSERT_EQ(res["source"], "frametimeline");

  const std::string log = phone.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("refresh changed during test: 120[.0-9]* -> (60[.0-9]*) Hz from frame time ([0-9]+)")))
      << log;
  const double hz_60 = std::stod(m[1]);  // as the display mode states it
  const long long from = std::stoll(m[2]);
  const auto scenario = phone_sim::load_scenario(phone.root() / "scenario.json");
  const auto ctx = phone_sim::phone_context(scenario, scenario.devices[0], phone.state());
  const long long drop = phone_sim::perfetto::boottime_ns(ctx, static_cast<long long>(drop_s * 1e9));
  // The reading before the drop still saw 120 Hz; it came at most a poll period and a
  // command's time earlier.
  EXPECT_LE(from, drop + 1);
  EXPECT_GT(from, drop - 6'000'000'000LL);

  const Segments expected = logged_segments(phone);
  ASSERT_EQ(expected.size(), 1u) << log;
  const double hz = res["refresh_hz"].get<double>();
  RunStats expect = stats_segmented(expected, hz, true, {{from, hz_60}});
  add_sampled_average(expect, fps_series_segmented(expected, hz));
  const Record want = to_record(expect);
  EXPECT_EQ(res["stats"], want) << json_line(res["stats"]) << "\n" << json_line(want);
  // Judged against 120 Hz throughout, every interval at 60 Hz would count as late.
  const auto at_60 = std::count_if(expected[0].begin(), expected[0].end(), [&](long long ts) { return ts > drop + 20'000'000; });
  ASSERT_GT(at_60, 100);
  EXPECT_LE(res["stats"]["jank"].get<long long>(), 2);
  EXPECT_GE(stats_segmented(expected, hz).frame_stats()->jank, at_60 - 3);

  ASSERT_EQ(res["refresh_changes"].size(), 2u) << json_line(res["refresh_changes"]);
  EXPECT_EQ(res["refresh_changes"][1]["hz"], hz_60);
  EXPECT_EQ(res["refresh_changes"][1]["t"], round_to(static_cast<double>(from - expected[0].front()) / 1e9, 1));
}

// The app leaves the foreground while its trace records: after two foreground readings in
// a row show the launcher, the segment is stopped and the run fails with the foreground
// message, and no history entry is written.
TEST(EnginePerfetto, AppLeavingTheForegroundAbortsTheRun) {
  SimPhone phone("pixel8_a15_120hz.json", at_144);
  Engine e;
  e.connect("38071FDJH00A7K");
  e.start_benchmark(60);
  ASSERT_TRUE(wait_for([&] { return to_record(e.status())["phase"] == "采集第 1 段（点停止结束）"; }, 60)) << to_record(e.status()).dump();
  const double left_at = phone.model_seconds();
  phone.change([&](Record& s) { s["devices"][0]["leave_at_s"] = left_at; });
  ASSERT_TRUE(wait_for([&] { return !to_record(e.status())["running"].get<bool>(); }, 60)) << to_record(e.status()).dump();
  const Record st = to_record(e.status());
  EXPECT_EQ(st["error"], "前台已从 com.miHoYo.Yuanshen 切换到 com.google.android.apps.nexuslauncher，测量中止。"
                         "请让被测应用全程保持前台（切换会污染帧率数据）")
      << phone.log();
  EXPECT_EQ(st["phase"], "失败");
  EXPECT_EQ(st["segment"], 1);
  EXPECT_TRUE(e.get_result().is_null());
  EXPECT_TRUE(e.history_list().empty());
  // Two readings 10 ticks apart: about 4 s after the first one that saw the launcher.
  EXPECT_LT(phone.model_seconds() - left_at, 20);
  EXPECT_EQ(trim(e.adb().shell("pidof perfetto").text), "") << "the segment was stopped";
}

// A segment's pull that hangs for good: a stop request, plain or forced, or the program's end
// cuts it and the run ends at once. The segments parsed before it stand and the run says
// which one was lost; with none parsed yet the run fails with that message.
TEST(EnginePerfetto, StopCutsAHangingPull) {
  struct Case { const char* stop; int hung_segment; };
  for (const auto& c : {Case{"stop_benchmark", 2}, Case{"force_stop", 2}, Case{"stop_benchmark", 1},
                        Case{"exit", 1}}) {
    SCOPED_TRACE(fmt::format("{} during the pull of segment {}", c.stop, c.hung_segment));
    SimPhone phone("pixel8_a15_120hz.json", [&](Record& s) {
      at_144(s);
      s["devices"][0]["latency"] = "empty";
      s["devices"][0]["faults"]["hang_pull"] = {fmt::format("corvane_{}.pftrace", c.hung_segment)};
    });
    Engine e(small_segments());
    e.connect("38071FDJH00A7K");
    e.start_benchmark(0);
    const std::string pulling = fmt::format("已停止记录 · 拉取第 {} 段", c.hung_segment);
    ASSERT_TRUE(wait_for([&] { return to_record(e.status())["phase"].get<std::string>().starts_with(pulling); }, 90))
        << to_record(e.status()).dump();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(to_record(e.status())["phase"].get<std::string>().starts_with(pulling)) << "the pull hangs";
    const double stopped_at = mono_seconds();
    const std::string stop = c.stop;
    if (stop == "force_stop") e.force_stop();
    else if (stop == "exit") e.cut_run_for_exit(10);
    else e.stop_benchmark();
    ASSERT_TRUE(wait_for([&] { return !to_record(e.status())["running"].get<bool>(); }, 60)) << to_record(e.status()).dump();
    EXPECT_LT(mono_seconds() - stopped_at, 10);

    const std::string lost = fmt::format("第 {} 段 trace 的拉取被停止中断，该段的帧已丢失", c.hung_segment);
    const Record st = to_record(e.status());
    const Record res = e.get_result();
    if (c.hung_segment == 1) {
      EXPECT_EQ(st["error"], lost) << phone.log();
      EXPECT_TRUE(res.is_null());
    } else {
      ASSERT_TRUE(st["error"].is_null()) << st["error"] << phone.log();
      EXPECT_EQ(res["segment_lost"], lost);
      EXPECT_EQ(res["stats"]["segments"], 1);
      const Segments expected = logged_segments(phone);
      ASSERT_EQ(expected.size(), 1u);
      const double hz = res["refresh_hz"].get<double>();
      RunStats expect = stats_segmented(expected, hz);
      add_sampled_average(expect, fps_series_segmented(expected, hz));
      EXPECT_EQ(res["stats"], to_record(expect));
    }
    // The capture recording in overlap is ended too, unless the program is ending.
    if (stop != "exit") {
      EXPECT_TRUE(wait_for([&] { return trim(e.adb().shell("pidof perfetto").text).empty(); }, 20));
    }
  }
}

// A run until stopped records a segment that the phone would end only after 1800 s: a force
// stop kills it on the phone, and the run winds up with what it recorded and returns to idle.
TEST(EnginePerfetto, ForceStopReturnsToIdle) {
  // Without a latency dump the run takes the trace whatever rate a loaded host reads live.
  SimPhone phone("pixel8_a15_120hz.json", [](Record& s) {
    at_144(s);
    s["devices"][0]["latency"] = "empty";
  });
  Engine e;
  e.connect("38071FDJH00A7K");
  e.start_benchmark(0);
  ASSERT_TRUE(wait_for([&] { return to_record(e.status())["phase"] == "采集第 1 段（点停止结束）"; }, 60));
  ASSERT_TRUE(wait_for([&] { return to_record(e.status())["trace_mb"].get<double>() > 0; }, 30));
  e.force_stop();
  EXPECT_EQ(to_record(e.status())["phase"], "已强制停止采集，正在拉取/解析…");
  ASSERT_TRUE(wait_for([&] { return !to_record(e.status())["running"].get<bool>(); }, 60)) << to_record(e.status()).dump();
  const Record st = to_record(e.status());
  EXPECT_EQ(st["phase"], "完成") << st.dump();
  EXPECT_TRUE(st["error"].is_null());
  const Record res = e.get_result();
  EXPECT_EQ(res["source"], "frametimeline");
  EXPECT_GT(res["stats"]["frames"].get<long long>(), 0);
  EXPECT_GT(res["wall_s"].get<double>(), 0);
  // Nothing of the capture is left running on the phone.
  const auto pids = e.adb().shell("pidof perfetto");
  EXPECT_EQ(trim(pids.text), "") << pids.exit_code;
}

}  // namespace
}  // namespace corvane
