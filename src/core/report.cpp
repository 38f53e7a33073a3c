/*
 * Renders the record of a run as one HTML page with inline SVG charts, and photographs such a page
 * with a headless browser. report_html collects curves and key figures from the record, works out
 * one time range for the charts, and appends everything to a single string through the small
 * helpers. build_html stores that string as a file. screenshot loads the page by its file URL, so
 * the page must be written first; it tries the browser several times and reports failure as text
 * instead of throwing for a failed attempt.
 */
#include "core/report.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/clock.h"
#include "base/files.h"
#include "base/local_time.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "core/chart_ticks.h"
#include "core/run_figures.h"
#include "core/run_warnings.h"

namespace corvane {
namespace {

// Appends x rounded to `decimals` (ties to even on the exact double); a rounded zero is
// written without a minus sign.
void append_fixed(std::string& out, double x, int decimals) {
  // The largest double has 309 digits before the point, so the buffer leaves room for a sign, the
  // point and the few decimals used here. Should the text not fit, to_chars reports an error and
  // "0" is written.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  char* begin = buf;
  if (res.ec != std::errc{}) {
    out += "0";
    return;
  }
  // With one decimal, -0.04 comes out as "-0.0"; nothing but zeros and the point follow the sign,
  // so it is skipped and "0.0" remains.
  if (*begin == '-' && std::all_of(begin + 1, res.ptr, [](char c) { return c == '0' || c == '.'; }))
    ++begin;
  out.append(begin, res.ptr);
}

std::string fixed(double x, int decimals) {
  std::string s;
  append_fixed(s, x, decimals);
  return s;
}

std::string int_text(long long v) { return std::to_string(v); }

// A value shown without a stated number of decimals: integers in decimal, doubles in their
// shortest form with ".0" kept; nothing for a value that is not a number.
std::optional<std::string> number_text(const Record* v) {
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) return num_text(v->get<double>());
  return v->dump();
}

std::string number_text_or_dash(const Record* v) { return number_text(v).value_or("-"); }

// A text of the phone or the result, as shown: texts as they are, numbers as number text.
std::string plain_text(const Record* v) {
  // A missing text shows as nothing, whereas a missing number shows as "-" through
  // number_text_or_dash.
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (auto n = number_text(v)) return *n;
  return json_line(*v);
}

struct Range {
  double x0, x1;
};

// Widens r to take in the x of the points. Handing the result of one call to the next gives the
// range over several curves, and a curve without points leaves r as it was.
Range x_range(const ChartPoints& pts, Range r) {
  for (const auto& [x, y] : pts) {
    r.x0 = std::min(r.x0, x);
    r.x1 = std::max(r.x1, x);
  }
  return r;
}

// The start value for x_range: the first point replaces both ends. If no point comes, x1 stays
// below x0, which is how report_html tells that there is no time range.
constexpr Range EMPTY_RANGE{HUGE_VAL, -HUGE_VAL};

void append_attr_num(std::string& out, const char* name, double v, int decimals) {
  out += ' ';
  out += name;
  out += "=\"";
  append_fixed(out, v, decimals);
  out += '"';
}

void append_attr_int(std::string& out, const char* name, long long v) {
  out += ' ';
  out += name;
  out += "=\"";
  out += int_text(v);
  out += '"';
}

// A line across the plot area at height y; `extra` adds attributes such as a dash pattern.
void append_hline(std::string& out, double y, int iw, std::string_view colour, std::string_view extra) {
  // 48 is the left edge of the plot area in both chart kinds. In a 560 wide chart iw is 500, so
  // the line runs from 48 to 548.
  out += "<line x1=\"48\"";
  append_attr_num(out, "y1", y, 1);
  append_attr_int(out, "x2", 48 + iw);
  append_attr_num(out, "y2", y, 1);
  out += " stroke=\"";
  out += colour;
  out += "\" stroke-width=\"1\"";
  out += extra;
  out += "/>";
}

// Opens a right-aligned 11-pixel label ending at x; the caller writes its text and closes it.
void open_end_label(std::string& out, int x, double y, std::string_view colour) {
  out += "<text";
  append_attr_int(out, "x", x);
  append_attr_num(out, "y", y, 1);
  out += " fill=\"";
  out += colour;
  out += "\" font-size=\"11\" text-anchor=\"end\">";
}

// Grid lines at round values with their labels, then the time ticks: shared by both chart kinds.
void append_axes(std::string& out, int top, int iw, int ih, double y0, double y1, Range xr) {
  for (const Tick& t : value_ticks(y0, y1)) {
    // SVG heights grow downwards, so y0 lies at top + ih and y1 at top. With top 22, ih 254 and a
    // scale from 0 to 100, the value 50 lands at 22 + 254 - 127 = 149. The division needs y1 above
    // y0, which both charts ensure before they call.
    const double gy = top + ih - (t.value - y0) / (y1 - y0) * ih;
    append_hline(out, gy, iw, LINE, "");
    // The label ends 8 pixels left of the plot, and its baseline sits 4 pixels below the line so
    // that the digits stand about level with it.
    open_end_label(out, 40, gy + 4, MUTED);
    out += t.label;
    out += "</text>";
  }
  for (const Tick& t : time_ticks(xr.x0, xr.x1)) {
    out += "<text";
    // Uses the same mapping as the X of the charts, so ticks and curve stay aligned; a change to
    // the margin or width has to be made in both places. xr must span more than zero, as
    // time_range provides.
    append_attr_num(out, "x", 48 + (t.value - xr.x0) / (xr.x1 - xr.x0) * iw, 1);
    append_attr_int(out, "y", top + ih + 16);
    out += " fill=\"";
    out += MUTED;
    out += "\" font-size=\"11\" text-anchor=\"middle\">";
    out += t.label;
    out += "</text>";
  }
}

// The time range of a chart: the one given, else that of its points (a single instant
// spanning one second).
Range time_range(Range points, std::optional<TimeAxis> time) {
  Range r = time ? Range{time->x0, time->x1} : points;
  // Keeps the divisor of the x mapping above zero: a range from 5 to 5 becomes 5 to 6.
  if (r.x1 <= r.x0) r.x1 = r.x0 + 1;
  return r;
}

std::string svg_open(int w, int h) {
  const std::string ws = int_text(w), hs = int_text(h);
  return "<svg width=\"" + ws + "\" height=\"" + hs + "\" viewBox=\"0 0 " + ws + " " + hs +
         "\" xmlns=\"http://www.w3.org/2000/svg\">";
}

std::string empty_chart(int h) {
  return "<div style=\"height:" + int_text(h) +
         "px;display:flex;align-items:center;justify-content:center;color:" + MUTED + "\">无数据</div>";
}

// The figures of each marked scene, one row each; empty when the run has no scenes. A run
// with many scenes shows the first few: the CSV and the result panel hold them all.
std::string scenes_table(const Record& result, bool include_low1) {
  const Record* scenes = record_key(result, "scenes");
  if (!scenes || !scenes->is_array() || scenes->empty()) return {};
  constexpr std::size_t SHOWN = 5;
  // Writes its text as it is, so the caller escapes what may hold markup. Below, that is the
  // scene's label; the other cells are number text or a dash.
  const auto cell = [](const std::string& text) { return "<td>" + text + "</td>"; };
  std::string out = "<table class=\"scenes\"><tr><th>场景</th><th>时段 (s)</th><th>平均 FPS</th>";
  if (include_low1) out += "<th>1% Low</th>";
  out += "<th>卡顿</th><th>平均功耗 (W)</th><th>最高温度 (°C)</th></tr>";
  for (std::size_t i = 0; i < std::min(SHOWN, scenes->size()); ++i) {
    const Record& scene = (*scenes)[i];
    // Takes the place of missing stats or figures, so the lookups in it find nothing and the cells
    // show "-" while the row keeps its columns.
    const Record none = Record::object();
    const Record* stats = record_key(scene, "stats");
    const Record* figures = record_key(scene, "figures");
    if (!stats) stats = &none;
    if (!figures) figures = &none;
    out += "<tr>" + cell(html_escape(plain_text(record_key(scene, "label")))) +
           cell(number_text_or_dash(record_key(scene, "from_s")) + "–" + number_text_or_dash(record_key(scene, "to_s"))) +
           cell(number_text_or_dash(record_key(*stats, "avg_fps")));
    // The cell must appear under the same condition as its heading above, or the columns after it
    // shift.
    if (include_low1) out += cell(number_text_or_dash(record_key(*stats, "low_1pct_fps")));
    out += cell(number_text_or_dash(record_key(*stats, "app_jank"))) +
           cell(number_text_or_dash(record_key(*figures, "avg_power_w"))) +
           cell(number_text_or_dash(record_key(*figures, "max_temp_c"))) + "</tr>";
  }
  out += "</table>\n";
  // Seven scenes give five rows and a note that two more are not listed.
  if (scenes->size() > SHOWN)
    out += "<div class=\"sub\">另有 " + std::to_string(scenes->size() - SHOWN) + " 个场景未列出（见 CSV 与结果页）</div>\n";
  return out;
}

}  // namespace

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Working byte by byte is sound for UTF-8, since the four replaced characters are ASCII and the
  // bytes of longer characters are all above that range. One pass also keeps the "&" of an
  // inserted entity from being escaped again. Apostrophes stay as they are, so an attribute that
  // takes this text needs double quotes.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes all three texts itself. Callers pass raw text; text escaped beforehand would show its
