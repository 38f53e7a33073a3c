/*
 * Turns gathered frames into statistics, a per-second series and scenes, then lays them out with
 * the run's facts as one record. compute_run picks the analysis by source and, unless that failed,
 * goes on to the refresh changes, scenes and trace gaps. series_origin gives the phone clock at
 * second 0, which change times and scene bounds are converted with; quick mode counts its readings
 * from counter_from instead. result_record comes afterwards and works out each scene's figures
 * from the metric rows it has stored.
 */
#include "core/run_result.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "core/run_figures.h"

namespace corvane {

namespace {

double top_rate(const RunFrames& frames) {
  double top = frames.hz;
  for (const auto& change : frames.changes) top = std::max(top, change.hz);
  return top;
}

// The result's refresh_changes: the rate the run started at, then each change, at seconds of
// the series' time base (from `origin`, the phone's clock at its second 0).
Record refresh_change_list(double hz, const RefreshChanges& changes, std::int64_t origin) {
  // The list has the starting rate at 0.0 even when nothing changed. A change 12,340,000,000 ns
  // after origin is stored at 12.3.
  Record list = Record::array();
  list.push_back(Record{{"t", 0.0}, {"hz", hz}});
  for (const auto& c : changes)
    list.push_back(Record{{"t", round_to(static_cast<double>(c.from_ns - origin) / 1e9, 1)}, {"hz", c.hz}});
  return list;
}

// Each scene's statistics by the run's own analysis; quick mode rates the counter readings
// within the scene.
void compute_scenes(const GatheredFrames& gathered, std::vector<SceneMark> marks, std::int64_t origin,
                    ComputedRun& out) {
  if (marks.empty()) return;
  const bool quick = gathered.source == "counter";
  const Segments& all = gathered.frames.segments;
  double end_s = 0;
  if (quick) {
    if (!gathered.counter.empty()) end_s = gathered.counter.back().first - gathered.counter_from;
  } else {
    // Segments are searched in full because their timestamps may not be sorted, so the last
    // element need not be the latest.
    for (const auto& segment : all)
      if (!segment.empty())
        end_s = std::max(end_s, static_cast<double>(*std::max_element(segment.begin(), segment.end()) - origin) / 1e9);
  }
  out.scenes = scene_spans(std::move(marks), end_s);
  const double top = top_rate(gathered.frames);
  // Each pass adds exactly one entry to scene_stats, in either branch; scene_list relies on the
  // two lists sharing an index.
  for (std::size_t i = 0; i < out.scenes.size(); ++i) {
    const SceneSpan& scene = out.scenes[i];
    // The last scene has no upper bound, so frames or readings past its computed end still count
    // in it.
    const bool last = i + 1 == out.scenes.size();
    if (quick) {
      std::vector<CounterSample> inside;
      // Both ends are inclusive: with scenes 0–30 and 30–50, a reading at exactly 30 s closes the
      // first and opens the second.
      for (const auto& sample : gathered.counter)
        if (sample.first >= gathered.counter_from + scene.from_s &&
            (last || sample.first <= gathered.counter_from + scene.to_s))
          inside.push_back(sample);
      out.scene_stats.push_back(counter_series_stats(inside, gathered.counter_from, top).stats);
      continue;
    }
    // Scene seconds become phone-clock nanoseconds: with origin 5,000,000,000, 1.5 s is
    // 6,500,000,000.
    const auto at = [&](double s) { return origin + std::llround(s * 1e9); };
    const auto to = last ? std::numeric_limits<std::int64_t>::max() : at(scene.to_s);
    out.scene_stats.push_back(
        stats_segmented(frames_between(all, at(scene.from_s), to), gathered.frames.hz, true, gathered.frames.changes));
  }
}

// The scenes as the result keeps them, with the figures of the metric rows in each.
Record scene_list(const ComputedRun& computed, const Record& metrics, const Record& cluster_names) {
  Record list = Record::array();
  for (std::size_t i = 0; i < computed.scenes.size(); ++i) {
    const SceneSpan& scene = computed.scenes[i];
    const bool last = i + 1 == computed.scenes.size();
    Record rows = Record::array();
    for (const auto& row : metrics) {
      const auto t = record_number(record_key(row, "t"));
      // Half-open, unlike the counter readings: a row at exactly 30 s belongs only to the scene
      // that starts there. A row without a time is in no scene.
      if (t && *t >= scene.from_s && (last || *t < scene.to_s)) rows.push_back(row);
    }
    Record entry = scene_record(scene);
    entry["stats"] = to_record(computed.scene_stats[i]);
    entry["figures"] = figures_record(run_figures(rows, computed.scene_stats[i].avg_fps(), cluster_names));
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

std::int64_t series_origin(const GatheredFrames& gathered) {
  const Segments& segments = gathered.frames.segments;
  if (gathered.source == "counter" || segments.empty() || segments.front().empty()) return gathered.gather_origin_ns;
  // Latency frames come in time order; a trace's first segment may not.
  if (gathered.source == "latency") return segments.front().front();
  return *std::min_element(segments.front().begin(), segments.front().end());
}

ComputedRun compute_run(const GatheredFrames& gathered, std::vector<SceneMark> marks,
                        const std::vector<CounterSample>& probe) {
  ComputedRun out;
  const RunFrames& frames = gathered.frames;
  const double top = top_rate(frames);
  if (gathered.source == "latency") {
    // A latency run without a segment is analysed as an empty list, so the three calls below need
    // no case of their own.
    static const Timestamps none;
    const Timestamps& latency = frames.segments.empty() ? none : frames.segments.front();
    out.stats = stats(latency, frames.hz, true, frames.changes);
    out.series = fps_series(latency, top);
    out.raw = raw_frame_counts(latency);
  } else if (gathered.source == "counter") {
    auto quick = counter_series_stats(gathered.counter, gathered.counter_from, top);
    out.series = std::move(quick.series);
    out.stats = std::move(quick.stats);
  } else {
    out.stats = stats_segmented(frames.segments, frames.hz, true, frames.changes);
    out.series = fps_series_segmented(frames.segments, top);
    out.raw = raw_frame_counts(frames.segments);
  }
  // A failed run keeps only its stats, series and raw counts; with no scenes filled in,
  // result_record writes no scenes key.
  if (out.failed()) return out;
  // Change times and scenes count from the series' origin.
  const std::int64_t origin = series_origin(gathered);
  out.refresh_changes = refresh_change_list(frames.hz, frames.changes, origin);
  add_sampled_average(out.stats, out.series);
  // Tested after rounding, so a loss of 4 ms (0.004 s) rounds to 0 and leaves gap_s unset.
  if (const double gap_s = round_to(static_cast<double>(gathered.latency_lost_ns) / 1e9, 2); gap_s > 0)
    out.stats.gap_s = gap_s;
  compute_scenes(gathered, std::move(marks), origin, out);
  out.trace_gaps = trace_gap_seconds(probe, out.series);
  return out;
}

Record result_record(const GatheredFrames& gathered, const RunFacts& facts, ComputedRun computed) {
  Record r = Record::object();
  r["source"] = gathered.source;
  r["stats"] = to_record(computed.stats);
  r["series"] = to_record(computed.series);
  r["pkg"] = facts.pkg;
  r["layer"] = facts.layer ? Record(*facts.layer) : Record();
  r["refresh_hz"] = gathered.frames.hz;
  r["refresh_hz_end"] = facts.refresh_hz_end;
  r["decision"] = facts.decision;
  r["start_time"] = facts.start_time;
  r["metrics"] = to_record(facts.metrics);
  Record counter = Record::array();
  for (const auto& [t, n] : facts.counter) counter.push_back(Record::array({t, n}));
  r["counter"] = std::move(counter);
  r["raw_series"] = std::move(computed.raw);
  r["elapsed_s"] = facts.elapsed_s;
  r["wall_s"] = facts.wall_s;
  r["cluster_names"] = facts.cluster_names;
  r["cluster_peaks"] = facts.cluster_peaks;
  r["finished_at"] = facts.finished_at;
  r["trace_gaps"] = static_cast<long long>(computed.trace_gaps.size());
  r["refresh_changes"] = std::move(computed.refresh_changes);
  // These keys are left out when there is nothing to tell, whereas layer keeps its key with an
  // empty value.
  if (facts.segment_lost) r["segment_lost"] = *facts.segment_lost;
  if (facts.interrupted) r["interrupted"] = *facts.interrupted;
  // Reads metrics and cluster_names back out of r, so both must be stored before this line.
  if (!computed.scenes.empty()) r["scenes"] = scene_list(computed, r["metrics"], r["cluster_names"]);
  return r;
}

}  // namespace corvane
