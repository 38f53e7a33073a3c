#include "core/metrics.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "phone_fixture.h"

namespace corvane {
namespace {

using testing_support::phone_fixture;

// What the script's grep keeps of a battery dump.
std::vector<std::string> grep_battery(const std::string& dump) {
  std::vector<std::string> kept;
  for (auto line : lines(dump))
    for (const char* key : {"Battery current", "Charger voltage", "PhoneTemp", "current now", "voltage:", "level:",
                            "USB powered", "AC powered"})
      if (contains(line, key)) {
        kept.emplace_back(line);
        break;
      }
  return kept;
}

std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(SnapshotSections, MarkersSplitAndEmptySectionsStayEmpty) {
  const auto s = split_sections("noise before\n@@BAT\n  level: 80  \n@@TEMP\n@@STAT\ncpu 1 2 3 4 5\n@@FREQ\n"
                                "1804800\n300000\n@@GPU\n@@GPUPCT\n/sys/kernel/gpu/gpu_busy: 37%\n");
  ASSERT_EQ(s.bat.size(), 1u);
  EXPECT_EQ(s.bat[0], "level: 80");
  EXPECT_TRUE(s.temp.empty());
  EXPECT_EQ(s.stat.size(), 1u);
  EXPECT_EQ(s.freq.size(), 2u);
  EXPECT_TRUE(s.gpu.empty());
  EXPECT_EQ(s.gpu_pct, (std::vector<std::string_view>{"/sys/kernel/gpu/gpu_busy: 37%"}));
  const auto none = split_sections("");
  EXPECT_TRUE(none.bat.empty() && none.temp.empty() && none.stat.empty() && none.freq.empty() && none.gpu.empty() &&
              none.gpu_pct.empty());
}

TEST(Battery, RealSamsungDump) {
  const auto kept = grep_battery(phone_fixture("github-mcloud-device-issue150-samsung.txt"));
  const auto r = parse_battery(views(kept));
  EXPECT_EQ(r.current, 0);  // Samsung's "current now: 0"
  EXPECT_EQ(r.voltage, 4312);
  EXPECT_EQ(r.level, 100);
  EXPECT_TRUE(r.charging);  // USB powered: true
  EXPECT_FALSE(r.phone_temp_c);
}

TEST(Battery, RealAndroid14DumpHasNoCurrent) {
  const auto kept = grep_battery(phone_fixture("github-clusterfuzz-pr4327-android14-capacity-level.txt"));
  const auto r = parse_battery(views(kept));
  EXPECT_FALSE(r.current);
  EXPECT_EQ(r.voltage, 4200);  // not "Max charging voltage"
  EXPECT_EQ(r.level, 80);      // not "Capacity level"
  EXPECT_TRUE(r.charging);
}

TEST(Battery, LineRules) {
  struct Case { std::vector<std::string_view> lines; std::optional<long long> current, voltage; bool charging;
                std::optional<double> phone_temp; };
  const Case cases[] = {
      // AC true then USB false: charging stays true.
      {{"AC powered: true", "USB powered: false"}, {}, {}, true, {}},
      {{"USB powered: false", "AC powered: false"}, {}, {}, false, {}},
      // Vendor lines, case-insensitive; the value is after the last colon; later lines win.
      {{"Battery current : -1520", "Charger voltage: 5010", "PhoneTemp: 362"}, -1520, 5010, false, 36.2},
      {{"current now: 120", "current now: 130"}, 130, {}, false, {}},
      // A value that does not parse is ignored, the earlier one stays.
      {{"voltage: 4000", "voltage: n/a"}, {}, 4000, false, {}},
      // "Current now:" with a capital is not the Samsung line.
      {{"Current now: 55"}, {}, {}, false, {}},
  };
  for (const auto& c : cases) {
    const auto r = parse_battery(c.lines);
    EXPECT_EQ(r.current, c.current) << c.lines[0];
    EXPECT_EQ(r.voltage, c.voltage) << c.lines[0];
    EXPECT_EQ(r.charging, c.charging) << c.lines[0];
    EXPECT_EQ(r.phone_temp_c, c.phone_temp) << c.lines[0];
  }
}

TEST(CurrentFallback, TwosComplementWordOfFirstPrefixedLine) {
  EXPECT_EQ(parse_current_fallback(phone_fixture("github-ADB-Explorer-test-fixture-current-now-charging-usb.txt")),
            -340.0);
  struct Case { const char* reply; std::optional<double> want; };
  const Case cases[] = {
      {"Result: Parcel(\n  0x00000000: 00000000 00000000 00000001 fffe7960 '....'\n", -100.0},
      {"Result: Parcel(0x00000000: 00000000 00000000 00000001 000186a0 '....')", {}},  // prefix not at line start
      {"  0x00000000: 00000000 00000000 00000001 000186A0 '....'", 100.0},
      {"  0x00000000: 00000000 00000000\n  0x00000000: 00000000 00000000 00000001 000186a0", {}},  // first only
      {"  0x00000000: 00000000 00000000 00000001 zzzz '.'", {}},
      {"  0x00000000: 00000000 00000000 00000001 1fffffffff", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_current_fallback(c.reply), c.want) << c.reply;
}

TEST(Thermal, ValueScalesAndRange) {
  struct Case { const char* temp; std::optional<double> want; };
  const Case cases[] = {{"35600", 35.6}, {"36", 36.0}, {"200", {}}, {"-25000", {}}, {"0", 0.0},
                        {"149999", 150.0}, {"-19999", -20.0}, {"abc", {}}, {"", {}}};
  for (const auto& c : cases) {
    const std::string type = "/sys/class/thermal/thermal_zone3/type:skin";
    const std::string temp = std::string("/sys/class/thermal/thermal_zone3/temp:") + c.temp;
    const auto r = parse_thermal({type, temp});
    if (!c.want) {
      EXPECT_TRUE(r.temps.empty()) << c.temp;
      continue;
    }
    ASSERT_EQ(r.temps.size(), 1u) << c.temp;
    EXPECT_EQ(r.temps[0], (ZoneTemp{"thermal_zone3", "skin", *c.want})) << c.temp;
  }
}

TEST(Thermal, MaximaSelectionAndFallbacks) {
  struct Case { std::vector<std::pair<std::string, std::string>> zones;  // name, temp
                std::optional<double> soc, body, battery, max; };
  const Case cases[] = {
      {{{"cpu-1-0-usr", "45000"}, {"gpuss-0", "47000"}, {"CPU0", "60000"}, {"batt_therm", "33000"}},
       47.0, {}, {}, 47.0},
      // A zone at 99 or more is listed but counts for nothing.
      {{{"cpu-0-0-usr", "105000"}, {"skin", "38000"}}, {}, 38.0, {}, 38.0},
      {{{"skin", "0"}, {"battery", "31500"}}, {}, 0.0, 31.5, 31.5},
      {{{"shell_front", "33000"}, {"shell_back", "34000"}, {"batt_temp", "30000"}}, {}, 34.0, 30.0, 34.0},
      {{{"battery", "31000"}, {"batt_m_temp", "32000"}}, {}, {}, 32.0, 32.0},
      {{{"xo_therm", "30000"}}, {}, {}, {}, {}},
      // Exynos and Tensor die zones count by their whole names, case and all.
      {{{"BIG", "52000"}, {"G3D", "54000"}, {"LITTLE", "41000"}, {"battery", "31000"}}, 54.0, {}, 31.0, 54.0},
      {{{"TPU", "40000"}, {"AUR", "39000"}, {"ISP", "38000"}, {"MID", "45000"}}, 45.0, {}, {}, 45.0},
      {{{"big", "52000"}, {"BIGGER", "53000"}, {"g3d", "54000"}, {"battery", "31000"}}, {}, {}, 31.0, 31.0},
      // Tensor's "soc" (a charge, not a temperature) and board "soc_therm" are no SoC zone.
      {{{"soc", "43"}, {"soc_therm", "35000"}, {"battery", "30000"}}, {}, {}, 30.0, 30.0},
      // MediaTek: the hottest-sensor zone and the legacy CPU zone.
      {{{"soc_max", "61000"}, {"mtktscpu", "58000"}, {"mtktsbattery", "33000"}}, 61.0, {}, {}, 61.0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> text;
    for (size_t i = 0; i < c.zones.size(); ++i) {
      const auto dir = "/sys/class/thermal/thermal_zone" + std::to_string(i);
      text.push_back(dir + "/type:" + c.zones[i].first);
      text.push_back(dir + "/temp:" + c.zones[i].second);
    }
    const auto r = parse_thermal(views(text));
    EXPECT_EQ(r.temps.size(), c.zones.size());
    EXPECT_EQ(r.soc, c.soc) << c.zones[0].first;
    EXPECT_EQ(r.body, c.body) << c.zones[0].first;
    EXPECT_EQ(r.battery, c.battery) << c.zones[0].first;
    EXPECT_EQ(r.max, c.max) << c.zones[0].first;
  }
}

TEST(Thermal, RealPixel8aListing) {
  std::vector<std::string> temp_lines;
  const std::string listing = phone_fixture("github-devicewatch-fixture-pixel8a-thermal-cpufreq-mali.txt");
  for (auto line : lines(listing))
    if (contains(line, "/thermal/thermal_zone")) temp_lines.emplace_back(line);
  const auto r = parse_thermal(views(temp_lines));
  ASSERT_EQ(r.temps.size(), 28u);  // every zone reads in range, 0 and plain degrees included
  // Zones keep the order of their first line: the listing is sorted lexically.
  EXPECT_EQ(r.temps[0].zone, "thermal_zone0");
  EXPECT_EQ(r.temps[0].name, "BIG");
  EXPECT_EQ(r.temps[2].zone, "thermal_zone10");
  EXPECT_EQ(r.temps[2].temp_c, 24.7);
  auto find = [&](const std::string& name) {
    for (const auto& t : r.temps)
      if (t.name == name) return t.temp_c;
    return -1.0;
  };
  EXPECT_EQ(find("battery_cycle"), 0.4);  // 411 reads as thousandths
  EXPECT_EQ(find("soc"), 43.0);           // plain degrees
  EXPECT_EQ(find("mdis_morepower"), 0.0);
  // The die zones (BIG, MID, LITTLE, G3D, ISP, TPU, AUR: 26.0 the hottest) give the SoC
  // temperature and so the maximum; "soc" (43) and "soc_therm" are not among them.
  EXPECT_EQ(r.soc, 26.0);
  EXPECT_FALSE(r.body);
  EXPECT_EQ(r.battery, 24.9);
  EXPECT_EQ(r.max, 26.0);
}

TEST(Thermal, MalformedLinesAreSkippedOneByOne) {
  const auto r = parse_thermal({"no colon here", "/sys/class/thermal/thermal_zone1/temp:41000",
                                "/sys/class/thermal/thermal_zone2/type:cpu-big", "/sys/class/thermal/thermal_zone2/temp:x",
                                "/sys/class/thermal/thermal_zone3/mode:enabled", "thermal_zone4/temp:30000"});
  ASSERT_EQ(r.temps.size(), 2u);
  EXPECT_EQ(r.temps[0], (ZoneTemp{"thermal_zone1", "", 41.0}));  // a zone that printed no type
  EXPECT_EQ(r.temps[1].zone, "thermal_zone4");
}

TEST(CpuLoad, StatLinesAndDeltas) {
  std::string first_cpu_line;
  const std::string stat = phone_fixture("github-blog-android-perf-proc-stat.txt");
  for (auto line : lines(stat))
    if (line.substr(0, 4) == "cpu ") first_cpu_line = std::string(line);
  const auto t = parse_cpu_times(first_cpu_line);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 207510582);  // user..steal, guest columns left out
  EXPECT_EQ(t->idle, 182860463);   // idle + iowait

  EXPECT_FALSE(parse_cpu_times("       user   nice   system   idle     iowait  irq   softirq"));
  EXPECT_FALSE(parse_cpu_times("cpu0 1 2 3 4 5"));
  EXPECT_FALSE(parse_cpu_times("cpu 1 2 3"));
  const auto short_line = parse_cpu_times("cpu 10 x 30 40");  // four values: no iowait, x counts 0
  ASSERT_TRUE(short_line);
  EXPECT_EQ(short_line->total, 80);
  EXPECT_EQ(short_line->idle, 40);

  EXPECT_EQ(cpu_load({1000, 600}, {1400, 900}), 25.0);
  EXPECT_FALSE(cpu_load({1000, 600}, {1000, 600}));
  EXPECT_FALSE(cpu_load({1000, 600}, {900, 600}));
}

TEST(Frequencies, HalvesToEvenAndUnreadableSkipped) {
  EXPECT_EQ(parse_core_freqs({"1804800", "1804500", "", "offline", "300000"}),
            (std::vector<long long>{1805, 1804, 300}));
}

TEST(GpuLoad, BusyOverTotal) {
  struct Case { std::vector<std::string_view> lines; std::optional<double> want; };
  const Case cases[] = {{{"      0       0"}, 0.0},       {{"  50  200"}, 25.0},  {{"x 200"}, {}},
                        {{"300 200"}, 150.0},              {{"50"}, {}},           {{}, {}},
                        {{"1 3", "9 9"}, 33.3}};
  for (const auto& c : cases) EXPECT_EQ(parse_gpu_load(c.lines), c.want);
}

// The percentage nodes as the snapshot's grep lists them, in each vendor's own print form.
TEST(GpuLoad, PercentageNodes) {
  struct Case { std::vector<std::string_view> lines; std::optional<double> want; };
  const Case cases[] = {
      {{"/sys/class/misc/mali0/device/utilization:52"}, 52.0},  // Pixel kbase "%d"
      {{"/sys/kernel/gpu/gpu_busy: 37%"}, 37.0},                // Exynos "%3d%%"
      {{"/sys/kernel/gpu/gpu_busy:100%"}, 100.0},
      {{"/sys/kernel/gpu/gpu_busy:  0%"}, 0.0},
      {{"/sys/kernel/ged/hal/gpu_utilization:32 68 0"}, 32.0},  // MediaTek GED: loading block idle
      {{"/sys/module/ged/parameters/gpu_loading:45"}, 45.0},
      // Out of range, or not a number: that node is skipped and the next one answers.
      {{"/sys/class/misc/mali0/device/utilization:101", "/sys/kernel/gpu/gpu_busy: 12%"}, 12.0},
      {{"/sys/kernel/gpu/gpu_busy:-3%", "/sys/module/ged/parameters/gpu_loading:7"}, 7.0},
      {{"/sys/kernel/gpu/gpu_busy:n/a", "/sys/kernel/gpu/gpu_busy:%"}, {}},
      {{"/sys/kernel/ged/hal/gpu_utilization:", "no colon 40"}, {}},
      {{"/sys/kernel/gpu/gpu_busy:37.5%"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gpu_percent(c.lines), c.want) << (c.lines.empty() ? "" : c.lines[0]);
}

TEST(GpuLoad, QualcommPairFirstThenPercentages) {
  SnapshotSections s;
  s.gpu = {"     50     200"};
  s.gpu_pct = {"/sys/kernel/gpu/gpu_busy: 90%"};
  EXPECT_EQ(gpu_load(s), 25.0);
  s.gpu = {"x 200"};
  EXPECT_EQ(gpu_load(s), 90.0);
  s.gpu.clear();
  EXPECT_EQ(gpu_load(s), 90.0);
  s.gpu_pct = {"/sys/kernel/gpu/gpu_busy:250%"};
  EXPECT_FALSE(gpu_load(s));
}

TEST(Snapshot, RecordShapeAndPower) {
  BatteryReading b;
  b.current = -500;
  b.voltage = 4000;
  b.level = 77;
  const auto rec = to_record(make_snapshot(b, {}, std::nullopt, {1805, 2400}, 12.5, 2, true, std::nullopt, 1700000000.5));
  EXPECT_EQ(json_line(rec),
            "{\"power\": {\"current_ma\": -500, \"voltage_mv\": 4000, \"power_mw\": 4000.0, \"battery_pct\": 77, "
            "\"charging\": false, \"phone_temp_c\": null, \"cells\": 2, \"dual\": true}, \"gpu\": {\"util_pct\": 12.5, "
            "\"freq_mhz\": null}, \"temps\": [], \"soc_temp_c\": null, \"body_temp_c\": null, \"battery_temp_c\": "
            "null, \"max_temp_c\": null, \"cpu\": {\"load_pct\": null, \"freqs_mhz\": [1805, 2400], "
            "\"avg_freq_mhz\": 2102, \"cores\": 2}, \"ts\": 1700000000.5}");

  // The fallback current is a double; power needs both current and voltage.
  BatteryReading nothing;
  const auto fb = to_record(make_snapshot(nothing, {}, std::nullopt, {}, std::nullopt, 1, false, -100.0, 0));
  EXPECT_EQ(fb["power"]["current_ma"], Record(-100.0));
  EXPECT_TRUE(fb["power"]["power_mw"].is_null());
  EXPECT_TRUE(fb["cpu"]["avg_freq_mhz"].is_null());
  EXPECT_EQ(fb["cpu"]["cores"], 0);

  BatteryReading zero;
  zero.current = 0;
  zero.voltage = 4300;
  EXPECT_EQ(make_snapshot(zero, {}, {}, {}, {}, 1, false, {}, 0).power.power_mw, 0.0);
}

}  // namespace
}  // namespace corvane
