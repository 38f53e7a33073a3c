/*
 * Compares two history records and renders the result as console text. compare_entries() loads
 * both from the store and passes them to compare_records(), which builds headings, a list of
 * differing texts, one row per figure and text, and the curves; comparison_text() turns that
 * record, without the surrounding reply, into a table. The FIGURES table drives both steps, so a
 * figure's key, better direction and decimals are set in one place. B is judged against A
 * throughout, and a figure or text that a record lacks becomes null or empty text.
 */
#include "app/results/compare.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/run_figures.h"

namespace corvane {
namespace {

// Where a figure is read and which way is better: +1 higher, -1 lower, 0 neither.
enum class From { stats, figures, length };
struct Figure {
  const char* key;
  const char* label;
  const char* unit;
  From from;
  int better;
  int decimals;
};

constexpr Figure FIGURES[] = {
    {"avg_fps", "平均帧率", "fps", From::stats, +1, 2},
    {"low_1pct_fps", "1% Low", "fps", From::stats, +1, 2},
    {"app_jank", "卡顿", "次", From::stats, -1, 0},
    {"stutter_pct", "卡顿时长占比", "%", From::stats, -1, 2},
    {"avg_power_w", "平均功耗", "W", From::figures, -1, 2},
    {"frame_power_w", "FramePower", "W", From::figures, -1, 2},
    {"max_temp_c", "最高温度", "°C", From::figures, -1, 1},
    {"measured_s", "测试时长", "s", From::length, 0, 1},
};

const Figure* figure_named(const std::string& key) {
  for (const auto& f : FIGURES)
    if (key == f.key) return &f;
  return nullptr;
}

struct Text {
  const char* key;
  const char* label;
};
constexpr Text TEXTS[] = {{"model", "手机"}, {"android", "Android 版本"}, {"pkg", "应用"}, {"source", "采集方式"}};

// Returns a reference into rec, or to a shared null for an absent key, so lookups can be chained;
// rec must outlive the result.
const Record& part(const Record& rec, const char* key) {
  static const Record none;
  const Record* v = record_key(rec, key);
  return v ? *v : none;
}

std::optional<double> number_at(const Record& rec, const char* key) { return record_number(record_key(rec, key)); }

// The measured length: the wall-clock seconds of gathering, or the frames' span for entries
// saved before that was kept.
std::optional<double> measured_s(const Record& rec) {
  // A wall_s of 0 or less counts as missing and falls back to the span.
  if (const auto wall = number_at(rec, "wall_s"); wall && *wall > 0) return wall;
  return number_at(part(rec, "stats"), "span_s");
}

std::optional<double> figure_of(const Record& rec, const Figure& f) {
  switch (f.from) {
    case From::stats: return number_at(part(rec, "stats"), f.key);
    case From::figures: return number_at(part(rec, "figures"), f.key);
    case From::length: return measured_s(rec);
  }
  return std::nullopt;
}

std::string text_of(const Record& rec, const char* key) {
  const Record& device = part(rec, "device");
  const Record* v = record_key(rec, key);
  // The record's own key comes first, and the device part is asked only when it is absent. A key
  // that is present but holds no string gives empty text without that second look.
  if (!v && device.is_object()) v = record_key(device, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Record heading(const Record& rec) {
  Record h = Record::object();
  h["id"] = text_of(rec, "id");
  h["start_time"] = text_of(rec, "start_time");
  for (const auto& t : TEXTS) h[t.key] = text_of(rec, t.key);
  const auto length = measured_s(rec);
  h["wall_s"] = length ? Record(*length) : Record();
  return h;
}

Record figure_row(const Figure& f, const Record& a, const Record& b) {
  const auto va = figure_of(a, f), vb = figure_of(b, f);
  Record row = Record::object();
  row["key"] = f.key;
  row["label"] = f.label;
  row["unit"] = f.unit;
  row["a"] = va ? Record(*va) : Record();
  row["b"] = vb ? Record(*vb) : Record();
  row["diff"] = Record();
  row["diff_pct"] = Record();
  row["direction"] = Record();
  if (!va || !vb) return row;
  // Rounded before it is judged, so a change too small to show counts as same: 60.000 to 60.004
  // fps gives 0.00.
  const double diff = round_to(*vb - *va, f.decimals);
  row["diff"] = diff;
  // Taken from the unrounded values. The absolute divisor keeps the sign of the change for a
  // negative A, and an A of 0 leaves null.
  if (*va != 0) row["diff_pct"] = round_to((*vb - *va) / std::fabs(*va) * 100, 1);
  // Better when the change goes the figure's way: power from 4.0 to 3.5 W is -0.5 and -12.5 %, and
  // with better = -1 both tests are false, hence equal. A length that differs keeps a null
  // direction.
  if (diff == 0)
    row["direction"] = "same";
  else if (f.better != 0)
    row["direction"] = (diff > 0) == (f.better > 0) ? "better" : "worse";
  return row;
}

// [[t, value]] of the rows of `list` that carry both, the value scaled.
Record curve(const Record& list, const char* t_key, const char* value_key, double scale, int decimals) {
  Record out = Record::array();
  if (!list.is_array()) return out;
  // A row lacking either number is skipped rather than entered as zero, so the curve may have
  // fewer points than the list. The value is divided by scale.
  for (const auto& row : list) {
    const auto t = number_at(row, t_key), v = number_at(row, value_key);
    if (t && v) out.push_back(Record::array({*t, round_to(*v / scale, decimals)}));
  }
  return out;
}

Record curves(const Record& rec) {
  const Record& metrics = part(rec, "metrics");
  return Record{{"fps", curve(part(rec, "series"), "t", "fps", 1, 2)},
                {"power_w", curve(metrics, "t", "power", MICROWATTS_PER_WATT, 3)},
                {"temp_c", curve(metrics, "t", "temp", 1, 1)}};
}

std::string value_text(const Record& v, int decimals) {
  if (!v.is_number()) return "—";
  return fmt::format("{:.{}f}", v.get<double>(), decimals);
}

// Columns of the console table line up by display width: CJK characters take two cells.
std::string padded(const std::string& text, std::size_t width) {
  std::size_t cells = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The first byte of a UTF-8 character gives its length, and three or four bytes count as two
    // cells: 最高温度 °C is 4 × 2 + 1 + 1 + 1 = 11 cells and gets 5 blanks in a column of 16.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cells += len >= 3 ? 2 : 1;
    i += len;
  }
  // Text that fills or exceeds its column still gets one blank, so neighbouring columns do not run
  // together.
  return text + std::string(cells < width ? width - cells : 1, ' ');
}

}  // namespace

Record compare_records(const Record& a, const Record& b) {
  Record rows = Record::array();
  Record differences = Record::array();
  for (const auto& f : FIGURES) rows.push_back(figure_row(f, a, b));
  for (const auto& t : TEXTS) {
    const std::string ta = text_of(a, t.key), tb = text_of(b, t.key);
    rows.push_back(Record{{"key", t.key}, {"label", t.label}, {"a", ta}, {"b", tb},
                          {"direction", ta == tb ? "same" : "differs"}});
    // Two unknown texts are equal, so they are not listed.
    if (ta != tb)
      differences.push_back(fmt::format("{}不同：A 为 {}，B 为 {}", t.label, ta.empty() ? "未知" : ta,
                                        tb.empty() ? "未知" : tb));
  }
  Record out = Record::object();
  out["a"] = heading(a);
  out["b"] = heading(b);
  out["differences"] = std::move(differences);
  out["rows"] = std::move(rows);
  out["series"] = Record{{"a", curves(a)}, {"b", curves(b)}};
  return out;
}

Record compare_entries(const HistoryStore& store, const std::string& id_a, const std::string& id_b) {
  Record records[2];
  const std::string ids[2] = {id_a, id_b};
  for (int i = 0; i < 2; ++i) {
    Record reply = store.record(ids[i]);
    // The first entry that cannot be read ends the comparison; when A fails, B is not loaded.
    if (!reply.value("ok", false) || !part(reply, "data").is_object())
      return Record{{"ok", false}, {"error", fmt::format("记录 {} 无法读取：{}", ids[i], reply.value("error", std::string("记录不存在")))}};
    records[i] = std::move(reply["data"]);
    records[i]["id"] = ids[i];  // the entry's name is its id, whatever its record says
  }
  return Record{{"ok", true}, {"data", compare_records(records[0], records[1])}};
}

std::string comparison_text(const Record& comparison) {
  std::string out;
  for (const char* side : {"a", "b"}) {
    const Record& h = part(comparison, side);
    std::string about;
    std::string start = text_of(h, "start_time");
    std::replace(start.begin(), start.end(), '_', ' ');
    for (const std::string& t : {text_of(h, "model"), text_of(h, "pkg"), start})
      if (!t.empty()) about += (about.empty() ? "" : " · ") + t;
    out += fmt::format("{} {}（{}）\n", side == std::string("a") ? "A" : "B", text_of(h, "id"), about);
  }
  for (const auto& d : part(comparison, "differences")) out += "注意：" + d.get<std::string>() + "\n";
  out += padded("指标", 16) + padded("A", 12) + padded("B", 12) + "B 相对 A\n";
  for (const auto& row : part(comparison, "rows")) {
    const Figure* f = figure_named(text_of(row, "key"));
    if (!f) continue;  // the texts are in the headings and the differences
    std::string change = "—";
    if (const auto diff = number_at(row, "diff")) {
      change = fmt::format("{:+.{}f}", *diff, f->decimals);
      if (const auto pct = number_at(row, "diff_pct")) change += fmt::format("（{:+.1f}%）", *pct);
      const std::string direction = text_of(row, "direction");
      if (direction == "better") change += " 更好";
      if (direction == "worse") change += " 更差";
      // Replaces the text built so far, number and percentage included, where the other two add to
      // it.
      if (direction == "same") change = "持平";
    }
    out += padded(std::string(f->label) + " " + f->unit, 16) + padded(value_text(part(row, "a"), f->decimals), 12) +
           padded(value_text(part(row, "b"), f->decimals), 12) + change + "\n";
  }
  return out;
}

}  // namespace corvane