// entities on the card.
std::string kpi(const std::string& label, const std::string& value, const std::string& unit) {
  return "<div class=\"kpi\"><div class=\"k\">" + html_escape(label) + "</div><div class=\"v\">" +
         html_escape(value) + "<span class=\"u\">" + html_escape(unit) + "</span></div></div>";
}

// Draws from back to front: axes, refresh levels, filled area, curve, unit. The points must be in
// time order, because the curve joins them as they come and the area takes its two lower corners
// from the first and the last. A y_max that is given is used as the top of the scale even when
// points exceed it.
std::string svg_chart(const ChartPoints& points, int w, int h, const std::string& color, const std::string& unit,
                 std::optional<double> y_min, std::optional<double> y_max, const ChartPoints& refresh,
                 std::optional<TimeAxis> time) {
  if (points.empty()) return empty_chart(h);
  // The margins are 48 left and 12 right, 22 above and 24 below. A chart of 560 by 300 has a plot
  // area of 500 by 254.
  const int iw = w - 60, ih = h - 46;
  const Range xr = time_range(x_range(points, EMPTY_RANGE), time);
  double max_y = -HUGE_VAL;
  for (const auto& p : points) max_y = std::max(max_y, p.second);
  const double y0 = y_min.value_or(0.0);
  // Without a given maximum the highest point gets 12% of headroom: a peak of 50 makes the scale
  // end at 56.
  double y1 = y_max ? *y_max : max_y * 1.12;
  // A curve of zeros would give y1 = y0 and a division by zero in Y; the scale then spans one
  // unit.
  if (y1 <= y0) y1 = y0 + 1;
  const auto X = [&](double x) { return 48 + (x - xr.x0) / (xr.x1 - xr.x0) * iw; };
  const auto Y = [&](double y) { return 22 + ih - (y - y0) / (y1 - y0) * ih; };

  std::string out = svg_open(w, h);
  out.reserve(out.size() + 2000 + points.size() * 26);
  append_axes(out, 22, iw, ih, y0, y1, xr);
  // The refresh rate: one dashed level per rate, from its time to the next one's, labelled at
  // its right end.
  for (size_t i = 0; i < refresh.size(); ++i) {
    const auto [from, hz] = refresh[i];
    // A rate outside the value scale is left out rather than drawn at the edge, where it would
    // read as another value.
    if (hz < y0 || hz > y1) continue;
    // Changes may lie outside the time range shown. On a range of 10 to 60 s with iw 500, a rate
    // from 0 to 30 s would start at -52 and is cut to 48; it ends at 248, where the next one
    // starts.
    const double x_from = std::clamp(X(from), 48.0, 48.0 + iw);
    const double x_to = i + 1 < refresh.size() ? std::clamp(X(refresh[i + 1].first), 48.0, 48.0 + iw) : 48.0 + iw;
    // A rate that lies wholly before or after the range shrinks to no width through the clamping,
    // and would otherwise leave a label without a line.
    if (x_to <= x_from) continue;
    const double ry = Y(hz);
    out += "<line";
    append_attr_num(out, "x1", x_from, 1);
    append_attr_num(out, "y1", ry, 1);
    append_attr_num(out, "x2", x_to, 1);
    append_attr_num(out, "y2", ry, 1);
    out += " stroke=\"";
    out += ORANGE;
    out += "\" stroke-width=\"1\" stroke-dasharray=\"5,4\"/><text";
    append_attr_num(out, "x", x_to - 4, 1);
    append_attr_num(out, "y", ry - 6, 1);
    out += " fill=\"";
    out += ORANGE;
    out += "\" font-size=\"11\" text-anchor=\"end\">";
    out += int_text(round_half_even(hz)) + "Hz</text>";
  }
  // Built once and used twice, for the outline of the area and for the curve, so the two cannot
  // drift apart.
  std::string pts;
  pts.reserve(points.size() * 13);
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) pts += ' ';
    append_fixed(pts, X(points[i].first), 1);
    pts += ',';
    append_fixed(pts, Y(points[i].second), 1);
  }
  // The area stands under the curve only: on the run's time range a curve that ends before
  // the range does must not seem to fall to 0 there.
  const std::string bottom = int_text(22 + ih);
  // The outline starts on the base line under the first point, follows the curve and comes down
  // under the last; SVG closes a polygon by itself.
  out += "<polygon points=\"";
  append_fixed(out, X(points.front().first), 1);
  out += "," + bottom + " " + pts + " ";
  append_fixed(out, X(points.back().first), 1);
  out += "," + bottom + "\" fill=\"" + html_escape(color) + "\" fill-opacity=\"0.10\"/>";
  out += "<polyline points=\"" + pts + "\" fill=\"none\" stroke=\"" + html_escape(color) +
         "\" stroke-width=\"2\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/>";
  out += "<text x=\"48\" y=\"14\" fill=\"";
  out += MUTED;
  out += "\" font-size=\"11\">" + html_escape(unit) + "</text></svg>";
  return out;
}

