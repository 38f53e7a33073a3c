// The benchmark run: start, stop requests and the run itself on its own thread.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/engine/engine.h"
#include "app/engine/engine_settings.h"
#include "core/refresh_watch.h"
#include "core/latency_merge.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/analysis.h"
#include "core/device_info.h"
#include "core/fps.h"

namespace corvane {

namespace {

constexpr int MAX_RUN_SECONDS = 86400;  // the longest run; one asked for without a length ends after it

// A run failure with the message shown to the user.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* py_bool(bool v) { return v ? "True" : "False"; }

// The live rate as the decision text shows it: one decimal, or "?" when absent or 0.
std::string rate_text(const std::optional<double>& fps) {
  if (!fps || *fps == 0) return "?";
  return fmt::format("{:.1f}", *fps);
}

std::optional<double> sample_fps(const Record& sample) {
  const auto it = sample.find("fps");
  if (it == sample.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool sample_available(const Record& sample) {
  const auto it = sample.find("available");
  return it != sample.end() && it->is_boolean() && it->get<bool>();
}

// The length asked for: null, empty text and 0 give 0; a number is truncated toward zero;
// text holding a whole decimal number is read as it. Anything else is refused.
int read_seconds(const Record& value) {
  constexpr double cap = 1e9;  // any length beyond a day is held to a day later
  if (value.is_null()) return 0;
  if (value.is_number_integer()) {
    const auto v = value.is_number_unsigned() ? static_cast<double>(value.get<unsigned long long>())
                                              : static_cast<double>(value.get<long long>());
    return static_cast<int>(std::clamp(v, -cap, cap));
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isnan(v)) throw std::invalid_argument("seconds: not a number");
    return static_cast<int>(std::clamp(std::trunc(v), -cap, cap));
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.empty()) return 0;
    const auto n = parse_int(text);
    if (!n) throw std::invalid_argument("seconds: not a whole number: " + text);
    return static_cast<int>(std::clamp(static_cast<double>(*n), -cap, cap));
  }
  throw std::invalid_argument("seconds: not a number");
}

std::string pairs_text(const std::vector<std::string>& names, const std::vector<long long>& peaks) {
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(names.size(), peaks.size()); ++i) {
    if (i) out += ", ";
    out += fmt::format("('{}', {})", names[i], peaks[i]);
  }
  return out + "]";
}

// The display's rate read from a latency table's period line, to the hundredth of a hertz.
std::optional<double> table_rate(const LatencyReading& reading) {
  if (!reading.period_ns) return std::nullopt;
  return round_to(1e9 / static_cast<double>(*reading.period_ns), 2);
}

// The result's refresh_changes: the rate the run started at, then each change, at seconds of
// the series' time base (from `origin`, the phone's clock at its second 0).
Record refresh_change_list(double hz, const RefreshChanges& changes, std::int64_t origin) {
  Record list = Record::array();
  list.push_back(Record{{"t", 0.0}, {"hz", hz}});
  for (const auto& c : changes)
    list.push_back(Record{{"t", round_to(static_cast<double>(c.from_ns - origin) / 1e9, 1)}, {"hz", c.hz}});
  return list;
}

std::string list_text(const std::vector<std::int64_t>& v, std::size_t limit) {
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(limit, v.size()); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

}  // namespace

Record Engine::start_benchmark(const Record& seconds, bool use_perfetto, const std::string& mode) {
  const int secs = read_seconds(seconds);
  auto series = std::make_shared<RunSeries>();
  auto phone = this->phone();
  {
    std::lock_guard hold(lock_);
    if (running_) return Record{{"ok", false}, {"error", "已有测试在运行"}};
    running_ = true;
    run_phone_ = phone;
    phase_ = "准备";
    progress_ = 0;
    elapsed_ = INT_ZERO;
    trace_mb_ = INT_ZERO;
    segment_ = 0;
    result_.reset();
    error_.reset();
    stop_.clear();
  }
  _spawn([this, secs, use_perfetto, mode, phone, series] { _bench(secs, use_perfetto, mode, phone, series); });
  return Record{{"ok", true}};
}

std::shared_ptr<PhoneLink> Engine::stop_target() const {
  {
    std::lock_guard hold(lock_);
    if (running_) return run_phone_;
  }
  return phone();
}

Record Engine::stop_benchmark() {
  bool running;
  {
    std::lock_guard hold(lock_);
    running = running_;
  }
  const auto phone = stop_target();
  const double elapsed = elapsed_.load();
  log(fmt::format("stop requested (elapsed={}, running={})", elapsed == INT_ZERO ? "0" : num_text(elapsed),
                  py_bool(running)));
  if (running && elapsed != INT_ZERO && elapsed != 0) wall_s_ = round_to(elapsed, 1);
  stop_.set();
  try {
    phone->adb->shell("touch /data/local/tmp/corvane.stop", 10);
    log("collector stop signaled");
  } catch (const std::exception& e) {
    log(std::string("collector stop signal failed: ") + e.what());
  }
  {
    std::lock_guard hold(lock_);
    if (running_) phase_ = "收尾";
  }
  return Record{{"ok", true}};
}

Record Engine::force_stop() {
  log("force stop requested");
  stop_.set();
  try {
    stop_target()->adb->shell("pkill -INT perfetto 2>/dev/null; pkill -f perfetto 2>/dev/null");
  } catch (const std::exception& e) {
    log(std::string("force stop kill failed: ") + e.what());
  }
  set_phase("已强制停止采集，正在拉取/解析…");
  return Record{{"ok", true}};
}

void Engine::_tick_progress(double started, double deadline) {
  const double elapsed = round_to(wall_seconds() - started, 1);
  elapsed_ = elapsed;
  const double span = deadline - started;
  progress_ = static_cast<int>(std::min(99.0, std::floor(elapsed / span * 100)));
}

void Engine::_bench(int seconds, bool use_perfetto, std::string mode, std::shared_ptr<PhoneLink> phone,
                    std::shared_ptr<RunSeries> series) {
  Adb& adb = *phone->adb;
  FpsSource& fps = *phone->fps;
  const double started = wall_seconds();
  const double deadline = started + (seconds > 0 ? std::min(seconds, MAX_RUN_SECONDS) : MAX_RUN_SECONDS);
  log(fmt::format("=== bench start seconds={} perfetto={}", seconds, py_bool(use_perfetto)));
  const std::string start_time = local_time("%Y-%m-%d_%H:%M:%S");
  {
    std::lock_guard hold(lock_);
    series_ = series;  // new empty lists for this run
  }
  wall_s_ = -1;
  bool collector_running = false;
  // The host sampler and the counter probe of this run stop on signals of their own.
  auto sampler_stop = std::make_shared<Event>();
  auto probe_stop = std::make_shared<Event>();
  const char* step = "start";

  try {
    step = "refresh";
    double hz = adb.active_refresh();
    if (adb.missing()) throw RunError(ADB_MISSING);
    if (!(hz > 0)) hz = 60.0;
    hz_ = hz;
    log(fmt::format("refresh: active={} peak={}", num_text(hz), num_text(adb.peak_refresh())));

    step = "clusters";
    try {
      auto peaks = cluster_peaks(adb);
      {
        std::lock_guard hold(lock_);
        cluster_peaks_ = peaks;
      }
      auto names = cluster_names(adb);
      {
        std::lock_guard hold(lock_);
        cluster_names_ = names;
      }
      log("clusters: " + pairs_text(names, peaks));
    } catch (const std::exception& e) {
      log(std::string("cluster names failed: ") + e.what());
    }

    step = "foreground";
    log("step: foreground_pkg");
    const auto fg = fps.foreground_pkg();
    log("step: foreground_pkg -> " + fg.value_or("None"));
    const auto [layer_name, layer_id] = fps.find_layer(true);
    log("step: find_layer -> lid=" + (layer_id ? std::to_string(*layer_id) : std::string("None")));
    const std::string pkg = fps.pkg().value_or("");
    if (!layer_id)
      throw RunError(fmt::format("未找到 {} 的可测图层：请确认应用在前台且正在渲染画面；Flutter/WebView 等自绘应用可能没有标准图层",
                                 pkg.empty() ? "前台应用" : pkg));
    const std::string lower = to_lower(pkg);
    if (pkg.empty() || contains(lower, "launcher") || contains(lower, "systemui"))
      throw RunError(fmt::format("当前前台是 {}（桌面/系统界面），请先打开要测的应用并让其在前台，再点开始",
                                 pkg.empty() ? "未知" : pkg));
    log(fmt::format("target: pkg={} layer={}", pkg, layer_name.value_or("None")));
    // The decision's rate runs from this reading to the one after the metrics collection starts.
    CounterRate decision_rate;
    fps.live_sample(decision_rate);

    step = "collector";
    collector_running = true;  // from here on the clean-up stops it if the run fails
    if (!_collector_start(*phone, pkg)) {
      collector_running = false;
      _start_sampler(started, phone, series, sampler_stop);
    }

    step = "source";
    Record sample = fps.live_sample(decision_rate);
    std::optional<double> live_fps = sample_fps(sample);
    // A first reading that failed leaves this sample without a rate: a second one a moment
    // later has it.
    if (!live_fps && sample_available(sample) && !stop_.wait(1.0)) {
      sample = fps.live_sample(decision_rate);
      live_fps = sample_fps(sample);
    }
    const bool latency_ok = fps.latency_available();
    const bool above_120 = live_fps && *live_fps != 0 && *live_fps > 120;
    const auto probe_from = [&](double origin) { _start_counter_probe(origin, phone, series, probe_stop); };

    std::string source;
    std::string decision;
    std::vector<std::int64_t> frames;             // latency dump
    RefreshWatch refresh(hz);                     // changes on the phone's clock
    DisplayModePoll display_mode(adb, refresh);   // how Perfetto and counter runs notice them
    std::vector<std::vector<std::int64_t>> segments;  // Perfetto
    Record run_series;
    Record run_stats;
    bool quick = false;

    if (latency_ok && !above_120) {
      step = "latency";
      set_phase("采集 latency（≤120fps 原逻辑）");
      decision = fmt::format("latency 可用，实时 {} fps ≤120 → 原逻辑", rate_text(live_fps));
      LatencyMerge merge;
      std::optional<std::int64_t> newest;
      bool probing = false;
      while (!stop_.is_set() && wall_seconds() < deadline) {
        const auto reading = fps.latency_reading();
        const double now = wall_seconds();
        const std::vector<long long>* dump = reading ? &reading->frames : nullptr;
        if (dump && !dump->empty()) {
          // Each table states the panel's rate now; a change counts from the frames that came
          // after the previous table.
          refresh.note(table_rate(*reading), newest ? *newest + 1 : dump->front());
          // The dump holds about a second of frames: a poll that came later than that
          // has lost frames in between.
          if (newest && dump->front() > *newest)
            log(fmt::format("WARN latency dumps do not overlap: frames after {} and before {} missed ({:.0f} ms)",
                            *newest, dump->front(), static_cast<double>(dump->front() - *newest) / 1e6));
          newest = newest ? std::max(*newest, static_cast<std::int64_t>(dump->back())) : dump->back();
          merge.add(*dump);
          if (!probing) {
            // The series counts seconds from the first frame. A probe rate covers the
            // second before its reading, so its clock starts one second after that frame.
            probe_from(now - static_cast<double>(dump->back() - dump->front()) / 1e9 + 1.0);
            probing = true;
          }
        }
        _tick_progress(started, deadline);
        stop_.wait(0.3);
      }
      probe_stop->set();
      frames = merge.take();
      source = "latency";
      log(fmt::format("latency frames: {} first={} last={}", frames.size(), frames.empty() ? 0 : frames.front(),
                      frames.empty() ? 0 : frames.back()));
      if (frames.size() < 30) throw RunError("latency 数据不足（接口可能已失效）");
    } else if (use_perfetto) {
      step = "perfetto";
      decision = above_120 ? fmt::format("实时 {} fps＞120 → 逐帧链路（分段采集）", rate_text(live_fps))
                           : fmt::format("实时 {} fps，latency 不可用 → 逐帧链路（分段采集）", rate_text(live_fps));
      Capture cap;
      try {
        cap = _capture_segments(*phone, pkg, layer_name, mode, started, deadline,
                                [&](double capture_started) { probe_from(capture_started + 1.0); },
                                [&] { display_mode.poll(); });
      } catch (...) {
        probe_stop->set();
        throw;
      }
      probe_stop->set();
      segments = std::move(cap.segments);
      source = cap.source;
    } else {
      step = "counter";
      quick = true;
      set_phase("采集帧计数器（快速模式）");
      decision = "快速模式：帧计数器，无 1% low / 抖动";
      std::vector<CounterSample> samples;
      while (!stop_.is_set() && wall_seconds() < deadline) {
        const auto n = fps.read_counter();
        if (n) samples.emplace_back(wall_seconds(), static_cast<std::int64_t>(*n));
        display_mode.poll();
        _tick_progress(started, deadline);
        stop_.wait(0.05);
      }
      if (samples.size() < 3) throw RunError("帧计数器读取失败（游戏是否在前台？）");
      auto quick_out = counter_series_stats(samples, started, refresh.top());
      run_series = std::move(quick_out.series);
      run_stats = std::move(quick_out.stats);
      source = "counter";
    }

    step = "wind-up";
    if (!(wall_s_.load() > 0)) wall_s_ = round_to(wall_seconds() - started, 1);
    if (collector_running) {
      auto rows = _collector_stop(*phone);
      collector_running = false;
      std::lock_guard hold(lock_);
      series->metrics = std::move(rows);
    }
    const double hz_end = adb.active_refresh();
    if (std::fabs(hz_end - hz) > 1)
      log(fmt::format("WARN refresh changed during test: {} -> {}", num_text(hz), num_text(hz_end)));

    step = "compute";
    set_phase("计算指标");
    std::vector<std::int64_t> raw;
    // Change times count from the series' origin: the first frame, or the run's start in quick mode.
    std::int64_t origin = display_mode.phone_ns_at(started).value_or(0);
    if (source == "latency") {
      run_stats = stats(frames, hz, true, refresh.changes());
      run_series = fps_series(frames, refresh.top(), true);
      raw = raw_frame_counts(frames);
      origin = frames.front();
    } else if (!quick) {
      run_stats = stats_segmented(segments, hz, true, refresh.changes());
      run_series = fps_series_segmented(segments, refresh.top(), true);
      raw = raw_frame_counts(segments);
      origin = *std::min_element(segments.front().begin(), segments.front().end());
    }
    Record refresh_list = refresh_change_list(hz, refresh.changes(), origin);
    add_sampled_average(run_stats, run_series);
    std::vector<CounterSample> counter_copy;
    {
      std::lock_guard hold(lock_);
      for (const auto& [t, n] : series->counter) counter_copy.emplace_back(t, static_cast<std::int64_t>(n));
    }
    const auto gaps = trace_gap_seconds(counter_copy, run_series);
    trace_gaps_ = static_cast<long long>(gaps.size());
    std::vector<std::int64_t> sorted_raw = raw;
    std::sort(sorted_raw.begin(), sorted_raw.end());
    log(fmt::format("trace gaps: {}s {} | raw/s median={}", gaps.size(), list_text(gaps, 12),
                    sorted_raw.empty() ? 0 : sorted_raw[sorted_raw.size() / 2]));

    step = "publish";
    auto res = std::make_shared<Record>(Record::object());
    Record& r = *res;
    r["source"] = source;
    r["stats"] = run_stats;
    r["series"] = run_series;
    r["pkg"] = pkg;
    r["layer"] = layer_name ? Record(*layer_name) : Record();
    r["refresh_hz"] = hz;
    r["refresh_hz_end"] = hz_end;
    r["decision"] = decision;
    r["start_time"] = start_time;
    r["metrics"] = Record::array();
    r["counter"] = Record::array();
    r["raw_series"] = raw;
    r["elapsed_s"] = 0.0;
    r["wall_s"] = wall_s_.load();
    r["cluster_names"] = Record::array();
    r["cluster_peaks"] = Record::array();
    r["finished_at"] = 0.0;
    r["trace_gaps"] = trace_gaps_.load();
    r["refresh_changes"] = std::move(refresh_list);
    {
      std::lock_guard hold(lock_);
      r["metrics"] = series->metrics;
      Record counter = Record::array();
      for (const auto& [t, n] : series->counter) counter.push_back(Record::array({t, n}));
      r["counter"] = std::move(counter);
      r["cluster_names"] = cluster_names_;
      r["cluster_peaks"] = cluster_peaks_;
      const double now = wall_seconds();
      r["elapsed_s"] = round_to(now - started, 1);
      r["finished_at"] = now;
      result_ = res;
    }

    step = "ft flag";
    try {
      std::string serial = adb.serial();
      if (serial.empty()) {
        const auto list = adb.devices();
        if (list.size() == 1) serial = list[0].serial;
      }
      settings_set_ft(serial, source == "frametimeline");
    } catch (...) {
    }
    log("done source=" + source + " stats=" + json_line(run_stats));

    step = "history";
    save_history(res);
    _spawn([this, res] { finalize_run(res); });
    progress_ = 100;
    set_phase("完成");
  } catch (const std::exception& e) {
    log(fmt::format("ERROR: {}\n  in run step: {}", e.what(), step));
    std::lock_guard hold(lock_);
    error_ = e.what();
    phase_ = "失败";
  }

  // Clean-up, whatever happened.
  sampler_stop->set();
  probe_stop->set();
  if (collector_running) {
    try {
      auto rows = _collector_stop(*phone);
      std::lock_guard hold(lock_);
      series->metrics = std::move(rows);
    } catch (const std::exception& e) {
      log(std::string("collector stop in finally failed: ") + e.what());
    }
  }
  if (wall_s_.load() > 0) elapsed_ = wall_s_.load();
  std::lock_guard hold(lock_);
  running_ = false;
}

}  // namespace corvane
