/*
 * Turns a run's result into CSV text and puts it on disk. csv_text builds the run report in three
 * blocks: the phone, the summary figures and one row per second, from 1 to the last second found;
 * frames_csv_text gives one row per frame interval instead. add_row joins cells without escaping,
 * so free text goes through csv_cell before it gets there. The two export functions hand the
 * finished text to write_export, which picks the target and turns a failed write into an error
 * reply. Nothing is kept between calls.
 */
#include "app/results/csv_export.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "core/run_warnings.h"
#include "core/scenes.h"
#include "core/run_figures.h"
#include "base/files.h"
#include "base/local_time.h"
#include "base/paths.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Seconds beyond this are not written: ten times the longest run, a guard against a
// damaged result asking for billions of rows.
constexpr long long MAX_ROWS = 864000;

// The value of a key, or `fallback` when the record lacks it.
Record get(const Record& rec, const char* key, const Record& fallback = nullptr) {
  // Returns a copy, which suits single cells; the long lists go through `part` in csv_text, which
  // hands out references.
  const Record* v = record_key(rec, key);
  return v ? *v : fallback;
}

// Reads "%Y-%m-%d_%H:%M:%S" as local time; nothing when the text is not in that form.
std::optional<std::time_t> parse_start(const std::string& s) {
  // Length and separators are checked first, so the fixed offsets used below are in range.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != '_' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // Gives -1 at the first character that is not a digit; every lower bound in the range check
  // below is 0 or more, so signs, blanks and letters are all rejected there.
  auto digits = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  // Second 60 is let through for a leap second.
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime find out whether daylight saving applied at that time; 0 would move summer
  // times by an hour in zones that have it.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime reports failure as -1; csv_text then falls back to `now`, as it does for unreadable
  // text.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// Cells must arrive escaped: a raw comma or line break would split the row.
void add_row(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += cells[i];
  }
  out += "\r\n";
}

// Wrapped as a string record, the text takes csv_cell's string branch and gets both the apostrophe
// and the quoting.
std::string text_cell(const std::string& s) { return csv_cell(Record(s)); }

// The second a point or row falls on: its `t` rounded, halves to even.
std::optional<long long> second_of(const Record& item) {
  // Halves go to the even neighbour: 2.5 falls on second 2, 3.5 on second 4. An item without a
  // finite `t`, or further than MAX_ROWS from zero, gives nothing and is left out by the callers.
  const auto t = record_number(record_key(item, "t"));
  if (!t || !std::isfinite(*t)) return std::nullopt;
  if (*t > static_cast<double>(MAX_ROWS) || *t < -static_cast<double>(MAX_ROWS)) return std::nullopt;
  return round_half_even(*t);
}

// Appends a cell; integers, the common case of the per-second block, without a detour.
void append_cell(std::string& out, const Record& v) {
  if (v.is_number_integer()) {
    // The lowest long long takes 20 characters, so 24 always hold the number and to_chars cannot
    // run out of room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v.get<long long>());
    out.append(buf, res.ptr);
  } else {
    out += csv_cell(v);
  }
}

// Electric cells of the per-second block in the units their headers name. Rows keep current
// and voltage as the phone or the collector reported them: current in mA or µA (a run whose
// current ever reaches 20 A in those numbers counted µA: no phone draws that much), voltage in
// mV or µV (a battery never reaches 100 V), power in µW.
class ElectricUnits {
 public:
  // The unit of current is settled once, from all rows, before the first one is converted. A
  // single row cannot tell: 900 may mean 900 mA, or 0.9 mA in a run that elsewhere reports 350000.
  // Negative readings count by their size.
  explicit ElectricUnits(const Record& metrics) {
    if (!metrics.is_array()) return;
    for (const auto& row : metrics)
      if (const auto cur = record_number(record_key(row, "cur")); cur && std::fabs(*cur) >= kMicroampereFloor) current_ua_ = true;
  }

  // In a run counted in µA, 350000 becomes 350; otherwise the value passes through unrounded. What
  // is not a number is left to csv_cell.
  Record milliamperes(const Record& cur) const {
    return current_ua_ && cur.is_number() ? Record(round_to(cur.get<double>() / 1000.0, 1)) : cur;
  }
  // Voltage is judged value by value, not per run: 3850000 is past the floor and becomes 3850,
  // while 3850 stays as it is.
  static Record millivolts(const Record& volt) {
    if (!volt.is_number() || std::fabs(volt.get<double>()) < kMicrovoltFloor) return volt;
    return round_to(volt.get<double>() / 1000.0, 1);
  }
  static Record watts(const Record& power) {
    return power.is_number() ? Record(round_to(power.get<double>() / MICROWATTS_PER_WATT, 3)) : power;
  }

