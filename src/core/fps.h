// The SurfaceFlinger frame source: the foreground app, its render layer, the layer's frame
// counter and its latency table.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"

namespace corvane {

class Adb;

// The frame counter in a layer's block of the SurfaceFlinger dump, and the layer id in a
// layer listing line (both matched by plain scanning).
inline constexpr std::string_view FRAME_RE = "frame=(\\d+)";
inline constexpr std::string_view LAYER_ID_RE = "#(\\d+)";

// The present time SurfaceFlinger lists for a frame whose fence has not signalled yet.
inline constexpr long long PENDING_PRESENT = 9223372036854775807LL;

struct LayerChoice {
  std::string name;  // the listing line, trimmed, its Android 15 wrapper removed
  long long id = 0;  // 0 on Android 12, which names every layer #0
};

// Pure parsers of the phone's answers; never throwing.
// Package of the first dotted name directly followed by a slash.
std::optional<std::string> parse_foreground_pkg(std::string_view text);
// The name inside an Android 15 listing line `RequestedLayerState{<name> parentId=.. z=..}`;
// other lines come back unchanged.
std::string_view unwrap_layer_line(std::string_view line);
// The app's render layer among the listing's lines; absent when no line names the package
// together with a '#' id.
std::optional<LayerChoice> choose_layer(std::string_view listing, std::string_view pkg);
// The frame counter of layer `id` in a full dump: "frame=<n>" within the 9 lines after a
// line holding "Layer [<id>]". Only the first such line unless `every_block`.
std::optional<long long> find_frame_counter(std::string_view dump, long long id, bool every_block);
// The phone command that prints a layer's latency table; the name goes as one argument.
std::string latency_command(std::string_view layer_name);
// Rows after the first line with exactly three fields, pending frames left out.
size_t count_latency_rows(std::string_view text);
// What a latency table offers a run: fewer than 8 rows, rows that are all zero (the layer
// never received a buffer), or frames.
enum class LatencyTable { missing, zero_rows, frames };
LatencyTable classify_latency_table(std::string_view text);
// Present times of the table's frame rows, sorted; all-zero and pending rows and rows that
// do not read as three integers are skipped. Absent when fewer than 8 remain.
std::optional<std::vector<std::int64_t>> parse_latency_frames(std::string_view text);
// The vsync period in ns that the table's first line gives: the display's current rate, read
// with every table at no extra cost. Absent when the line is not a positive integer.
std::optional<long long> parse_latency_period(std::string_view text);

// One latency table: its frames (as parse_latency_frames) and the period of its first line.
struct LatencyReading {
  std::vector<std::int64_t> frames;
  std::optional<long long> period_ns;

  // The display's rate that the period line gives, to the hundredth of a hertz.
  std::optional<double> rate_hz() const;
};

// Frames per second over the second of phone time that ends at the newest of `frames`
// (distinct, ascending), every frame from `known_from` on being among them. When they reach
// back less than that second, the pace of the frames in it. Absent for fewer than two frames.
std::optional<double> last_second_rate(const std::vector<std::int64_t>& frames, std::int64_t known_from);

// The frame rate between two readings of a layer's frame counter. Every reader of the
// counter (the live view, a run's source decision) keeps its own, so that no reading
// takes the rate away from another reader.
class CounterRate {
 public:
  // The rate since the previous reading, which this one then replaces; none for the first
  // reading, when 50 ms or less passed, or when the counter went back.
  std::optional<double> next(double now, long long frames);

 private:
  std::mutex mutex_;
  std::optional<std::pair<double, long long>> previous_;  // time, counter
};

// The frame rate that a layer's latency tables show over the last second of the phone's
// clock. A table carries no clock of its own: its newest present time stands for the phone's
// now, and a newest frame that stays the newest for more than a second of host time means a
// second without frames. Successive tables that overlap are merged as a run merges them, so
// that together they may cover a second that one table alone does not.
class LatencyRate {
 public:
  // One table of `layer` (its present times, as parse_latency_frames gives them) read at host
  // time `now`; absent when its last second holds fewer than two frames.
  std::optional<double> next(double now, std::string_view layer, const std::vector<std::int64_t>& frames);
  // Whether the latest table brought frames that the one before it did not have.
  bool advancing() const;

