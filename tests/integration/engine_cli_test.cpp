// The console run (--cli) end to end against the simulated phone: its exact output, the
// statistics against the phone's own frames, and the failures with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <regex>
#include <sstream>

#include "app/cli.h"
#include "app/engine/engine.h"
#include "app/options.h"
#include "base/clock.h"
#include "base/paths.h"
#include "core/adb.h"
#include "core/analysis.h"
#include "engine_sim.h"
#include "frame_model.h"
#include "scenario.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::SimPhone;

constexpr const char* PIXEL8 = "pixel8_a15_120hz.json";

// The progress segments of the console line: what follows each carriage return.
std::vector<std::string> progress_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t pos = out.find('\r');
  while (pos != std::string::npos) {
    const std::size_t next = out.find_first_of("\r\n", pos + 1);
    lines.push_back(out.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    if (next == std::string::npos || out[next] == '\n') break;
    pos = next;
  }
  return lines;
}

// The frames of the phone's model that a latency run gathered, by the window that the run
// logged. A poll that came more than a dump's length after the previous one (a loaded
// machine) misses the frames in between; the run logs each such hole.
struct Gathered {
  std::vector<phone_sim::Frame> frames;
  Timestamps ts;
  long long logged = 0;  // how many frames the run says it gathered
  size_t holes = 0;
  long long lost_ns = 0;  // the phone time the holes span
};

Gathered gathered_frames(const SimPhone& phone) {
  Gathered g;
  std::smatch m;
  const std::string log = phone.log();
  EXPECT_TRUE(std::regex_search(log, m, std::regex("latency frames: ([0-9]+) first=([0-9]+) last=([0-9]+)"))) << log;
  if (m.empty()) return g;
  g.logged = std::stoll(m[1]);
  const long long first = std::stoll(m[2]), last = std::stoll(m[3]);
  const auto scenario = phone_sim::load_scenario(phone.root() / "scenario.json");
  const auto ctx = phone_sim::phone_context(scenario, scenario.devices[0], phone.state());
  std::vector<std::pair<long long, long long>> holes;
  const std::regex hole_re("frames after ([0-9]+) and before ([0-9]+) missed");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), hole_re); it != std::sregex_iterator(); ++it)
    holes.emplace_back(std::stoll((*it)[1]), std::stoll((*it)[2]));
  g.holes = holes.size();
  for (const auto& [a, b] : holes) g.lost_ns += b - a;
  for (const auto& f : ctx.model.frames_between(ctx.clock.model_ns(first) - 1, ctx.clock.model_ns(last))) {
    const long long ts = ctx.clock.phone_ns(f.present_ns);
    bool missed = false;
    for (const auto& [a, b] : holes) missed |= ts > a && ts < b;
    if (missed) continue;
    g.frames.push_back(f);
    g.ts.push_back(ts);
  }
  return g;
}