// Puts several curves on one time scale and one value scale that starts at 0, with a legend row
// above the plot. Colours and legend places are counted over the curves that have points, so a
// curve without points takes up neither and moves the later ones forward.
std::string svg_multi_chart(const std::vector<std::pair<std::string, ChartPoints>>& series, int w, int h,
                       const std::string& unit, std::optional<double> y_max, std::optional<TimeAxis> time) {
  // Holds pointers into `series` to avoid copying the points; they stay good because the vector is
  // not changed during the call.
  std::vector<const std::pair<std::string, ChartPoints>*> kept;
  for (const auto& s : series)
    if (!s.second.empty()) kept.push_back(&s);
  if (kept.empty()) return empty_chart(h);
  // The top margin is 34 here instead of 22, to fit the legend row and the unit under it; 24
  // remain below. At 560 by 300 the plot area is 500 by 242.
  const int iw = w - 60, ih = h - 58;
  Range xr = EMPTY_RANGE;
  double max_y = -HUGE_VAL;
  size_t total = 0;
  for (const auto* s : kept) {
    xr = x_range(s->second, xr);
    for (const auto& p : s->second) max_y = std::max(max_y, p.second);
    total += s->second.size();
  }
  xr = time_range(xr, time);
  // A y_max of 0 counts as not given, unlike in svg_chart. The line below keeps Y from dividing by
  // zero when the values are all 0.
  double y1 = (y_max && *y_max != 0) ? *y_max : max_y * 1.12;
  if (y1 <= 0) y1 = 1;
  const auto X = [&](double x) { return 48 + (x - xr.x0) / (xr.x1 - xr.x0) * iw; };
  const auto Y = [&](double y) { return 34 + ih - y / y1 * ih; };

  std::string out = svg_open(w, h);
  out.reserve(out.size() + 2000 + total * 13 + kept.size() * 400);
  append_axes(out, 34, iw, ih, 0, y1, xr);
  for (size_t k = 0; k < kept.size(); ++k) {
    // The colours repeat from the ninth curve on.
    const std::string color = CORE_COLORS[k % 8];
    out += "<polyline points=\"";
    const auto& pts = kept[k]->second;
    for (size_t i = 0; i < pts.size(); ++i) {
      if (i) out += ' ';
      append_fixed(out, X(pts[i].first), 1);
      out += ',';
      append_fixed(out, Y(pts[i].second), 1);
    }
    out += "\" fill=\"none\" stroke=\"" + color +
           "\" stroke-width=\"1.5\" stroke-linejoin=\"round\" stroke-linecap=\"round\" opacity=\"0.9\"/>";
    // Each legend entry takes 58 pixels from the left edge of the plot: the third has its square
    // at 48 + 116 = 164 and its name at 176. The row does not wrap, and a long name runs into the
    // next entry.
    const long long lx = 48 + 58 * static_cast<long long>(k);
    out += "<rect x=\"" + int_text(lx) + "\" y=\"10\" width=\"8\" height=\"8\" rx=\"2\" fill=\"" + color + "\"/>";
    out += "<text x=\"" + int_text(lx + 12) + "\" y=\"18\" fill=\"" + MUTED + "\" font-size=\"10\">" +
           html_escape(kept[k]->first) + "</text>";
  }
  out += "<text x=\"48\" y=\"30\" fill=\"";
  out += MUTED;
  out += "\" font-size=\"10\">" + html_escape(unit) + "</text></svg>";
  return out;
}

