// Starting a run and the requests that end it; the run itself is a BenchRun on its own thread.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "app/engine/bench_run.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "core/scenes.h"

namespace corvane {

namespace {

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

}  // namespace

void RunCancel::cut() { event_->set(); }

void RunCancel::cut_for_good() {
  std::lock_guard hold(mutex_);
  for_good_ = true;
  event_->set();
}

void RunCancel::resume() {
  std::lock_guard hold(mutex_);
  if (!for_good_) event_->clear();
}

Record Engine::start_benchmark(const Record& seconds, bool use_perfetto, const std::string& mode) {
  const int secs = read_seconds(seconds);
  auto series = std::make_shared<RunSeries>();
  auto phone = this->phone();
  auto cancel = std::make_shared<RunCancel>();
  {
    std::lock_guard hold(lock_);
    if (running_) return Record{{"ok", false}, {"error", "已有测试在运行"}};
    running_ = true;
    run_phone_ = phone;
    run_cancel_ = cancel;
    phase_ = "准备";
    progress_ = 0;
    elapsed_ = INT_ZERO;
    trace_mb_ = INT_ZERO;
    segment_ = 0;
    result_.reset();
    error_.reset();
    stop_.clear();
    series_ = series;  // new empty lists for this run, there before its first mark
  }
  const RunOptions options = RunOptions::from(secs, use_perfetto, mode);
  spawn_thread([this, options, phone, series, cancel] { BenchRun(*this, options, *phone, cancel, series).run(); });
  return Record{{"ok", true}};
}

Record Engine::mark(const std::string& typed) {
  const std::string label = scene_label(typed);
  if (label.empty()) return Record{{"ok", false}, {"message", "请输入场景名称"}};
  const double now = wall_seconds();
  {
    std::lock_guard hold(lock_);
    if (!running_) return Record{{"ok", false}, {"message", "当前没有进行中的测试"}};
    series_->marks.push_back({now, label});
  }
  const double elapsed = elapsed_.load();
  log(fmt::format("scene marked: {} (elapsed {})", label, elapsed == INT_ZERO ? "0" : num_text(elapsed)));
  return Record{{"ok", true}, {"label", label}, {"at_s", elapsed == INT_ZERO ? 0.0 : round_to(elapsed, 1)}};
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
  std::shared_ptr<RunCancel> cancel;
  {
    std::lock_guard hold(lock_);
    running = running_;
    cancel = run_cancel_;
  }
  const auto phone = stop_target();
  const double elapsed = elapsed_.load();
  log(fmt::format("stop requested (elapsed={}, running={})", elapsed == INT_ZERO ? "0" : num_text(elapsed),
                  log_bool(running)));
  if (running && elapsed != INT_ZERO && elapsed != 0) wall_s_ = round_to(elapsed, 1);
  // The cut comes before the stop event: the run resumes its commands once it has seen the
  // stop, and a cut after that would take the wind-up's pulls away.
  if (running) cancel->cut();
  stop_.set();
  // Sent on the engine's own bridge, which the run's cancel does not reach.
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

std::shared_ptr<RunCancel> Engine::running_cancel() const {
  std::lock_guard hold(lock_);
  return running_ ? run_cancel_ : nullptr;
}

Record Engine::force_stop() {
  if (!running()) {
    log("force stop requested with no run going");
    return Record{{"ok", false}, {"message", "当前没有进行中的测试"}};
  }
  log("force stop requested");
  if (const auto cancel = running_cancel()) cancel->cut();  // before the stop event, as above
  stop_.set();
  try {
    stop_target()->adb->shell("pkill -INT perfetto 2>/dev/null; pkill -f perfetto 2>/dev/null");
  } catch (const std::exception& e) {
    log(std::string("force stop kill failed: ") + e.what());
  }
  {
    // A run that ended meanwhile keeps the phase it ended with.
    std::lock_guard hold(lock_);
    if (running_) phase_ = "已强制停止采集，正在拉取/解析…";
  }
  return Record{{"ok", true}};
}

void Engine::cut_run_for_exit(double wait_s) {
  const auto cancel = running_cancel();
  if (!cancel) return;
  log("program ending: the run's phone commands are cut");
  stop_.set();
  cancel->cut_for_good();
  const double until = mono_seconds() + wait_s;
  while (running() && mono_seconds() < until) sleep_seconds(0.05);
}

}  // namespace corvane