 private:
  mutable std::mutex mutex_;
  std::string layer_;
  std::vector<std::int64_t> recent_;  // the distinct frames of the last second, ascending
  std::int64_t known_from_ = 0;       // every frame from here on is in recent_
  double newest_since_ = 0;           // host time at which recent_.back() was first seen
  bool advancing_ = false;
};

// What one reader of the live rate keeps between its readings. Every reader (the live view,
// a run's source decision) keeps its own, so that no reading disturbs another reader's rate.
struct LiveRate {
  CounterRate counter;
  LatencyRate latency;

  // A layer whose latency table did not answer while its counter did is read by the counter
  // for a while; a failure noted before keeps its time of the next try.
  bool latency_due(std::string_view layer, double now);
  void latency_failed(std::string_view layer, double now);

 private:
  std::mutex mutex_;
  std::string failed_layer_;
  double retry_at_ = 0;
};

// One reading of the foreground layer's live frame rate.
struct LiveFps {
  std::optional<std::string> source;  // "latency" or "counter"; absent when neither answered
  std::optional<double> fps;          // 1 decimal, at most the display's rate
  std::optional<long long> frames;    // the frame counter, when it was read
  std::optional<std::string> layer;
  std::optional<long long> layer_id;
  double display_hz = 0;  // the display's active rate, read when a source answered

  bool available() const { return source.has_value(); }
};

// The live sample's `fps`: available, fps, frames, layer, layer_id[, peak_hz], source; the
// display's rate goes under the key the page reads, peak_hz, and only when available.
Record to_record(const LiveFps& sample);

class FpsSource {
 public:
  explicit FpsSource(Adb& adb);

  std::optional<std::string> foreground_pkg() const;
  // (layer name, layer id), or (absent, absent) when no layer is found.
  std::pair<std::optional<std::string>, std::optional<long long>> find_layer(bool force = false);
  std::optional<long long> read_counter();
  // The rate comes from the layer's latency table where it answers, else from its frame counter.
  LiveFps live_sample(LiveRate& rate);
  // These throw std::runtime_error(TOO_LARGE) when the latency reply passes its size limit:
  // that is no missing data but a phone that answers garbage, and the run must say so.
  LatencyTable latency_table();
  bool latency_available();  // the table holds frames
  std::optional<std::vector<std::int64_t>> latency_frames();
  // A run's reading of the layer it measures, absent when the table holds no frames. The
  // layer stays the run's for its whole length (a search costs several phone commands); only
  // a table that is gone (the layer went with its app) has it looked for again, and `layer`
  // then names the one found.
  std::optional<LatencyReading> latency_reading(std::string& layer);

  std::optional<std::string> pkg() const;
  std::optional<std::string> layer_name() const;
  std::optional<long long> layer_id() const;

 private:
  std::optional<long long> read_counter_in(std::string_view dump, long long id);
  std::optional<std::string> latency_dump();
  // The layer's latency table: empty when it did not answer, absent when it passed its size limit.
  std::optional<std::string> latency_text(const std::string& layer) const;
  // latency_text of `layer`; when that table is missing and `may_search`, one new search
  // names the layer that replaced it, and its table is read instead.
  std::optional<std::string> table_following(std::string& layer, bool may_search);
  // The live view's layer and its latency table, when the table holds frames.
  std::optional<std::pair<std::string, LatencyReading>> live_latency(LiveRate& rate, double now);

  Adb& adb_;

  mutable std::mutex layer_mutex_;  // pkg_, layer_name_, layer_id_, layer_ts_ change together
  std::optional<std::string> pkg_;
  std::optional<std::string> layer_name_;
  std::optional<long long> layer_id_;
  double layer_ts_ = 0;
};

}  // namespace corvane