// Works in two stages: it first reads curves, sums and rates out of the records, then writes the
// page from top to bottom. The order matters where the page needs a figure early, such as the
// rates in the head line or the common time range of the charts. `now` is used for the date in the
// head line alone, so equal arguments give the same figures at any time.
std::string report_html(const Record& result, const Record& device, bool include_low1, std::time_t now) {
  // A part that is missing or of the wrong type is read as an empty one, so its loop does not run
  // and its lookups find nothing. The references below may refer to these two, which therefore
  // have to live as long as the function runs.
  const Record empty_obj = Record::object();
  const Record empty_arr = Record::array();
  const Record* stats_p = record_key(result, "stats");
  const Record& stats = stats_p && stats_p->is_object() ? *stats_p : empty_obj;
  const Record* series_p = record_key(result, "series");
  const Record& series = series_p && series_p->is_array() ? *series_p : empty_arr;
  const Record* metrics_p = record_key(result, "metrics");
  const Record& metrics = metrics_p && metrics_p->is_array() ? *metrics_p : empty_arr;
  const Record* names_p = record_key(result, "cluster_names");
  const Record& names = names_p && names_p->is_array() ? *names_p : empty_arr;

  // Chart data, time in seconds.
  ChartPoints fps_pts;
  fps_pts.reserve(series.size());
  for (const auto& p : series) {
    const auto t = record_number(record_key(p, "t"));
    const auto fps = record_number(record_key(p, "fps"));
    if (t && fps) fps_pts.emplace_back(*t, *fps);
  }
  // The longest list of frequencies decides the number of curves. It has to be known before the
  // rows are spread out below, where the position in a row's list indexes freq_series without a
  // further check.
  size_t freq_count = 0;
  for (const auto& row : metrics)
    if (const Record* f = record_key(row, "freqs"); f && f->is_array()) freq_count = std::max(freq_count, f->size());
  std::vector<std::pair<std::string, ChartPoints>> freq_series(freq_count);
  for (size_t i = 0; i < freq_count; ++i) {
    // A cluster without a name is numbered by its position, so the third becomes "簇2".
    freq_series[i].first = i < names.size() ? plain_text(&names[i]) : "簇" + std::to_string(i);
    freq_series[i].second.reserve(metrics.size());
  }
  ChartPoints temp_pts, power_pts;
  size_t charging = 0;
  const Record* max_temp = nullptr;
  double power_sum = 0;
  size_t power_count = 0;
  for (const auto& row : metrics) {
    const auto t = record_number(record_key(row, "t"));
    if (const Record* f = record_key(row, "freqs"); t && f && f->is_array())
      for (size_t i = 0; i < f->size(); ++i)
        if ((*f)[i].is_number()) freq_series[i].second.emplace_back(*t, (*f)[i].get<double>());
    if (const Record* temp = record_key(row, "temp"); temp && temp->is_number()) {
      if (t) temp_pts.emplace_back(*t, temp->get<double>());
      // Keeps the record and not its value, so the card shows the number in its own form, a whole
      // number without ".0". A row without a time still counts here, though it adds no point to
      // the curve.
      if (!max_temp || temp->get<double>() > max_temp->get<double>()) max_temp = temp;
    }
    if (const auto power = record_number(record_key(row, "power"))) {
      if (t) power_pts.emplace_back(*t, *power / MICROWATTS_PER_WATT);
      // The sum stays in the unit of the record and is converted once, when the card is written.
      // It also takes rows without a time, which the curve leaves out.
      power_sum += *power;
      ++power_count;
    }
    if (const Record* c = record_key(row, "charging"); c && c->is_boolean() && c->get<bool>()) ++charging;
  }

  const Record* hz_p = record_key(stats, "refresh_hz");
  // Without a numeric rate in the stats the run is taken to start at 60 Hz.
  const double hz = hz_p && hz_p->is_number() ? hz_p->get<double>() : 60.0;
  // The refresh rate over the run: the rate it started at, then each change it saw.
  ChartPoints refresh{{0.0, hz}};
  if (const Record* changes = record_key(result, "refresh_changes"); changes && changes->is_array()) {
    for (const auto& c : *changes) {
      const auto t = record_number(record_key(c, "t"));
      const auto rate = record_number(record_key(c, "hz"));
      if (!t || !rate || !(*rate > 0)) continue;
      // A change at or before the start replaces the starting rate, so the list keeps one entry
      // for time 0 and its later entries lie after it.
      if (*t <= 0) refresh.front().second = *rate;
      else refresh.emplace_back(*t, *rate);
    }
  }
  double top_hz = 0;
  std::string rates_text;  // "120 Hz", or "120→60 Hz" when the rate changed
  for (const auto& [t, rate] : refresh) {
    top_hz = std::max(top_hz, rate);
    const std::string r = int_text(round_half_even(rate));
    if (rates_text.empty()) rates_text = r;
    else if (!rates_text.ends_with("→" + r) && rates_text != r) rates_text += "→" + r;
  }
  // Every chart covers the run's whole time range.
  Range run_range = x_range(fps_pts, x_range(temp_pts, x_range(power_pts, EMPTY_RANGE)));
  for (const auto& s : freq_series) run_range = x_range(s.second, run_range);
  const std::optional<TimeAxis> time =
      run_range.x1 >= run_range.x0 ? std::optional<TimeAxis>(TimeAxis{run_range.x0, run_range.x1}) : std::nullopt;
  // The share is taken over all metric rows, also those that do not state whether the phone
  // charges: 4 of 10 count as a charging run, 3 of 10 do not. The test for empty metrics avoids 0
  // / 0.
  const double charging_ratio = metrics.empty() ? 0.0 : static_cast<double>(charging) / static_cast<double>(metrics.size());
  const bool is_charging = charging_ratio > 0.3;
  // The headline average is the interval average that the result panel and the history show;
  // the mean of the per-second curve stands beside it in the footer.
  const Record* sampled = record_key(stats, "avg_fps_sampled");
  const auto sampled_avg = record_number(sampled);
  const auto interval_avg = record_number(record_key(stats, "avg_fps"));
  // Falls back to the sampled mean when the interval average is missing, so the card shows "-"
  // only if neither is a number.
  const auto avg_fps = interval_avg ? interval_avg : sampled_avg;
  // Has to match the number of kpi calls below, since it sets the columns of their grid; with a
  // wrong count the cards wrap or leave a gap.
  const int cards = include_low1 ? 6 : 5;

  std::string out;
  out.reserve(1 << 16);
  // The chart grid takes the height that the head, key figures and warnings leave, and each
  // chart scales to its card (its drawing keeps the proportions of its viewBox; the last x
  // tick may reach into the card's padding), so that the whole dashboard fits the 1200 by
  // 900 picture at any number of warnings.
  out += "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><style>\n";
  out += std::string("*{box-sizing:border-box;margin:0;padding:0}\n") +
         "body{width:1200px;height:900px;background:" + BG + ";color:" + TEXT +
         ";font-family:\"Microsoft YaHei\",\"Segoe UI\",sans-serif;padding:24px 28px;"
         "display:flex;flex-direction:column}\n" +
         ".head{display:flex;align-items:baseline;gap:14px;margin-bottom:16px}\n" +
         ".title{font-size:24px;font-weight:700;letter-spacing:.5px}\n" +
         ".sub{color:" + MUTED + ";font-size:13px}\n" +
         ".kpis{display:grid;grid-template-columns:repeat(" + std::to_string(cards) +
         ",1fr);gap:12px;margin-bottom:14px}\n" +
         ".kpi{background:" + PANEL + ";border:1px solid " + LINE + ";border-radius:12px;padding:12px 16px}\n" +
         ".kpi .k{color:" + MUTED + ";font-size:12px;margin-bottom:6px}\n" +
         ".kpi .v{font-size:30px;font-weight:700;font-variant-numeric:tabular-nums}\n" +
         ".kpi .u{font-size:13px;color:" + MUTED + ";margin-left:4px;font-weight:400}\n" +
         ".grid{display:grid;grid-template-columns:1fr 1fr;gap:12px;"
         "flex:1;min-height:0;grid-template-rows:repeat(2,minmax(0,1fr))}\n" +
         ".card{background:" + PANEL + ";border:1px solid " + LINE +
         ";border-radius:12px;padding:10px 12px 6px;display:flex;flex-direction:column;min-width:0;min-height:0}\n" +
         ".card>:not(.ct){flex:1;min-height:0;width:100%;overflow:visible}\n" +
         ".ct{font-size:13px;color:" + MUTED + ";margin-bottom:2px}\n" +
         ".foot{margin-top:12px;color:" + MUTED +
         ";font-size:11px;display:flex;justify-content:space-between}\n" +
         ".warn{margin:-4px 0 10px;color:" + RED + ";font-size:12px}\n" +
         ".scenes{border-collapse:collapse;align-self:flex-start;margin:-4px 0 10px;font-size:12px;font-variant-numeric:tabular-nums}\n" +
         ".scenes th{color:" + MUTED + ";font-weight:400;text-align:left;padding:1px 18px 1px 0}\n" +
         ".scenes td{padding:1px 18px 1px 0}\n";
  out += "</style></head><body>\n";

  // Head line.
  out += "<div class=\"head\"><div class=\"title\">Corvane 测试报告</div><div class=\"sub\">" +
         html_escape(plain_text(record_key(device, "model"))) + " · Android " +
         html_escape(plain_text(record_key(device, "android"))) + " · " + rates_text +
         " Hz</div><div class=\"sub\" style=\"margin-left:auto\">" + local_time("%Y-%m-%d %H:%M", now) +
         "</div></div>\n";

  // Key figures.
  out += "<div class=\"kpis\">";
  out += kpi("平均 FPS", avg_fps ? fixed(*avg_fps, 2) : "-");
  if (include_low1) out += kpi("1% Low", number_text_or_dash(record_key(stats, "low_1pct_fps")), "fps");
  // Jank as the app's own pace judges it, the headline jank of the result panel too.
  const Record* app_jank = record_key(stats, "app_jank");
  out += kpi("卡顿 / 严重", app_jank ? *number_text(app_jank) + " / " + number_text_or_dash(record_key(stats, "app_big_jank")) : "-",
             "次");
  out += kpi("最高温度", number_text_or_dash(max_temp), "°C");
  // Charging is tested first, so a charging run shows that text even when power readings exist.
  // Otherwise readings of 2,000,000 and 3,000,000 microwatts give 2.50 W.
  if (is_charging)
    out += kpi("平均功耗", "充电中");
  else if (power_count > 0)
    out += kpi("平均功耗", fixed(power_sum / static_cast<double>(power_count) / MICROWATTS_PER_WATT, 2), "W");
  else
    out += kpi("平均功耗", "-");
  const Record* wall = record_key(result, "wall_s");
  // A wall time of 0 is treated like a missing one, and the card then shows the span of the
  // frames.
  if (wall && wall->is_number() && wall->get<double>() != 0)
    out += kpi("测试时长", *number_text(wall), "s");
  else
    out += kpi("测试时长", number_text_or_dash(record_key(stats, "span_s")), "s");
  out += "</div>\n";

  // Warnings.
  if (is_charging) out += "<div class=\"warn\">⚠ 测试期间手机在充电，功耗数据不代表整机功耗</div>\n";
  const Record* gaps = record_key(result, "trace_gaps");
  if (gaps && gaps->is_number() && gaps->get<double>() > 2)
    out += "<div class=\"warn\">⚠ 本次 trace 有 " + *number_text(gaps) + " 秒丢帧（已用帧计数器核对），统计偏低</div>\n";
  for (const auto& warning : run_warnings(result)) out += "<div class=\"warn\">⚠ " + html_escape(warning) + "</div>\n";
  out += scenes_table(result, include_low1);

  // Charts.
  const auto card = [&](const char* title, const std::string& chart) {
    out += "<div class=\"card\"><div class=\"ct\">";
    out += title;
    out += "</div>";
    out += chart;
    out += "</div>\n";
  };
  out += "<div class=\"grid\">\n";
  // The scale follows the highest refresh rate, not the curve: at 120 Hz it ends at 129.6, which
  // keeps the dashed level and its label inside the plot. The other three charts scale to their
  // own peaks.
  card("帧率曲线", svg_chart(fps_pts, 560, 300, ACCENT, "FPS", 0.0, top_hz * 1.08, refresh, time));
  card("CPU 各簇频率", svg_multi_chart(freq_series, 560, 300, "MHz", std::nullopt, time));
  card("电池温度", svg_chart(temp_pts, 560, 300, RED, "°C", 0.0, std::nullopt, {}, time));
  card("整机功耗", svg_chart(power_pts, 560, 300, ORANGE, "W", 0.0, std::nullopt, {}, time));
  out += "</div>\n";

  // Footer.
  std::string source = "-";
  if (const Record* s = record_key(result, "source"); s && !s->is_null()) {
    const std::string v = plain_text(s);
    // Known sources get a fixed display text. Any other value comes from the record and is
    // escaped, since `source` goes into the page as it is.
    if (v == "frametimeline") source = "FrameTimeline（官方）";
    else if (v == "release") source = "Perfetto releaseBufferCallback";
    else if (v == "latency") source = "SurfaceFlinger --latency";
    else if (v == "counter") source = "帧计数器（快速模式）";
    else source = html_escape(v);
  }
  const Record* segments = record_key(stats, "segments");
  out += "<div class=\"foot\"><div>数据源：" + source + " · 分段：" +
         (segments && !segments->is_null() ? html_escape(plain_text(segments)) : std::string("1")) +
         " 段 · 有效帧数据：" + number_text_or_dash(record_key(stats, "span_s")) + "s · 帧数：" +
         number_text_or_dash(record_key(stats, "frames"));
  // Depends on the key being there, not on its value: a sampled mean that is not a number still
  // brings the line, with "-" in its place.
  if (sampled)
    out += " · 逐秒采样均值 " + (sampled_avg ? fixed(*sampled_avg, 2) : std::string("-")) + " / 帧间隔均值 " +
           (interval_avg ? fixed(*interval_avg, 2) : std::string("-"));
  out += "</div><div>数据经 vsync 栅格化";
  if (include_low1) out += " · 1% low = 最慢 1% 帧的平均帧时间换算 FPS";
  out += "</div></div>\n</body></html>\n";
  return out;
}

