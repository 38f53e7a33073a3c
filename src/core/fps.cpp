#include "core/fps.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "base/clock.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/adb.h"
#include "core/analysis.h"
#include "core/latency_merge.h"

namespace corvane {
namespace {

constexpr std::int64_t NS_PER_S = 1000000000;
// How long a found layer serves without a new search: 5 s, and for the live view up to 30 s
// while the layer's latency table keeps bringing new frames (its app is drawing in front).
constexpr double LAYER_CACHE_S = 5;
constexpr double DRAWING_LAYER_CACHE_S = 30;
// How long the live view reads a layer whose latency table did not answer by its counter
// alone before it asks for the table again.
constexpr double LATENCY_RETRY_S = 10;
// How long a table's newest frame may stay the newest before the live rate reads 0: the
// phone's clock has then moved on by more than the second that is counted.
constexpr double STILL_AFTER_S = 1;

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A dotted name of at least two parts of word characters.
bool is_dotted_name(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  bool dot = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
      dot = true;
    }
  }
  return dot;
}

std::optional<long long> read_digits(std::string_view s) {
  long long v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Value of the leftmost "frame=<digits>" in a line.
std::optional<long long> frame_in_line(std::string_view line) {
  size_t from = 0;
  while (true) {
    const auto pos = line.find("frame=", from);
    if (pos == std::string_view::npos) return std::nullopt;
    size_t end = pos + 6;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > pos + 6) return read_digits(line.substr(pos + 6, end - pos - 6));
    from = pos + 1;
  }
}

// Field shapes that follow the name in an Android 15 listing line.
bool is_state_field(std::string_view piece) {
  for (const auto prefix : {"parentId=", "relativeParentId=", "z=", "layerStack=", "layerId="})
    if (piece.starts_with(prefix)) return true;
  return piece == "!handle";
}

// Names of the window manager's containers (an activity record, its input sink, a task, a
// window token): layers that hold other layers and never receive a buffer of their own.
constexpr std::string_view CONTAINER_MARKS[] = {"ActivityRecord{", "ActivityRecordInputSink ", "Task=", "WindowToken{"};

// Where the container name starting at `at` with `mark` ends: at its closing brace (Android 14
// leaves an activity record's brace open, to the end of the line), or at the end of the word
// after the mark (the input sink's component, the task's number).
size_t container_name_end(std::string_view line, size_t at, std::string_view mark) {
  if (mark.ends_with('{')) {
    const auto close = line.find('}', at);
    return close == std::string_view::npos ? line.size() : close + 1;
  }
  const auto blank = line.find(' ', at + mark.size());
  return blank == std::string_view::npos ? line.size() : blank;
}

// A line whose every mention of the package lies inside a container's name: the record of
// the app's activity or task rather than a layer the app draws into.
bool is_container_line(std::string_view line, std::string_view pkg) {
  std::string outside;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t at = std::string_view::npos;
    std::string_view mark;
    for (const auto m : CONTAINER_MARKS) {
      const auto hit = line.find(m, pos);
      if (hit < at) {
        at = hit;
        mark = m;
      }
    }
    if (at == std::string_view::npos) break;
    outside += line.substr(pos, at - pos);
    pos = container_name_end(line, at, mark);
  }
  if (pos < line.size()) outside += line.substr(pos);
  return !contains(outside, pkg);
}

// The app's window layer, `<package>/<activity>#<id>`: the layer its view root draws into.
bool is_window_line(std::string_view line, std::string_view pkg) {
  if (!line.starts_with(pkg) || line.substr(pkg.size(), 1) != "/") return false;
  if (line.find_first_of(" \t") != std::string_view::npos) return false;
  const auto hash = line.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == line.size()) return false;
  return std::all_of(line.begin() + hash + 1, line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> frame_rows(std::string_view text) {
  std::vector<std::string_view> rows;
  bool first = true;
  for (const auto line : lines(text)) {
    if (first) { first = false; continue; }
    if (split_ws(line).size() == 3) rows.push_back(line);
  }
  return rows;
}

}  // namespace

