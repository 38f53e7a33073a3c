// Two runs of the history side by side: their key figures with the difference and whether
// it is for the better, what differs between them (phone, app, source), and their
// per-second curves on run time for overlaying.
#pragma once

#include <string>

#include "app/results/history.h"
#include "base/record.h"

namespace corvane {

// The comparison of history records `a` and `b` (each as history_record gives it, with its
// figures). Differences count from A to B: "better" means B is better than A.
//   {a: RunHeading, b: RunHeading, differences: [text], rows: [FigureRow | TextRow],
//    series: {a: Curves, b: Curves}}
//   RunHeading: {id, start_time, model, android, pkg, source, wall_s}
//   FigureRow: {key, label, unit, a, b, diff, diff_pct, direction: better|worse|same|null}
//   TextRow: {key, label, a, b, direction: same|differs}
//   Curves: {fps: [[t, fps]], power_w: [[t, W]], temp_c: [[t, °C]]}
Record compare_records(const Record& a, const Record& b);

// compare_runs: Reply {ok, data: the comparison} of entries `id_a` and `id_b` of `store`,
// or {ok: false, error} naming an entry that cannot be read.
Record compare_entries(const HistoryStore& store, const std::string& id_a, const std::string& id_b);

// The comparison as the console prints it: one heading per run, what differs, then one
// line per figure.
std::string comparison_text(const Record& comparison);

}  // namespace corvane
