#include "core/report.h"
#include "core/scenes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <array>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>

#include "base/paths.h"
#include "fake_clock.h"
#include "fake_tool.h"
#include "result_fixture.h"
#include "scratch.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::result_fixture;
using testing::FakeTool;
using testing::write_file;

// Gives the matches in text order: the first group where the pattern has one, the whole match
// otherwise. The text around a group thus fixes the place without landing in the answer. A dot in
// these patterns does not match a line break.
std::vector<std::string> all(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    out.push_back(it->size() > 1 ? (*it)[1].str() : (*it)[0].str());
  return out;
}

// The value labels of the grid (the refresh levels' "…Hz" labels left out).
std::vector<std::string> grid_labels(const std::string& svg) {
  std::vector<std::string> labels;
  // The vector returned by all lives until the loop ends, so its strings can be moved out.
  for (auto& l : all(svg, "font-size=\"11\" text-anchor=\"end\">([^<]*)<"))
    if (!l.ends_with("Hz")) labels.push_back(std::move(l));
  return labels;
}
// Time labels are found by their centred anchor; grid and refresh labels are anchored at their
// end.
std::vector<std::string> ticks(const std::string& svg) { return all(svg, "text-anchor=\"middle\">([^<]*)<"); }

const Record DEVICE{{"model", "PJD110"}, {"android", "14"}};
// What a chart 300 high becomes when it has no points; the page tests look for the same text.
const std::string EMPTY_300 =
    "<div style=\"height:300px;display:flex;align-items:center;justify-content:center;color:#8b93a7\">无数据</div>";

// ---- Charts ----

TEST(Chart, SingleSeriesMarkupAndCoordinates) {
  // The plot runs from x 48 to 548 and from y 276 up to 22, so a value v lies at 276 - v / 129.6 *
  // 254. For 60 that is 276 - 117.6 = 158.4, and for 120 it is 40.8.
  const std::string svg = svg_chart({{0, 60}, {30, 120}}, 560, 300, ACCENT, "FPS", 0.0, 129.6, {{0, 120.0}});
  std::string want = "<svg width=\"560\" height=\"300\" viewBox=\"0 0 560 300\" xmlns=\"http://www.w3.org/2000/svg\">";
  // Grid lines at the round values 0, 25 … 125 of the 0 to 129.6 scale, from the bottom up.
  const char* gy[] = {"276.0", "227.0", "178.0", "129.0", "80.0", "31.0"};
  // Each label's baseline lies 4 below its grid line, which centres the figures on the line.
  const char* ly[] = {"280.0", "231.0", "182.0", "133.0", "84.0", "35.0"};
  // 125 is the last round value under the top of 129.6; the next step, 150, would lie outside the
  // plot.
  const char* labels[] = {"0", "25", "50", "75", "100", "125"};
  // Line and label are written in pairs, so the expected text has to alternate them as well.
  for (int i = 0; i < 6; ++i)
    want += std::string("<line x1=\"48\" y1=\"") + gy[i] + "\" x2=\"548\" y2=\"" + gy[i] +
            "\" stroke=\"#262b36\" stroke-width=\"1\"/><text x=\"40\" y=\"" + ly[i] +
            "\" fill=\"#8b93a7\" font-size=\"11\" text-anchor=\"end\">" + labels[i] + "</text>";
  // Thirty seconds: a tick every five.
  const char* tx[] = {"48.0", "131.3", "214.7", "298.0", "381.3", "464.7", "548.0"};
  // A time t lies at 48 + t / 30 * 500, which puts the tick of 5 s at 131.3.
  for (int i = 0; i < 7; ++i)
    want += std::string("<text x=\"") + tx[i] + "\" y=\"292\" fill=\"#8b93a7\" font-size=\"11\" text-anchor=\"middle\">" +
            std::to_string(5 * i) + "s</text>";
  // The order is the drawing order: refresh line, filled area, curve, unit. Later elements cover
  // earlier ones, so the curve stays visible over its area and the dashed line. The area is the
  // curve's points closed down to the baseline at 276. The refresh label stands 6 above its line
  // and 4 short of the line's right end.
  want +=
      "<line x1=\"48.0\" y1=\"40.8\" x2=\"548.0\" y2=\"40.8\" stroke=\"#f5a623\" stroke-width=\"1\" "
      "stroke-dasharray=\"5,4\"/><text x=\"544.0\" y=\"34.8\" fill=\"#f5a623\" font-size=\"11\" "
      "text-anchor=\"end\">120Hz</text>"
      "<polygon points=\"48.0,276 48.0,158.4 548.0,40.8 548.0,276\" fill=\"#4c8dff\" fill-opacity=\"0.10\"/>"
      "<polyline points=\"48.0,158.4 548.0,40.8\" fill=\"none\" stroke=\"#4c8dff\" stroke-width=\"2\" "
      "stroke-linejoin=\"round\" stroke-linecap=\"round\"/>"
      "<text x=\"48\" y=\"14\" fill=\"#8b93a7\" font-size=\"11\">FPS</text></svg>";
  EXPECT_EQ(svg, want);
}

// Steps are round on both axes, and the time label's form follows the length of the range: plain
// seconds for a minute, minutes and seconds for 150 s, hours as well for 90 minutes. One chart
// uses one form throughout, so its zero reads 0s, 0:00 or 0:00:00.
TEST(Chart, ScalesAndTicks) {
  // Without y_max the scale is worked out from the points; with it the top is fixed.
  struct Case {
    const char* what;
    ChartPoints pts;
    std::optional<double> y_max;
    std::vector<std::string> labels, ticks;
  };
  // Two rows guard against dividing by zero. A single point at 2 s has no time range, so the axis
  // is stretched to 3 s. Values that are all zero would give a scale of no height, so it runs to
  // 1. In the last row the top of 64.8 is 60 * 1.08, and the labels stop at 60 because 80 would
  // lie above it.
  const std::vector<Case> cases = {
      {"ten seconds", {{0, 50}, {10, 100}}, std::nullopt,
       {"0", "20", "40", "60", "80", "100"}, {"0s", "2s", "4s", "6s", "8s", "10s"}},
      {"two minutes and more: minutes and seconds", {{0, 10}, {150, 20}}, std::nullopt,
       {"0", "5", "10", "15", "20"}, {"0:00", "0:30", "1:00", "1:30", "2:00", "2:30"}},
      {"thirty minutes; watts with a decimal", {{0, 1}, {1800, 2}}, std::nullopt,
       {"0.0", "0.5", "1.0", "1.5", "2.0"}, {"0:00", "5:00", "10:00", "15:00", "20:00", "25:00", "30:00"}},
      {"over an hour", {{0, 40}, {5400, 40}}, std::nullopt,
       {"0", "10", "20", "30", "40"}, {"0:00:00", "0:15:00", "0:30:00", "0:45:00", "1:00:00", "1:15:00", "1:30:00"}},
      {"a day", {{0, 1}, {86400, 1}}, std::nullopt,
       {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}, {"0:00:00", "6:00:00", "12:00:00", "18:00:00", "24:00:00"}},
      {"single point spans one second", {{2, 10}}, std::nullopt, {"0", "2", "4", "6", "8", "10"}, {"2s", "3s"}},
      {"all zero values: zero to one", {{0, 0}, {1, 0}}, std::nullopt,
       {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}, {"0s", "1s"}},
      {"refresh 60: top 64.8", {{0, 60}, {600, 60}}, 64.8,
       {"0", "20", "40", "60"}, {"0:00", "2:00", "4:00", "6:00", "8:00", "10:00"}},
  };
  for (const auto& c : cases) {
    const std::string svg = svg_chart(c.pts, 560, 300, RED, "°C", 0.0, c.y_max);
    EXPECT_EQ(grid_labels(svg), c.labels) << c.what;
    EXPECT_EQ(ticks(svg), c.ticks) << c.what;
    // No refresh levels were passed, so nothing may be dashed.
    EXPECT_THAT(svg, Not(HasSubstr("stroke-dasharray"))) << c.what;
  }

  // A shared time range: the points of a shorter chart keep their place in it.
  const std::string shared = svg_chart({{0, 1}, {30, 1}}, 560, 300, RED, "°C", 0.0, std::nullopt, {}, TimeAxis{0, 60});
  // The axis covers 60 s while the points end at 30, so the last point lies half-way along: 48 +
  // 30 / 60 * 500 = 298.
  EXPECT_EQ(ticks(shared), (std::vector<std::string>{"0s", "10s", "20s", "30s", "40s", "50s", "60s"}));
  EXPECT_THAT(shared, HasSubstr("<polyline points=\"48.0,"));
  EXPECT_THAT(shared, HasSubstr(" 298.0,"));
}