std::optional<std::string> parse_foreground_pkg(std::string_view text) {
  // Leftmost match of ([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)+)/ : the candidate text runs from a
  // start position to the end of its run of word characters and dots, which must be a slash.
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i]) && text[i] != '.') { ++i; continue; }
    size_t end = i;
    while (end < text.size() && (is_word_char(text[end]) || text[end] == '.')) ++end;
    if (end < text.size() && text[end] == '/') {
      for (size_t start = i; start < end; ++start) {
        const auto name = text.substr(start, end - start);
        if (is_dotted_name(name)) return std::string(name);
      }
    }
    i = end;
  }
  return std::nullopt;
}

std::string_view unwrap_layer_line(std::string_view line) {
  constexpr std::string_view head = "RequestedLayerState{";
  if (!line.starts_with(head)) return line;
  auto inner = line.substr(head.size());
  if (inner.ends_with('}')) inner.remove_suffix(1);
  // Drop the fields after the name, from the right, so a name holding blanks stays whole.
  while (true) {
    const auto cut = inner.find_last_of(' ');
    if (cut == std::string_view::npos || !is_state_field(inner.substr(cut + 1))) break;
    inner = trim(inner.substr(0, cut));
  }
  return trim(inner);
}

std::optional<LayerChoice> choose_layer(std::string_view listing, std::string_view pkg) {
  if (pkg.empty()) return std::nullopt;
  std::vector<std::string_view> candidates;
  for (const auto raw : lines(listing)) {
    const auto line = unwrap_layer_line(trim(raw));
    if (contains(line, pkg) && contains(line, "#")) candidates.push_back(line);
  }
  if (candidates.empty()) return std::nullopt;
  // A container's latency rows stay zero: it is chosen only when nothing else names the app.
  auto container = [&](std::string_view l) { return is_container_line(l, pkg); };
  if (!std::all_of(candidates.begin(), candidates.end(), container)) std::erase_if(candidates, container);
  auto surface_like = [](std::string_view l) {
    return contains(l, "SurfaceView") || contains(l, "VRI[") || contains(l, "(BLAST)");
  };
  if (std::any_of(candidates.begin(), candidates.end(), surface_like))
    std::erase_if(candidates, [&](std::string_view l) { return !surface_like(l); });

  const std::string surface_of_pkg = "SurfaceView[" + std::string(pkg);
  auto score = [&](std::string_view l) {
    int s = 0;
    if (contains(l, surface_of_pkg)) s += 100;
    if (contains(l, "(BLAST)")) s += 40;
    if (contains(l, "VRI[")) s += 30;
    if (contains(l, "SurfaceView")) s += 10;
    if (contains(l, "Background for")) s -= 200;
    return s;
  };
  std::string_view best = candidates.front();
  int best_score = score(best);
  for (size_t i = 1; i < candidates.size(); ++i) {
    const int s = score(candidates[i]);
    if (s > best_score) { best = candidates[i]; best_score = s; }
  }
  // Among lines that score nothing, the app's window layer is the one that gets its frames.
  if (best_score == 0) {
    const auto window = std::find_if(candidates.begin(), candidates.end(),
                                     [&](std::string_view l) { return score(l) == 0 && is_window_line(l, pkg); });
    if (window != candidates.end()) best = *window;
  }

  // The last "#<digits>" of the line is the id.
  std::optional<long long> id;
  for (size_t pos = best.find('#'); pos != std::string_view::npos; pos = best.find('#', pos + 1)) {
    size_t end = pos + 1;
    while (end < best.size() && best[end] >= '0' && best[end] <= '9') ++end;
    if (end > pos + 1) {
      if (const auto v = read_digits(best.substr(pos + 1, end - pos - 1))) id = v;
    }
  }
  if (!id) return std::nullopt;
  return LayerChoice{std::string(best), *id};
}

