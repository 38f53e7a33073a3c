// The engine driven in-process against the simulated phone, from several threads as the
// window's page calls arrive: status and live, starts racing each other, stop requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include "app/engine/engine.h"
#include "app/engine/engine_wifi.h"
#include "base/clock.h"
#include "base/paths.h"
#include "engine_sim.h"
#include "frame_model.h"
#include "scenario.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::SimPhone;
using test::wait_for;

constexpr const char* PIXEL8 = "pixel8_a15_120hz.json";

bool running(Engine& e) { return to_record(e.status())["running"].get<bool>(); }

TEST(EngineRun, FreshEngineAndLiveView) {
  SimPhone phone(PIXEL8);
  Engine e;
  const Record st = to_record(e.status());
  EXPECT_EQ(st.dump(), R"({"running":false,"phase":"","progress":0,"elapsed":0,"trace_mb":0,"segment":0,)"
                       R"("error":null,"fps_series":[],"hz":0.0,"frame_fps":[],"live_source":null,"live_fps":[],)"
                       R"("metric_rows":[],"rows_origin":null})");
  EXPECT_TRUE(e.get_result().is_null());
  EXPECT_EQ(e.live(), (Record{{"error", "未连接设备"}}));

  const Record info = e.connect("38071FDJH00A7K");
  EXPECT_EQ(info["model"], "Pixel 8");
  EXPECT_EQ(info["sdk"], 35);
  EXPECT_EQ(info["latency_ok"], true);
  // The latency table gives a rate from the first reading on.
  const Record first = e.live();
  EXPECT_EQ(first.begin().key(), "fps");
  EXPECT_TRUE(first["fps"]["available"].get<bool>());
  EXPECT_EQ(first["fps"]["source"], "latency");
  ASSERT_TRUE(first["fps"]["fps"].is_number()) << first.dump();
  EXPECT_NEAR(first["fps"]["fps"].get<double>(), 120, 2.4);
  EXPECT_TRUE(first.contains("power") && first.contains("ts"));

  // A serial that is not attached answers empty values.
  const Record none = e.connect("NOPE0000");
  EXPECT_EQ(none["model"], "");
  EXPECT_EQ(none["android"], "");
  EXPECT_EQ(none["sdk"], 0);
  EXPECT_EQ(none["latency_ok"], false);
}