TEST(Chart, RefreshLevelsInsideTheRangeAndNothingClipped) {
  // A level is drawn only if it fits the scale: 60 lies under the top of 64.8, 70 does not and is
  // left out with its label.
  EXPECT_THAT(svg_chart({{0, 50}}, 560, 300, ACCENT, "FPS", 0.0, 64.8, {{0, 60.0}}), HasSubstr(">60Hz</text>"));
  EXPECT_THAT(svg_chart({{0, 50}}, 560, 300, ACCENT, "FPS", 0.0, 64.8, {{0, 70.0}}), Not(HasSubstr("stroke-dasharray")));
  // A drop from 120 to 60 Hz at 10 of 20 seconds: two levels, each labelled at its right end.
  const std::string drop = svg_chart({{0, 120}, {20, 60}}, 560, 300, ACCENT, "FPS", 0.0, 129.6, {{0, 120.0}, {10, 60.0}});
  // A level lasts until the next change, here at 10 of 20 s, which is x 298. The second one starts
  // there and runs to the end of the range.
  EXPECT_THAT(drop, HasSubstr("<line x1=\"48.0\" y1=\"40.8\" x2=\"298.0\" y2=\"40.8\""));
  // The label hangs 4 left of the end of its own level, 298 - 4 = 294, not at the edge of the
  // plot.
  EXPECT_THAT(drop, HasSubstr("<text x=\"294.0\" y=\"34.8\" fill=\"#f5a623\" font-size=\"11\" text-anchor=\"end\">120Hz</text>"));
  EXPECT_THAT(drop, HasSubstr("<line x1=\"298.0\" y1=\"158.4\" x2=\"548.0\" y2=\"158.4\""));
  EXPECT_THAT(drop, HasSubstr(">60Hz</text>"));
  // A curve that ends before the run's time range does: its area ends with it, at 10 of 20 s.
  EXPECT_THAT(svg_chart({{0, 60}, {10, 60}}, 560, 300, ACCENT, "FPS", 0.0, 129.6, {}, TimeAxis{0, 20}),
              HasSubstr("<polygon points=\"48.0,276 48.0,158.4 298.0,158.4 298.0,276\""));
  // A value above the top is drawn above the plot: Y(129.6 * 1.5) = 276 - 1.5 * 254 = -105.
  EXPECT_THAT(svg_chart({{0, 194.4}, {1, 0}}, 560, 300, ACCENT, "FPS", 0.0, 129.6),
              HasSubstr("<polyline points=\"48.0,-105.0 548.0,276.0\""));
  // With no points there is no svg at all. The placeholder takes over the height, so the layout
  // keeps its shape, but not the width.
  EXPECT_EQ(svg_chart({}, 560, 300, ACCENT, "FPS"), EMPTY_300);
  EXPECT_EQ(svg_chart({}, 100, 120, ACCENT, "FPS"),
            "<div style=\"height:120px;display:flex;align-items:center;justify-content:center;color:#8b93a7\">无数据</div>");
}

