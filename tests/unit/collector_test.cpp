#include "core/collector.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "base/clock.h"

namespace corvane {
namespace {

// One collector CSV line of `n` fields, all empty except those given.
std::string line(size_t n, const std::map<size_t, std::string>& fields) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    if (auto it = fields.find(i); it != fields.end()) s += it->second;
  }
  return s;
}

const std::string kHeader = "t,cur,volt,temp,temp_milli,f5,f6,gpu_busy,gpu_total,freqs,cpu_busy,cpu_idle\n";

// The rows of the lines in their stored form.
Record parse(const std::vector<std::string>& body, bool dual = false) {
  std::string text = kHeader;
  for (const auto& l : body) text += l + "\n";
  return to_record(parse_collector_csv(text, dual));
}

TEST(CollectorCsv, LineLengthAndOptionalFields) {
  EXPECT_TRUE(parse({line(11, {{0, "5"}}), line(11, {{0, "6"}})}).empty());
  const auto twelve = parse({line(12, {{0, "5"}})});
  ASSERT_EQ(twelve.size(), 1u);
  EXPECT_EQ(json_line(twelve[0]),
            "{\"t\": 0, \"cpu\": null, \"temp\": null, \"power\": null, \"cur\": null, \"cur_raw\": null, "
            "\"volt\": null, \"freqs\": [], \"gpu\": null, \"charging\": false, \"br\": null, \"mem\": null, "
            "\"hz\": null, \"soc\": null}");
  const auto full = parse({line(17, {{0, "9"}, {13, "1"}, {14, "120.5"}, {15, "88"}, {16, "3000"}})});
  EXPECT_EQ(full[0]["charging"], true);
  EXPECT_EQ(full[0]["hz"], Record(120.5));
  EXPECT_EQ(full[0]["br"], 88);
  EXPECT_EQ(full[0]["mem"], 3000);
  const auto odd = parse({line(15, {{0, "9"}, {13, "2"}, {14, "fast"}}), line(15, {{0, "10"}, {14, " "}})});
  EXPECT_EQ(odd[0]["charging"], false);
  EXPECT_TRUE(odd[0]["hz"].is_null());
  EXPECT_TRUE(odd[1]["hz"].is_null());
}

TEST(CollectorCsv, TimesRepeatsAndDamagedLines) {
  const auto rows = parse({line(12, {{0, "100"}}), line(12, {{0, "100"}}), line(12, {{0, "101"}}),
                           line(12, {{0, "100"}}), line(12, {{0, "x"}}), line(12, {}), "garbage",
                           "\xff\xfe,,,", line(12, {{0, " 103 "}})});
  std::vector<long long> ts;
  for (const auto& r : rows) ts.push_back(r["t"].get<long long>());
  EXPECT_EQ(ts, (std::vector<long long>{0, 1, 0, 3}));
  // Only the header is skipped; an empty file and CR LF line ends are fine.
  EXPECT_TRUE(parse_collector_csv("", false).empty());
  EXPECT_EQ(to_record(parse_collector_csv(kHeader + line(12, {{0, "1"}, {2, "4000"}}) + "\r\n", false))[0]["volt"], 4000);
}

