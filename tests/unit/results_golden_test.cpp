// Golden comparisons of what a run leaves behind, byte for byte: the statistics, series and
// raw counts that recorded frames give, and for each stored result the history file, the CSV
// and the page's `result` reply after the run-end save and the finalization.
//
// The expected files live in tests/fixtures/golden. After an intended change of one of these
// forms, run the test with CORVANE_UPDATE_GOLDEN=1 to rewrite them and review the difference.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "app/results/csv_export.h"
#include "app/results/finalize.h"
#include "app/window/gui_server.h"
#include "app/results/history.h"
#include "base/record.h"
#include "core/analysis.h"
#include "core/frame_file.h"
#include "core/run_figures.h"
#include "core/run_result.h"
#include "fake_clock.h"
#include "result_fixture.h"
#include "scratch.h"

namespace corvane {
namespace {

using testing::read_file;
using testing::result_fixture;
using testing::write_file;

const fs::path GOLDEN_DIR = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/golden";

// Compares `actual` with the golden file `name`, or rewrites the file when asked to.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path file = GOLDEN_DIR / name;
  if (std::getenv("CORVANE_UPDATE_GOLDEN")) write_file(file, actual);
  ASSERT_TRUE(fs::exists(file)) << file << " is missing (CORVANE_UPDATE_GOLDEN=1 writes it)";
  const std::string expected = read_file(file);
  if (expected == actual) return;
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  ADD_FAILURE() << name << " differs from byte " << at << ": expected \"" << expected.substr(at, 80)
                << "\", got \"" << actual.substr(at, 80) << "\"";
}

// tests/fixtures/golden/frames.txt: segments of timestamps, then the counter readings.
struct RecordedFrames {
  Segments segments;
  std::vector<CounterSample> counter;
};

RecordedFrames recorded_frames() {
  RecordedFrames out;
  std::istringstream in(read_file(GOLDEN_DIR / "frames.txt"));
  out.segments.emplace_back();
  bool counter = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "counter") {
      counter = true;
    } else if (counter) {
      std::istringstream cells(line);
      CounterSample s;
      cells >> s.first >> s.second;
      out.counter.push_back(s);
    } else if (line.empty()) {
      out.segments.emplace_back();
    } else {
      out.segments.back().push_back(std::stoll(line));
    }
  }
  return out;
}

template <class T>
std::optional<T> stored(const Record& row, const char* key) {
  const auto& value = row.at(key);
  return value.is_null() ? std::nullopt : std::optional<T>(value.get<T>());
}

// A stored collector row read back into the collector's own row: the result writes it again.
MetricRow collector_row(const Record& row) {
  CollectorRow r;
  r.t = row.at("t").get<long long>();
  r.cpu = stored<double>(row, "cpu");
  r.temp = stored<double>(row, "temp");
  r.power = stored<double>(row, "power");
  r.cur = stored<long long>(row, "cur");
  r.cur_raw = stored<long long>(row, "cur_raw");
  r.volt = stored<long long>(row, "volt");
  r.freqs = row.at("freqs").get<std::vector<long long>>();
  r.gpu = stored<double>(row, "gpu");
  r.charging = row.at("charging").get<bool>();
  r.br = stored<long long>(row, "br");
  r.mem = stored<long long>(row, "mem");
  r.hz = stored<double>(row, "hz");
  r.soc = stored<double>(row, "soc");
  return r;
}

std::string computed_text(RunStats stats, const FpsSeries& series, const std::vector<int64_t>& raw) {
  add_sampled_average(stats, series);
  return json_line(Record{{"stats", to_record(stats)}, {"series", to_record(series)}, {"raw_series", raw}}) + "\n";
}

TEST(GoldenCompute, RecordedFramesGiveTheStoredFigures) {
  const RecordedFrames rec = recorded_frames();
  ASSERT_EQ(rec.segments.size(), 2u);
  ASSERT_GT(rec.counter.size(), 40u);

  // The latency source hands over one list, the Perfetto source its segments.
  const Timestamps& one = rec.segments[0];
  expect_golden("compute_latency.json",
                computed_text(stats(one, 120.0, true), fps_series(one, 120.0), raw_frame_counts(one)));
  expect_golden("compute_segments.json",
                computed_text(stats_segmented(rec.segments, 120.0, true),
                              fps_series_segmented(rec.segments, 120.0), raw_frame_counts(rec.segments)));
  const auto quick = counter_series_stats(rec.counter, rec.counter.front().first - 0.5, 60.0);
  expect_golden("compute_counter.json", computed_text(quick.stats, quick.series, {}));
}