TEST(Chart, MultiSeriesColoursLegendAndScale) {
  std::vector<std::pair<std::string, ChartPoints>> series;
  // Nine series with data against eight colours, so the last one has to start the colours again.
  for (int i = 0; i < 9; ++i) series.push_back({"c" + std::to_string(i), {{0, 1000.0 + i}, {1, 2000.0}}});
  // The empty series stands second on purpose: it must use up neither a colour nor a place in the
  // legend. If it did, c1 would be drawn in the third colour and its legend square would stand at
  // 164 instead of 106.
  series.insert(series.begin() + 1, {"empty", {}});
  const std::string svg = svg_multi_chart(series, 560, 300, "MHz");
  EXPECT_EQ(all(svg, "<polyline points=\"[^\"]*\" fill=\"none\" stroke=\"([^\"]*)\" stroke-width=\"1.5\" "
                     "stroke-linejoin=\"round\" stroke-linecap=\"round\" opacity=\"0.9\"/>"),
            (std::vector<std::string>{"#4c8dff", "#3ddc97", "#f5a623", "#ff5c5c", "#b37feb", "#36cfc9", "#ffd666",
                                      "#ff85c0", "#4c8dff"}));
  // Legend entries are 58 apart whatever the length of their names: the ninth starts at 48 + 8 *
  // 58 = 512, and its text 12 further on at 524.
  EXPECT_THAT(all(svg, "<rect x=\"([0-9]+)\" y=\"10\" width=\"8\" height=\"8\" rx=\"2\""),
              ElementsAre("48", "106", "164", "222", "280", "338", "396", "454", "512"));
  EXPECT_THAT(svg, HasSubstr("<text x=\"524\" y=\"18\" fill=\"#8b93a7\" font-size=\"10\">c8</text>"));
  EXPECT_THAT(svg, Not(HasSubstr(">empty<")));
  // Top 2000 x 1.12 = 2240; grid at round values from y 34 + 242; ticks at y 292.
  EXPECT_EQ(grid_labels(svg), (std::vector<std::string>{"0", "500", "1000", "1500", "2000"}));
  // This is the grid line of 2000: 276 - 2000 / 2240 * 242 = 59.9. The curves end on the same
  // height, since their second value is 2000.
  EXPECT_THAT(svg, HasSubstr("<line x1=\"48\" y1=\"59.9\" x2=\"548\" y2=\"59.9\""));
  EXPECT_THAT(svg, HasSubstr("y=\"292\" fill=\"#8b93a7\" font-size=\"11\" text-anchor=\"middle\">0s<"));
  // First series: (0, 1000) -> Y = 34 + 242 - 1000 / 2240 * 242 = 167.96.
  EXPECT_THAT(svg, HasSubstr("<polyline points=\"48.0,168.0 548.0,59.9\""));
  EXPECT_THAT(svg, HasSubstr("<text x=\"48\" y=\"30\" fill=\"#8b93a7\" font-size=\"10\">MHz</text></svg>"));
  EXPECT_THAT(svg, Not(HasSubstr("polygon")));

  // Only zero values and a zero last argument still give a scale from zero to one. In the next
  // check the last argument of 400 lifts the scale far above the only value, 10.
  EXPECT_EQ(grid_labels(svg_multi_chart({{"a", {{0, 0}}}}, 560, 300, "MHz", 0.0)),
            (std::vector<std::string>{"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}));
  EXPECT_EQ(grid_labels(svg_multi_chart({{"a", {{0, 10}}}}, 560, 300, "MHz", 400.0)),
            (std::vector<std::string>{"0", "100", "200", "300", "400"}));
  // Series that are all empty count as no data, just like no series at all.
  EXPECT_EQ(svg_multi_chart({{"a", {}}, {"b", {}}}, 560, 300, "MHz"), EMPTY_300);
  EXPECT_EQ(svg_multi_chart({}, 560, 300, "MHz"), EMPTY_300);
  // Series names go into the markup, so their special characters have to be escaped.
  EXPECT_THAT(svg_multi_chart({{"<b>&\"", {{0, 1}}}}, 560, 300, "MHz"), HasSubstr(">&lt;b&gt;&amp;&quot;</text>"));
}

TEST(Kpi, CardMarkup) {
  EXPECT_EQ(kpi("1% Low", "96.3", "fps"),
            "<div class=\"kpi\"><div class=\"k\">1% Low</div><div class=\"v\">96.3<span class=\"u\">fps</span></div></div>");
  // Without a unit the span is still written, only empty. cards_of relies on that, as its pattern
  // asks for the span in each card.
  EXPECT_EQ(kpi("平均 FPS", "-"),
            "<div class=\"kpi\"><div class=\"k\">平均 FPS</div><div class=\"v\">-<span class=\"u\"></span></div></div>");
}

// ---- Page ----

struct Card {
  // The three texts of a key-figure card as they stand on the page, with the unit apart from the
  // value.
  std::string label, value, unit;
  bool operator==(const Card&) const = default;
};
// Lets a failed comparison print a readable card such as "1% Low=96.3fps" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Card& c) { return os << c.label << "=" << c.value << c.unit; }

std::vector<Card> cards_of(const std::string& page) {
  std::vector<Card> out;
  // Each group stops at the next tag, which works because the card's texts hold no bare "<".
  const std::regex re("<div class=\"kpi\"><div class=\"k\">([^<]*)</div><div class=\"v\">([^<]*)<span class=\"u\">([^<]*)</span></div></div>");
  for (std::sregex_iterator it(page.begin(), page.end(), re), end; it != end; ++it)
    out.push_back({(*it)[1], (*it)[2], (*it)[3]});
  return out;
}

std::vector<std::string> warnings_of(const std::string& page) { return all(page, "<div class=\"warn\">([^<]*)</div>"); }
std::string foot_of(const std::string& page) {
  // The match is greedy so that it runs past the inner closing tags to the last one before the
  // line break. This needs the whole footer to stand on one line.
  const auto f = all(page, "<div class=\"foot\">(.*)</div>\n");
  return f.empty() ? "" : f[0];
}

std::string page(const Record& result, bool low1 = true, const Record& device = DEVICE) {
  // The build time is fixed at 0, so pages made here do not depend on the clock. The checks that
  // use this helper leave the date alone.
  return report_html(result, device, low1, 0);
}

TEST(Page, SteadyRunStructure) {
  const Record res = result_fixture("steady_120hz.json");
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 14 January 2025. With tm_isdst at -1
  // mktime finds out about summer time itself. It reads the fields as local time, and the page is
  // expected to show the same local time again.
  tm.tm_year = 125; tm.tm_mon = 0; tm.tm_mday = 14; tm.tm_hour = 9; tm.tm_min = 31; tm.tm_isdst = -1;
  const std::string html = report_html(res, DEVICE, true, std::mktime(&tm));
  // rfind with position 0 can only match at the very start, so this is a test of the prefix.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><style>", 0), 0u);
  EXPECT_THAT(html, HasSubstr(
      "<div class=\"head\"><div class=\"title\">Corvane 测试报告</div><div class=\"sub\">PJD110 · Android 14 · 120 Hz</div>"
      "<div class=\"sub\" style=\"margin-left:auto\">2025-01-14 09:31</div></div>"));
  double temp = 0, power = 0;
  for (const auto& r : res["metrics"]) {
    // The expected temperature and power are worked out from the fixture's rows, so they follow
    // the fixture if its metrics change.
    temp = std::max(temp, r["temp"].get<double>());
    power += r["power"].get<double>();
  }
  char watts[32];
  // The rows hold microwatts: the sum over 60 is the mean, and 1e6 turns it into watts.
  std::snprintf(watts, sizeof watts, "%.2f", power / 60 / 1e6);
  // The headline average is the interval average, as in the history and the result panel.
  EXPECT_THAT(cards_of(html), ElementsAre(Card{"平均 FPS", "119.95", ""}, Card{"1% Low", "96.3", "fps"},
                                          Card{"卡顿 / 严重", "0 / 0", "次"}, Card{"最高温度", num_text(temp), "°C"},
                                          Card{"平均功耗", watts, "W"}, Card{"测试时长", "60.0", "s"}));
  EXPECT_TRUE(warnings_of(html).empty());
  // The pattern wants the svg straight after the title, so a chart that fell back to the no-data
  // text would be missing from this list. The order of the four cards is checked with it.
  EXPECT_EQ(all(html, "<div class=\"card\"><div class=\"ct\">([^<]*)</div><svg"),
            (std::vector<std::string>{"帧率曲线", "CPU 各簇频率", "电池温度", "整机功耗"}));
  EXPECT_EQ(foot_of(html),
            "<div>数据源：SurfaceFlinger --latency · 分段：1 段 · 有效帧数据：59.9s · 帧数：7186 · 逐秒采样均值 119.83 / "
            "帧间隔均值 119.95</div><div>数据经 vsync 栅格化 · 1% low = 最慢 1% 帧的平均帧时间换算 FPS</div>");
  // The frame-rate chart: 120 Hz gives a top of 129.6, grid lines up to 125 and the dashed
  // line labelled 120Hz; a minute's run is ticked every ten seconds on all four charts.
  EXPECT_THAT(html, HasSubstr("text-anchor=\"end\">125</text>"));
  EXPECT_THAT(html, HasSubstr("text-anchor=\"end\">120Hz</text>"));
  EXPECT_EQ(all(html, "text-anchor=\"middle\">(50s)<").size(), 4u);
  EXPECT_THAT(html, HasSubstr(">小核</text>"));
  EXPECT_THAT(html, HasSubstr(">簇3</text>"));
  EXPECT_THAT(html, HasSubstr(">簇7</text>"));
  EXPECT_THAT(html, Not(HasSubstr(">簇8</text>")));
  // These rules are compared as exact text. The body's 1200 by 900 is the size the pictures are
  // checked for further down, so page and window have to change together.
  for (const char* rule :
       {"*{box-sizing:border-box;margin:0;padding:0}",
        "body{width:1200px;height:900px;background:#0f1115;color:#e6e8ec;font-family:\"Microsoft YaHei\",\"Segoe UI\",sans-serif;padding:24px 28px;"
        "display:flex;flex-direction:column}",
        ".kpis{display:grid;grid-template-columns:repeat(6,1fr);gap:12px;margin-bottom:14px}",
        ".kpi{background:#171a21;border:1px solid #262b36;border-radius:12px;padding:12px 16px}",
        ".kpi .u{font-size:13px;color:#8b93a7;margin-left:4px;font-weight:400}",
        ".grid{display:grid;grid-template-columns:1fr 1fr;gap:12px;flex:1;min-height:0;grid-template-rows:repeat(2,minmax(0,1fr))}",
        ".card{background:#171a21;border:1px solid #262b36;border-radius:12px;padding:10px 12px 6px;display:flex;"
        "flex-direction:column;min-width:0;min-height:0}",
        ".card>:not(.ct){flex:1;min-height:0;width:100%;overflow:visible}",
        ".foot{margin-top:12px;color:#8b93a7;font-size:11px;display:flex;justify-content:space-between}",
        ".warn{margin:-4px 0 10px;color:#ff5c5c;font-size:12px}"})
    EXPECT_THAT(html, HasSubstr(rule));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("http://www.w3.org/1999")));
}

// Edge cases of the page, one row per case: how one change of the result shows.
TEST(Page, EdgeCases) {
  // change edits a fresh copy of the fixture before the page is made; check sees only the finished
  // page.
  struct Case {
    const char* what;
    std::function<void(Record&)> change;
    bool low1;
    std::function<void(const std::string&)> check;
  };
  auto metrics_with_charging = [](int charging) {
    Record rows = Record::array();
    // The first rows are the charging ones; temperature and power are the same in all ten. A
    // change in the power card can therefore come only from the share of charging rows.
    for (int i = 0; i < 10; ++i)
      rows.push_back({{"t", i}, {"temp", 30.0}, {"power", 2000000.0}, {"charging", i < charging}});
    return rows;
  };
  const std::vector<Case> cases = {
      {"no metric rows", [](Record& r) { r["metrics"] = Record::array(); }, true,
       [](const std::string& h) {
         // Three charts live on the metric rows and lose their data; the frame-rate chart has its
         // own points and stays.
         EXPECT_EQ(all(h, "无数据").size(), 3u);
         EXPECT_EQ(cards_of(h)[3], (Card{"最高温度", "-", "°C"}));
         // The power card drops its unit when there is no value, while the temperature card above
         // keeps its own.
         EXPECT_EQ(cards_of(h)[4], (Card{"平均功耗", "-", ""}));
         EXPECT_TRUE(warnings_of(h).empty());
       }},
      {"3 of 10 rows charging", [&](Record& r) { r["metrics"] = metrics_with_charging(3); }, true,
       [](const std::string& h) {
         EXPECT_TRUE(warnings_of(h).empty());
         // Three charging rows in ten still leave the average standing. With four, in the next
         // case, the card shows a text instead of a figure and the page warns.
         EXPECT_EQ(cards_of(h)[4], (Card{"平均功耗", "2.00", "W"}));
         EXPECT_EQ(cards_of(h)[3], (Card{"最高温度", "30.0", "°C"}));
       }},
      {"4 of 10 rows charging", [&](Record& r) { r["metrics"] = metrics_with_charging(4); }, true,
       [](const std::string& h) {
         EXPECT_THAT(warnings_of(h), ElementsAre("⚠ 测试期间手机在充电，功耗数据不代表整机功耗"));
         EXPECT_EQ(cards_of(h)[4], (Card{"平均功耗", "充电中", ""}));
       }},
      {"two gap seconds", [](Record& r) { r["trace_gaps"] = 2; }, true,
       [](const std::string& h) { EXPECT_TRUE(warnings_of(h).empty()); }},
      {"three gap seconds", [](Record& r) { r["trace_gaps"] = 3; }, true,
       [](const std::string& h) {
         // Three seconds are the first count that warns; the case above shows that two stay
         // silent.
         EXPECT_THAT(warnings_of(h), ElementsAre("⚠ 本次 trace 有 3 秒丢帧（已用帧计数器核对），统计偏低"));
       }},
      {"time lost between latency dumps",
       [](Record& r) { r["stats"]["gap_s"] = 3.37; }, true,
       [](const std::string& h) {
         EXPECT_THAT(warnings_of(h), ElementsAre("⚠ 有 3.37 秒帧数据未采到（latency 读取间断），统计偏低"));
       }},
      {"lost time beside trace gaps: both warned",
       [](Record& r) { r["stats"]["gap_s"] = 1.0; r["trace_gaps"] = 3; }, true,
       [](const std::string& h) {
         // Both losses are told, trace gaps first. The seconds from latency dumps keep their
         // decimal, so 1.0 is not shortened to 1.
         EXPECT_THAT(warnings_of(h), ElementsAre("⚠ 本次 trace 有 3 秒丢帧（已用帧计数器核对），统计偏低",
                                                 "⚠ 有 1.0 秒帧数据未采到（latency 读取间断），统计偏低"));
       }},
      {"no lost time", [](Record& r) { r["stats"]["gap_s"] = 0.0; }, true,
       [](const std::string& h) { EXPECT_TRUE(warnings_of(h).empty()); }},
      {"both warnings, charging first",
       [&](Record& r) { r["metrics"] = metrics_with_charging(10); r["trace_gaps"] = 7; }, true,
       [](const std::string& h) {
         EXPECT_EQ(warnings_of(h).size(), 2u);
         EXPECT_THAT(warnings_of(h)[1], HasSubstr("有 7 秒丢帧"));
       }},
      {"without the 1% Low card", [](Record&) {}, false,
       [](const std::string& h) {
         // Leaving out the card moves three things together: the number of cards, the column count
         // in the style, and the footer's explanation of the figure.
         EXPECT_EQ(cards_of(h).size(), 5u);
         EXPECT_EQ(cards_of(h)[1].label, "卡顿 / 严重");
         EXPECT_THAT(h, HasSubstr("grid-template-columns:repeat(5,1fr)"));
         EXPECT_THAT(foot_of(h), HasSubstr("</div><div>数据经 vsync 栅格化</div>"));
       }},
      {"refresh 59.5 labelled 60Hz", [](Record& r) { r["stats"]["refresh_hz"] = 59.5; }, true,
       [](const std::string& h) {
         // Both 59.5 and 60.5 have to read 60, which is what rounding halves to the even number
         // gives. Rounding halves upwards would make the second one 61.
         EXPECT_THAT(h, HasSubstr(" · 60 Hz</div>"));
         EXPECT_THAT(h, HasSubstr(">60Hz</text>"));
       }},
      {"a drop from 120 to 60 Hz: the head names both, the chart draws both levels",
       [](Record& r) { r["refresh_changes"] = Record::parse(R"([{"t": 0.0, "hz": 120.0}, {"t": 30.0, "hz": 60.0}])"); },
       true,
       [](const std::string& h) {
         // With a change during the run the head lists the rates in their order, and each level
         // appears in the frame-rate chart.
         EXPECT_THAT(h, HasSubstr(" · 120→60 Hz</div>"));
         EXPECT_THAT(h, HasSubstr(">120Hz</text>"));
         EXPECT_THAT(h, HasSubstr(">60Hz</text>"));
       }},
      {"app-pace jank in its card",
       [](Record& r) { r["stats"]["app_jank"] = 4; r["stats"]["app_big_jank"] = 1; }, true,
       [](const std::string& h) { EXPECT_EQ(cards_of(h)[2], (Card{"卡顿 / 严重", "4 / 1", "次"})); }},
      {"refresh 60.5 labelled 60Hz", [](Record& r) { r["stats"]["refresh_hz"] = 60.5; }, true,
       [](const std::string& h) { EXPECT_THAT(h, HasSubstr(">60Hz</text>")); }},
      {"no refresh rate: 60", [](Record& r) { r["stats"].erase("refresh_hz"); }, true,
       [](const std::string& h) {
         // A missing rate is treated as 60 in the head and in the chart alike.
         EXPECT_THAT(h, HasSubstr(" · 60 Hz</div>"));
         EXPECT_THAT(h, HasSubstr(">60Hz</text>"));
       }},
      {"duration falls back to span when wall_s is 0", [](Record& r) { r["wall_s"] = 0.0; }, true,
       [](const std::string& h) { EXPECT_EQ(cards_of(h)[5], (Card{"测试时长", "59.9", "s"})); }},
      {"duration without wall_s or span", [](Record& r) { r.erase("wall_s"); r["stats"].erase("span_s"); }, true,
       [](const std::string& h) {
         // With both sources gone the card shows a dash, and so does the footer, which reads the
         // span.
         EXPECT_EQ(cards_of(h)[5], (Card{"测试时长", "-", "s"}));
         EXPECT_THAT(foot_of(h), HasSubstr("有效帧数据：-s"));
       }},
      {"interval average without a sampled one", [](Record& r) { r["stats"].erase("avg_fps_sampled"); }, true,
       [](const std::string& h) {
         EXPECT_EQ(cards_of(h)[0], (Card{"平均 FPS", "119.95", ""}));
         EXPECT_THAT(foot_of(h), Not(HasSubstr("逐秒采样均值")));
       }},
      {"error form with a per-second mean: that mean heads",
       [](Record& r) { r["stats"] = Record::parse(R"({"error": "帧数不足", "frames": 0, "avg_fps_sampled": 42.5})"); },
       true,
       [](const std::string& h) {
         // An error form has no interval average, so the per-second mean moves up to the headline,
         // written with two decimals. The footer still names both and puts a dash for the missing
         // one.
         EXPECT_EQ(cards_of(h)[0], (Card{"平均 FPS", "42.50", ""}));
         EXPECT_THAT(foot_of(h), HasSubstr(" · 逐秒采样均值 42.50 / 帧间隔均值 -</div>"));
       }},
      {"markup in phone texts is escaped",
       [](Record& r) { r["cluster_names"][0] = "<i>x</i>"; r["source"] = "<script>&\""; }, true,
       [](const std::string& h) {
         EXPECT_THAT(h, HasSubstr(">&lt;i&gt;x&lt;/i&gt;</text>"));
         EXPECT_THAT(foot_of(h), HasSubstr("数据源：&lt;script&gt;&amp;&quot; · "));
         // The style check and the cards would not notice an unescaped source, so the whole page
         // is searched for the tag.
         EXPECT_THAT(h, Not(HasSubstr("<script")));
       }},
      {"source names", [](Record& r) { r["source"] = "frametimeline"; r["stats"]["segments"] = 4; }, true,
       [](const std::string& h) { EXPECT_THAT(foot_of(h), HasSubstr("数据源：FrameTimeline（官方） · 分段：4 段")); }},
      {"release source", [](Record& r) { r["source"] = "release"; }, true,
       [](const std::string& h) { EXPECT_THAT(foot_of(h), HasSubstr("数据源：Perfetto releaseBufferCallback · ")); }},
      {"no source key, no segments", [](Record& r) { r.erase("source"); r["stats"].erase("segments"); }, true,
       [](const std::string& h) { EXPECT_THAT(foot_of(h), HasSubstr("<div>数据源：- · 分段：1 段")); }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas, so a failure would not say which row it belongs to without
    // this.
    SCOPED_TRACE(c.what);
    // Loaded anew for each row, so that one row's change cannot reach the next.
    Record res = result_fixture("steady_120hz.json");
    c.change(res);
    c.check(page(res, c.low1));
  }
}

TEST(Page, QuickModeErrorFormAndEscapedDevice) {
  const std::string quick = page(result_fixture("quick_mode.json"));
  // The quick-mode result has no 1% low figure. The card stays in place with a dash and keeps its
  // unit.
  EXPECT_EQ(cards_of(quick)[1], (Card{"1% Low", "-", "fps"}));
  EXPECT_THAT(foot_of(quick), HasSubstr("数据源：帧计数器（快速模式） · 分段：1 段 · 有效帧数据：60.1s · 帧数：3577"));

  const std::string error = page(result_fixture("error_form.json"));
  EXPECT_EQ(cards_of(error)[0], (Card{"平均 FPS", "-", ""}));
  EXPECT_EQ(cards_of(error)[2], (Card{"卡顿 / 严重", "-", "次"}));
  // The duration does not come from the frame statistics alone, so it is shown even when those
  // failed.
  EXPECT_EQ(cards_of(error)[5], (Card{"测试时长", "12.3", "s"}));
  EXPECT_THAT(error, HasSubstr(EMPTY_300));  // no frame-rate points
  EXPECT_THAT(foot_of(error), HasSubstr("<div>数据源：none · 分段：1 段 · 有效帧数据：-s · 帧数：0</div>"));

  // An empty result has to give a whole page, not an exception. The missing Android version leaves
  // an empty text, hence the two spaces before the dot.
  const std::string odd = page(Record::object(), true, Record{{"model", "<X1&>"}});
  EXPECT_THAT(odd, HasSubstr("<div class=\"sub\">&lt;X1&amp;&gt; · Android  · 60 Hz</div>"));
  EXPECT_EQ(all(odd, "无数据").size(), 4u);
}

// Marked scenes stand beneath the key figures, one row each, the first five of them.
TEST(Page, ScenesTableBeneathTheKeyFigures) {
  Record res = result_fixture("steady_120hz.json");
  // Without scenes the table is left out altogether, not written empty.
  EXPECT_THAT(page(res), Not(HasSubstr("class=\"scenes\"")));
  res["scenes"] = Record::array();
  for (int i = 0; i < 7; ++i) {
    // The scenes follow each other in steps of 10 s. The first name carries markup to test the
    // escaping inside the table.
    Record scene = scene_record({i == 0 ? "<菜单&>" : "场景" + std::to_string(i), i * 10.0, i * 10.0 + 10});
    scene["stats"] = Record{{"avg_fps", 119.5 - i}, {"low_1pct_fps", 90.25}, {"app_jank", i}};
    // A null figure stands for a value that could not be had and has to come out as a dash.
    scene["figures"] = Record{{"avg_power_w", 3.25}, {"max_temp_c", nullptr}};
    res["scenes"].push_back(scene);
  }
  const std::string html = page(res);
  // The shortest match keeps the rows apart, and a row is taken only if it opens with a td cell.
  const auto rows = all(html, "<tr>(<td>.*?)</tr>");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "<td>&lt;菜单&amp;&gt;</td><td>0.0–10.0</td><td>119.5</td><td>90.25</td><td>0</td><td>3.25</td><td>-</td>");
  // Seven scenes less the five listed leave two, and the page says so.
  EXPECT_THAT(html, HasSubstr("另有 2 个场景未列出（见 CSV 与结果页）"));
  const auto without_low1 = all(page(res, false), "<tr>(<td>.*?)</tr>");
  ASSERT_EQ(without_low1.size(), 5u);
  // Without the 1% low the column goes from each row, so the cells after it move up. The second
  // scene averages 119.5 - 1 = 118.5.
  EXPECT_EQ(without_low1[1], "<td>场景1</td><td>10.0–20.0</td><td>118.5</td><td>1</td><td>3.25</td><td>-</td>");
}

TEST(Page, BuildHtmlWritesUtf8WithoutMarkAndFailsOutward) {
  const testing::ScratchDir scratch("corvane_page_test_");
  const fs::path& dir = scratch.path();
  const fs::path out = dir / "r.html";
  write_file(out, "old content that is longer than nothing");
  EXPECT_EQ(build_html(result_fixture("no_metrics.json"), DEVICE, out, true), out);
  const std::string text = read_file(out);
  // The text begins with the doctype itself, which rules out a byte-order mark in front.
  EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_THAT(text, Not(HasSubstr("old content")));
  // A folder that does not exist is not created here: the write fails and the error reaches the
  // caller.
  EXPECT_THROW(build_html(Record::object(), DEVICE, dir / "missing" / "r.html"), std::system_error);
}

TEST(FileUrl, PlainAbsolutePath) {
#ifdef _WIN32
  // A drive path has no leading slash, so the third slash belongs to the prefix; in a POSIX path
  // it is the path's own.
  EXPECT_EQ(file_url("C:\\Users\\a\\r.html"), "file:///C:/Users/a/r.html");
#else
  EXPECT_EQ(file_url("/tmp/corvane_report_1.html"), "file:///tmp/corvane_report_1.html");
#endif
}

// ---- Screenshot through a stand-in browser ----

class Screenshot : public ::testing::Test {
 protected:
  void SetUp() override { write_file(root_ / "page.html", "<html></html>"); }

  // A browser that writes `size` bytes at the screenshot path, prints `err` on standard error
  // and exits with `code`, and fails at once without its fresh profile folder; `before` are
  // rules that come first.
  fs::path fake(int size, const std::string& err, int code, Record before = Record::array()) {
    Record answer{{"needs_folder", "--user-data-dir="}, {"err", FakeTool::bytes(err)}, {"code", code}};
    // A size of 0 leaves out the write, so the browser ends without any file.
    if (size > 0) answer["write"] = {{"arg", "--screenshot="}, {"bytes", size}};
    before.push_back(answer);
    browser_.answer(before);
    return browser_.path();
  }
  // One entry for each start of the browser, holding its arguments without the program itself.
  std::vector<std::vector<std::string>> attempts() const { return browser_.calls(); }
  ScreenshotOptions opts(const fs::path& browser) {
    ScreenshotOptions o;
    // The first candidate does not exist, so each test that uses these options also shows that the
    // search goes on to the next.
    o.candidates = {root_ / "absent", browser};
    return o;
  }
  testing::ShortWaits pauses_;
  // The order of these members matters. root_ refers into scratch_, and folders_ and browser_ are
  // built from root_, so scratch_ has to be made first; it is then also destroyed after them.
  testing::ScratchDir scratch_{"corvane_shot_test_"};
  const fs::path& root_ = scratch_.path();
  testing::ScopedUserFolders folders_{root_, root_};
  FakeTool browser_{root_, "browser"};
};

TEST_F(Screenshot, NoBrowser) {
  ScreenshotOptions o;
  // The only candidate is missing. That is answered as a failed pair with a message for the user,
  // not as an exception.
  o.candidates = {root_ / "absent"};
  EXPECT_EQ(screenshot(root_ / "page.html", root_ / "out.png", 1200, 900, o),
            (std::pair<bool, std::string>{false, "找不到 Edge/Chrome"}));
}

TEST_F(Screenshot, ArgumentsAndFreshProfiles) {
  // Neither folder exists yet, so the call has to create both.
  const fs::path png = root_ / "sub" / "dir" / "out.png";
  // 5001 bytes is the smallest picture that counts; the failure cases below show that 5000 is
  // still refused. On success the second half of the pair is the picture's path.
  EXPECT_EQ(screenshot(root_ / "page.html", png, 1200, 900, opts(fake(5001, "", 0))),
            (std::pair<bool, std::string>{true, png.string()}));
  const auto runs = attempts();
  ASSERT_EQ(runs.size(), 1u);
  const auto& args = runs[0];
  // The fixed list, with this platform's additions in front of the profile folder.
  ASSERT_GE(args.size(), 10u);
  // The front of the list is checked by position and the last four from the end, because the
  // platform's additions between them vary in number.
  EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 6),
              ElementsAre("--headless=new", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                          "--no-default-browser-check", "--disable-extensions"));
  EXPECT_EQ(args[args.size() - 1], file_url(root_ / "page.html"));
  // The browser writes under a name of its own beside the image, with the extension that
  // tells it the format, and that file takes the image's place afterwards.
  const std::string shot_prefix = "--screenshot=" + path_text(png.parent_path() / ".out.png.");
  EXPECT_THAT(args[args.size() - 2], ::testing::AllOf(::testing::StartsWith(shot_prefix), ::testing::EndsWith(".png")));
  EXPECT_EQ(fs::file_size(png), 5001u);
  // Exactly one entry in the folder: the picture is there and the browser's temporary file is not.
  EXPECT_EQ(std::distance(fs::directory_iterator(png.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(args[args.size() - 3], "--window-size=1200,900");
  EXPECT_THAT(args[args.size() - 4], ::testing::StartsWith("--user-data-dir=" + path_text(root_ / "corvane_edge_")));
#ifndef _WIN32
  // Chromium's additions on Linux.
  if (geteuid() == 0) {
    // Chromium does not start as root with its sandbox on, so the flag is expected for that user.
    EXPECT_THAT(args, ::testing::Contains("--no-sandbox"));
  }
  EXPECT_THAT(args, ::testing::Contains("--disable-background-networking"));
#endif
  // The profile folder is gone afterwards.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_THAT(e.path().filename().string(), Not(::testing::StartsWith("corvane_edge_")));
}

TEST_F(Screenshot, FailuresAfterFourAttemptsLeaveThePreviousImage) {
  // A row without before and timeout_s gets no extra rules and a full minute.
  struct Case {
    const char* what; int size; std::string err; int code; std::string want;
    Record before = Record::array(); double timeout_s = 60;
  };
  // The message is chosen from what the browser left behind. Standard error wins, by its last line
  // that is not blank, with the spaces around it removed; if it is empty, the exit code is told.
  // In the last row the picture is written in two steps 10 s apart, so the limit of 3 s ends the
  // browser between them.
  const std::vector<Case> cases = {
      {"exit 1 and silent", 0, "", 1, "exit=1 未生成文件"},
      {"exactly 5000 bytes", 5000, "", 0, "exit=0 未生成文件"},
      {"last line of standard error", 100, "first\n  [0101/ERROR] no display  \n\n", 3, "[0101/ERROR] no display"},
      {"undecodable bytes dropped", 0, "bad \377\376byte\n", 2, "bad byte"},
      // The time-out leaves the stand-in time to start and note its call, under wine too.
      {"killed half-way through its picture", 0, "", 0, "浏览器超时（3 秒）",
       Record::array({Record{{"write", {{"arg", "--screenshot="}, {"bytes", 6000}, {"steps", 2}, {"step_s", 10}}}}}), 3},
  };
  // The old picture is larger than the 5000-byte limit, so a check that looked at this file
  // instead of the new one would wrongly report success.
  const std::string previous(7000, 'p');
  for (const auto& c : cases) {
    // The calls are counted for each row, so those of the row before have to go.
    browser_.clear_calls();
    write_file(root_ / "out.png", previous);
    ScreenshotOptions o = opts(fake(c.size, c.err, c.code, c.before));
    o.timeout_s = c.timeout_s;
    EXPECT_EQ(screenshot(root_ / "page.html", root_ / "out.png", 1200, 900, o),
              (std::pair<bool, std::string>{false, c.want}))
        << c.what;
    EXPECT_EQ(read_file(root_ / "out.png"), previous) << c.what;
    for (const auto& e : fs::directory_iterator(root_))
      EXPECT_THAT(e.path().filename().string(), Not(::testing::StartsWith(".out.png."))) << c.what;
    const auto runs = attempts();
    ASSERT_EQ(runs.size(), 4u) << c.what;
    // The attempts alternate between the two headless flags, starting with the new one.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(runs[i].at(0), i % 2 ? "--headless" : "--headless=new") << c.what;
  }
}

TEST_F(Screenshot, SecondAttemptSucceedsAndReplacesTheOldImage) {
  // The stand-in writes an image only when the headless flag is the plain one.
  write_file(root_ / "out.png", std::string(9000, 'o'));
  // The first rule answers the new flag with exit code 1 and no file; a start with the plain flag
  // falls through to the general rule, which writes 6000 bytes.
  const auto browser = fake(6000, "", 0, Record{{{"args", {"--headless=new"}}, {"code", 1}}});
  EXPECT_TRUE(screenshot(root_ / "page.html", root_ / "out.png", 800, 600, opts(browser)).first);
  EXPECT_EQ(attempts().size(), 2u);
  // The size tells the pictures apart: 6000 is the new one, 9000 would be the old one left in
  // place.
  EXPECT_EQ(fs::file_size(root_ / "out.png"), 6000u);
}


// ---- Real screenshots by the installed browser ----

struct Image {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes a pixel
  std::array<int, 3> at(unsigned x, unsigned y) const {
    // Pixels lie row by row from the top. The position is not checked against the size, so callers
    // compare the dimensions first.
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

unsigned be32(const std::string& s, size_t at) {
  // PNG stores numbers with the highest byte first. The casts to unsigned char keep a byte above
  // 127 from turning negative where char is signed.
  return static_cast<unsigned>(static_cast<unsigned char>(s[at]) << 24 | static_cast<unsigned char>(s[at + 1]) << 16 |
                               static_cast<unsigned char>(s[at + 2]) << 8 | static_cast<unsigned char>(s[at + 3]));
}

// A small PNG reader: 8-bit RGB or RGBA, not interlaced (what Chromium writes).
Image read_png(const std::string& file) {
  // Walks through the chunks, joins and inflates the picture data, then undoes the filter of each
  // row. What it cannot read ends in a runtime_error, which fails the test.
  Image img;
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) throw std::runtime_error("not a PNG");
  std::string idat;
  int channels = 0;
  for (size_t pos = 8; pos + 8 <= file.size();) {
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. The data
    // therefore begins at pos + 8 and the next chunk at pos + 12 + len. The checksum is skipped,
    // not verified.
    const unsigned len = be32(file, pos);
    const std::string type = file.substr(pos + 4, 4);
    if (type == "IHDR") {
      img.width = be32(file, pos + 8);
      img.height = be32(file, pos + 12);
      // Inside the header depth and colour type follow the two sizes, at 16 and 17, and the
      // interlace flag stands at 20. Colour type 2 is RGB and 6 is RGBA.
      const int depth = static_cast<unsigned char>(file[pos + 16]), color = static_cast<unsigned char>(file[pos + 17]);
      if (depth != 8 || (color != 2 && color != 6) || file[pos + 20] != 0) throw std::runtime_error("PNG form");
      channels = color == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // The compressed stream may be split over several chunks at any byte, so it can be inflated
      // only once they are joined.
      idat += file.substr(pos + 8, len);
    }
    pos += 12 + len;
  }
  const size_t stride = static_cast<size_t>(img.width) * channels;
  // Each row carries one filter byte in front of its pixels, hence stride + 1. The inflated length
  // has to match this size exactly.
  std::vector<unsigned char> raw((stride + 1) * img.height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size())
    throw std::runtime_error("PNG data");
  // The row above the first one counts as zeros.
  std::vector<unsigned char> prev(stride, 0), cur(stride);
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
  for (unsigned y = 0; y < img.height; ++y) {
    const unsigned char filter = raw[y * (stride + 1)];
    const unsigned char* line = &raw[y * (stride + 1) + 1];
    for (size_t i = 0; i < stride; ++i) {
      // The neighbours are a to the left, b above and c above to the left. Left means the same
      // channel one pixel back, so the step is 3 or 4 bytes, and in the first pixel it counts as
      // 0.
      const int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
          // The Paeth filter takes the neighbour closest to a + b - c, with ties going to a, then
          // b. For a = 10, b = 20, c = 10 the estimate is 20, so b is taken.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: throw std::runtime_error("PNG filter");
      }
      // The sum wraps at 256, as the format asks: 250 + 10 gives 4.
      cur[i] = static_cast<unsigned char>(line[i] + pred);
    }
    // Only three channels are copied, so an alpha channel is dropped here.
    for (unsigned x = 0; x < img.width; ++x)
      for (int k = 0; k < 3; ++k) img.rgb[(static_cast<size_t>(y) * img.width + x) * 3 + k] = cur[x * channels + k];
    // The finished row becomes the one above. The old contents left in cur do no harm, as each
    // byte is written before it is read.
    std::swap(prev, cur);
  }
  return img;
}

std::array<int, 3> hex(const char* css) {
  // Skips the "#": "#4c8dff" becomes 76, 141, 255.
  const unsigned v = static_cast<unsigned>(std::strtoul(css + 1, nullptr, 16));
  return {static_cast<int>(v >> 16 & 255), static_cast<int>(v >> 8 & 255), static_cast<int>(v & 255)};
}

bool near(std::array<int, 3> a, std::array<int, 3> b, int tol = 12) {
  // Each channel has to be within the tolerance by itself; a large difference in one is not evened
  // out by the others.
  return std::abs(a[0] - b[0]) <= tol && std::abs(a[1] - b[1]) <= tol && std::abs(a[2] - b[2]) <= tol;
}

// Pixels in a rectangle close to a colour.
int count_near(const Image& img, unsigned x0, unsigned y0, unsigned x1, unsigned y1, std::array<int, 3> color, int tol = 30) {
  // The right and lower bounds are not part of the rectangle, so a full match counts (x1 - x0) *
  // (y1 - y0) pixels.
  int n = 0;
  for (unsigned y = y0; y < y1; ++y)
    for (unsigned x = x0; x < x1; ++x) n += near(img.at(x, y), color, tol);
  return n;
}

struct RealCase {
  // Names the reference picture and the working files, and the fixture too unless one is given
  // below.
  const char* name;
  bool low1;
  bool fps_curve;   // the frame-rate chart has a curve
  bool cpu_curves;  // the frequency and power charts have lines
  const char* fixture = nullptr;              // the result fixture when it is not `name`
  std::function<void(Record&)> change = {};  // edits the fixture's result
};

// The page of a fixture photographed by the installed browser, checked loosely against
// its reference image in tests/fixtures/report (CORVANE_UPDATE_REPORT_FIXTURES=1 rewrites
// the references; look at them before committing).
void check_real_screenshot(const RealCase& c) {
#ifdef _WIN32
  GTEST_SKIP() << "the reference pictures are Chromium's drawing on Linux, with its fonts; under wine no browser "
                  "runs at all (the Windows program's report images are made end to end by a stand-in Edge)";
#endif
  // A skip, like a failed ASSERT, leaves only this function. The tests below consist of this one
  // call, so nothing runs on after it.
  if (browser_candidates().empty()) GTEST_SKIP() << "no Chromium-family browser (chromium, chromium-browser, google-chrome) on PATH";
  testing::ScratchDir scratch("corvane_real_shot_");
  const fs::path& root = scratch.path();
  // Keeps the browser's profile folders inside the scratch folder.
  const testing::ScopedUserFolders folders(root, root);
  const fs::path refs = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/report";
  const fs::path html = root / (std::string(c.name) + ".html");
  const fs::path png = root / (std::string(c.name) + ".png");
  Record result = result_fixture(std::string(c.fixture ? c.fixture : c.name) + ".json");
  if (c.change) c.change(result);
  build_html(result, DEVICE, html, c.low1);
  const fs::path ref_path = refs / (std::string(c.name) + ".png");
  if (std::getenv("CORVANE_UPDATE_REPORT_FIXTURES")) {
    const auto [ok, msg] = screenshot(html, png);
    // Comes before the copy, so a failed capture never overwrites a reference. The run then goes
    // on and compares with the new picture.
    ASSERT_TRUE(ok) << msg;
    fs::copy_file(png, ref_path, fs::copy_options::overwrite_existing);
  }
  // A browser starved of processor time may capture before every tile is drawn (a blank
  // block in the picture); such a capture is taken again, up to three times.
  const Image ref = read_png(read_file(ref_path));
  std::string bytes;
  int same = 0, total = 0;
  for (int capture = 0; capture < 3; ++capture) {
    const auto [ok, msg] = screenshot(html, png);
    ASSERT_TRUE(ok) << msg;
    bytes = read_file(png);
    const Image shot = read_png(bytes);
    // The loop below reads both pictures at the same positions, which needs equal sizes.
    ASSERT_EQ(shot.width, ref.width);
    ASSERT_EQ(shot.height, ref.height);
    same = total = 0;
    for (unsigned y = 0; y < shot.height; ++y)
      for (unsigned x = 0; x < shot.width; ++x, ++total) same += near(shot.at(x, y), ref.at(x, y), 16);
    // A picture of 1200 by 900 has 1,080,000 pixels, so more than 1,074,600 have to agree.
    // Dividing first keeps the product within an int.
    if (same > total / 1000 * 995) break;
  }
  EXPECT_GT(bytes.size(), 5000u);

  // The last capture taken, whether or not it matched, is the one the following checks look at.
  const Image img = read_png(bytes);
  ASSERT_EQ(img.width, 1200u);
  ASSERT_EQ(img.height, 900u);
  EXPECT_TRUE(near(img.at(5, 5), hex(BG), 2));
  EXPECT_TRUE(near(img.at(10, 600), hex(BG), 2));
  EXPECT_TRUE(near(img.at(200, 90), hex(PANEL), 2));  // inside the first key-figure card
  EXPECT_TRUE(near(img.at(40, 500), hex(PANEL), 2));  // inside the frame-rate card, below the plot
  // Everything fits the picture: its right margin and its last rows are bare background,
  // and the footer's text shows above them.
  EXPECT_EQ(count_near(img, 1180, 0, 1200, 900, hex(BG), 2), 20 * 900);
  EXPECT_EQ(count_near(img, 0, 884, 1200, 900, hex(BG), 2), 1200 * 16);
  EXPECT_GT(count_near(img, 28, 850, 600, 884, hex(MUTED), 40), 50);
  // Curves where the data has them, none where it has not.
  const int accent = count_near(img, 90, 230, 590, 490, hex(ACCENT));
  // The rectangle lies inside the frame-rate chart. The unmarked case asks for exactly zero, so
  // even a stray piece of a curve in this colour is caught.
  if (c.fps_curve) {
    EXPECT_GT(accent, 300);
  } else {
    EXPECT_EQ(accent, 0);
  }
  int lines = 0;
  // Adds up the series colours over the frequency chart at the upper right; the orange count below
  // covers the power chart at the lower right.
  for (const char* color : CORE_COLORS) lines += count_near(img, 690, 245, 1190, 490, hex(color));
  const int orange = count_near(img, 690, 600, 1190, 845, hex(ORANGE));
  if (c.cpu_curves) {
    EXPECT_GT(lines, 300);
    EXPECT_GT(orange, 100);
  } else {
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(orange, 0);
  }

  // The same picture as the reference but for the build time in the head line: at least
  // 99.5% of the pixels agree closely (two different dashboards agree on at most 98%).
  EXPECT_GT(same, total / 1000 * 995) << same << " of " << total << "; the picture stays at " << png;
  // Leaves the page and the picture on disk after a failed check, so that the path in the message
  // above can be opened.
  if (::testing::Test::HasFailure()) scratch.keep();
}

TEST(RealScreenshot, Steady120HzRun) { check_real_screenshot({"steady_120hz", true, true, true}); }
TEST(RealScreenshot, QuickModeRun) { check_real_screenshot({"quick_mode", true, true, true}); }
// The frame-rate curve stays without metric rows, while the frequency and power charts have to be
// bare.
TEST(RealScreenshot, RunWithoutMetricRows) { check_real_screenshot({"no_metrics", false, true, false}); }
// The reverse case: no frame-rate points, but metric rows that still fill the other charts.
TEST(RealScreenshot, ErrorFormResult) { check_real_screenshot({"error_form", true, false, true}); }
TEST(RealScreenshot, BothWarnings) {
  check_real_screenshot({"both_warnings", true, true, true, "steady_120hz", [](Record& r) {
                           // All rows charging hides the power figure in its card, yet the power
                           // curve is still expected, hence the third true.
                           for (auto& row : r["metrics"]) row["charging"] = true;
                           r["trace_gaps"] = 5;
                         }});
}

}  // namespace
}  // namespace corvane
