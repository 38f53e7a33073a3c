// The benchmark run: prepare → gather → compute → publish, on the phone the run started with.
#include "app/engine/bench_run.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "app/engine/engine_settings.h"
#include "app/results/published_run.h"
#include "base/clock.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/device_info.h"
#include "core/fps.h"
#include "core/latency_merge.h"

namespace corvane {

namespace {

constexpr int MAX_RUN_SECONDS = 86400;  // the longest run; one asked for without a length ends after it

constexpr const char* TOO_LITTLE_LATENCY = "latency 数据不足（接口可能已失效）";

// A run failure with the message shown to the user.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The live rate as the decision text shows it: one decimal, or "?" when absent or 0.
std::string rate_text(const std::optional<double>& fps) {
  if (!fps || *fps == 0) return "?";
  return fmt::format("{:.1f}", *fps);
}

std::string pairs_text(const std::vector<std::string>& names, const std::vector<long long>& peaks) {
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(names.size(), peaks.size()); ++i) {
    if (i) out += ", ";
    out += fmt::format("('{}', {})", names[i], peaks[i]);
  }
  return out + "]";
}

std::string lost_message(const std::string& reason) { return fmt::format("设备已断开（{}）", reason); }

std::string list_text(const std::vector<std::int64_t>& v, std::size_t limit) {
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(limit, v.size()); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

}  // namespace

RunOptions RunOptions::from(int seconds, bool use_perfetto, const std::string& mode) {
  FrameFallback fallback = FrameFallback::counter;
  if (use_perfetto) fallback = mode == "frametimeline" ? FrameFallback::frametimeline : FrameFallback::perfetto;
  return RunOptions{seconds, fallback};
}

double RunOptions::length_s() const { return requested_s > 0 ? std::min(requested_s, MAX_RUN_SECONDS) : MAX_RUN_SECONDS; }

BenchRun::BenchRun(Engine& engine, RunOptions options, const PhoneLink& engine_phone,
                   std::shared_ptr<RunCancel> cancel, std::shared_ptr<RunSeries> series)
    : engine_(engine),
      options_(options),
      cancel_(std::move(cancel)),
      phone_(std::make_shared<PhoneLink>(*engine_phone.adb, engine_phone.adb->serial(), settings_dual_cell(),
                                         cancel_->event(), engine_phone.facts)),
      series_(std::move(series)),
      adb_(*phone_->adb),
      started_(wall_seconds()),
      start_time_(local_time("%Y-%m-%d_%H:%M:%S")) {}

void BenchRun::run() {
  log(fmt::format("=== bench start seconds={} perfetto={}", options_.requested_s,
                  log_bool(options_.fallback != FrameFallback::counter)));
  engine_.wall_s_ = -1;
  try {
    prepare();
    Frames frames = gather();
    if (phone_lost()) {
      keep_interrupted(frames);
      throw RunError(lost_message(*lost_));
    }
    // A stop request cut what was in flight; winding up still needs the phone.
    cancel_->resume();
    wind_up();
    publish(frames, compute(frames));
  } catch (const std::exception& e) {
    log(fmt::format("ERROR: {}\n  in run step: {}", e.what(), step_));
    // A phone that went away fails every command after it: that is the failure to report.
    const std::string error = phone_lost() ? lost_message(*lost_) : std::string(e.what());
    std::lock_guard hold(engine_.lock_);
    engine_.error_ = error;
    engine_.phase_ = "失败";
  }
  clean_up();
}

void BenchRun::prepare() {
  step_ = "refresh";
  hz_ = adb_.active_refresh();
  if (adb_.missing()) throw RunError(ADB_MISSING);
  if (!(hz_ > 0)) hz_ = 60.0;
  engine_.hz_ = hz_;
  refresh_ = std::make_unique<RefreshWatch>(hz_);
  display_mode_ = std::make_unique<DisplayModePoll>(adb_, *refresh_);
  log(fmt::format("refresh: active={} peak={}", num_text(hz_), num_text(adb_.peak_refresh())));
  step_ = "device";
  log("device: " + phone_->description().dump());

  step_ = "clusters";
  try {
    auto peaks = cluster_peaks(adb_);
    {
      std::lock_guard hold(engine_.lock_);
      engine_.cluster_peaks_ = peaks;
    }
    auto names = cluster_names(adb_);
    {
      std::lock_guard hold(engine_.lock_);
      engine_.cluster_names_ = names;
    }
    log("clusters: " + pairs_text(names, peaks));
  } catch (const std::exception& e) {
    log(std::string("cluster names failed: ") + e.what());
  }

  find_target();
  // The decision's rate runs from this reading to the one after the metrics collection starts.
  LiveRate decision_rate;
  phone_->fps->live_sample(decision_rate);

  step_ = "collector";
  collector_running_ = true;  // from here on the clean-up stops it if the run fails
  if (engine_.start_collector(*phone_, pkg_)) {
    engine_.start_collector_lease(phone_, lease_stop_);
    engine_.start_collector_reader(phone_, series_, lease_stop_);
  } else {
    collector_running_ = false;
    engine_.start_sampler(started_, phone_, series_, sampler_stop_);
  }
  choose_source(decision_rate);
}

void BenchRun::choose_source(LiveRate& decision_rate) {
  step_ = "source";
  FpsSource& fps = *phone_->fps;
  const LiveFps sample = fps.live_sample(decision_rate);
  live_fps_ = sample.fps;
  // A first reading that failed leaves this sample without a rate: a second one a moment
  // later has it.
  if (!live_fps_ && sample.available() && !engine_.stop_.wait(1.0)) live_fps_ = fps.live_sample(decision_rate).fps;
  latency_ = fps.latency_table();
  if (latency_ != LatencyTable::zero_rows) return;
  log("latency table of " + layer_.value_or("None") + " holds only zero rows");
  // Polling such a table would use up the whole run and gather nothing; without Perfetto no
  // other source can tell frame pacing either.
  if (options_.fallback == FrameFallback::counter) throw RunError(TOO_LITTLE_LATENCY);
}

void BenchRun::find_target() {
  step_ = "foreground";
  FpsSource& fps = *phone_->fps;
  log("step: foreground_pkg");
  const auto fg = fps.foreground_pkg();
  log("step: foreground_pkg -> " + fg.value_or("None"));
  const auto [layer_name, layer_id] = fps.find_layer(true);
  log("step: find_layer -> lid=" + (layer_id ? std::to_string(*layer_id) : std::string("None")));
  pkg_ = fps.pkg().value_or("");
  layer_ = layer_name;
  if (!layer_id)
    throw RunError(fmt::format("未找到 {} 的可测图层：请确认应用在前台且正在渲染画面；Flutter/WebView 等自绘应用可能没有标准图层",
                               pkg_.empty() ? "前台应用" : pkg_));
  const std::string lower = to_lower(pkg_);
  if (pkg_.empty() || contains(lower, "launcher") || contains(lower, "systemui"))
    throw RunError(fmt::format("当前前台是 {}（桌面/系统界面），请先打开要测的应用并让其在前台，再点开始",
                               pkg_.empty() ? "未知" : pkg_));
  log(fmt::format("target: pkg={} layer={}", pkg_, layer_.value_or("None")));
}

BenchRun::Frames BenchRun::gather() {
  const bool above_120 = live_fps_ && *live_fps_ != 0 && *live_fps_ > 120;
  Frames out;
  start_gathering();
  try {
    if (latency_ == LatencyTable::frames && !above_120) {
      step_ = "latency";
      engine_.set_phase("采集 latency（≤120fps 原逻辑）");
      out.decision = fmt::format("latency 可用，实时 {} fps ≤120 → 原逻辑", rate_text(live_fps_));
      gather_latency(out);
      out.gathered.source = "latency";
    } else if (options_.fallback != FrameFallback::counter) {
      step_ = "perfetto";
      out.decision = above_120 ? fmt::format("实时 {} fps＞120 → 逐帧链路（分段采集）", rate_text(live_fps_))
                               : fmt::format("实时 {} fps，latency 不可用 → 逐帧链路（分段采集）", rate_text(live_fps_));
      gather_perfetto(out);
    } else {
      step_ = "counter";
      engine_.set_phase("采集帧计数器（快速模式）");
      out.decision = "快速模式：帧计数器，无 1% low / 抖动";
      out.gathered.counter = gather_counter();
      out.gathered.source = "counter";
    }
  } catch (...) {
    probe_stop_->set();
    throw;
  }
  probe_stop_->set();
  return out;
}

void BenchRun::start_gathering() {
  gather_from_ = wall_seconds();
  deadline_ = gather_from_ + options_.length_s();
  log(fmt::format("gathering clock starts after {:.1f} s of preparation", gather_from_ - started_));
}

bool BenchRun::phone_lost() {
  if (!lost_) {
    lost_ = adb_.gone();
    if (lost_) log("phone lost during the run: " + *lost_);
  }
  return lost_.has_value();
}

void BenchRun::start_probe(double origin) { engine_.start_counter_probe(origin, phone_, series_, probe_stop_); }

void BenchRun::set_live_source(const std::string& source, bool from_probe) {
  std::lock_guard hold(engine_.lock_);
  series_->live_source = source;
  series_->live_from_probe = from_probe;
}

void BenchRun::start_perfetto_live() {
  // A Perfetto run's frames come only when its trace is parsed: the live rate is the frame
  // counter's where the phone has one, else that of the layer's latency table where it
  // answers (read for the live view only), else there is none on this phone.
  std::string source = "none";
  if (phone_->fps->read_counter()) {
    source = "counter";
  } else if (latency_ == LatencyTable::frames && layer_) {
    source = "latency";
    engine_.start_latency_live(phone_, *layer_, hz_, series_, probe_stop_);
  }
  set_live_source(source, source == "counter");
  log("live rate during the capture: " + source);
}

void BenchRun::tick_progress() {
  const double elapsed = round_to(wall_seconds() - gather_from_, 1);
  engine_.elapsed_ = elapsed;
  engine_.progress_ = static_cast<int>(std::min(99.0, std::floor(elapsed / (deadline_ - gather_from_) * 100)));
}

void BenchRun::gather_latency(Frames& into) {
  FpsSource& fps = *phone_->fps;
  LatencyMerge merge;
  LatencyCoverage coverage;
  LiveFrameRates arriving;  // the status reply's per-second rates
  set_live_source("latency", false);
  bool probing = false;
  while (gathering()) {
    std::string& layer = layer_.value();  // the target search found one
    const std::string was = layer;
    const double sent = wall_seconds();
    const auto reading = fps.latency_reading(layer);
    if (layer != was) log("the measured layer went; the run follows its successor " + layer);
    const double now = wall_seconds();
    const double poll_s = now - sent;
    const std::vector<std::int64_t>* dump = reading ? &reading->frames : nullptr;
    if (dump && !dump->empty()) {
      // Each table states the panel's rate now; a change counts from the frames that came
      // after the previous table.
      const auto newest = coverage.newest();
      refresh_->note(reading->rate_hz(), newest ? *newest + 1 : dump->front());
      if (const auto gap = coverage.note(dump->front(), dump->back()))
        log(fmt::format("WARN latency dumps do not overlap: frames after {} and before {} missed ({:.0f} ms)",
                        gap->after_ns, gap->before_ns, static_cast<double>(gap->before_ns - gap->after_ns) / 1e6));
      merge.add(*dump);
      if (const auto added = arriving.add(now, *dump, refresh_->top()); !added.points.empty()) {
        std::lock_guard hold(engine_.lock_);
        series_->frame_fps.insert(series_->frame_fps.end(), added.points.begin(), added.points.end());
        series_->add_live(added.live);
      }
      if (!probing) {
        // The series counts seconds from the first frame. A probe rate covers the second
        // before its reading, so its clock starts one second after that frame.
        start_probe(now - static_cast<double>(dump->back() - dump->front()) / 1e9 + 1.0);
        probing = true;
      }
    }
    tick_progress();
    // The last poll is timed to end at the end of the run: on a slow phone (a poll of 0.7 s) a
    // poll sent at the last moment would measure most of a second more than was asked. One more
    // is sent only while it would end nearer the end than this one did.
    const double left = deadline_ - wall_seconds();
    if (left < poll_s / 2) break;
    engine_.stop_.wait(std::clamp(left - poll_s, 0.0, 0.3));
  }
  probe_stop_->set();
  std::vector<std::int64_t> frames = merge.take();
  log(fmt::format("latency frames: {} first={} last={} lost={} ms", frames.size(), frames.empty() ? 0 : frames.front(),
                  frames.empty() ? 0 : frames.back(), coverage.lost_ns() / 1000000));
  if (frames.size() < 30) throw RunError(TOO_LITTLE_LATENCY);
  into.gathered.frames.segments = {std::move(frames)};
  into.gathered.latency_lost_ns = coverage.lost_ns();
  into.host_minus_phone_s = arriving.host_minus_phone_s();
}

std::vector<CounterSample> BenchRun::gather_counter() {
  FpsSource& fps = *phone_->fps;
  std::vector<CounterSample> samples;
  set_live_source("counter", false);
  std::optional<CounterSample> rated;  // the sample the last live rate counted from
  while (gathering()) {
    const auto n = fps.read_counter();
    if (n) {
      const CounterSample sample(wall_seconds(), static_cast<std::int64_t>(*n));
      samples.push_back(sample);
      // One live rate a second, over the samples a second or more apart.
      if (!rated || sample.second < rated->second) {
        rated = sample;
      } else if (const double dt = sample.first - rated->first; dt >= 1.0) {
        const double rate = std::min(static_cast<double>(sample.second - rated->second) / dt, refresh_->top());
        std::lock_guard hold(engine_.lock_);
        series_->add_live({{sample.first, round_to(rate, 1)}});
        rated = sample;
      }
    }
    display_mode_->poll();
    tick_progress();
    engine_.stop_.wait(0.05);
  }
  if (samples.size() < 3) throw RunError("帧计数器读取失败（游戏是否在前台？）");
  return samples;
}

std::int64_t BenchRun::Frames::count() const {
  std::int64_t n = 0;
  for (const auto& segment : gathered.frames.segments) n += static_cast<std::int64_t>(segment.size());
  const auto& counter = gathered.counter;
  if (counter.size() > 1) n += counter.back().second - counter.front().second;
  return n;
}

void BenchRun::settle_wall_s() {
  if (!(engine_.wall_s_.load() > 0)) engine_.wall_s_ = round_to(wall_seconds() - gather_from_, 1);
}

void BenchRun::wind_up() {
  step_ = "wind-up";
  settle_wall_s();
  if (collector_running_) {
    lease_stop_->set();
    auto rows = engine_.stop_collector(*phone_);
    collector_running_ = false;
    std::lock_guard hold(engine_.lock_);
    series_->metrics = std::move(rows);
  }
  hz_end_ = adb_.active_refresh();
  if (std::fabs(hz_end_ - hz_) > 1)
    log(fmt::format("WARN refresh changed during test: {} -> {}", num_text(hz_), num_text(hz_end_)));
}

ComputedRun BenchRun::compute(Frames& frames) {
  step_ = "compute";
  engine_.set_phase("计算指标");
  GatheredFrames& gathered = frames.gathered;
  gathered.frames.hz = hz_;
  gathered.frames.changes = refresh_->changes();
  gathered.counter_from = gather_from_;
  gathered.gather_origin_ns = display_mode_->phone_ns_at(gather_from_).value_or(0);
  std::vector<CounterSample> probe;
  {
    std::lock_guard hold(engine_.lock_);
    probe = series_->counter;
  }
  ComputedRun out = compute_run(gathered, scene_marks(frames), probe);
  // Statistics that could not be made leave nothing to show or keep: the run fails.
  if (out.failed())
    throw RunError(fmt::format("{}（只采到 {} 帧，无法统计）", TOO_FEW_FRAMES, frames.count()));
  engine_.trace_gaps_ = static_cast<long long>(out.trace_gaps.size());
  std::vector<std::int64_t> sorted_raw = out.raw;
  std::sort(sorted_raw.begin(), sorted_raw.end());
  log(fmt::format("trace gaps: {}s {} | raw/s median={}", out.trace_gaps.size(), list_text(out.trace_gaps, 12),
                  sorted_raw.empty() ? 0 : sorted_raw[sorted_raw.size() / 2]));
  return out;
}

std::vector<SceneMark> BenchRun::scene_marks(const Frames& frames) {
  std::vector<std::pair<double, std::string>> marked;
  {
    std::lock_guard hold(engine_.lock_);
    marked = series_->marks;
  }
  const GatheredFrames& gathered = frames.gathered;
  const std::string& source = gathered.source;
  const std::int64_t origin = series_origin(gathered);
  const double origin_s = static_cast<double>(origin) / 1e9;
  // A mark's moment on the series' clock: a latency run places the phone's seconds on the
  // host's as its live rates did, a Perfetto run by its display-mode readings; quick mode (or
  // a run without either) counts from the start of gathering. A mark made while the run was
  // still preparing names the run from its first frame, though a latency run's first table
  // holds frames from before it.
  const auto series_s = [&](double wall) {
    if (wall <= gather_from_) return 0.0;
    if (source == "latency" && frames.host_minus_phone_s) return wall - *frames.host_minus_phone_s - origin_s;
    if (source != "latency" && source != "counter")
      if (const auto ns = display_mode_->phone_ns_at(wall)) return static_cast<double>(*ns - origin) / 1e9;
    return wall - gather_from_;
  };
  std::vector<SceneMark> marks;
  for (const auto& [wall, label] : marked) marks.push_back({series_s(wall), label});
  return marks;
}

void BenchRun::publish(Frames& frames, ComputedRun computed) {
  step_ = "publish";
  const std::string source = frames.gathered.source;
  const std::string stats_line = json_line(to_record(computed.stats));
  RunFacts facts;
  facts.decision = frames.decision;
  facts.pkg = pkg_;
  facts.layer = layer_;
  facts.refresh_hz_end = hz_end_;
  facts.start_time = start_time_;
  facts.wall_s = engine_.wall_s_.load();
  facts.segment_lost = frames.segment_lost;
  facts.interrupted = lost_;
  // Every frame stays with the result for its frame-time chart; quick mode has none.
  std::shared_ptr<const RunFrames> every_frame;
  if (source != "counter") every_frame = std::make_shared<const RunFrames>(std::move(frames.gathered.frames));
  std::shared_ptr<PublishedRun> published;
  {
    std::lock_guard hold(engine_.lock_);
    facts.metrics = series_->metrics;
    facts.counter = series_->counter;
    facts.cluster_names = engine_.cluster_names_;
    facts.cluster_peaks = engine_.cluster_peaks_;
    facts.finished_at = wall_seconds();
    facts.elapsed_s = round_to(facts.finished_at - started_, 1);
  }
  Record result = result_record(frames.gathered, facts, std::move(computed));
  {
    std::lock_guard hold(engine_.lock_);
    published = std::make_shared<PublishedRun>(std::move(result), std::move(every_frame));
    engine_.result_ = published;
  }

  step_ = "ft flag";
  try {
    std::string serial = adb_.serial();
    if (serial.empty()) {
      const auto list = adb_.devices();
      if (list.size() == 1) serial = list[0].serial;
    }
    settings_set_ft(serial, source == "frametimeline");
  } catch (...) {
  }
  log("done source=" + source + " stats=" + stats_line);

  step_ = "history";
  engine_.save_history(published);
  engine_.spawn_thread([engine = &engine_, published] { engine->finalize_run(published); });
  if (lost_) return;  // an interrupted run ends as the failure it is
  engine_.progress_ = 100;
  engine_.set_phase("完成");
}

void BenchRun::keep_interrupted(Frames& frames) {
  const std::int64_t gathered = frames.count();
  if (gathered < MIN_KEPT_FRAMES) {
    log(fmt::format("interrupted run not kept: {} frames", gathered));
    return;
  }
  // The phone cannot be asked for its collector's rows nor its final rate: what the host
  // holds is what there is.
  settle_wall_s();
  hz_end_ = hz_;
  try {
    publish(frames, compute(frames));
  } catch (const std::exception& e) {
    log(std::string("interrupted run not kept: ") + e.what());
  }
}

void BenchRun::clean_up() {
  cancel_->resume();
  sampler_stop_->set();
  probe_stop_->set();
  lease_stop_->set();
  // A phone that is gone cannot be asked to stop its collector: it ends by itself.
  if (collector_running_ && !phone_lost()) {
    try {
      auto rows = engine_.stop_collector(*phone_);
      std::lock_guard hold(engine_.lock_);
      series_->metrics = std::move(rows);
    } catch (const std::exception& e) {
      log(std::string("collector stop in finally failed: ") + e.what());
    }
  }
  if (engine_.wall_s_.load() > 0) engine_.elapsed_ = engine_.wall_s_.load();
  std::lock_guard hold(engine_.lock_);
  engine_.running_ = false;
}

}  // namespace corvane