// The live rate on every Android version comes from the layer's frame times, within 2 % of
// the rate at which the simulated phone presents the app's frames; the phone whose latency rows
// are all zero is read by its frame counter.
TEST(EngineRun, LiveRateFromFrameTimesOnEveryAndroid) {
  const struct {
    const char* scenario;
    const char* source;
    double tolerance;  // share of the true rate
  } cases[] = {
      {"redmi_a12_120hz.json", "latency", 0.02},
      {"galaxy_a14_a13_60hz.json", "latency", 0.02},
      {"oneplus_a14_dual_cell.json", "latency", 0.02},
      {PIXEL8, "latency", 0.02},
      // The counter's rate runs over host-timed intervals: a busy machine's late answers move it.
      {"pixel8a_a15_app_zero_rows.json", "counter", 0.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A steady app: no frame misses its vsync.
    SimPhone phone(c.scenario, [](Record& s) { s["devices"][0]["frames"]["miss_rate"] = 0; });
    const auto scenario = phone_sim::load_scenario(phone.root() / "scenario.json");
    const auto ctx = phone_sim::phone_context(scenario, scenario.devices[0], phone.state());
    Engine e;
    e.connect(scenario.devices[0].serial);
    e.live();  // the counter's first reading only sets its baseline
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const Record sample = e.live()["fps"];
    // The pace at which the phone presented the app's frames so far.
    const auto presented = ctx.model.frames_between(0, static_cast<std::int64_t>(phone.model_seconds() * 1e9));
    ASSERT_GT(presented.size(), 2u);
    const double truth = static_cast<double>(presented.size() - 1) /
                         (static_cast<double>(presented.back().present_ns - presented.front().present_ns) / 1e9);
    EXPECT_EQ(sample["source"], c.source);
    ASSERT_TRUE(sample["fps"].is_number()) << sample.dump();
    EXPECT_NEAR(sample["fps"].get<double>(), truth, c.tolerance * truth) << sample.dump();
  }
}

TEST(EngineRun, StartRefusesBadLengthsAndLeavesTheEngineIdle) {
  SimPhone phone(PIXEL8);
  Engine e;
  EXPECT_THROW(e.start_benchmark("abc"), std::invalid_argument);
  EXPECT_THROW(e.start_benchmark(true), std::invalid_argument);
  EXPECT_FALSE(running(e));
  EXPECT_EQ(to_record(e.status())["phase"], "");
}

// Two starts from two threads at once give one run; a stop request mid-run keeps what was
// gathered, measures the run at the request, and the run still completes.
TEST(EngineRun, RacingStartsThenStopMidRun) {
  SimPhone phone(PIXEL8);
  Engine e;
  e.connect("38071FDJH00A7K");
  std::atomic<int> ready{0};
  Record replies[2];
  std::thread racers[2];
  for (int i = 0; i < 2; ++i)
    racers[i] = std::thread([&, i] {
      ++ready;
      while (ready < 2) {
      }
      replies[i] = e.start_benchmark(0, false);
    });
  for (auto& t : racers) t.join();
  const int oks = replies[0]["ok"].get<bool>() + replies[1]["ok"].get<bool>();
  EXPECT_EQ(oks, 1);
  const Record& refused = replies[0]["ok"].get<bool>() ? replies[1] : replies[0];
  EXPECT_EQ(refused, (Record{{"ok", false}, {"error", "已有测试在运行"}}));
  EXPECT_EQ(e.start_benchmark(5), refused) << "a third start while running is refused too";

  // Status and live stay answerable from other threads while the run gathers, and so do
  // the page's other calls; a connect, even to the same phone, is refused.
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling) {
      const Record st = to_record(e.status());
      EXPECT_TRUE(st.contains("fps_series"));
      e.live();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::thread page([&] {
    bool reconnected = false;
    for (int i = 0; polling; ++i) {
      const Record res = e.get_result();
      EXPECT_TRUE(res.is_null() || res.contains("source"));
      EXPECT_TRUE(e.history_list().is_array());
      if (!reconnected && to_record(e.status())["phase"] == "采集 latency（≤120fps 原逻辑）") {
        reconnected = true;
        EXPECT_EQ(e.devices().size(), 1u);
        EXPECT_EQ(e.connect("38071FDJH00A7K"), refused_during_run());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  ASSERT_TRUE(wait_for([&] { return to_record(e.status())["phase"] == "采集 latency（≤120fps 原逻辑）"; }, 30));
  // Five seconds of gathering, however long the preparation took.
  const double gathering_from = to_record(e.status())["elapsed"].get<double>();
  ASSERT_TRUE(wait_for([&] { return to_record(e.status())["elapsed"].get<double>() >= gathering_from + 5; }, 30));
  EXPECT_TRUE(wait_for([&] { return !to_record(e.status())["fps_series"].empty(); }, 20)) << "the counter probe feeds the live rates";
  EXPECT_FALSE(to_record(e.status())["frame_fps"].empty()) << "the merged frames give their seconds as they complete";
  EXPECT_EQ(e.stop_benchmark(), (Record{{"ok", true}}));
  const double stopped_at = to_record(e.status())["elapsed"].get<double>();
  ASSERT_TRUE(wait_for([&] { return !running(e); }, 60));
  polling = false;
  poller.join();
  page.join();

  const Record st = to_record(e.status());
  EXPECT_EQ(st["phase"], "完成");
  EXPECT_EQ(st["progress"], 100);
  EXPECT_TRUE(st["error"].is_null());
  const Record res = e.get_result();
  ASSERT_TRUE(res.is_object());
  EXPECT_EQ(res["source"], "latency");
  // The seconds the status gave while the frames arrived are the result's (all but a last
  // second still open when the run stopped).
  const Record arrived = st["frame_fps"];
  ASSERT_FALSE(arrived.empty());
  ASSERT_LE(arrived.size(), res["series"].size());
  for (std::size_t i = 0; i < arrived.size(); ++i) EXPECT_EQ(arrived[i], res["series"][i]) << i;
  EXPECT_TRUE(std::regex_match(res["decision"].get<std::string>(),
                               std::regex("latency 可用，实时 [0-9]+\\.[0-9] fps ≤120 → 原逻辑")))
      << res["decision"];
  const double wall = res["wall_s"].get<double>();
  EXPECT_LE(wall, stopped_at);
  EXPECT_GE(wall, gathering_from + 5);
  EXPECT_EQ(st["elapsed"].get<double>(), wall);
  EXPECT_GE(res["elapsed_s"].get<double>(), wall);
  EXPECT_GT(res["stats"]["frames"].get<long long>(), 100);
  EXPECT_FALSE(res["series"].empty());
  EXPECT_FALSE(res["metrics"].empty());
  EXPECT_FALSE(res["counter"].empty());
  // The counter probe's clock: its whole seconds name the series window that each reading's
  // rate covers, which starts a second before the reading. Read back through the phone's
  // own counter: the frame that brought the counter to n lies about a second before the
  // reading's time on the series' time base.
  std::smatch m;
  const std::string log = phone.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("latency frames: [0-9]+ first=([0-9]+)")));
  const long long first = std::stoll(m[1]);
  const auto scenario = phone_sim::load_scenario(phone.root() / "scenario.json");
  const auto ctx = phone_sim::phone_context(scenario, scenario.devices[0], phone.state());
  for (const auto& reading : res["counter"]) {
    const long long n = reading[1].get<long long>();
    // Model time at which the counter reached n.
    long long lo = 0, hi = ctx.clock.model_ns(first) + 600'000'000'000LL;
    while (lo < hi) {
      const long long mid = lo + (hi - lo) / 2;
      if (ctx.model.counter_at(mid) >= n) hi = mid; else lo = mid + 1;
    }
    const double series_s = static_cast<double>(ctx.clock.phone_ns(lo) - first) / 1e9;
    const double lag = reading[0].get<double>() + 1.0 - series_s;  // time from that frame to the reading
    EXPECT_GT(lag, -0.3) << reading.dump();
    EXPECT_LT(lag, 1.5) << reading.dump();
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : res.items()) keys.push_back(k);
  const std::vector<std::string> want_keys = {
      "source", "stats", "series", "pkg", "layer", "refresh_hz", "refresh_hz_end", "decision", "start_time",
      "metrics", "counter", "raw_series", "elapsed_s", "wall_s", "cluster_names", "cluster_peaks",
      "finished_at", "trace_gaps", "refresh_changes", "hist_id"};
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 20), want_keys);

  // The run's end: its history entry is on disk once `running` is false, and the
  // finalization then adds the CSV and the report image, in the history folder and on the
  // Desktop folder (HOME itself here, as it has no Desktop).
  const std::string hid = res["hist_id"].get<std::string>();
  const fs::path hist = phone.home() / ".corvane" / "history";
  const Record entry = Record::parse(test::read_text(hist / (hid + ".json")));
  EXPECT_EQ(entry["id"], hid);
  EXPECT_EQ(entry["source"], "latency");
  EXPECT_EQ(entry["stats"], res["stats"]);
  EXPECT_EQ(entry["decision"], res["decision"]);
  // The result names the image before the finalization copies it into the history folder
  // (every write there replaces its file whole), so both are waited for.
  ASSERT_TRUE(wait_for([&] { return e.get_result().contains("report_png") && fs::exists(hist / (hid + ".png")); }, 60))
      << phone.log();
  const Record done = e.get_result();
  EXPECT_EQ(done["csv_path"], (hist / (hid + ".csv")).string());
  EXPECT_EQ(done["report_png"], (phone.home() / ("FPSReport_" + hid + ".png")).string());
  const std::string csv = test::read_text(hist / (hid + ".csv"));
  EXPECT_FALSE(csv.empty());
  EXPECT_EQ(test::read_text(phone.home() / ("FPSReport_" + hid + ".csv")), csv);
  for (const fs::path& png : {hist / (hid + ".png"), phone.home() / ("FPSReport_" + hid + ".png")})
    EXPECT_EQ(test::read_text(png).substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
  const Record items = e.history_list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], hid);
  EXPECT_EQ(items[0]["has_png"], true);

  // The frame-timeline flag of this phone is stored, false for a latency run.
  const Record cfg = Record::parse(test::read_text(phone.home() / ".corvane.json"));
  EXPECT_EQ(cfg["ft"]["38071FDJH00A7K"], false);

  // A force stop while idle answers that no run is going and changes nothing.
  const Record idle = to_record(e.status());
  EXPECT_EQ(e.force_stop(), (Record{{"ok", false}, {"message", "当前没有进行中的测试"}}));
  EXPECT_EQ(to_record(e.status()), idle);
  EXPECT_EQ(idle["phase"], "完成");
}

