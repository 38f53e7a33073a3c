// The engine: the one object behind every front end. It owns the bridge and the three
// readers built on it, serves the live view between runs, runs benchmarks on a thread of
// their own (a BenchRun, bench_run.h) and holds the state of the current or last run.
//
// Threads. Page calls arrive on several threads at once; each run has a run thread, and
// may have a host sampler, a counter probe, pull and keep threads and a finalization
// thread. None of them is joined: a front end ends the process with std::_Exit.
//
// Phones. `connect` puts a new PhoneLink in place; a run keeps the one it started with for
// its whole life, and the operations that would change the phone are refused while it goes.
// The run's own commands go through a second link on the same phone, which its stop requests
// cut (RunCancel), so that the live view and the stop commands themselves are never cut.
//
// Locking. `lock_` (the engine lock) is a plain mutex held only for short in-memory steps,
// never across a phone command, a file write or another lock. It guards the test-and-set
// and the clearing of `running`, `result` and `error`, the phase, every status reply,
// the cluster lists, and every append to and copy of the run's series lists. A published
// result never changes; the files made from it afterwards are kept beside it
// (PublishedRun), under a lock of its own. The numeric progress fields are atomics written by the
// run thread. The readers are swapped by `connect` as whole shared pointers, so a run
// holding the phone that is being replaced keeps it alive until that use ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/engine/run_status.h"
#include "base/event.h"
#include "base/record.h"
#include "core/adb.h"
#include "core/analysis.h"
#include "core/frame_timeline.h"
#include "core/metric_row.h"
#include "core/phone_groups.h"
#include "core/scenes.h"

namespace corvane {

struct LiveRate;
class FpsSource;
class HistoryStore;
class Metrics;
class Perfetto;
class PublishedRun;
struct ReportContext;

// One phone as the engine reaches it: a bridge fixed on its serial and the three readers on
// that bridge. With a cancel, every command of the bridge ends when it is set.
// What a phone says of itself, asked once it answers and shared by every link to it: a phone
// lost mid-run still names itself in that run's results.
class PhoneFacts {
 public:
  Record description(const Adb& adb);  // {model, android}

 private:
  std::mutex mutex_;
  std::optional<Record> description_;
};

struct PhoneLink {
  // `facts`: those of another link to the same phone, else new ones.
  PhoneLink(const Adb& tool, const std::string& serial, std::optional<bool> dual_cell,
            std::shared_ptr<const Event> cancel = nullptr, std::shared_ptr<PhoneFacts> facts = nullptr);
  ~PhoneLink();
  PhoneLink(const PhoneLink&) = delete;
  PhoneLink& operator=(const PhoneLink&) = delete;

  const std::shared_ptr<const Event> cancel;  // outlives the bridge that looks at it
  std::unique_ptr<Adb> adb;
  std::unique_ptr<FpsSource> fps;
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<Perfetto> perfetto;
  std::unique_ptr<LiveRate> live_rate;  // the live view's own
  const std::shared_ptr<PhoneFacts> facts;

  Record description() { return facts->description(*adb); }
};

// The cancel of one run's phone commands. A stop request (plain or forced) cuts the commands
// in flight; once the run has seen the stop it lets its winding-up commands (the segment's
// and the collector's pulls) through again. A program that ends cuts every later command too.
class RunCancel {
 public:
  std::shared_ptr<const Event> event() const { return event_; }
  void cut();
  void cut_for_good();
  void resume();  // no effect after cut_for_good()

 private:
  std::mutex mutex_;
  bool for_good_ = false;
  const std::shared_ptr<Event> event_ = std::make_shared<Event>();
};

// What connect and the Wi-Fi operations answer while a run is going.
Record refused_during_run();

// Limits of one Perfetto segment; tests shrink them so that rotation happens in seconds.
struct SegmentLimits {
  double chunk_s = 1800;                 // time limit of one segment
  long long chunk_bytes = 6442450944LL;  // size limit of one segment (6 GiB)
};

// The per-second lists of one run. Each run gets new ones, so that a host sampler or a
// counter probe of an earlier run that is still finishing a reading can never add to the
// next run's lists. Guarded by the engine lock.
struct RunSeries {
  std::vector<MetricRow> metrics;
  std::vector<CounterSample> counter;  // the counter probe's readings
  std::vector<LivePoint> fps_live;                    // live rates of the counter probe, oldest first
  FpsSeries frame_fps;                                // counted from a latency run's frames as they arrive