 private:
  static constexpr double kMicroampereFloor = 20000;
  static constexpr double kMicrovoltFloor = 100000;
  bool current_ua_ = false;
};

}  // namespace

// Works in two stages: the switch turns the value into text by its type, then the end quotes it if
// needed. Only the string branch adds the apostrophe, so a negative number keeps its minus and
// stays a number. It is added before the quoting test: the text =1+1,2 comes out as "'=1+1,2".
std::string csv_cell(const Record& v) {
  std::string s;
  switch (v.type()) {
    case Record::value_t::null:
    case Record::value_t::discarded: return {};
    case Record::value_t::string:
      s = v.get<std::string>();
      // A spreadsheet runs a cell that begins like a formula: text from the phone or the user
      // (model, layer, cluster names, paths) must stay text.
      if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos) s.insert(0, 1, '\'');
      break;
    case Record::value_t::boolean: s = v.get<bool>() ? "true" : "false"; break;
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned: s = v.dump(); break;
    case Record::value_t::number_float: {
      const double d = v.get<double>();
      // Infinity and NaN have no number form a spreadsheet could read, so the cell stays empty.
      s = std::isfinite(d) ? num_text(d) : "";
      break;
    }
    // Arrays and objects become one line of JSON, whose commas and quotes then trigger the quoting
    // below.
    default: s = json_line(v); break;
  }
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string quoted = "\"";
  for (const char c : s) {
    // A quote within a quoted cell is doubled: 5"x7 becomes "5""x7".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Goes over the lists first to learn the last second and the number of CPU columns, because the
// header and the lookup tables need both before the first per-second row is written. `result` must
// not change during the call: rows are held by pointer.
std::string csv_text(const Record& result, const Record& meta, std::time_t now) {
  // The result's parts are read in place: a day-long run holds 86,400 rows of each list.
  const Record empty_object = Record::object(), empty_list = Record::array();
  // A part of the wrong type counts as missing, so the code below can rely on an object or an
  // array. The reference returned may be the fallback itself, which therefore must be a local that
  // outlives it, not a temporary.
  const auto part = [&](const char* key, const Record& fallback) -> const Record& {
    const Record* v = record_key(result, key);
    return v && v->type() == fallback.type() ? *v : fallback;
  };
  const Record& stats = part("stats", empty_object);
  const Record& series = part("series", empty_list);
  const Record& metrics = part("metrics", empty_list);
  const Record& names = part("cluster_names", empty_list);

  // The UTF-8 byte-order mark tells spreadsheet programs the encoding of the Chinese headings and
  // the ° sign.
  std::string out = "\xEF\xBB\xBF";
  add_row(out, {"PhoneName", "Brand", "Device Type", "OS", "Ram Size", "Root", "Refresh Rate",
                "Resolution", "Volume", "CPU CoreNum", "CPU Type", "CPU Arch", "Hardware", "GPU Type",
                "Choose Layer"});
  // Values meet their headings by position alone. Root is a constant false and Volume is left
  // empty; dropping either would put the later values under the wrong headings.
  add_row(out, {csv_cell(get(meta, "model")), csv_cell(get(meta, "brand")),
                csv_cell(get(meta, "device")), csv_cell(get(meta, "os")), csv_cell(get(meta, "ram")),
                "false", csv_cell(get(stats, "refresh_hz")), csv_cell(get(meta, "resolution")), "",
                csv_cell(get(meta, "cores")), csv_cell(get(meta, "platform")),
                csv_cell(get(meta, "arch")), csv_cell(get(meta, "hardware")),
                csv_cell(get(meta, "gpu")), csv_cell(get(result, "layer"))});
  out += "\r\n";

  const RunFigures figures = run_figures(metrics, stats, names);
  size_t cpu_columns = 1;
  // Starts at 1, so a result without points or rows still gets one per-second row. The span is cut
  // to whole seconds and points or rows can raise it: a span of 59.7 gives 59, a point at 60.2
  // makes it 60.
  long long last_second = 1;
  if (const auto span = record_number(record_key(stats, "span_s")); span && std::isfinite(*span))
    last_second = std::max(last_second, std::min(MAX_ROWS, static_cast<long long>(std::trunc(*span))));

  std::vector<std::pair<long long, double>> fps_points;
  if (series.is_array()) {
    for (const auto& point : series) {
      const auto fps = record_number(record_key(point, "fps"));
      const auto sec = second_of(point);
      if (!fps || !sec) continue;
      fps_points.emplace_back(*sec, *fps);
      last_second = std::max(last_second, *sec);
    }
  }
  std::vector<std::pair<long long, const Record*>> metric_rows;
  if (metrics.is_array()) {
    for (const auto& row : metrics) {
      // The width comes from every row, even one whose `t` is unusable: rows with 2 and 3
      // frequencies give 3 columns, and the shorter row leaves its last one empty.
      if (const Record* f = record_key(row, "freqs"); f && f->is_array())
        cpu_columns = std::max(cpu_columns, f->size());
      if (const auto sec = second_of(row)) {
        metric_rows.emplace_back(*sec, &row);
        last_second = std::max(last_second, *sec);
      }
    }
  }

  const auto optional_cell = [](const std::optional<double>& v) { return v ? csv_cell(*v) : std::string(); };
  add_row(out, {"Avg FPS", "流畅度", "低帧率", "标准差", "中值", "抖动率", "Avg Power[W]",
                "Avg FramePower[W]", "Max Temp[°C]", "Jank", "BigJank", "Stutter[%]", "Jank/10min",
                "BigJank/10min"});
  // Statistics with a 0 fallback print 0 when the key is absent; the other ones stay empty.
  add_row(out, {csv_cell(get(stats, "avg_fps")), csv_cell(get(stats, "smooth_pct", 0)),
                csv_cell(get(stats, "low_fps_pct", 0)), csv_cell(get(stats, "stdev_ms")),
                csv_cell(get(stats, "median_fps")), csv_cell(get(stats, "jitter_pct", 0)),
                optional_cell(figures.avg_power_w),
                // The integer 0 when there is no frame power to give.
                figures.frame_power_w ? csv_cell(*figures.frame_power_w) : csv_cell(0),
                optional_cell(figures.max_temp_c),
                csv_cell(get(stats, "app_jank")), csv_cell(get(stats, "app_big_jank")),
                csv_cell(get(stats, "stutter_pct")), csv_cell(get(stats, "app_jank_per_10min")),
                csv_cell(get(stats, "app_big_jank_per_10min"))});
  // Figures of a cut-short run or over frames with holes in them say so beneath themselves.
  for (const auto& warning : run_warnings(result)) add_row(out, {text_cell("⚠ " + warning)});
  out += "\r\n";

  std::vector<std::string> header{"Num", "Time", "Label", "FPS", "FrameSpace"};
  // A column without a stored name is numbered instead: with one name and two columns, the second
  // is CPUCluster1[MHz].
  for (size_t k = 0; k < cpu_columns; ++k) {
    if (names.is_array() && k < names.size() && names[k].is_string())
      header.push_back(text_cell("CPU" + names[k].get<std::string>() + "[MHz]"));
    else if (names.is_array() && k < names.size())
      header.push_back(text_cell("CPU" + csv_cell(names[k]) + "[MHz]"));
    else
      header.push_back("CPUCluster" + std::to_string(k) + "[MHz]");
  }
  for (const char* h : {"current[mA]", "voltage[mV]", "power[W]"}) header.emplace_back(h);
  add_row(out, header);

  // Per-second lookups: a later point or row on the same second replaces an earlier one.
  const auto n = static_cast<size_t>(last_second);
  // One slot more than there are rows, so that a second is its own index. NaN marks a second
  // without a point and keeps it apart from a measured 0 FPS.
  std::vector<double> fps_at(n + 1, std::numeric_limits<double>::quiet_NaN());
  for (const auto& [sec, fps] : fps_points)
    if (sec >= 0) fps_at[static_cast<size_t>(sec)] = fps;
  std::vector<const Record*> row_at(n + 1, nullptr);
  for (const auto& [sec, row] : metric_rows)
    if (sec >= 0) row_at[static_cast<size_t>(sec)] = row;

  // Row times count on from here: row 1 is one second after the start.
  std::time_t start = now;
  if (const Record* st = record_key(result, "start_time"); st && st->is_string()) {
    if (const auto parsed = parse_start(st->get<std::string>())) start = *parsed;
  }

  const ElectricUnits units(metrics);
  const std::vector<SceneSpan> scenes = spans_of(result);
  const Record* last_row = nullptr;
  long long last_row_second = 0;
  const std::string empty;
  std::string line;
  for (size_t i = 1; i <= n; ++i) {
    // A second without a metrics row of its own repeats the last one for up to 5 seconds: with
    // rows at 10 and 17, seconds 11 to 15 show row 10 and second 16 has empty cells. Frame rates
    // are not carried on like this.
    const Record* row = nullptr;
    if (row_at[i]) {
      row = row_at[i];
      last_row = row;
      last_row_second = static_cast<long long>(i);
    } else if (last_row && static_cast<long long>(i) - last_row_second <= 5) {
      row = last_row;
    }
    line.clear();
    line += std::to_string(i);
    line += ',';
    line += local_time("%Y-%m-%d_%H:%M:%S", start + static_cast<std::time_t>(i));
    line += ',';
    line += scenes.empty() ? FIRST_SCENE : text_cell(scene_at(scenes, static_cast<double>(i)));
    line += ',';
    // Both branches must leave two cells, rate and frame interval, or the later columns shift. 60
    // FPS gives 16.67 ms; 0 FPS prints its 0 but leaves the interval empty, as it cannot be
    // divided by.
    if (const double fps = fps_at[i]; !std::isnan(fps)) {
      line += num_text(round_to(fps, 2));
      line += ',';
      if (fps != 0) line += num_text(round_to(1000.0 / fps, 2));
    } else {
      line += ',';
    }
    const Record* freqs = row ? record_key(*row, "freqs") : nullptr;
    // The comma is written for each column whether or not there is a value, so a missing row or a
    // short list still keeps its place.
    for (size_t k = 0; k < cpu_columns; ++k) {
      line += ',';
      if (freqs && freqs->is_array() && k < freqs->size()) append_cell(line, (*freqs)[k]);
    }
    const auto electric = [&](const char* key, const auto& convert) {
      line += ',';
      if (const Record* v = row ? record_key(*row, key) : nullptr) append_cell(line, convert(*v));
    };
    electric("cur", [&](const Record& v) { return units.milliamperes(v); });
    electric("volt", ElectricUnits::millivolts);
    electric("power", ElectricUnits::watts);
    line += "\r\n";
    out += line;
  }
  return out;
}

namespace {

// Writes `bytes` to `path`, or to <stem>_<local time>.csv on the Desktop when it is empty.
Record write_export(const std::string& bytes, const std::string& path, const char* stem, std::time_t now) {
  const fs::path target = path.empty() ? desktop_dir() / (std::string(stem) + "_" + local_time("%Y%m%d_%H%M%S", now) + ".csv")
                                       : text_path(path);
  // Only a std::system_error becomes a reply; other exceptions go on to the caller.
  try {
    write_file_atomic(target, bytes);
  } catch (const std::system_error& e) {
    return Record{{"ok", false}, {"error", "写入失败：" + e.code().message()}};
  }
  return Record{{"ok", true}, {"path", path.empty() ? path_text(target) : path}};
}

}  // namespace

Record export_csv(const Record& result, const std::function<Record()>& device_meta,
                  const std::string& path) {
  if (!result.is_object()) return Record{{"ok", false}, {"error", "没有结果"}};
  // An empty `device_meta` is allowed and leaves the phone's cells blank.
  const Record meta = device_meta ? device_meta() : Record::object();
  // One clock reading serves both the default file name and the fallback start time.
  const std::time_t now = std::time(nullptr);
  return write_export(csv_text(result, meta, now), path, "FPSReport", now);
}

// Walks frames and scenes together in one pass. `scene` only moves forward, so both must be in
// time order. Frames before the first scene's start still get its label.
std::string frames_csv_text(const FrameTimeline& timeline, const std::vector<SceneSpan>& scenes) {
  std::string out = "\xEF\xBB\xBF";
  add_row(out, {"Time[s]", "Interval[ms]", "Jank", "Label"});
  out.reserve(out.size() + timeline.size() * 32);
  std::vector<std::string> labels;
  // Labels are escaped once per scene instead of once per frame.
  for (const auto& span : scenes) labels.push_back(text_cell(span.label));
  // labels[0] is read as soon as there is a frame, so the list must not stay empty.
  if (labels.empty()) labels.emplace_back(FIRST_SCENE);
  std::size_t scene = 0;
  char buf[64];
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    // A scene applies from its start on: with starts at 0 and 12.5, the frame at 12.5 already has
    // the second label. Scenes that no frame falls into are stepped over in the same loop.
    const double t = timeline.time_s(i);
    while (scene + 1 < scenes.size() && scenes[scene + 1].from_s <= t) ++scene;
    const int n = std::snprintf(buf, sizeof buf, "%.6f,%.3f,", t, timeline.ms(i));
    out.append(buf, static_cast<std::size_t>(n));
    out += jank_kind_text(timeline.kind(i));
    out += ',';
    out += labels[scene];
    out += "\r\n";
  }
  return out;
}

Record export_frames_csv(const FrameTimeline& timeline, const std::vector<SceneSpan>& scenes, const std::string& path) {
  return write_export(frames_csv_text(timeline, scenes), path, "FPSFrames", std::time(nullptr));
}

}  // namespace corvane
