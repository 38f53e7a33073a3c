// The console run (--cli) end to end against the simulated phone: its exact output, the
// statistics against the phone's own frames, and the failures with their messages.
#include <gtest/gtest.h>

#include <regex>

#include "core/analysis.h"
#include "engine_sim.h"
#include "frame_model.h"
#include "scenario.h"

namespace corvane {
namespace {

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
  std::smatch m;
  const std::string log = phone.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("latency frames: ([0-9]+) first=([0-9]+) last=([0-9]+)"))) << log;
  const long long first = std::stoll(m[2]), last = std::stoll(m[3]);
  const auto scenario = phone_sim::load_scenario(phone.root() / "scenario.json");
  const auto ctx = phone_sim::phone_context(scenario, scenario.devices[0], phone.state());
  // A poll that came more than a dump's length after the previous one (a loaded machine)
  // misses the frames in between; the run logs each such hole.
  std::vector<std::pair<long long, long long>> holes;
  const std::regex hole_re("frames after ([0-9]+) and before ([0-9]+) missed");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), hole_re); it != std::sregex_iterator(); ++it)
    holes.emplace_back(std::stoll((*it)[1]), std::stoll((*it)[2]));
  Timestamps expected;
  for (const auto& f : ctx.model.frames_between(ctx.clock.model_ns(first) - 1, ctx.clock.model_ns(last))) {
    const long long ts = ctx.clock.phone_ns(f.present_ns);
    bool missed = false;
    for (const auto& [a, b] : holes) missed |= ts > a && ts < b;
    if (!missed) expected.push_back(ts);
  }
  EXPECT_LE(holes.size(), 2u) << "polling fell behind too often";
  EXPECT_EQ(static_cast<long long>(expected.size()), std::stoll(m[1]));
  ASSERT_GT(expected.size(), 400u);  // several seconds at 120 fps

  const double hz = printed["refresh_hz"].get<double>();
  Record want = stats(expected, hz);
  add_sampled_average(want, fps_series(expected, hz));
  EXPECT_EQ(printed, want) << json_line(printed) << "\n" << json_line(want);
  EXPECT_EQ(printed["avg_fps"], want["avg_fps"]);
  EXPECT_EQ(printed["frames"], want["frames"]);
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
       "错误: 未找到 前台应用 的可测图层：请确认应用在前台且正在渲染画面；Flutter/WebView 等自绘应用可能没有标准图层"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPhone phone(PIXEL8, c.change);
    const auto r = phone.run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + c.error + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n{"), std::string::npos) << "no statistics after a failure";
  }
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

TEST(EngineCli, NoPhoneListed) {
  SimPhone phone(PIXEL8, [](Record& s) { s["devices"] = Record::array(); });
  const auto r = phone.run({"--cli"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "没有设备\n");
}

}  // namespace
}  // namespace corvane