// Runs of the program against the simulated phone, kept as the program stored and printed
// them: <name>.frames is the history entry's file of every frame, <name>.printed.json the
// console's --json line: a latency run and a Perfetto run. Their frames and readings, made
// into a result again, give the same line byte for byte. (Marked runs cannot be replayed so:
// the result keeps a scene's start to a tenth of a second, not the moment of its mark.)
TEST(GoldenCompute, StoredRunsGiveTheirPrintedResultAgain) {
  for (const std::string name : {"run_latency", "run_perfetto"}) {
    SCOPED_TRACE(name);
    std::string printed = read_file(GOLDEN_DIR / (name + ".printed.json"));
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
    const Record was = Record::parse(printed);
    const auto frames = decode_frames(read_file(GOLDEN_DIR / (name + ".frames")));
    ASSERT_TRUE(frames.has_value());

    GatheredFrames gathered;
    gathered.source = was["source"].get<std::string>();
    gathered.frames = *frames;
    RunFacts facts;
    facts.decision = was["decision"].get<std::string>();
    facts.pkg = was["pkg"].get<std::string>();
    if (was["layer"].is_string()) facts.layer = was["layer"].get<std::string>();
    facts.refresh_hz_end = was["refresh_hz_end"].get<double>();
    facts.start_time = was["start_time"].get<std::string>();
    for (const auto& row : was["metrics"]) facts.metrics.push_back(collector_row(row));
    for (const auto& reading : was["counter"])
      facts.counter.emplace_back(reading[0].get<double>(), reading[1].get<std::int64_t>());
    facts.elapsed_s = was["elapsed_s"].get<double>();
    facts.wall_s = was["wall_s"].get<double>();
    for (const auto& cluster : was["cluster_names"]) facts.cluster_names.push_back(cluster.get<std::string>());
    for (const auto& peak : was["cluster_peaks"]) facts.cluster_peaks.push_back(peak.get<long long>());
    facts.finished_at = was["finished_at"].get<double>();

    PublishedRun run{result_record(gathered, facts, compute_run(gathered, {}, facts.counter))};
    run.set_hist_id(was["hist_id"].get<std::string>());
    EXPECT_EQ(json_line(with_figures(run.record())), printed);
  }
}

// One stored result taken through the run-end history save and the finalization, in a home
// of its own, at a fixed time and in UTC, with a stand-in browser.
class GoldenResults : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home" / "Desktop");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "ui");
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
  }

  // The page's `result` call answered by a server whose table hands out `result`.
  std::string result_reply(const Record& result) {
    ApiTable table;
    table["result"] = [&result](const Record&) { return result; };
    PageServer server(root_ / "ui", std::move(table), "k");
    server.start();
    httplib::Client client("127.0.0.1", server.port());
    // As the page does: the address's key traded for the session cookie that opens the call.
    const auto traded = client.Post(SESSION_PATH, {{API_KEY_HEADER, "k"}}, "", "text/plain");
    const std::string cookie = traded ? traded->get_header_value("Set-Cookie") : "";
    const auto reply = client.Post("/api/result", {{"Cookie", cookie.substr(0, cookie.find(';'))}}, "[]",
                                   "application/json");
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : std::string();
  }

  // Temporary folders differ from run to run; the golden files name them <root>, and the rest
  // of such a path with '/' whatever the platform's separator.
  std::string rooted(std::string text) const {
    const std::string root = Record(path_text(root_)).dump(), root_text = root.substr(1, root.size() - 2);
    const std::string separator = Record(std::string(1, fs::path::preferred_separator)).dump();
    const std::string escaped = separator.substr(1, separator.size() - 2);
    for (size_t at; (at = text.find(root_text)) != std::string::npos;) {
      text.replace(at, root_text.size(), "<root>");
      for (size_t sep = at; (sep = text.find(escaped, sep)) < text.find('"', at); ++sep)
        text.replace(sep, escaped.size(), "/");
    }
    return text;
  }

  testing::ScratchDir scratch_{"corvane_golden_"};
  const fs::path& root_ = scratch_.path();
  testing::ScopedUserFolders folders_{root_ / "home", root_ / "tmp"};
  testing::ScopedEnv utc_{"TZ", "UTC"};
};

const Record DEVICE{{"model", "PJD110"}, {"android", "14"}};
const Record META{{"model", "PJD110"}, {"brand", "OnePlus"}, {"device", "OP5929L1"}, {"os", "14"},
                  {"arch", "arm64-v8a"}, {"platform", "SM8650"}, {"hardware", "qcom"},
                  {"ram", "15.04G"}, {"resolution", "1440x3168"}, {"gpu", "Adreno (TM) 750"},
                  {"cores", "8"}};

TEST_P(GoldenResults, HistoryCsvAndResultReplyAreUnchanged) {
  const std::string name = GetParam();
  std::mutex report_lock;
  HistoryStore history;
  testing::FakeWallClock wall(1736818212);
  PublishedRun run{result_fixture(name + ".json")};
  ReportContext ctx{report_lock,
                    history,
                    [] { return DEVICE; },
                    [&](const std::string& path) { return export_csv(run.record(), [] { return META; }, path); },
                    root_ / "ui",
                    [](const fs::path&, const fs::path& png) {
                      write_file(png, "png");
                      return std::pair<bool, std::string>(true, png.string());
                    }};

  const auto hid = history.save(run, ctx.device);
  ASSERT_EQ(hid, "20250114_013012");
  finalize(run, ctx);

  expect_golden(name + ".history.json", read_file(history.json_path(*hid)));
  expect_golden(name + ".csv", read_file(history.csv_path(*hid)));
  expect_golden(name + ".result.json", rooted(result_reply(run.record())));
}

INSTANTIATE_TEST_SUITE_P(StoredResults, GoldenResults,
                         ::testing::Values("steady_120hz", "quick_mode", "no_metrics", "error_form"));

}  // namespace
}  // namespace corvane