TEST(CollectorCsv, ValuesFromFields) {
  struct Case { std::map<size_t, std::string> fields; const char* key; Record want; };
  const Case cases[] = {
      {{{4, "35000"}}, "temp", 35.0},
      {{{4, "0"}, {3, "312"}}, "temp", 31.2},
      {{{4, "150"}, {3, "0"}}, "temp", nullptr},
      {{{4, "junk"}, {3, "305"}}, "temp", 30.5},
      {{{5, "48250"}}, "soc", 48.2},
      {{{5, "x"}}, "soc", nullptr},
      {{{7, "50"}, {8, "200"}}, "gpu", 25.0},
      {{{7, "50"}, {8, "0"}}, "gpu", 0.0},
      {{{8, "0"}}, "gpu", 0.0},
      {{{7, "50"}}, "gpu", nullptr},
      {{{7, "1"}, {8, "3"}}, "gpu", 33.3},
      {{{9, "1804800;abc; 2400000 ;;-5;300000"}}, "freqs", Record({1804, 2400, 300})},
      {{{1, "-512"}, {2, "4012000"}}, "power", 2054144.0},
      {{{1, "0"}, {2, "4000"}}, "power", nullptr},
      {{{1, "0"}, {2, "4000"}}, "cur", 0},
      {{{1, "500"}, {2, "0"}}, "power", nullptr},
      {{{1, "500"}, {2, "x"}}, "volt", nullptr},
      {{{1, " 500 "}}, "cur_raw", 500},
      {{{1, "5e2"}, {2, "4000"}}, "cur", nullptr},
  };
  for (const auto& c : cases) {
    auto fields = c.fields;
    fields[0] = "7";
    const auto rows = parse({line(12, fields)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][c.key], c.want) << c.key << " from " << line(12, fields);
  }
}

TEST(CollectorCsv, CpuLoadFromBusyAndIdleDeltas) {
  const auto rows = parse({line(12, {{0, "1"}, {10, "1000"}, {11, "5000"}}),
                           line(12, {{0, "2"}, {10, "1300"}, {11, "5100"}}),
                           line(12, {{0, "3"}, {10, "1300"}}),  // incomplete: keeps the pair
                           line(12, {{0, "4"}, {10, "1400"}, {11, "5400"}}),
                           line(12, {{0, "5"}, {10, "1400"}, {11, "5400"}})});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0]["cpu"].is_null());
  EXPECT_EQ(rows[1]["cpu"], Record(75.0));
  EXPECT_TRUE(rows[2]["cpu"].is_null());
  EXPECT_EQ(rows[3]["cpu"], Record(25.0));  // from row 2: 100 busy, 300 idle
  EXPECT_TRUE(rows[4]["cpu"].is_null());    // no time passed
}

TEST(CollectorCsv, ChargeCounterEstimatesTheMissingCurrent) {
  auto at = [](int t, const char* counter) {
    return line(13, {{0, std::to_string(t)}, {2, "4000"}, {12, counter}});
  };
  const auto rows = parse({at(0, "1000000"), at(5, "1000000"), at(10, "999000"), at(11, "999000"),
                           at(12, "990000"), at(13, "989866")});
  ASSERT_EQ(rows.size(), 6u);
  for (int i : {0, 1}) {
    EXPECT_TRUE(rows[i]["cur"].is_null());
    EXPECT_TRUE(rows[i]["power"].is_null());
  }
  EXPECT_EQ(rows[2]["cur"], 360);
  EXPECT_EQ(rows[2]["power"], Record(1440.0));
  EXPECT_TRUE(rows[2]["cur_raw"].is_null());
  EXPECT_EQ(rows[3]["cur"], 360);  // unchanged counter: the estimate stays
  EXPECT_EQ(rows[4]["cur"], 360);  // 9000 uAh in 2 s is 16200 mA: discarded
  EXPECT_EQ(rows[5]["cur"], 482);  // measured from the discarded reading: 134 * 3.6 = 482.4
  // A current in field 1 wins over the estimate.
  const auto mixed = parse({at(0, "1000000"), at(10, "999000"), line(13, {{0, "11"}, {1, "-700"}, {2, "4000"}, {12, "999000"}})});
  EXPECT_EQ(mixed[2]["cur"], -700);
  EXPECT_EQ(mixed[2]["power"], Record(2800.0));
}

TEST(CollectorCsv, DualCellDoublesPowerOnly) {
  const auto l = line(12, {{0, "1"}, {1, "-500"}, {2, "4000000"}});
  EXPECT_EQ(parse({l}, false)[0]["power"], Record(2000000.0));
  EXPECT_EQ(parse({l}, true)[0]["power"], Record(4000000.0));
  EXPECT_EQ(parse({l}, true)[0]["cur"], -500);
}

