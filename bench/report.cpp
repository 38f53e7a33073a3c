// The outputs of a day-long run: 86,400 FPS points and 86,400 metric rows with eight CPU
// frequencies. Figures: building the report page, writing the CSV, and the browser's
// screenshot of that page.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/results/csv_export.h"
#include "base/paths.h"
#include "core/report.h"

using namespace corvane;

namespace {

// Everything here is a fixed formula of t, so each run measures the same input. Series and metrics
// both get one row per second with the same t, from 0 to 86399.
Record day_result() {
  constexpr int seconds = 86400;
  Record series = Record::array();
  Record metrics = Record::array();
  for (int t = 0; t < seconds; ++t) {
    // A slow wave around 118 fps with a drop of 30 every 97 seconds. At t = 97 it gives 118 + 0.6
    // - 30, stored as 88.6, while at t = 1 it gives 118.0.
    series.push_back(Record{{"t", static_cast<double>(t)},
                            {"fps", round_to(118.0 + 2.0 * std::sin(t / 300.0) - (t % 97 == 0 ? 30 : 0), 1)}});
    Record freqs = Record::array();
    // The remainder keeps each core within 600 of its own base. For t = 100 and c = 2 the base is
    // 1400 and (700 + 26) % 600 adds 126, giving 1526.
    for (int c = 0; c < 8; ++c) freqs.push_back(1200 + 100 * c + (t * 7 + c * 13) % 600);
    // Stays between 1100000 and 1299999. The same reading feeds power, cur and, with its sign
    // turned and as text, cur_raw, so the three columns agree in every row.
    const long long cur = 1100000 + (t * 37) % 200000;
    metrics.push_back(Record{{"t", t},
                             {"cpu", round_to(30 + 10 * std::sin(t / 60.0), 1)},
                             {"temp", round_to(35 + 5 * std::sin(t / 3600.0), 1)},
                             {"power", round_to(static_cast<double>(cur) * 3950 / 1000.0, 1)},
                             {"cur", cur},
                             {"cur_raw", std::to_string(-cur)},
                             {"volt", 3950},
                             {"freqs", freqs},
                             {"gpu", round_to(50 + 20 * std::sin(t / 90.0), 1)},
                             {"charging", false},
                             {"br", 512},
                             {"mem", 2900},
                             {"hz", 120.0}});
  }
  // Literals, not computed from the rows above, so a change to the fps formula needs a matching
  // change here. avg_fps_sampled fits the series: 891 of the 86,400 seconds lose 30 fps, about
  // 0.31 on average, which takes 118 down to 117.69.
  Record stats{{"frames", 10367000}, {"segments", 288}, {"span_s", 86399.9}, {"avg_fps", 119.98},
               {"median_fps", 120.0}, {"low_1pct_fps", 88.4}, {"low_fps_pct", 0.1}, {"jitter_pct", 1.7},
               {"smooth_pct", 99.9}, {"stdev_ms", 0.61}, {"refresh_hz", 120.0}, {"presented", true},
               {"avg_fps_sampled", 117.69}};
  // finished_at lies 86,400 s after start_time when that is read as UTC+8, in line with wall_s.
  return Record{{"source", "frametimeline"},
                {"stats", stats},
                {"series", series},
                {"pkg", "com.example.racer"},
                {"layer", "SurfaceView[com.example.racer/com.example.racer.GameActivity](BLAST)#1523"},
                {"refresh_hz", 120.0},
                {"refresh_hz_end", 120.0},
                {"decision", "实时 143.9 fps＞120 → 逐帧链路（分段采集）"},
                {"start_time", "2025-01-14_00:00:00"},
                {"metrics", metrics},
                {"counter", Record::array()},
                {"raw_series", Record::array()},
                {"elapsed_s", 86460.2},
                {"wall_s", 86400.0},
                {"cluster_names", {"小核", "大核", "超大核"}},
                {"cluster_peaks", {2016000, 2803200, 3187200}},
                {"finished_at", 1736870400.0},
                {"trace_gaps", 0}};
}

// The steady clock does not jump when the system time is set, so an adjustment during a run cannot
// distort a figure.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // Built before the first clock reading, so generating the rows is not part of any figure.
  const Record result = day_result();
  const Record device{{"model", "PJD110"}, {"android", "14"}};
  const Record meta{{"model", "PJD110"}, {"brand", "OnePlus"}, {"cores", "8"}};
  const fs::path dir = temp_dir() / ("corvane_bench_report_" + std::to_string(std::time(nullptr)));
  fs::create_directories(dir);

  auto t0 = std::chrono::steady_clock::now();
  build_html(result, device, dir / "day.html", true);
  // Taken before the size lookup and the printing, so page_s covers build_html alone.
  const double page_s = seconds_since(t0);
  std::printf("report day_page_seconds: %.3f s\n", page_s);
  std::printf("report day_page_megabytes: %.1f MB\n", static_cast<double>(fs::file_size(dir / "day.html")) / 1e6);

  t0 = std::chrono::steady_clock::now();
  const Record reply = export_csv(result, [&] { return meta; }, (dir / "day.csv").string());
  const double csv_s = seconds_since(t0);
  // A reply without an "ok" field counts as a failure too.
  if (!reply.value("ok", false)) std::fprintf(stderr, "csv failed: %s\n", json_line(reply).c_str());
  std::printf("report day_csv_seconds: %.3f s\n", csv_s);

  // Being set is enough, whatever the value. This is asked first, so a skipped screenshot does not
  // look for browsers either.
  if (std::getenv("CORVANE_BENCH_NO_SCREENSHOT")) {
    std::fprintf(stderr, "report: screenshot skipped\n");
  } else if (browser_candidates().empty()) {
    std::fprintf(stderr, "report: no Chromium-family browser found, screenshot not measured\n");
  } else {
    t0 = std::chrono::steady_clock::now();
    // msg has two uses: the error text when ok is false, and the image line printed below when it
    // is true.
    const auto [ok, msg] = screenshot(dir / "day.html", dir / "day.png");
    const double shot_s = seconds_since(t0);
    if (!ok) std::fprintf(stderr, "screenshot failed: %s\n", msg.c_str());
    std::printf("report day_screenshot_seconds: %.2f s\n", shot_s);
    if (ok && std::getenv("CORVANE_BENCH_KEEP")) std::fprintf(stderr, "image: %s\n", msg.c_str());
  }
  // Has to stay last, since the screenshot reads day.html from this folder.
  if (!std::getenv("CORVANE_BENCH_KEEP")) fs::remove_all(dir);
  // Only the two time limits decide the exit status: 1.4 s and 0.6 s return 0, while 1.4 s and 1.1
  // s return 1. The screenshot has no limit, so a machine without a browser can still pass.
  return (page_s <= 2.0 && csv_s <= 1.0) ? 0 : 1;
}
