#include "core/fps.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "base/paths.h"
#include "base/text.h"
#include "core/adb.h"

namespace corvane {
namespace {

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

std::optional<std::vector<long long>> parse_latency_frames(std::string_view text) {
  std::vector<long long> out;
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

std::optional<long long> parse_latency_period(std::string_view text) {
  for (const auto line : lines(text)) {
    const auto period = parse_int(line);
    if (period && *period > 0) return period;
    return std::nullopt;
  }
  return std::nullopt;
}

FpsSource::FpsSource(Adb& adb) : adb_(adb), clock_(wall_seconds) {}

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
    if (layer_name_ && clock_() - layer_ts_ < 5) return {layer_name_, layer_id_};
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
  const double now = clock_();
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

Record FpsSource::live_sample(CounterRate& counter_rate) {
  const double now = clock_();
  const auto frames = read_counter();
  std::optional<std::string> name;
  std::optional<long long> id;
  {
    std::lock_guard lock(layer_mutex_);
    name = layer_name_;
    id = layer_id_;
  }
  Record r = Record::object();
  r["available"] = frames.has_value();
  r["fps"] = nullptr;
  r["frames"] = nullptr;
  r["layer"] = name ? Record(*name) : Record(nullptr);
  r["layer_id"] = id ? Record(*id) : Record(nullptr);
  if (!frames) return r;

  std::optional<double> rate = counter_rate.next(now, *frames);
  const double peak = adb_.active_refresh();
  if (rate && peak != 0 && *rate > peak) rate = peak;
  r["fps"] = rate ? Record(round_to(*rate, 1)) : Record(nullptr);
  r["frames"] = *frames;
  r["peak_hz"] = peak;
  return r;
}

std::optional<std::string> FpsSource::latency_dump() {
  const auto [name, id] = find_layer();
  if (!name) return std::nullopt;
  auto reply = adb_.shell(latency_command(*name), 15);
  if (reply.status == ProcessResult::Status::too_large) throw std::runtime_error(TOO_LARGE);
  if (!reply.ok() || reply.text.empty()) return std::nullopt;
  return std::move(reply.text);
}

LatencyTable FpsSource::latency_table() {
  const auto text = latency_dump();
  return text ? classify_latency_table(*text) : LatencyTable::missing;
}

bool FpsSource::latency_available() { return latency_table() == LatencyTable::frames; }

std::optional<std::vector<long long>> FpsSource::latency_frames() {
  auto reading = latency_reading();
  if (!reading) return std::nullopt;
  return std::move(reading->frames);
}

std::optional<LatencyReading> FpsSource::latency_reading() {
  const auto text = latency_dump();
  if (!text) return std::nullopt;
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