std::optional<long long> find_frame_counter(std::string_view dump, long long id, bool every_block) {
  const std::string needle = "Layer [" + std::to_string(id) + "]";
  size_t from = 0;
  while (true) {
    const auto hit = dump.find(needle, from);
    if (hit == std::string_view::npos) return std::nullopt;
    // The 9 lines after the line that names the layer.
    auto pos = dump.find('\n', hit);
    for (int n = 0; n < 9 && pos != std::string_view::npos; ++n) {
      const size_t start = pos + 1;
      pos = dump.find('\n', start);
      const auto line = dump.substr(start, (pos == std::string_view::npos ? dump.size() : pos) - start);
      if (const auto v = frame_in_line(line)) return v;
    }
    if (!every_block) return std::nullopt;
    const auto line_end = dump.find('\n', hit);
    if (line_end == std::string_view::npos) return std::nullopt;
    from = line_end + 1;
  }
}

std::string latency_command(std::string_view layer_name) {
  return "dumpsys SurfaceFlinger --latency " + shell_quote(layer_name);
}

size_t count_latency_rows(std::string_view text) {
  size_t n = 0;
  for (const auto row : frame_rows(text)) {
    const auto fields = split_ws(row);
    const auto present = read_digits(fields[1]);
    if (present && *present == PENDING_PRESENT) continue;
    ++n;
  }
  return n;
}

LatencyTable classify_latency_table(std::string_view text) {
  if (count_latency_rows(text) < 8) return LatencyTable::missing;
  for (const auto row : frame_rows(text)) {
    for (const auto field : split_ws(row))
      if (parse_int(field) != 0) return LatencyTable::frames;
  }
  return LatencyTable::zero_rows;
}