// While a latency run gathers, the status carries its live view on the host's clock: rates
// from the merged frames, within 2 % of the app's steady rate and at most a poll behind, and
// the metric rows as they arrive. The collector's rows, read from the phone a second at a time,
// are those that the result pulls at the end; where its script cannot be pushed, the host
// sampler's rows are there instead.
TEST(EngineRun, StatusCarriesTheRunsLiveRatesAndMetricRows) {
  const struct {
    const char* name;
    bool push_refused;
  } cases[] = {{"collector", false}, {"host sampler", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPhone phone(PIXEL8, [&](Record& s) {
      s["devices"][0]["frames"]["miss_rate"] = 0;
      if (c.push_refused) s["devices"][0]["faults"]["refuse_push"] = Record::array({"corvane_collect.sh"});
    });
    Engine e;
    e.connect("38071FDJH00A7K");
    const double started = wall_seconds();
    ASSERT_EQ(e.start_benchmark(0, false)["ok"], true);
    const Record st = test::status_after(e, 5);
    ASSERT_TRUE(st.is_object()) << phone.log();
    const double now = wall_seconds();
    EXPECT_EQ(st["live_source"], "latency");
    ASSERT_GE(st["live_fps"].size(), 3u) << st.dump();
    EXPECT_NEAR(test::median_live_fps(st), 120, 2.4) << st["live_fps"].dump();
    const double newest = st["live_fps"].back()["at"].get<double>();
    EXPECT_LT(now - newest, 1.5) << st["live_fps"].dump();
    EXPECT_GT(now - newest, -0.1) << st["live_fps"].dump();

    const Record rows = st["metric_rows"];
    ASSERT_GE(rows.size(), 2u) << st.dump();
    ASSERT_TRUE(st["rows_origin"].is_number());
    const double origin = st["rows_origin"].get<double>();
    EXPECT_GT(origin, started - 1);
    EXPECT_LT(now - (origin + rows.back()["t"].get<double>()), 2.5) << "the newest row is at most a read behind";
    for (const auto& row : rows) EXPECT_GT(row["power"].get<double>(), 0) << row.dump();

    e.stop_benchmark();
    ASSERT_TRUE(wait_for([&] { return !running(e); }, 60));
    const Record res = e.get_result();
    ASSERT_TRUE(res.is_object()) << phone.log();
    ASSERT_GE(res["metrics"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], res["metrics"][i]) << i;
    EXPECT_EQ(phone.log().find("collector push failed") != std::string::npos, c.push_refused);
  }
}

// Quick mode reads the frame counter itself: its live rates come from those readings, one a
// second.
TEST(EngineRun, QuickModeGivesLiveRatesFromItsCounterReadings) {
  SimPhone phone(PIXEL8, [](Record& s) {
    s["devices"][0]["latency"] = "empty";
    s["devices"][0]["frames"]["miss_rate"] = 0;
  });
  Engine e;
  e.connect("38071FDJH00A7K");
  ASSERT_EQ(e.start_benchmark(0, false)["ok"], true);
  const Record st = test::status_after(e, 5);
  ASSERT_TRUE(st.is_object()) << phone.log();
  EXPECT_EQ(st["phase"], "采集帧计数器（快速模式）");
  EXPECT_EQ(st["live_source"], "counter");
  ASSERT_GE(st["live_fps"].size(), 3u) << st.dump();
  // Host-timed intervals: a busy machine's late answers move the rate.
  EXPECT_NEAR(test::median_live_fps(st), 120, 120 * 0.15) << st["live_fps"].dump();
  EXPECT_LT(wall_seconds() - st["live_fps"].back()["at"].get<double>(), 1.5) << st["live_fps"].dump();
  for (std::size_t i = 1; i < st["live_fps"].size(); ++i)
    EXPECT_GE(st["live_fps"][i]["at"].get<double>() - st["live_fps"][i - 1]["at"].get<double>(), 0.99);
  e.stop_benchmark();
  ASSERT_TRUE(wait_for([&] { return !running(e); }, 60));
  EXPECT_EQ(e.get_result()["source"], "counter");
}

// Two phones attached, a run on the first: every way to another phone is refused while it
// goes, and every command of the run, its wind-up and its finalization went to the first
// phone (the simulated adb's command log names the phone each command reached).
TEST(EngineRun, ARunKeepsItsPhone) {
  SimPhone phone(PIXEL8, [](Record& s) {
    Record second = s["devices"][0];
    second["serial"] = "2B111FDJH00C9";
    second["usb"] = "1-2";
    second["props"]["ro.product.model"] = "Pixel 7";
    s["devices"].push_back(second);
  });
  const fs::path command_log = phone.root() / "adb_commands.log";
  Engine e;
  EXPECT_EQ(e.connect("38071FDJH00A7K")["model"], "Pixel 8");
  ::setenv("PHONE_SIM_LOG", command_log.c_str(), 1);
  ASSERT_EQ(e.start_benchmark(4, false), (Record{{"ok", true}}));
  ASSERT_TRUE(wait_for([&] { return to_record(e.status())["phase"] == "采集 latency（≤120fps 原逻辑）"; }, 30));

  EXPECT_EQ(e.devices().size(), 2u);
  EXPECT_EQ(e.connect("2B111FDJH00C9"), refused_during_run());
  EXPECT_EQ(one_click_wifi(e), refused_during_run());
  EXPECT_EQ(auto_connect(e), refused_during_run());
  EXPECT_EQ(connect_wifi(e, "127.0.0.2:5555"), refused_during_run());
  EXPECT_EQ(pair_wifi(e, "127.0.0.2:41234", "482915"), refused_during_run());
  EXPECT_EQ(e.adb().serial(), "38071FDJH00A7K");

  ASSERT_TRUE(wait_for([&] { return !running(e); }, 60));
  EXPECT_EQ(to_record(e.status())["phase"], "完成");
  // The finalization's CSV is the last thing that asks the phone.
  ASSERT_TRUE(wait_for([&] { return e.get_result().contains("csv_path"); }, 60));
  ::unsetenv("PHONE_SIM_LOG");
  // The history names the run's phone.
  EXPECT_EQ(e.history_list()[0]["model"], "Pixel 8");

  int to_first = 0;
  std::istringstream lines(test::read_text(command_log));
  for (std::string line; std::getline(lines, line);) {
    const std::string to = line.substr(0, line.find('\t'));
    if (to == "38071FDJH00A7K") {
      ++to_first;
      EXPECT_NE(line.find("-s 38071FDJH00A7K "), std::string::npos) << line;
    } else {
      // The page's device lists are the only commands without a phone.
      EXPECT_NE(line.find("devices -l"), std::string::npos) << line;
      EXPECT_EQ(to, "-") << line;
    }
  }
  EXPECT_GT(to_first, 20);
  // Once the run has ended, a connect goes through again.
  EXPECT_EQ(e.connect("2B111FDJH00C9")["model"], "Pixel 7");
}

// A run at 120 Hz whose panel drops to 60 Hz where the tester marks 战斗: each scene gets the
// figures of its own frames, whichever way the run gathers them, and each second of the CSV
// carries its scene's name.
TEST(EngineRun, MarkedScenesGetFiguresOfTheirOwn) {
  const struct {
    const char* name;
    bool latency;  // the latency table serves; else Perfetto, or quick mode without it
    bool use_perfetto;
  } cases[] = {{"latency", true, false}, {"quick mode", false, false}, {"perfetto", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refresh = [](double drop_s) {
      return Record::array({Record{{"from_s", 0}, {"hz", 120}}, Record{{"from_s", drop_s}, {"hz", 60}}});
    };
    SimPhone phone(PIXEL8, [&](Record& s) {
      s["devices"][0]["display"]["modes"] = Record::array({120, 60});
      s["devices"][0]["display"]["refresh"] = refresh(1e6);
      s["devices"][0]["frames"]["miss_rate"] = 0;
      if (!c.latency) s["devices"][0]["latency"] = "empty";
    });
    Engine e;
    EXPECT_EQ(e.mark("战斗"), (Record{{"ok", false}, {"message", "当前没有进行中的测试"}}));
    e.connect("38071FDJH00A7K");
    ASSERT_EQ(e.start_benchmark(9, c.use_perfetto)["ok"], true);
    EXPECT_EQ(e.mark(" \t"), (Record{{"ok", false}, {"message", "请输入场景名称"}}));
    // The panel drops about four seconds into gathering, however long the preparation takes on
    // a busy machine: until gathering begins the drop is moved on to four seconds from now (a
    // Perfetto capture reads the phone's schedule once, when it starts). The scene is marked
    // just after the drop.
    double drop_s = 0;
    ASSERT_TRUE(wait_for(
        [&] {
          if (to_record(e.status())["phase"].get<std::string>().find("采集") != std::string::npos && drop_s > 0) return true;
          drop_s = phone.model_seconds() + 4;
          phone.change([&](Record& s) { s["devices"][0]["display"]["refresh"] = refresh(drop_s); });
          return false;
        },
        60))
        << to_record(e.status()).dump();
    ASSERT_TRUE(wait_for([&] { return phone.model_seconds() > drop_s + 0.05; }, 30));
    const Record st = to_record(e.status());
    ASSERT_TRUE(st["phase"].get<std::string>().find("采集") != std::string::npos && st["elapsed"].get<double>() >= 2)
        << "the drop came before the run had gathered two seconds: " << st.dump();
    const Record marked = e.mark("战斗");
    EXPECT_EQ(marked["ok"], true) << marked.dump();
    EXPECT_EQ(marked["label"], "战斗");
    ASSERT_TRUE(wait_for([&] { return !running(e); }, 120));
    const Record res = e.get_result();
    ASSERT_TRUE(res.is_object()) << to_record(e.status()).dump() << phone.log();

    const Record& scenes = res["scenes"];
    ASSERT_EQ(scenes.size(), 2u) << scenes.dump();
    EXPECT_EQ(scenes[0]["label"], "label1");
    EXPECT_EQ(scenes[1]["label"], "战斗");
    EXPECT_EQ(scenes[0]["to_s"], scenes[1]["from_s"]);
    const double from_s = scenes[1]["from_s"].get<double>();
    EXPECT_GT(from_s, 2.5);
    // Quick mode rates the host's readings: a loaded machine's late answers move them.
    const double tolerance = c.latency || c.use_perfetto ? 0.03 : 0.15;
    EXPECT_NEAR(scenes[0]["stats"]["avg_fps"].get<double>(), 120, 120 * tolerance) << scenes.dump();
    EXPECT_NEAR(scenes[1]["stats"]["avg_fps"].get<double>(), 60, 60 * tolerance) << scenes.dump();
    EXPECT_TRUE(scenes[1]["figures"]["avg_power_w"].is_number()) << scenes.dump();

    const fs::path csv = phone.root() / "run.csv";
    ASSERT_EQ(e.export_csv(csv.string())["ok"], true);
    const auto block = test::per_second_block(test::read_text(csv));
    ASSERT_EQ(block.header.at(2), "Label");
    int before = 0, after = 0;
    for (const auto& row : block.rows) {
      const double second = std::stod(row.at(0));
      if (second + 0.5 < from_s) {
        EXPECT_EQ(row.at(2), "label1") << second;
        ++before;
      } else {
        EXPECT_EQ(row.at(2), "战斗") << second;
        ++after;
      }
    }
    // How many seconds follow the mark depends on how soon gathering began; each row's label
    // is checked above.
    EXPECT_GE(before, 2);
    EXPECT_GE(after, 1);

    // Every frame stays with the result and with its history entry (quick mode has none), and
    // the entry keeps its scenes.
    ASSERT_TRUE(wait_for([&] { return e.get_result().contains("hist_id"); }, 30));
    const std::string hid = e.get_result()["hist_id"].get<std::string>();
    EXPECT_EQ(e.history_record(hid)["data"]["scenes"], scenes);
    const Record current = e.frame_range(nullptr, 0, 1e9, 400);
    const Record stored = e.frame_range(hid, 0, 1e9, 400);
    if (!c.latency && !c.use_perfetto) {
      const Record none{{"ok", false}, {"message", "这次测试没有逐帧数据（快速模式或较早的记录）"}};
      EXPECT_EQ(current, none);
      EXPECT_EQ(stored, none);
      continue;
    }
    ASSERT_EQ(current["ok"], true) << current.dump();
    EXPECT_EQ(current["data"]["frames"].get<long long>(),
              res["stats"]["frames"].get<long long>() - res["stats"]["segments"].get<long long>());
    EXPECT_EQ(stored, current);
    // The whole run as one stretch gives the run's statistics, but for the per-second average
    // and the time lost between latency polls.
    Record whole = e.frame_stats(hid, 0, 1e9)["data"];
    Record own = res["stats"];
    own.erase("avg_fps_sampled");
    own.erase("gap_s");
    EXPECT_EQ(whole, own);
  }
}

}  // namespace
}  // namespace corvane