// A 120 Hz phone whose latency dump works: the statistics printed are those of exactly the
// frames that the phone presented in the gathered window, none lost and none twice.
TEST(EngineCli, LatencyRunMatchesThePhonesFrames) {
  SimPhone phone(PIXEL8);
  const auto r = phone.run({"--cli", "--seconds", "8", "--no-perfetto"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("连接: 38071FDJH00A7K {'serial': '38071FDJH00A7K', 'model': 'Pixel 8', 'android': '15', "
                        "'sdk': 35, 'peak_hz': ",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("'max_hz': 120.0, 'latency_ok': True}\n"), std::string::npos) << r.out;

  const auto progress = progress_lines(r.out);
  ASSERT_GE(progress.size(), 3u) << r.out;
  EXPECT_EQ(progress.front(), "准备 0% 0s");
  EXPECT_TRUE(std::regex_match(progress.back(), std::regex("完成 100% [0-9]+\\.[0-9]s"))) << progress.back();
  bool gathering = false;
  for (const auto& line : progress) gathering |= line.rfind("采集 latency（≤120fps 原逻辑） ", 0) == 0;
  EXPECT_TRUE(gathering);

  const Record printed = test::printed_stats(r.out);
  ASSERT_TRUE(printed.is_object()) << r.out;

  // The gathered window, as the run logged it, against the phone's frame model.
  const Gathered g = gathered_frames(phone);
  const Timestamps& expected = g.ts;
  EXPECT_LE(g.holes, 2u) << "polling fell behind too often";
  EXPECT_EQ(static_cast<long long>(expected.size()), g.logged);
  ASSERT_GT(expected.size(), 400u);  // several seconds at 120 fps

  const double hz = printed["refresh_hz"].get<double>();
  RunStats expect = stats(expected, hz);
  add_sampled_average(expect, fps_series(expected, hz));
  if (g.holes > 0) expect.gap_s = round_to(static_cast<double>(g.lost_ns) / 1e9, 2);
  const Record want = to_record(expect);
  EXPECT_EQ(printed, want) << json_line(printed) << "\n" << json_line(want);
  EXPECT_EQ(printed["avg_fps"], want["avg_fps"]);
  EXPECT_EQ(printed["frames"], want["frames"]);
}

// A steady 60 fps game on a 120 Hz panel with a hitch of 100 to 150 ms every two seconds:
// judged by its own pace it janks exactly at the hitches, while against the panel almost
// every interval is late.
TEST(EngineCli, GameAtHalfThePanelRateJanksOnlyAtItsHitches) {
  SimPhone phone(PIXEL8, [](Record& s) {
    Record& f = s["devices"][0]["frames"];
    f["fps"] = 60;
    f["burst_every_s"] = 2;
    f["burst_offset_s"] = 0.5;
    f["burst_len_s"] = 1.0 / 60;
    f["burst_min_extra"] = 10;  // 16.7 ms + 10 to 16 vsyncs of 8.3 ms: 100 to 150 ms
    f["burst_extra"] = 16;
  });
  const auto r = phone.run({"--cli", "--seconds", "9", "--no-perfetto"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Record printed = test::printed_stats(r.out);
  const Gathered g = gathered_frames(phone);
  ASSERT_GT(g.ts.size(), 200u);
  EXPECT_EQ(g.holes, 0u) << "a missed stretch would be a jank of its own";

  long long hitches = 0;
  double hitch_ms = 0;
  for (size_t i = 1; i < g.frames.size(); ++i) {
    if (g.frames[i].extra_vsyncs < 10) continue;
    ++hitches;
    hitch_ms += static_cast<double>(g.ts[i] - g.ts[i - 1]) / 1e6;
  }
  ASSERT_GE(hitches, 2);
  EXPECT_EQ(printed["app_jank"], hitches);
  const double span_ms = static_cast<double>(g.ts.back() - g.ts.front()) / 1e6;
  // Stutter is the hitches' own time, nothing of the steady pace around them.
  EXPECT_NEAR(printed["stutter_pct"].get<double>(), 100 * hitch_ms / span_ms, 0.1);
  EXPECT_GT(printed["jank"].get<double>(), 0.95 * static_cast<double>(g.ts.size()));
}

// The panel drops from 120 to 60 Hz during the run and the game follows it: each interval is
// judged against the rate in force when it ended, so the slower half is not late, and the
// result lists both rates.
TEST(EngineCli, RefreshDropMidRunIsJudgedPerRate) {
  SimPhone phone(PIXEL8, [](Record& s) {
    s["devices"][0]["display"]["modes"] = Record::array({120, 60});
    s["devices"][0]["display"]["refresh"] =
        Record::parse(R"([{"from_s": 0, "hz": 120}, {"from_s": 9, "hz": 60}])");
  });
  const auto r = phone.run({"--cli", "--seconds", "10", "--no-perfetto", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Record printed = test::printed_stats(r.out);
  const Record result = Record::parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));

  std::smatch m;
  const std::string log = phone.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("refresh changed during test: 120[.0-9]* -> 60\\.0 Hz from frame time ([0-9]+)")))
      << log;
  const long long drop = std::stoll(m[1]);
  const Gathered g = gathered_frames(phone);
  ASSERT_GT(g.ts.size(), 300u);
  ASSERT_GT(drop, g.ts.front()) << "the drop came before gathering began: the run saw only one rate";

  // The statistics are those of the gathered frames with the change where the run noticed it.
  const double hz = printed["refresh_hz"].get<double>();  // as the phone states it: 120.00001
  RunStats expect = stats(g.ts, hz, true, {{drop, 60.0}});
  add_sampled_average(expect, fps_series(g.ts, hz));
  const Record want = to_record(expect);
  EXPECT_EQ(printed, want) << json_line(printed) << "\n" << json_line(want);
  EXPECT_LE(printed["jank"].get<int>(), 2);
  // Judged against 120 Hz throughout, nearly every interval after the drop would count.
  const auto after = std::count_if(g.frames.begin(), g.frames.end(), [](const phone_sim::Frame& f) {
    return f.present_ns > 9'020'000'000;  // presented a 60 Hz period after the drop at 9 s
  });
  ASSERT_GT(after, 30) << "too little of the run at 60 Hz";
  EXPECT_GE(stats(g.ts, hz).frame_stats()->jank, after - 3);

  ASSERT_EQ(result["refresh_changes"].size(), 2u) << json_line(result["refresh_changes"]);
  EXPECT_EQ(result["refresh_changes"][0], (Record{{"t", 0.0}, {"hz", hz}}));
  EXPECT_EQ(result["refresh_changes"][1]["hz"], 60.0);
  EXPECT_EQ(result["refresh_changes"][1]["t"], round_to(static_cast<double>(drop - g.ts.front()) / 1e9, 1));
}

// Latency replies cut short after their first 1,500 bytes hold only the oldest rows of each
// table: the polls no longer overlap. The time between them is counted, printed and written
// with a warning, and matches the holes the run logged.
TEST(EngineCli, CutLatencyRepliesCountTheTimeLost) {
  SimPhone phone(PIXEL8, [](Record& s) {
    s["devices"][0]["faults"]["truncate"] = Record::array({Record{{"match", "--latency "}, {"bytes", 1500}}});
  });
  const fs::path csv = phone.root() / "cut.csv";
  const auto r = phone.run({"--cli", "--seconds", "6", "--no-perfetto", "--csv", csv.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Record printed = test::printed_stats(r.out);
  ASSERT_TRUE(printed.is_object()) << r.out;
  const Gathered g = gathered_frames(phone);
  ASSERT_GT(g.holes, 5u) << "every poll should leave a hole";
  ASSERT_TRUE(printed.contains("gap_s")) << r.out;
  EXPECT_EQ(std::prev(printed.end()).key(), "gap_s");  // after the keys a whole run has
  const double gap_s = printed["gap_s"].get<double>();
  EXPECT_EQ(gap_s, round_to(static_cast<double>(g.lost_ns) / 1e9, 2));
  // Each poll sees only the oldest quarter second of a table that holds a second: of every
  // poll's 0.3 s or more, well over a tenth goes unseen.
  EXPECT_GT(gap_s, 0.1 * printed["span_s"].get<double>());
  const std::string warning = "有 " + num_text(gap_s) + " 秒帧数据未采到（latency 读取间断），统计偏低";
  EXPECT_NE(r.out.find("\n}\n警告: " + warning + "\n"), std::string::npos) << r.out;
  EXPECT_NE(read_text(csv).find("\r\n⚠ " + warning + "\r\n"), std::string::npos);
}

struct FailureCase {
  std::string name;
  std::function<void(Record&)> change;
  std::vector<std::string> args;
  std::string error;  // the whole message line
};

// Runs that cannot measure end with their message and exit code 1.
TEST(EngineCli, FailuresEndWithTheirMessage) {
  const std::vector<FailureCase> cases = {
      {"launcher in front",
       [](Record& s) { s["devices"][0]["leave_at_s"] = 0; },
       {"--cli", "--seconds", "3", "--no-perfetto"},
       "错误: 当前前台是 com.google.android.apps.nexuslauncher（桌面/系统界面），请先打开要测的应用并让其在前台，再点开始"},
      {"too little latency data",
       [](Record& s) { s["devices"][0]["latency"] = "zeros"; },
       {"--cli", "--seconds", "3", "--no-perfetto"},
       "错误: latency 数据不足（接口可能已失效）"},
      {"the app in front has no layer in the list",
       [](Record& s) { s["devices"][0]["faults"]["truncate"] = Record::array({"dumpsys SurfaceFlinger --list"}); },
       {"--cli", "--seconds", "3"},
       "错误: 未找到 com.miHoYo.Yuanshen 的可测图层：请确认应用在前台且正在渲染画面；Flutter/WebView 等自绘应用可能没有标准图层"},
      {"unauthorized first phone",
       [](Record& s) {
         Record second = s["devices"][0];
         s["devices"][0]["serial"] = "R5CT1000AAA";
         s["devices"][0]["state"] = "unauthorized";
         s["devices"].push_back(second);
       },
       {"--cli", "--seconds", "3", "--no-perfetto"},
       "错误: 手机 R5CT1000AAA 未授权调试：请在手机上点“允许 USB 调试”后重试"},
      {"the phone asked for is offline",
       [](Record& s) { s["devices"][0]["state"] = "offline"; },
       {"--cli", "--seconds", "3", "--serial", "38071FDJH00A7K"},
       "错误: 手机 38071FDJH00A7K 已离线：请重新插拔数据线或重新连接后重试"},
      {"the phone asked for is not listed",
       [](Record&) {},
       {"--cli", "--seconds", "3", "--serial", "NOSUCHPHONE"},
       "错误: 找不到手机 NOSUCHPHONE：adb devices 未列出它"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPhone phone(PIXEL8, c.change);
    const auto r = phone.run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(("\n" + r.out).find("\n" + c.error + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n{"), std::string::npos) << "no statistics after a failure";
  }
}

// The whole result that --json prints as the output's last line.
Record json_result(const std::string& out) {
  if (out.size() < 2) return Record();
  return Record::parse(out.substr(out.rfind('\n', out.size() - 2) + 1));
}

// Ordinary apps (no SurfaceView) whose task and activity record are listed before their
// window: measured on the window layer, from its latency dump when it has frames, else
// through Perfetto.
TEST(EngineCli, OrdinaryAppsAreMeasuredOnTheirWindowLayer) {
  struct Case {
    const char* scenario;
    std::vector<std::string> args;
    std::string layer, source, latency_ok;
    std::regex decision;
  };
  const Case cases[] = {
      {"redmi_a12_120hz.json",
       {"--cli", "--seconds", "5", "--no-perfetto", "--json"},
       "com.ss.android.ugc.aweme/com.ss.android.ugc.aweme.splash.SplashActivity#0",
       "latency",
       "True",
       std::regex("latency 可用，实时 [0-9.?]+ fps ≤120 → 原逻辑")},
      {"pixel8a_a15_app_zero_rows.json",
       {"--cli", "--seconds", "5", "--json"},
       "com.taobao.taobao/com.taobao.tao.TBMainActivity#6204",
       "frametimeline",
       "False",
       std::regex("实时 [0-9.?]+ fps，latency 不可用 → 逐帧链路（分段采集）")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    SimPhone phone(c.scenario);
    const auto r = phone.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << phone.log();
    EXPECT_NE(r.out.find("'latency_ok': " + c.latency_ok + "}"), std::string::npos) << r.out;
    const Record result = json_result(r.out);
    EXPECT_EQ(result["layer"], c.layer);
    EXPECT_EQ(result["source"], c.source);
    EXPECT_TRUE(std::regex_match(result["decision"].get<std::string>(), c.decision)) << result["decision"];
    // Both apps draw at 60 fps.
    EXPECT_NEAR(result["stats"]["avg_fps"].get<double>(), 60, 3) << json_line(result["stats"]);
    if (c.source == "latency") {
      const Gathered g = gathered_frames(phone);
      EXPECT_EQ(static_cast<long long>(g.ts.size()), g.logged) << "frames of the app's own model";
    }
  }
}

// A window layer whose latency rows are all zero cannot be polled for frames: without
// Perfetto the run fails as soon as it has looked, not at the end of the time asked for.
TEST(EngineCli, ZeroLatencyRowsWithoutPerfettoFailAtOnce) {
  SimPhone phone("pixel8a_a15_app_zero_rows.json");
  const auto begin = std::chrono::steady_clock::now();
  const auto r = phone.run({"--cli", "--seconds", "60", "--no-perfetto"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("\n错误: latency 数据不足（接口可能已失效）\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("采集"), std::string::npos) << "no gathering phase: " << r.out;
  EXPECT_LT(took, 20) << "the run should fail after its preparation, not after 60 s";
}

// Runs whose frames are too few for statistics end as errors and leave no history entry, CSV
// or report behind.
TEST(EngineCli, TooFewFramesFailAndWriteNothing) {
  const std::vector<FailureCase> cases = {
      // Without a latency dump the run traces with Perfetto: a frame every five seconds.
      {"an app that hardly draws",
       [](Record& s) {
         s["devices"][0]["latency"] = "empty";
         s["devices"][0]["frames"]["fps"] = 0.2;
       },
       {"--cli", "--seconds", "8"},
       "错误: 帧数不足（只采到 [12] 帧，无法统计）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPhone phone(PIXEL8, c.change);
    fs::create_directories(phone.home() / "Desktop");
    const fs::path csv = phone.root() / "asked.csv";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--csv", csv.string(), "--report"});
    const auto r = phone.run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto last = r.out.rfind("\n", r.out.size() - 2);
    EXPECT_TRUE(std::regex_match(r.out.substr(last + 1), std::regex(c.error + "\n"))) << r.out;
    EXPECT_EQ(r.out.find("\n{"), std::string::npos) << "no statistics after a failure";
    EXPECT_FALSE(fs::exists(csv));
    EXPECT_FALSE(fs::exists(phone.home() / ".corvane" / "history"));
    EXPECT_TRUE(fs::is_empty(phone.home() / "Desktop"));
  }
}

// A latency command that hangs from the start: the availability check waits out its time-out
// and finds no table, the run measures through Perfetto instead, and its seconds count from
// there, so the time lost in preparation costs no frames.
TEST(EngineCli, HangingLatencyCommandIsMeasuredThroughPerfetto) {
  SimPhone phone(PIXEL8, [](Record& s) {
    s["devices"][0]["faults"]["hang"] =
        Record::array({Record{{"match", "dumpsys SurfaceFlinger --latency "}, {"from_s", 0}}});
  });
  const auto r = phone.run({"--cli", "--seconds", "3", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Record result = json_result(r.out);
  EXPECT_EQ(result["source"], "frametimeline");
  EXPECT_GE(result["stats"]["span_s"].get<double>(), 2.5) << json_line(result["stats"]);
}

// Quick mode: with no latency dump and Perfetto not allowed, the frame counter of the
// SurfaceFlinger dump; Android 13's dump carries no counter, so the run cannot measure.
TEST(EngineCli, QuickModeOnAndroid15And13) {
  SimPhone a15(PIXEL8, [](Record& s) { s["devices"][0]["latency"] = "empty"; });
  const auto r = a15.run({"--cli", "--seconds", "9", "--no-perfetto"});
  ASSERT_EQ(r.exit_code, 0) << r.out << a15.log();
  EXPECT_NE(r.out.find("'latency_ok': False}"), std::string::npos);
  EXPECT_NE(r.out.find("\r采集帧计数器（快速模式） "), std::string::npos);
  const Record st = test::printed_stats(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"avg_fps", "frames", "span_s", "refresh_hz", "segments", "source",
                                            "presented", "avg_fps_sampled"}));
  EXPECT_EQ(st["source"], "counter");
  EXPECT_EQ(st["segments"], 1);
  EXPECT_EQ(st["presented"], false);
  // The average of per-second rates, each capped at the display's rate: a late counter read
  // on a busy machine lowers one rate and raises the next, and the cap keeps only the
  // lowering, so the average sits at or a little below 120.
  EXPECT_LE(st["avg_fps"].get<double>(), st["refresh_hz"].get<double>());
  EXPECT_GT(st["avg_fps"].get<double>(), 110);
  EXPECT_EQ(st["avg_fps_sampled"], st["avg_fps"]);
  // The counter advanced by the phone's frames over the sampled span. Each reading's time is
  // taken after its dump returned, so the span is off by the rounding (0.05 s) and by the
  // difference of two dump latencies, which reaches 0.3 s on a busy machine.
  EXPECT_NEAR(st["frames"].get<double>(), st["span_s"].get<double>() * 120, (0.05 + 0.3) * 120);

  SimPhone a13(PIXEL8, [](Record& s) {
    s["devices"][0]["latency"] = "empty";
    s["devices"][0]["android"] = 13;
    s["devices"][0]["sdk"] = 33;
  });
  const auto r13 = a13.run({"--cli", "--seconds", "5", "--no-perfetto"});
  EXPECT_EQ(r13.exit_code, 1) << r13.out;
  EXPECT_NE(r13.out.find("\n错误: 帧计数器读取失败（游戏是否在前台？）\n"), std::string::npos) << r13.out;
  EXPECT_NE(r13.out.find("\r采集帧计数器（快速模式） "), std::string::npos) << "it did sample, and found no counter";
}

// Quick mode reads the display mode every few seconds too: a drop to 60 Hz shows in the
// result's refresh_changes at its time on the run's clock, and the curve follows the game down.
TEST(EngineCli, QuickModeNoticesARefreshDrop) {
  SimPhone phone(PIXEL8, [](Record& s) {
    s["devices"][0]["latency"] = "empty";
    s["devices"][0]["display"]["modes"] = Record::array({120, 60});
    s["devices"][0]["display"]["refresh"] = Record::parse(R"([{"from_s": 0, "hz": 120}, {"from_s": 7, "hz": 60}])");
  });
  const auto r = phone.run({"--cli", "--seconds", "10", "--no-perfetto", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << phone.log();
  const Record result = json_result(r.out);
  ASSERT_EQ(result["source"], "counter");
  const Record& changes = result["refresh_changes"];
  ASSERT_EQ(changes.size(), 2u) << json_line(changes) << phone.log();
  EXPECT_NEAR(changes[1]["hz"].get<double>(), 60.0, 0.01);
  // Seconds since the run started: the drop came at 7 s of the phone's time, after the run's
  // first steps and before its end.
  const double t = changes[1]["t"].get<double>();
  EXPECT_GT(t, 0);
  EXPECT_LT(t, 7);
  const Record& series = result["series"];
  ASSERT_FALSE(series.empty());
  // The frame counter is read on the host's clock: under load a late reading moves one second's
  // rate by 15 % or more, so the seconds after the drop are judged by their median. The app's
  // 120 fps before the drop is far above this bound.
  std::vector<double> after_drop;
  for (const auto& second : series)
    if (second["t"].get<double>() >= t + 1) after_drop.push_back(second["fps"].get<double>());
  ASSERT_GE(after_drop.size(), 2u) << json_line(series);
  std::nth_element(after_drop.begin(), after_drop.begin() + after_drop.size() / 2, after_drop.end());
  EXPECT_LT(after_drop[after_drop.size() / 2], 66) << json_line(series);
}

// Two ready phones, the first at 120 fps, the second at 60 fps: --serial, or ANDROID_SERIAL
// when the option is absent, picks the phone measured; --json ends the output with the result.
TEST(EngineCli, SerialPicksThePhoneAndJsonPrintsTheResult) {
  const auto two_phones = [](Record& s) {
    Record second = s["devices"][0];
    second["serial"] = "R5CT2000BBB";
    second["transport_id"] = 2;
    second["frames"]["fps"] = 60;
    s["devices"].push_back(second);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* env;  // ANDROID_SERIAL, or none
    std::string serial;
    double fps;
  };
  const Case cases[] = {
      {"--serial names the second", {"--serial", "R5CT2000BBB"}, nullptr, "R5CT2000BBB", 60},
      {"ANDROID_SERIAL names the second", {}, "R5CT2000BBB", "R5CT2000BBB", 60},
      {"--serial wins over ANDROID_SERIAL", {"--serial", "38071FDJH00A7K"}, "R5CT2000BBB", "38071FDJH00A7K", 120},
      {"neither: the first listed", {}, nullptr, "38071FDJH00A7K", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPhone phone(PIXEL8, two_phones);
    if (c.env) ::setenv("ANDROID_SERIAL", c.env, 1);
    std::vector<std::string> args{"--cli", "--seconds", "4", "--no-perfetto", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = phone.run(args);
    ::unsetenv("ANDROID_SERIAL");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("连接: " + c.serial + " {'serial': '" + c.serial + "'", 0), 0u) << r.out;
    // The median names the phone's rate even when a late poll under load lost a stretch of
    // frames, which lowers the average (and is warned as such).
    const Record printed = test::printed_stats(r.out);
    EXPECT_NEAR(printed["median_fps"].get<double>(), c.fps, 2) << r.out;

    // The last line is the whole result as one line of JSON.
    ASSERT_GE(r.out.size(), 2u);
    const Record result = json_result(r.out);
    EXPECT_EQ(result["stats"], printed);
    EXPECT_EQ(result["source"], "latency");
    EXPECT_TRUE(result["series"].is_array());
  }

  // A failure with --json: the error as the last line.
  SimPhone phone(PIXEL8, two_phones);
  const auto r = phone.run({"--cli", "--seconds", "3", "--serial", "NOSUCHPHONE", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "错误: 找不到手机 NOSUCHPHONE：adb devices 未列出它\n"
                   "{\"error\": \"找不到手机 NOSUCHPHONE：adb devices 未列出它\"}\n");
}

// A phone that answers every command in 0.7 s (a busy phone, Wi-Fi debugging): the two dozen
// commands of the preparation take nothing from the seconds asked for, which count from the
// first latency poll.
TEST(EngineCli, PreparationDoesNotCountAgainstTheLength) {
  SimPhone phone("galaxy_a14_a13_60hz.json", [](Record& s) { s["devices"][0]["faults"]["slow_all_s"] = 0.7; });
  const auto r = phone.run({"--cli", "--seconds", "5", "--no-perfetto", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto last_start = r.out.rfind('\n', r.out.size() - 2) + 1;
  const Record result = Record::parse(r.out.substr(last_start));
  // Five seconds, and at most the last poll's command (0.7 s) beyond them.
  EXPECT_GE(result["wall_s"].get<double>(), 4.5) << phone.log();
  EXPECT_LE(result["wall_s"].get<double>(), 6.0) << phone.log();
  EXPECT_GE(result["stats"]["span_s"].get<double>(), 4.5) << phone.log();
  // The whole run took far longer than the five seconds measured.
  EXPECT_GT(result["elapsed_s"].get<double>(), 10) << phone.log();
}

// True while the collector that the phone's id file names is a live process.
bool collector_alive(const Adb& adb) {
  return adb
      .shell("read -r p _ < /data/local/tmp/corvane_collect.pid; s=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null); "
             "[ -n \"$s\" ] && [ \"$s\" != Z ]")
      .ok();
}

// The phone leaves adb's list, or turns offline, a few seconds into a 20 s run: the run ends
// within seconds as a failure that names the loss, never as a result, and what it gathered
// is kept as an interrupted history entry whose CSV says so. Plugged back in, the phone still
// runs the collector that lost its host, and the next connect stops it.
TEST(EngineCli, PhoneLostMidRunEndsTheRunAsAnError) {
  struct Case {
    const char* fault;
    const char* reason;
  };
  const Case cases[] = {
      {"gone_at_s", "手机已不在 adb 设备列表中"},
      {"offline_at_s", "手机已离线"},
  };
  constexpr double LOST_AT_S = 6;  // of the phone's time, which starts at the run's first command
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SimPhone phone(PIXEL8, [&](Record& s) { s["devices"][0]["faults"][c.fault] = LOST_AT_S; });
    const double from = mono_seconds();
    const auto r = phone.run({"--cli", "--seconds", "20", "--no-perfetto"});
    const double took = mono_seconds() - from;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("错误: 设备已断开（") + c.reason + "）"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("完成"), std::string::npos) << r.out;
    EXPECT_LT(took, LOST_AT_S + 10) << phone.log();

    const fs::path history = phone.home() / ".corvane" / "history";
    std::vector<fs::path> entries;
    for (const auto& f : fs::directory_iterator(history))
      if (f.path().extension() == ".json") entries.push_back(f.path());
    ASSERT_EQ(entries.size(), 1u) << r.out;
    const Record entry = Record::parse(read_text(entries[0]));
    EXPECT_EQ(entry.value("interrupted", std::string()), c.reason);
    // The phone was asked its name before it went.
    EXPECT_EQ(entry.value("device", Record::object()).value("model", std::string()), "Pixel 8") << entry.dump();
    EXPECT_GE(entry.value("stats", Record::object()).value("frames", 0), 30) << entry.dump();
    EXPECT_NE(r.out.find("中断前的数据已存入历史记录：" + entries[0].stem().string()), std::string::npos) << r.out;
    fs::path csv = entries[0];
    csv.replace_extension(".csv");
    EXPECT_NE(read_text(csv).find(std::string("测试中断：设备已断开（") + c.reason + "）"), std::string::npos);

    phone.change([&](Record& s) { s["devices"][0]["faults"][c.fault] = -1; });
    Adb adb;
    adb.set_serial("38071FDJH00A7K");
    EXPECT_TRUE(collector_alive(adb));
    Engine e;
    e.connect("38071FDJH00A7K");
    EXPECT_TRUE(test::wait_for([&] { return !collector_alive(adb); }, 5));
  }
}

// A phone lost before the run gathered 30 frames leaves nothing to keep: no history entry.
// (Its first latency table already holds the second before gathering: the phone goes while
// the run prepares, during its slow reading of the CPU clusters, so that a busy machine's
// slower start changes nothing.)
TEST(EngineCli, PhoneLostBeforeThirtyFramesKeepsNothing) {
  SimPhone phone(PIXEL8, [&](Record& s) {
    s["devices"][0]["faults"]["gone_at_s"] = 1.5;
    s["devices"][0]["faults"]["slow"] = Record::array({Record{{"match", "cpuinfo_max_freq"}, {"delay_s", 3}}});
  });
  const auto r = phone.run({"--cli", "--seconds", "20", "--no-perfetto"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("设备已断开"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("中断前的数据"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(phone.home() / ".corvane" / "history"));
}

// Two history entries compared in the console: the table, then with --json the record as
// its last line; an entry that does not exist is an error.
TEST(EngineCli, CompareTwoHistoryEntries) {
  SimPhone phone(PIXEL8);
  const fs::path history = phone.home() / ".corvane" / "history";
  fs::create_directories(history);
  const fs::path golden = test::source_dir() / "tests" / "fixtures" / "golden";
  fs::copy_file(golden / "steady_120hz.history.json", history / "20250114_013012.json");
  fs::copy_file(golden / "quick_mode.history.json", history / "20250115_090000.json");

  const auto r = phone.run({"--compare", "20250114_013012", "20250115_090000", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("注意：应用不同：A 为 com.example.racer，B 为 com.example.reader"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("平均帧率 fps    119.95      59.45       -60.50（-50.4%） 更差"), std::string::npos) << r.out;
  const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  const Record comparison = Record::parse(last);
  EXPECT_EQ(comparison.at("b").at("source"), "counter");
  EXPECT_EQ(comparison.at("rows").size(), 12u);

  const auto missing = phone.run({"--compare", "20250114_013012", "20990101_000000"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("错误: 记录 20990101_000000 无法读取：记录不存在"), std::string::npos) << missing.out;
}

// The CSV's per-second current, voltage and power are in mA, mV and W, for a phone whose
// battery nodes count µA and µV and for one whose nodes count mA and mV.
TEST(EngineCli, CsvElectricCellsInMilliampsMillivoltsAndWatts) {
  for (const char* unit : {"micro", "milli"}) {
    SCOPED_TRACE(unit);
    SimPhone phone(PIXEL8, [&](Record& s) {
      s["devices"][0]["battery"]["current_unit"] = unit == std::string("micro") ? "ua" : "ma";
      s["devices"][0]["battery"]["voltage_unit"] = unit == std::string("micro") ? "uv" : "mv";
    });
    const fs::path csv = phone.root() / "run.csv";
    const auto r = phone.run({"--cli", "--seconds", "6", "--no-perfetto", "--csv", csv.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto block = test::per_second_block(read_text(csv));
    const auto& header = block.header;
    ASSERT_GE(header.size(), 3u) << read_text(csv);
    int rows = 0;
    for (const auto& cells : block.rows) {
      if (cells.size() != header.size() || cells.back().empty()) continue;
      const std::string line = testing::PrintToString(cells);
      ASSERT_EQ(std::vector<std::string>(header.end() - 3, header.end()),
                (std::vector<std::string>{"current[mA]", "voltage[mV]", "power[W]"}));
      const double ma = std::stod(cells[cells.size() - 3]), mv = std::stod(cells[cells.size() - 2]),
                   w = std::stod(cells.back());
      // The scenario draws about 520 mA × (0.55 + 0.9 × load) at about 4 V.
      EXPECT_GT(std::fabs(ma), 200) << line;
      EXPECT_LT(std::fabs(ma), 1500) << line;
      EXPECT_GT(mv, 3700) << line;
      EXPECT_LT(mv, 4100) << line;
      EXPECT_NEAR(w, std::fabs(ma) * mv / 1e6, 0.01) << line;
      ++rows;
    }
    EXPECT_GE(rows, 3) << read_text(csv);
  }
}

// Lines typed into the console run name scenes from that moment: each mark is answered, an
// empty line is refused, and each scene's figures follow the statistics.
TEST(EngineCli, TypedLinesMarkScenes) {
  SimPhone phone(PIXEL8);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string typed = "加载\n\n";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);
  std::FILE* in = ::fdopen(fds[0], "r");  // left open: the reading thread may still hold it
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in && out);
  Engine e;
  Options options;
  options.cli = true;
  options.seconds = 4;
  options.no_perfetto = true;
  ASSERT_EQ(run_cli_with(e, options, out, 0.2, in), 0) << phone.log();
  std::rewind(out);
  std::string text;
  for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
  std::fclose(out);
  EXPECT_NE(text.find("\n已标记场景：加载（第 0.0 秒）\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n请输入场景名称\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n场景 加载（0.0–"), std::string::npos) << text;
  const Record scenes = e.get_result()["scenes"];
  ASSERT_EQ(scenes.size(), 1u) << scenes.dump();
  EXPECT_EQ(scenes[0]["label"], "加载");
}

TEST(EngineCli, NoPhoneListed) {
  SimPhone phone(PIXEL8, [](Record& s) { s["devices"] = Record::array(); });
  const auto r = phone.run({"--cli"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "没有设备\n");
}

}  // namespace
}  // namespace corvane
