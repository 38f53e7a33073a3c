/*
 * Cuts a run into labelled stretches of time and carries them into and out of result records.
 * scene_spans turns marks into spans that meet end to start, and scene_at relies on their rising
 * order. scene_record and spans_of are the two directions of the record form. frames_between takes
 * nanoseconds, not the spans' seconds.
 */
#include "core/scenes.h"

#include <algorithm>
#include <cmath>

#include <iterator>

namespace corvane {

std::string scene_label(const std::string& typed) {
  std::string clean;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const auto c = static_cast<unsigned char>(typed[i]);
    if (c < 0x20 || c == 0x7f) {
      // A blank keeps the words apart: "a\tb" becomes "a b". Those at either end go with the trim
      // below.
      clean += ' ';
      ++chars;
      continue;
    }
    // A character is its lead byte and the continuation bytes after it.
    if ((c & 0xC0) != 0x80) {
      if (chars == MAX_SCENE_LABEL) break;
      ++chars;
    }
    clean += typed[i];
  }
  const auto first = clean.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return clean.substr(first, clean.find_last_not_of(' ') - first + 1);
}

std::vector<SceneSpan> scene_spans(std::vector<SceneMark> marks, double end_s) {
  // Stable, so of two marks at the same time the one given later names the stretch.
  std::stable_sort(marks.begin(), marks.end(), [](const SceneMark& a, const SceneMark& b) { return a.at_s < b.at_s; });
  std::vector<SceneSpan> spans{{FIRST_SCENE, 0, end_s}};
  for (const auto& mark : marks) {
    const double at = std::max(0.0, mark.at_s);
    if (!(at < end_s)) break;
    if (at <= spans.back().from_s)
      spans.back().label = mark.label;  // the stretch it would end is empty
    else
      spans.push_back({mark.label, at, end_s});
  }
  // Each span was opened as if it ran to end_s; only the last one does.
  for (std::size_t i = 0; i + 1 < spans.size(); ++i) spans[i].to_s = spans[i + 1].from_s;
  return spans;
}

// The last span that matches wins: for t = 4 a scene from 4.5 counts, one from 4.6 does not. The
// reference may point into `spans`, so it must not outlive them.
const std::string& scene_at(const std::vector<SceneSpan>& spans, double t) {
  static const std::string first = FIRST_SCENE;
  const std::string* found = &first;
  for (const auto& span : spans)
    if (span.from_s <= t + 0.5) found = &span.label;
  return *found;
}

Segments frames_between(const Segments& segments, std::int64_t from_ns, std::int64_t to_ns) {
  Segments out;
  for (const auto& segment : segments) {
    Timestamps kept;
    std::copy_if(segment.begin(), segment.end(), std::back_inserter(kept),
                 [&](std::int64_t ts) { return ts >= from_ns && ts < to_ns; });
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

// Neighbours share a border and round alike, so they still meet: 12.34 becomes 12.3 in both.
Record scene_record(const SceneSpan& span) {
  Record r = Record::object();
  r["label"] = span.label;
  r["from_s"] = round_to(span.from_s, 1);
  r["to_s"] = round_to(span.to_s, 1);
  return r;
}

std::vector<SceneSpan> spans_of(const Record& result) {
  std::vector<SceneSpan> spans;
  const Record* scenes = record_key(result, "scenes");
  if (!scenes || !scenes->is_array()) return spans;
  for (const auto& scene : *scenes) {
    const Record* label = record_key(scene, "label");
    const auto from = record_number(record_key(scene, "from_s"));
    const auto to = record_number(record_key(scene, "to_s"));
    // One bad entry discards the spans already read, so a caller never gets a partial list.
    if (!label || !label->is_string() || !from || !to || !std::isfinite(*from) || !std::isfinite(*to)) return {};
    spans.push_back({label->get<std::string>(), *from, *to});
  }
  return spans;
}

}  // namespace corvane