  // What the page shows while the run goes. The live rate comes from the run's own frames (a
  // latency run, or quick mode's counter), from the counter probe, or from latency polls of
  // the layer that a Perfetto run measures; `live_source` says which: latency, counter, or
  // none when this phone has no live rate during the run (empty until the run knows).
  std::string live_source;
  bool live_from_probe = false;       // the live rates are the counter probe's (fps_live)
  std::vector<LivePoint> live_fps;    // otherwise these, oldest first, the last LIVE_KEPT
  std::vector<MetricRow> collector_rows;  // the collector's rows read so far, the last LIVE_KEPT
  std::optional<double> rows_origin;  // host wall-clock seconds of the rows' t = 0
  // The scenes marked during the run: host wall-clock seconds and the scene's name, in order.
  std::vector<std::pair<double, std::string>> marks;

  static constexpr std::size_t LIVE_KEPT = 180;
  void add_live(const std::vector<LivePoint>& points);
  // Rows of the collector read at host wall time `now`.
  void add_collector_rows(std::vector<MetricRow> rows, double now);
};

struct EngineConfig {
  std::string adb_tool;  // the adb to run; empty: adb_path()
  SegmentLimits limits;
};

class Engine {
 public:
  explicit Engine(EngineConfig config = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- core, live view and status ---
  Record devices();                         // list of DeviceEntry
  // The listed transports grouped into phones (PhoneEntry records, phone_groups.h); asks each
  // new ready address transport for its serial number once.
  Record phones();
  Record connect(const std::string& serial);  // ConnectInfo, or refused_during_run()
  // The ConnectInfo of the last connect, or null before any: a reloaded page finds its phone
  // (and a run's phone) without connecting again.
  Record connection() const;
  Record live();                            // fps + MetricsSnapshot, or {error: "未连接设备"}
  RunStatus status();
  // The current RunResult, or null: the published result, then the files made from it so far
  // (hist_id, csv_path, report_png), then the run's power, temperature and load figures
  // (`figures`).
  Record get_result();

  // --- the run ---
  // seconds: null, a number or a text holding a whole number; anything else throws
  // std::invalid_argument before anything changes.
  Record start_benchmark(const Record& seconds = 0, bool use_perfetto = true,
                         const std::string& mode = "perfetto");
  Record stop_benchmark();
  // Also ends perfetto on the phone; with no run going it answers so and changes nothing.
  Record force_stop();
  // Starts a scene named `label` now: {ok, label, at_s} with the run's seconds so far, or
  // {ok: false, message} with no run going or no name.
  Record mark(const std::string& label);

  // --- results ---
  Record export_csv(const Record& path);
  Record render_report(bool include_low1 = true);
  Record history_list();
  Record history_image(const Record& hid);
  Record history_record(const Record& hid);
  Record history_delete(const Record& hid);
  Record compare_runs(const std::string& id_a, const std::string& id_b);
  // Every frame of the current result (`hid` null or empty) or of a history entry:
  // frame_range answers {ok, data} with FrameTimeline::range over [from_s, to_s] in `columns`
  // columns; frame_stats {ok, data} with the statistics of that stretch; export_frames_csv
  // {ok, path} after writing the per-frame CSV (to the desktop when `path` is empty). A run
  // without frames (quick mode, an entry saved before frames were kept) answers {ok: false,
  // message}.
  Record frame_range(const Record& hid, const Record& from_s, const Record& to_s, const Record& columns);
  Record frame_stats(const Record& hid, const Record& from_s, const Record& to_s);
  Record export_frames_csv(const Record& hid, const Record& path);
  Record history_folder();

  bool running() const;

  // For a program that is ending: cuts every phone command of a run in progress and waits
  // up to `wait_s` for the run to end, so that no adb child outlives the program.
  void cut_run_for_exit(double wait_s = 2);

  // The page's bridge: the tool with the serial of the last connect (the Wi-Fi workflows
  // point it at other phones on their way to a connect).
  Adb& adb() { return *adb_; }
  std::mutex& lock() { return lock_; }
  // The phone of the last connect and its readers, kept alive by what they answer.
  std::shared_ptr<PhoneLink> phone() const { return phone_.load(); }
  std::shared_ptr<FpsSource> fps() const;
  std::shared_ptr<Metrics> metrics() const;
  std::shared_ptr<Perfetto> perfetto() const;
  const SegmentLimits& limits() const { return limits_; }

  // The pulled trace kept as a compressed copy.
  void keep_run_trace(const std::string& trace);

 private:
  friend class BenchRun;

  // A finished run into the history, and its CSV and report image after it (on a thread of
  // its own).
  std::optional<std::string> save_history(const std::shared_ptr<PublishedRun>& run);
  void finalize_run(const std::shared_ptr<PublishedRun>& run);

  void init_results();
  // The phone of the current result (the run's), or of the last connect before any run.
  std::shared_ptr<PhoneLink> result_phone() const;
  // The phone that stop requests go to: the running run's, else the last connect's.
  std::shared_ptr<PhoneLink> stop_target() const;
  std::shared_ptr<RunCancel> running_cancel() const;  // the running run's, else none
  Record device_description();  // {model, android} of result_phone()

  // Metrics collection of a run (the on-phone collector, the host sampler) and the counter
  // probe; the sampler, the probe and the renewal of the collector's lease run on threads of
  // their own until `stop` is set.
  bool start_collector(const PhoneLink& phone, const std::string& pkg);
  void start_collector_lease(std::shared_ptr<PhoneLink> phone, std::shared_ptr<Event> stop);
  std::vector<MetricRow> stop_collector(const PhoneLink& phone);
  void start_sampler(double t0, std::shared_ptr<PhoneLink> phone, std::shared_ptr<RunSeries> series,
                      std::shared_ptr<Event> stop);
  void start_counter_probe(double t0, std::shared_ptr<PhoneLink> phone, std::shared_ptr<RunSeries> series,
                            std::shared_ptr<Event> stop);
  // About once a second, the collector's rows written since the last read, into the run's
  // collector_rows (the pull at the end stays the source of the result's rows).
  void start_collector_reader(std::shared_ptr<PhoneLink> phone, std::shared_ptr<RunSeries> series,
                               std::shared_ptr<Event> stop);
  // About once a second, the latency table of `layer` read for the run's live rates only.
  void start_latency_live(std::shared_ptr<PhoneLink> phone, std::string layer, double hz,
                           std::shared_ptr<RunSeries> series, std::shared_ptr<Event> stop);

  // Starts a detached thread that the destructor waits for (the front ends end the process
  // with std::_Exit and never destroy their engine; tests do).
  void spawn_thread(std::function<void()> body);

  // Progress fields, each written whole.
  void set_phase(const std::string& phase);
  std::string phase() const;

  std::unique_ptr<Adb> adb_;
  SerialNumbers serial_numbers_;
  Record connected_;  // the last ConnectInfo, guarded by the engine lock
  std::atomic<std::shared_ptr<PhoneLink>> phone_;
  SegmentLimits limits_;

  mutable std::mutex lock_;
  // Under lock_.
  bool running_ = false;
  std::shared_ptr<PhoneLink> run_phone_;  // the phone of the current or last run
  std::shared_ptr<RunCancel> run_cancel_ = std::make_shared<RunCancel>();  // the current or last run's
  std::string phase_;
  std::shared_ptr<PublishedRun> result_;  // the run's result, once published
  std::optional<std::string> error_;
  std::shared_ptr<RunSeries> series_ = std::make_shared<RunSeries>();
  std::vector<std::string> cluster_names_;
  std::vector<long long> cluster_peaks_;

  // Written whole without the lock.
  // elapsed_ and trace_mb_ hold INT_ZERO for the whole number 0 that a reset stores (the
  // console prints it as "0"); a measured value is a double ("12.0").
  static constexpr double INT_ZERO = -1;
  std::atomic<int> progress_{0};
  std::atomic<double> elapsed_{INT_ZERO};
  std::atomic<double> trace_mb_{INT_ZERO};
  std::atomic<int> segment_{0};
  std::atomic<double> hz_{0};
  std::atomic<double> wall_s_{-1};  // negative: absent
  std::atomic<long long> trace_gaps_{0};

  Event stop_;
  // One report job at a time: the finalization and a report asked for by the page write
  // the same files.
  std::mutex report_mutex_;
  std::unique_ptr<HistoryStore> history_;
  std::shared_ptr<ReportContext> report_ctx_;  // what the finalization and the page's report need

  // The frames last asked for and their timeline, built once for the zooms that follow.
  struct FrameView {
    std::string key;  // "run:<finished_at>" or "history:<id>"
    std::shared_ptr<const RunFrames> frames;
    std::shared_ptr<const FrameTimeline> timeline;
    std::vector<SceneSpan> scenes;
  };
  // The view of `hid`, or the message that says why there is none.
  std::variant<FrameView, std::string> frame_view(const Record& hid);
  std::mutex frame_view_mutex_;
  FrameView frame_view_;

  std::mutex threads_mutex_;
  std::condition_variable threads_cv_;
  int threads_ = 0;  // threads started by spawn_thread that have not ended
};

}  // namespace corvane
