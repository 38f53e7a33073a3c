#include "app/engine/run_status.h"

namespace corvane {
namespace {

// A measure not yet taken is written as the whole number 0, a taken one as a decimal (12.0).
Record measure(const std::optional<double>& value) { return value ? Record(*value) : Record(0); }

}  // namespace

Record to_record(const RunStatus& s) {
  Record st = Record::object();
  st["running"] = s.running;
  st["phase"] = s.phase;
  st["progress"] = s.progress;
  st["elapsed"] = measure(s.elapsed_s);
  st["trace_mb"] = measure(s.trace_mb);
  st["segment"] = s.segment;
  st["error"] = or_null(s.error);
  st["fps_series"] = s.probe_fps;
  st["hz"] = s.hz;
  st["frame_fps"] = to_record(s.frame_fps);
  st["live_source"] = or_null(s.live_source);
  Record live = Record::array();
  for (const LivePoint& p : s.live_fps) live.push_back(Record{{"at", round_to(p.at, 3)}, {"fps", p.fps}});
  st["live_fps"] = std::move(live);
  st["metric_rows"] = to_record(s.metric_rows);
  st["rows_origin"] = s.rows_origin ? Record(round_to(*s.rows_origin, 3)) : Record();
  return st;
}

}  // namespace corvane