// Stamps the page with the current time and returns the path it was given, so that the call can be
// chained.
fs::path build_html(const Record& result, const Record& device, const fs::path& out_path, bool include_low1) {
  const std::string page = report_html(result, device, include_low1, std::time(nullptr));
  try {
    write_file_atomic(out_path, page);
  } catch (const std::system_error& e) {
    // Keeps the error code and replaces the message by one fit for the user. Exceptions of other
    // types pass through unchanged.
    throw std::system_error(e.code(), "无法写入报告页面");
  }
  return out_path;
}

std::string file_url(const fs::path& path) {
  std::string p = path_text(fs::absolute(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p.front() == '/') p.erase(0, 1);  // a POSIX path already begins with the root
  return "file:///" + p;
}

namespace {

constexpr double RETRY_PAUSE_S = 0.6;  // after each failed screenshot attempt

// Standard error as text: undecodable bytes dropped.
std::string drop_invalid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The first byte tells the length of the sequence. 0 marks a byte that cannot start one, such
    // as a continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is rejected here, before its missing bytes would
    // be read.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    // C0 and C1 could only start a longer spelling of an ASCII character, which UTF-8 forbids.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After E0 a second byte below A0 is again a spelling that is too long; after ED one from A0
      // up would be a surrogate, which is no character.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // The same for four bytes: F0 needs at least 90 next, and F4 followed by 90 or more would
      // lie beyond U+10FFFF.
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // Skips one byte, not the whole announced length, so a good character right after a broken
      // start is kept: of E4 41 the "A" remains.
      ++i;
    }
  }
  return out;
}

