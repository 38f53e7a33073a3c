// The run's metric series: the on-phone collector (push, start, stop, pull and parse its
// CSV), the host sampler that takes one metrics snapshot a second when the collector did
// not start, and the counter probe that reads the frame counter once a second.
//
// These functions hold no state of their own: the caller hands in its bridge, its readers
// (as functions, so that each round uses the reader current at that moment), its lock, its
// stop event and the series to append to. Every append happens under that lock, and the
// lock is never held across a phone command.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event.h"
#include "core/adb.h"
#include "core/analysis.h"
#include "core/metric_row.h"
#include "core/metrics.h"

namespace corvane {

inline constexpr const char* COLLECTOR_SCRIPT = "corvane_collect.sh";  // in the payload folder
inline constexpr const char* COLLECTOR_REMOTE = "/data/local/tmp/corvane_collect.sh";
inline constexpr const char* COLLECTOR_STOP_FILE = "/data/local/tmp/corvane.stop";
inline constexpr const char* COLLECTOR_CSV = "/data/local/tmp/corvane_metrics.csv";
inline constexpr const char* COLLECTOR_PID_FILE = "/data/local/tmp/corvane_collect.pid";
// The collector ends by itself when the host has not renewed its lease for 60 s; the host
// renews it this often.
inline constexpr double COLLECTOR_RENEW_S = 15;
inline constexpr double COLLECTOR_STOP_WAIT_S = 1.6;  // time the collector gets to see its stop file
// The pulled CSV of a day's run is tens of megabytes; a larger one is not read.
inline constexpr size_t COLLECTOR_CSV_LIMIT = 256u << 20;

// [seconds since the probe's origin (1 decimal), frame counter value], one per counter read.
using CounterSeries = std::vector<CounterSample>;
inline constexpr size_t FPS_LIVE_MAX = 1200;

// Pushes the payload script (when the resource directory has it), removes the stop file
// and the last run's CSV and starts the collector detached with the package as its one
// argument. False only when the push failed; a collector that fails on the phone still
// counts as started.
bool collector_start(const Adb& adb, const std::string& pkg);

// Renews the host's lease of the running collector: the collector's process id stays first
// in its id file, the word after it changes (`renewal` counts up).
void collector_renew(const Adb& adb, long long renewal);

// Stops a collector that a run left behind (its host went away mid-run): drops the stop file
// when a collector's id file is there.
void collector_stop_leftover(const Adb& adb);

// Drops the stop file, gives the collector 1.6 s to finish its last line, pulls the CSV
// into the temporary directory and parses it. `dual` is asked once, at parsing time:
// true doubles the power (the user's dual-cell setting is set to true). Empty when the
// pull failed.
std::vector<MetricRow> collector_stop(const Adb& adb, const std::function<bool()>& dual);

// The collector CSV (header line first) as collector rows. Damaged lines cost only
// their own values; no input throws. Field 5 holds the hottest SoC thermal zone in
// thousandths of a degree (the row's `soc`, after the other keys).
std::vector<MetricRow> parse_collector_csv(std::string_view text, bool dual);

// What the parser carries from one line to the next.
struct CollectorCsvState {
  bool header = true;  // the next line is the header
  std::optional<long long> t0, prev_time;
  std::optional<std::pair<long long, long long>> prev_cpu;     // busy, idle
  std::optional<std::pair<long long, long long>> counter_ref;  // counter, time
  std::optional<double> estimate;
};

// The collector CSV read while the collector still writes it: each read brings the bytes
// after the ones taken before, and gives the rows of the lines it completes, parsed as
// parse_collector_csv parses the whole file. A line still being written waits for the next read.
class CollectorCsvFeed {
 public:
  explicit CollectorCsvFeed(bool dual) : dual_(dual) {}
  std::vector<MetricRow> feed(std::string_view bytes);
  // The bytes of the file taken so far: the next read starts after them.
  std::size_t taken() const { return taken_; }

 private:
  const bool dual_;
  CollectorCsvState state_;
  std::size_t taken_ = 0;
};

// At most this many bytes of the CSV come with one read: a day's run writes about 8 MB.
inline constexpr std::size_t COLLECTOR_READ_LIMIT = 64u << 10;

// One phone command: the CSV's bytes after the ones `feed` took (at most
// COLLECTOR_READ_LIMIT), fed to it. No rows when the phone did not answer.
std::vector<MetricRow> collector_read_new(const Adb& adb, CollectorCsvFeed& feed);

// The host sampler's row of one snapshot; `t` in seconds since the origin. Its last key,
// `soc`, is the snapshot's SoC temperature.
HostRow host_row(const MetricsSnapshot& snapshot, double t);

// Until `stop` is set: one snapshot per round, its row appended to `series` under `lock`;
// a snapshot that throws costs its round. Rounds start every second, or 0.2 s after a
// snapshot that took longer than 0.8 s.
void sample_metrics(double t0, Event& stop, const std::function<MetricsSnapshot()>& snapshot, std::mutex& lock,
                    std::vector<MetricRow>& series);

// Until `stop` is set: reads the frame counter, appends [t, n] to `series` and, when the
// counter advanced at a rate above 0 and below 400 per second, that rate (1 decimal) with the
// wall-clock time of its reading to `fps_live`, which keeps its last 1200 entries. Errors cost their round. Reads are one
// second plus the read time apart.
void counter_probe(double t0, Event& stop, const std::function<std::optional<long long>()>& read_counter,
                   std::mutex& lock, CounterSeries& series, std::vector<LivePoint>& fps_live);

}  // namespace corvane