MetricsSnapshot snapshot_with(std::optional<double> battery_temp, std::optional<double> max_temp) {
  MetricsSnapshot s;
  s.power.current_ma = -100.0;
  s.power.voltage_mv = 4000;
  s.power.power_mw = 400.0;
  s.gpu_util_pct = 12.5;
  s.battery_temp_c = battery_temp;
  s.max_temp_c = max_temp;
  s.soc_temp_c = 44.5;
  s.cpu.load_pct = 40.0;
  s.cpu.freqs_mhz = {1805, 2400};
  return s;
}

Record host_record(const MetricsSnapshot& snapshot, double t) { return to_record(host_row(snapshot, t)); }

// The CSV read while it grows, in pieces cut anywhere (inside a line, inside the header, at a
// line end): the rows are those of the whole file, each given once, by the read that completes
// its line; what the feed took is always whole lines, the next read's start.
TEST(CollectorCsv, ReadAsItGrowsGivesTheRowsOfTheWholeFile) {
  std::string text = kHeader;
  for (int i = 0; i < 12; ++i)
    text += line(17, {{0, std::to_string(500 + i)}, {1, std::to_string(-300 - i)}, {2, "4000000"},
                      {10, std::to_string(1000 + 37 * i)}, {11, std::to_string(5000 + 60 * i)}, {12, "2500000"}}) +
            "\n";
  const auto whole = parse_collector_csv(text, true);
  ASSERT_EQ(whole.size(), 12u);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, kHeader.size(), std::size_t{50}, text.size()}) {
    SCOPED_TRACE(piece);
    CollectorCsvFeed feed(true);
    std::vector<MetricRow> rows;
    std::size_t arrived = 0;  // how much of the file exists at each read
    while (feed.taken() < text.size()) {
      arrived = std::min(text.size(), arrived + piece);
      const auto got = feed.feed(std::string_view(text).substr(feed.taken(), arrived - feed.taken()));
      rows.insert(rows.end(), got.begin(), got.end());
      EXPECT_TRUE(feed.taken() == 0 || text[feed.taken() - 1] == '\n') << feed.taken();
    }
    EXPECT_EQ(rows, whole);
  }
}

TEST(HostRow, KeysAndTemperatureChoice) {
  EXPECT_EQ(json_line(host_record(snapshot_with(31.5, 45.0), 1.5)),
            "{\"t\": 1.5, \"cpu\": 40.0, \"freq\": 2102, \"freqs\": [1805, 2400], \"temp\": 31.5, \"power\": 400000.0, "
            "\"cur\": -100.0, \"volt\": 4000, \"gpu\": 12.5, \"soc\": 44.5}");
  EXPECT_EQ(host_record(snapshot_with(0.0, 45.0), 0)["temp"], Record(45.0));
  EXPECT_EQ(host_record(snapshot_with(std::nullopt, 45.0), 0)["temp"], Record(45.0));
  EXPECT_TRUE(host_record(snapshot_with(std::nullopt, std::nullopt), 0)["temp"].is_null());
  // A snapshot that read nothing: its row is all nulls and an empty list.
  EXPECT_EQ(json_line(host_record(MetricsSnapshot{}, 2.0)),
            "{\"t\": 2.0, \"cpu\": null, \"freq\": null, \"freqs\": [], \"temp\": null, \"power\": null, "
            "\"cur\": null, \"volt\": null, \"gpu\": null, \"soc\": null}");
  // The battery's whole milliamperes stay whole; 0.0 stays 0.0; tenths of a milliwatt come out
  // as whole microwatts.
  MetricsSnapshot tiny = snapshot_with(31.5, 45.0);
  tiny.power.current_ma = 350LL;
  tiny.power.power_mw = 0.0;
  EXPECT_EQ(json_line(host_record(tiny, 0)["cur"]), "350");
  EXPECT_EQ(host_record(tiny, 0)["power"], Record(0.0));
  tiny.power.power_mw = 1234.1;
  EXPECT_EQ(host_record(tiny, 0)["power"], Record(1234100.0));
}