std::string last_line(const std::string& err) {
  // Trimming comes before the search, because the output commonly ends in a newline and the last
  // line would then be empty: "a\nb\n" gives "b".
  const std::string text(trim(drop_invalid_utf8(err)));
  const size_t nl = text.find_last_of('\n');
  return std::string(trim(nl == std::string::npos ? std::string_view(text) : std::string_view(text).substr(nl + 1)));
}

std::string seconds_text(double s) {
  // Whole seconds are shown without a decimal part: 30 gives "30", 2.5 gives "2.5".
  return s == std::floor(s) ? std::to_string(static_cast<long long>(s)) : num_text(s);
}

// Creates a new empty directory and leaves its removal to the caller. Throws when none can be
// made.
fs::path make_profile_dir() {
#ifdef _WIN32
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = temp_dir() / ("corvane_edge_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                                   "_" + std::to_string(attempt));
    std::error_code ec;
    // create_directory returns false both on an error and when the name is taken, so either leads
    // to the next name; the loop gives up after 100.
    if (fs::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("无法创建浏览器配置目录");
#else
  std::string tmpl = (temp_dir() / "corvane_edge_XXXXXX").string();
  // mkdtemp writes the name it chose over the six X, which is why the template is a string that
  // can be changed and is returned afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "无法创建浏览器配置目录");
  return tmpl;
#endif
}

// What this platform adds to the fixed argument list to run the browser headless here.
std::vector<std::string> platform_args() {
#ifdef _WIN32
  return {};
#else
  std::vector<std::string> args;
  // Chromium refuses to start as root unless its sandbox is switched off.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  // Under load the capture can otherwise come before every tile of the page is drawn,
  // leaving the lower part of the image empty.
  args.emplace_back("--run-all-compositor-stages-before-draw");
  // No background traffic: updates, sync, metrics, safe-browsing lists.
  for (const char* a : {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--disable-domain-reliability", "--disable-client-side-phishing-detection",
                        "--metrics-recording-only", "--no-pings"})
    args.emplace_back(a);
  return args;
#endif
}

// One run of the browser that photographs the page at `url` into `shot`: nothing when a
// picture of more than 5000 bytes is there afterwards, otherwise what went wrong.
std::optional<std::string> photograph(const fs::path& browser, const char* headless, const std::string& url,
                                      const fs::path& shot, int width, int height, double timeout_s) {
  // A profile of its own keeps this run apart from a browser the user has open, which could
  // otherwise take over the request. It is made outside the try block, so a failure here reaches
  // the caller as an exception before there is anything to remove.
  const fs::path profile = make_profile_dir();
  std::vector<std::string> argv{path_text(browser), headless, "--disable-gpu", "--hide-scrollbars",
                                "--no-first-run", "--no-default-browser-check", "--disable-extensions"};
  for (auto& a : platform_args()) argv.push_back(std::move(a));
  argv.push_back("--user-data-dir=" + path_text(profile));
  argv.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  argv.push_back("--screenshot=" + path_text(shot));
  argv.push_back(url);
  ProcessOptions popt;
  popt.timeout_s = timeout_s;
  std::optional<std::string> failure;
  try {
    const ProcessResult r = run_process(argv, popt);
    std::error_code ec;
    if (r.status == ProcessResult::Status::not_found)
      failure = "无法启动浏览器：" + path_text(browser);
    else if (r.status == ProcessResult::Status::timed_out)
      failure = "浏览器超时（" + seconds_text(timeout_s) + " 秒）";
    else if (const auto size = fs::file_size(shot, ec); ec || size <= 5000) {
      failure = last_line(r.err);
      // With nothing on standard error the exit code is the only clue left; an empty text would
      // tell the caller nothing.
      if (failure->empty()) failure = "exit=" + std::to_string(r.exit_code) + " 未生成文件";
    }
  } catch (const std::exception& e) {
    failure = std::string("无法启动浏览器：") + e.what();
  }
  std::error_code ec;
  // Also reached after an exception from the run, which was turned into text above. An error in
  // removing the directory is dropped, so it does not hide the outcome of the run.
  fs::remove_all(profile, ec);
  return failure;
}

}  // namespace

// Returns true with the path of the image, or false with a message for the user. The page must
// already exist at html_path.
std::pair<bool, std::string> screenshot(const fs::path& html_path, const fs::path& png_path, int width, int height,
                                        const ScreenshotOptions& options) {
  std::optional<fs::path> browser;
  // The first candidate that exists is used for all attempts; later ones are not tried when it
  // fails, so their order is the order of preference.
  for (const auto& c : options.candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) {
      browser = c;
      break;
    }
  }
  if (!browser) return {false, "找不到 Edge/Chrome"};
  const std::string url = file_url(html_path);
  {
    std::error_code ec;
    if (png_path.has_parent_path()) fs::create_directories(png_path.parent_path(), ec);
  }
  std::string last_error;
  // Makes up to four attempts, the new headless mode and the old one in turn, then both again. The
  // second pass helps against passing trouble, and the old mode against a browser that does not
  // know the new one. If all fail, the pauses alone add 2.4 s to the time of the attempts.
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* headless : {"--headless=new", "--headless"}) {
      // The browser writes under a fresh name beside the image, which is replaced only by a
      // whole picture: a failed or interrupted attempt leaves the previous image as it was.
      // The name keeps the image's extension, by which the browser picks the picture's format.
      try {
        // For "run.png" the suffix is ".tmp.png". The object is made anew in each attempt, so no
        // attempt sees the partial picture of another.
        AtomicFile shot(png_path, ".tmp" + path_text(png_path.extension()));
        const auto failure = photograph(*browser, headless, url, shot.path(), width, height, options.timeout_s);
        if (!failure) {
          shot.commit();
          return {true, path_text(png_path)};
        }
        // Each failure overwrites the one before it, so the caller learns the reason of the last
        // attempt.
        last_error = *failure;
      } catch (const std::exception& e) {
        last_error = e.what();
      }
      sleep_seconds(RETRY_PAUSE_S);
    }
  }
  return {false, last_error.empty() ? "截图未生成" : last_error};
}

}  // namespace corvane
