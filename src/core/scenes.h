// Scenes of a run. While playing, a tester marks the moment a scene begins ("loading",
// "battle", "menu"); the run is cut at those moments and each stretch gets figures of its own.
// Times are seconds on the run's series clock: 0 is where its per-second series begins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"
#include "core/analysis.h"

namespace corvane {

// The name of the stretch before the first mark, as the per-second CSV has always called it.
inline constexpr const char* FIRST_SCENE = "label1";

// The longest scene name kept, in characters.
inline constexpr std::size_t MAX_SCENE_LABEL = 40;

struct SceneMark {
  double at_s = 0;
  std::string label;
};

struct SceneSpan {
  std::string label;
  double from_s = 0;
  double to_s = 0;
  bool operator==(const SceneSpan&) const = default;
};

// A name as typed: surrounding blanks and control characters gone, cut to MAX_SCENE_LABEL
// characters; empty when nothing is left.
std::string scene_label(const std::string& typed);

// The scenes of a run whose series ends at `end_s`: FIRST_SCENE from 0, then one from each
// mark, taken in order of time. A mark at or before 0 names the first stretch; a stretch that
// a later mark leaves empty, or that would begin at or after `end_s`, is not a scene.
std::vector<SceneSpan> scene_spans(std::vector<SceneMark> marks, double end_s);

// The scene of the second [t, t + 1): the one in force at its middle; FIRST_SCENE when there
// are none.
const std::string& scene_at(const std::vector<SceneSpan>& spans, double t);

// The frames of `segments` on the phone's clock in [from_ns, to_ns), segment by segment;
// segments left empty are dropped.
Segments frames_between(const Segments& segments, std::int64_t from_ns, std::int64_t to_ns);

// A scene as a result keeps it begins {label, from_s, to_s} (seconds to 1 decimal); its
// statistics and figures follow.
Record scene_record(const SceneSpan& span);

// The spans of a result's `scenes`; none when it has none or they are malformed.
std::vector<SceneSpan> spans_of(const Record& result);

}  // namespace corvane