std::optional<std::vector<std::int64_t>> parse_latency_frames(std::string_view text) {
  std::vector<std::int64_t> out;
  for (const auto row : frame_rows(text)) {
    const auto fields = split_ws(row);
    const auto a = parse_int(fields[0]), b = parse_int(fields[1]), c = parse_int(fields[2]);
    if (!a || !b || !c) continue;
    if (*a == 0 && *b == 0 && *c == 0) continue;
    if (*b == PENDING_PRESENT) continue;
    out.push_back(*b);
  }
  if (out.size() < 8) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<double> LatencyReading::rate_hz() const {
  if (!period_ns) return std::nullopt;
  return round_to(1e9 / static_cast<double>(*period_ns), 2);
}

std::optional<double> last_second_rate(const std::vector<std::int64_t>& frames, std::int64_t known_from) {
  if (frames.empty()) return std::nullopt;
  const std::int64_t newest = frames.back();
  const std::int64_t start = newest - NS_PER_S;  // the second is (start, newest]
  const auto first = std::upper_bound(frames.begin(), frames.end(), start);
  const auto count = frames.end() - first;
  if (known_from <= start + 1) return static_cast<double>(count);
  if (count < 2) return std::nullopt;
  return static_cast<double>(count - 1) / (static_cast<double>(newest - *first) / 1e9);
}

std::optional<long long> parse_latency_period(std::string_view text) {
  for (const auto line : lines(text)) {
    const auto period = parse_int(line);
    if (period && *period > 0) return period;
    return std::nullopt;
  }
  return std::nullopt;
}

FpsSource::FpsSource(Adb& adb) : adb_(adb) {}

std::optional<std::string> FpsSource::foreground_pkg() const {
  for (const char* command : {"dumpsys window 2>/dev/null | grep -m1 mFocusedApp",
                              "dumpsys window 2>/dev/null | grep -m1 mCurrentFocus",
                              "dumpsys activity activities 2>/dev/null | grep -m1 mResumedActivity"}) {
    if (auto pkg = parse_foreground_pkg(adb_.out(command))) return pkg;
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<long long>> FpsSource::find_layer(bool force) {
  if (!force) {
    std::lock_guard lock(layer_mutex_);
    if (layer_name_ && wall_seconds() - layer_ts_ < LAYER_CACHE_S) return {layer_name_, layer_id_};
  }
  const auto pkg = foreground_pkg();
  if (!pkg) return {};
  {
    std::lock_guard lock(layer_mutex_);
    pkg_ = pkg;
  }
  const auto listing = adb_.out("dumpsys SurfaceFlinger --list 2>/dev/null");
  if (listing.empty()) return {};
  const auto choice = choose_layer(listing, *pkg);
  if (!choice) return {};
  const double now = wall_seconds();
  std::lock_guard lock(layer_mutex_);
  layer_name_ = choice->name;
  layer_id_ = choice->id;
  layer_ts_ = now;
  return {layer_name_, layer_id_};
}

std::optional<long long> FpsSource::read_counter() {
  auto [name, id] = find_layer();
  if (!name) std::tie(name, id) = find_layer(true);
  // Android 12 names every layer #0: such a layer has no counter in the dump.
  if (!name || !id || *id == 0) return std::nullopt;
  const auto dump = adb_.shell("dumpsys SurfaceFlinger", 25, FULL_DUMP_LIMIT);
  if (!dump.ok() || dump.text.empty()) return std::nullopt;
  return read_counter_in(dump.text, *id);
}

std::optional<long long> FpsSource::read_counter_in(std::string_view dump, long long id) {
  if (const auto v = find_frame_counter(dump, id, false)) return v;
  {
    std::lock_guard lock(layer_mutex_);
    layer_ts_ = 0;
  }
  const auto [name, new_id] = find_layer(true);
  if (name && new_id && *new_id != 0 && *new_id != id) return find_frame_counter(dump, *new_id, true);
  return std::nullopt;
}

std::optional<double> CounterRate::next(double now, long long frames) {
  std::lock_guard lock(mutex_);
  std::optional<double> rate;
  if (previous_) {
    const double interval = now - previous_->first;
    const long long diff = frames - previous_->second;
    if (interval > 0.05 && diff >= 0) rate = static_cast<double>(diff) / interval;
  }
  previous_ = std::make_pair(now, frames);
  return rate;
}

std::optional<double> LatencyRate::next(double now, std::string_view layer, const std::vector<std::int64_t>& frames) {
  std::lock_guard lock(mutex_);
  if (layer != layer_) {
    layer_ = layer;
    recent_.clear();
  }
  // A table that reaches back to the newest frame known leaves no frame unseen in between.
  const bool joins = !recent_.empty() && !frames.empty() && frames.front() <= recent_.back();
  LatencyMerge merge;
  if (joins) merge.add(recent_);
  merge.add(frames);
  const Timestamps all = dedupe(merge.take(), SERIES_GAP_MS);
  if (all.empty()) return std::nullopt;
  const std::int64_t known_from = joins ? known_from_ : all.front();
  advancing_ = recent_.empty() || all.back() > recent_.back();
  if (advancing_) newest_since_ = now;
  const std::int64_t start = all.back() - NS_PER_S;
  recent_.assign(std::upper_bound(all.begin(), all.end(), start), all.end());
  known_from_ = std::max(known_from, start + 1);
  if (now - newest_since_ > STILL_AFTER_S) return 0.0;
  return last_second_rate(recent_, known_from_);
}

bool LatencyRate::advancing() const {
  std::lock_guard lock(mutex_);
  return advancing_;
}

bool LiveRate::latency_due(std::string_view layer, double now) {
  std::lock_guard lock(mutex_);
  return layer != failed_layer_ || now >= retry_at_;
}

void LiveRate::latency_failed(std::string_view layer, double now) {
  std::lock_guard lock(mutex_);
  if (layer == failed_layer_ && now < retry_at_) return;
  failed_layer_ = layer;
  retry_at_ = now + LATENCY_RETRY_S;
}

std::optional<std::pair<std::string, LatencyReading>> FpsSource::live_latency(LiveRate& rate, double now) {
  const double keep_s = rate.latency.advancing() ? DRAWING_LAYER_CACHE_S : LAYER_CACHE_S;
  std::optional<std::string> name;
  {
    std::lock_guard lock(layer_mutex_);
    if (layer_name_ && now - layer_ts_ < keep_s) name = layer_name_;
  }
  const bool cached = name.has_value();
  if (!cached) name = find_layer(true).first;
  if (!name || !rate.latency_due(*name, now)) return std::nullopt;
  const std::string text = table_following(*name, cached).value_or("");
  auto frames = parse_latency_frames(text);
  if (!frames) return std::nullopt;
  return std::make_pair(*name, LatencyReading{std::move(*frames), parse_latency_period(text)});
}

Record to_record(const LiveFps& sample) {
  Record r = Record::object();
  r["available"] = sample.available();
  r["fps"] = or_null(sample.fps);
  r["frames"] = or_null(sample.frames);
  r["layer"] = or_null(sample.layer);
  r["layer_id"] = or_null(sample.layer_id);
  if (sample.available()) r["peak_hz"] = sample.display_hz;
  r["source"] = or_null(sample.source);
  return r;
}

LiveFps FpsSource::live_sample(LiveRate& rate) {
  const double now = wall_seconds();
  LiveFps out;
  std::optional<double> table_hz;
  if (const auto table = live_latency(rate, now)) {
    out.source = "latency";
    out.fps = rate.latency.next(now, table->first, table->second.frames);
    table_hz = table->second.rate_hz();
  } else if ((out.frames = read_counter())) {
    // The counter serves this layer: its table is asked for again only after a while.
    if (const auto layer = layer_name()) rate.latency_failed(*layer, now);
    out.source = "counter";
    out.fps = rate.counter.next(now, *out.frames);
  }
  {
    std::lock_guard lock(layer_mutex_);
    out.layer = layer_name_;
    out.layer_id = layer_id_;
  }
  if (!out.available()) return out;
  // The table states the display's rate itself; the counter has the bridge ask for it.
  out.display_hz = table_hz ? *table_hz : adb_.active_refresh();
  if (out.fps && out.display_hz != 0 && *out.fps > out.display_hz) out.fps = out.display_hz;
  if (out.fps) out.fps = round_to(*out.fps, 1);
  return out;
}

std::optional<std::string> FpsSource::latency_text(const std::string& layer) const {
  auto reply = adb_.shell(latency_command(layer), 15);
  if (reply.status == ProcessResult::Status::too_large) return std::nullopt;
  return reply.ok() ? std::move(reply.text) : std::string();
}

std::optional<std::string> FpsSource::table_following(std::string& layer, bool may_search) {
  auto text = latency_text(layer);
  if (!may_search || !text || classify_latency_table(*text) != LatencyTable::missing) return text;
  const auto found = find_layer(true).first;
  if (!found || *found == layer) return text;
  layer = *found;
  return latency_text(layer);
}

std::optional<std::string> FpsSource::latency_dump() {
  const auto [name, id] = find_layer();
  if (!name) return std::nullopt;
  auto text = latency_text(*name);
  if (!text) throw std::runtime_error(TOO_LARGE);
  if (text->empty()) return std::nullopt;
  return text;
}

LatencyTable FpsSource::latency_table() {
  const auto text = latency_dump();
  return text ? classify_latency_table(*text) : LatencyTable::missing;
}

bool FpsSource::latency_available() { return latency_table() == LatencyTable::frames; }

std::optional<std::vector<std::int64_t>> FpsSource::latency_frames() {
  const auto text = latency_dump();
  if (!text) return std::nullopt;
  return parse_latency_frames(*text);
}

std::optional<LatencyReading> FpsSource::latency_reading(std::string& layer) {
  const auto text = table_following(layer, true);
  if (!text) throw std::runtime_error(TOO_LARGE);
  auto frames = parse_latency_frames(*text);
  if (!frames) return std::nullopt;
  return LatencyReading{std::move(*frames), parse_latency_period(*text)};
}

std::optional<std::string> FpsSource::pkg() const {
  std::lock_guard lock(layer_mutex_);
  return pkg_;
}

std::optional<std::string> FpsSource::layer_name() const {
  std::lock_guard lock(layer_mutex_);
  return layer_name_;
}

std::optional<long long> FpsSource::layer_id() const {
  std::lock_guard lock(layer_mutex_);
  return layer_id_;
}

}  // namespace corvane
