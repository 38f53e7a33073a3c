// The run's CSV: a device block, a summary block and one row per second of the run.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "core/frame_timeline.h"
#include "core/scenes.h"

namespace corvane {

// export_csv. `result` is the engine's current result, null when it has none (then the
// phone is not asked and nothing is written). `device_meta` reads the DeviceMeta from the
// phone. `path` is UTF-8; empty means FPSReport_<local time>.csv in the Desktop folder.
// Answers {ok: true, path} or {ok: false, error}.
Record export_csv(const Record& result, const std::function<Record()>& device_meta,
                  const std::string& path);

// The whole file (byte-order mark and CR LF included) for a result and device description;
// `now` stands in for a missing or unreadable start time.
std::string csv_text(const Record& result, const Record& meta, std::time_t now);

// The per-frame CSV (byte-order mark, CR LF): one row per interval that the statistics count,
// "Time[s]" since the first frame (6 decimals), "Interval[ms]" (3 decimals), "Jank" (the kind's
// words, empty when none) and "Label" (the scene in force at that moment).
std::string frames_csv_text(const FrameTimeline& timeline, const std::vector<SceneSpan>& scenes);

// Writes it atomically to `path` (UTF-8), or to FPSFrames_<local time>.csv in the Desktop
// folder when `path` is empty: {ok: true, path} or {ok: false, error}.
Record export_frames_csv(const FrameTimeline& timeline, const std::vector<SceneSpan>& scenes, const std::string& path);

// One cell: texts as they are, except that a text beginning with =, +, -, @, a tab or a
// carriage return gets a leading apostrophe (a spreadsheet would run it as a formula);
// integers in decimal, doubles in their shortest form with a point (negative ones as they
// are), absent values empty; quoted only when it holds a comma, a double quote, CR or LF.
std::string csv_cell(const Record& value);

}  // namespace corvane