// A clock that moves only when the code under test waits or a fake reader says so.
struct FakeClock {
  double now = 1000.0;
  std::vector<double> waits;
  int rounds_left = 0;
  ClockOverride seam{{[this] { return now; }, [this] { return now; },
                      [this](Event& stop, double s) {
                        waits.push_back(s);
                        now += s;
                        if (--rounds_left <= 0) stop.set();
                        return stop.is_set();
                      }}};
};

TEST(HostSampler, SlowSnapshotsAndFailures) {
  FakeClock clock;
  clock.rounds_left = 4;
  int calls = 0;
  auto snapshot = [&]() -> MetricsSnapshot {
    ++calls;
    clock.now += calls == 3 ? 0.1 : 1.5;
    if (calls == 2) throw std::runtime_error("adb gone");
    return snapshot_with(30.0, 40.0);
  };
  Event stop;
  std::mutex lock;
  std::vector<MetricRow> series;
  sample_metrics(1000.0, stop, snapshot, lock, series);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(clock.waits.size(), 4u);
  const double want_waits[] = {0.2, 0.2, 0.9, 0.2};  // at least 0.2, else the rest of the second
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(clock.waits[k], want_waits[k], 1e-9);
  std::vector<double> ts;
  for (const auto& r : series) ts.push_back(row_seconds(r));
  EXPECT_EQ(ts, (std::vector<double>{1.5, 3.5, 5.9}));  // a row every 1.7 s; the failed round left none

  // A stop set before the start: no snapshot at all.
  Event stopped;
  stopped.set();
  sample_metrics(0, stopped, snapshot, lock, series);
  EXPECT_EQ(calls, 4);
}

TEST(HostSampler, RealStopEndsTheWaitAtOnce) {
  Event stop;
  std::mutex lock;
  std::vector<MetricRow> series;
  std::thread sampler([&] { sample_metrics(wall_seconds(), stop, [] { return MetricsSnapshot{}; }, lock, series); });
  while (true) {
    {
      std::lock_guard guard(lock);
      if (!series.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double t = mono_seconds();
  stop.set();
  sampler.join();
  EXPECT_LT(mono_seconds() - t, 0.5);
  EXPECT_EQ(series.size(), 1u);
}

TEST(CounterProbe, RatesAndSeries) {
  FakeClock clock;
  const std::vector<std::optional<long long>> readings = {1000, 1100, 1100, std::nullopt, 950, 1010};
  clock.rounds_left = static_cast<int>(readings.size()) + 1;
  size_t i = 0;
  auto read = [&]() -> std::optional<long long> {
    if (i == readings.size()) throw std::runtime_error("layer gone");
    return readings[i++];
  };
  Event stop;
  std::mutex lock;
  CounterSeries series;
  std::vector<LivePoint> live;
  counter_probe(1000.0, stop, read, lock, series, live);
  // 1100 -> 1100 is 0, a failed read keeps the previous reading, 1100 -> 950 went back. Each
  // rate carries the wall-clock time of the reading that ends it.
  EXPECT_EQ(live, (std::vector<LivePoint>{{1001.0, 100.0}, {1005.0, 60.0}}));
  ASSERT_EQ(series.size(), 5u);
  EXPECT_EQ(series[0], (CounterSample{0.0, 1000}));
  EXPECT_EQ(series[3], (CounterSample{4.0, 950}));
  EXPECT_EQ(series[4], (CounterSample{5.0, 1010}));
  for (double w : clock.waits) EXPECT_EQ(w, 1.0);
}

TEST(CounterProbe, LiveRatesKeepTheLast1200) {
  FakeClock clock;
  clock.rounds_left = 2;
  long long n = 0;
  Event stop;
  std::mutex lock;
  CounterSeries series;
  std::vector<LivePoint> live(1200, LivePoint{0, 1.0});
  live[0].fps = -1.0;
  counter_probe(0, stop, [&] { return n += 60; }, lock, series, live);
  ASSERT_EQ(live.size(), 1200u);
  EXPECT_EQ(live.front().fps, 1.0);
  EXPECT_EQ(live.back().fps, 60.0);
}

}  // namespace
}  // namespace corvane
