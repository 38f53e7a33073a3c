// One benchmark run: a phone fixed at its start, options read once, and four steps —
// prepare (the target app, its layer, the metrics collection, the source), gather (latency
// polls, Perfetto segments or the frame counter: each gives frames), compute (statistics and
// series) and publish (the immutable result, then the history entry and the finalization).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/engine.h"
#include "base/clock.h"
#include "base/event.h"
#include "core/analysis.h"
#include "core/fps.h"
#include "core/frame_timeline.h"
#include "core/refresh_watch.h"
#include "core/run_result.h"
#include "core/scenes.h"

namespace corvane {

// How a run gathers frames when the latency dump does not serve it (or the app draws faster
// than 120 fps): a Perfetto trace, a Perfetto trace of the frame timeline only, or the frame
// counter (quick mode: no 1% low and no jank).
enum class FrameFallback { perfetto, frametimeline, counter };

struct RunOptions {
  int requested_s = 0;  // the length asked for; 0 or less: until stopped
  FrameFallback fallback = FrameFallback::perfetto;

  // The flag and the mode text of the script API and the console.
  static RunOptions from(int seconds, bool use_perfetto, const std::string& mode);
  double length_s() const;  // the length the run keeps to, held to a day
};

class BenchRun {
 public:
  // The run reaches the phone of `engine_phone` through a link of its own, whose commands
  // `cancel` ends; the engine's link (the live view's) is never cut.
  BenchRun(Engine& engine, RunOptions options, const PhoneLink& engine_phone, std::shared_ptr<RunCancel> cancel,
           std::shared_ptr<RunSeries> series);

  // The whole run, on the run thread. A failure ends it with its message as the run's error.
  void run();

 private:
  // What the gathering gave: the frames of one source and the words that say why it was chosen.
  struct Frames {
    GatheredFrames gathered;  // the source and its frames; compute adds the run's rates
    std::string decision;
    std::optional<std::string> segment_lost;           // why a segment's frames are missing
    std::optional<double> host_minus_phone_s;          // a latency run's two clocks, as its live rates placed them

    std::int64_t count() const;  // how many frames, whichever source gave them
  };

  void prepare();
  void find_target();
  // The live rate and the latency table's state; fails when the table holds only zero rows
  // and Perfetto may not stand in.
  void choose_source(LiveRate& decision_rate);
  Frames gather();
  // Starts the run's clock and deadline; a Perfetto run starts them again once its first
  // segment records.
  void start_gathering();
  void gather_latency(Frames& into);  // the merged frames and the time lost between dumps
  void gather_perfetto(Frames& into);  // the segments and their source
  std::vector<CounterSample> gather_counter();
  void wind_up();
  void settle_wall_s();  // the gathering's length, unless a stop already fixed it
  // The statistics, series and scenes; fails when the frames were too few to make them.
  ComputedRun compute(Frames& frames);
  // The scenes marked during the run, on the series' clock.
  std::vector<SceneMark> scene_marks(const Frames& frames);
  void publish(Frames& frames, ComputedRun computed);
  // A run the phone's loss cut short is kept (result, history entry, CSV and report, each
  // marked `interrupted`) when it gathered enough frames to say something.
  void keep_interrupted(Frames& frames);
  static constexpr std::int64_t MIN_KEPT_FRAMES = 30;
  void clean_up();

  // True once a phone command of this run found the phone gone; the reason stays.
  bool phone_lost();
  bool gathering() { return !engine_.stop_.is_set() && wall_seconds() < deadline_ && !phone_lost(); }

  void start_probe(double origin);
  // The live rate's source as the status reply tells it (RunSeries::live_source).
  void set_live_source(const std::string& source, bool from_probe);
  void start_perfetto_live();
  void tick_progress();

  Engine& engine_;
  const RunOptions options_;
  const std::shared_ptr<RunCancel> cancel_;
  const std::shared_ptr<PhoneLink> phone_;
  const std::shared_ptr<RunSeries> series_;
  Adb& adb_;
  const double started_;  // the run thread's start: the result's elapsed_s counts from it
  // The run's length counts from the start of gathering, so that preparation (two dozen phone
  // commands, slow on a busy phone or over Wi-Fi) takes nothing from the seconds asked for.
  double gather_from_ = 0;
  double deadline_ = 0;
  const std::string start_time_;
  const char* step_ = "start";

  // The host sampler and the counter probe of this run stop on signals of their own.
  const std::shared_ptr<Event> sampler_stop_ = std::make_shared<Event>();
  const std::shared_ptr<Event> probe_stop_ = std::make_shared<Event>();
  const std::shared_ptr<Event> lease_stop_ = std::make_shared<Event>();  // the collector's lease renewal
  bool collector_running_ = false;

  double hz_ = 60.0;  // the active rate at the start
  double hz_end_ = 0;
  std::string pkg_;
  std::optional<std::string> layer_;
  std::optional<double> live_fps_;  // the rate the source decision saw
  LatencyTable latency_ = LatencyTable::missing;
  std::optional<std::string> lost_;  // why the phone went away during the run
  std::unique_ptr<RefreshWatch> refresh_;  // changes on the phone's clock
  std::unique_ptr<DisplayModePoll> display_mode_;  // how Perfetto and counter runs notice them
};

}  // namespace corvane
