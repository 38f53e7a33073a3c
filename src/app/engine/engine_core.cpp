// Engine construction, the device list and its phones, connect, the live view, status and the result.
#include <cmath>
#include <thread>

#include "app/engine/engine.h"
#include "app/engine/engine_settings.h"
#include "core/collector.h"
#include "core/run_figures.h"
#include "base/log.h"
#include "core/fps.h"
#include "core/metrics.h"
#include "app/results/history.h"
#include "app/results/published_run.h"
#include "core/perfetto.h"

namespace corvane {

namespace {

// The last `n` entries of `list`, in their order.
template <class T>
std::vector<T> last_of(const std::vector<T>& list, std::size_t n) {
  // The smaller of `n` and the size keeps the start inside the list: with n = 60 and 4 entries the
  // copy begins at end - 4, the whole list.
  return std::vector<T>(list.end() - static_cast<std::ptrdiff_t>(std::min(n, list.size())), list.end());
}

}  // namespace

// The bridge takes a raw pointer to the event, which the link's own `cancel` member keeps alive,
// and the three readers are built on that bridge, so none of them may be used after the link is
// gone. Without shared facts the link starts an empty set of its own.
PhoneLink::PhoneLink(const Adb& tool, const std::string& serial, std::optional<bool> dual_cell,
                     std::shared_ptr<const Event> cancel_signal, std::shared_ptr<PhoneFacts> shared_facts)
    : cancel(std::move(cancel_signal)),
      adb(tool.bound_to(serial, cancel.get())),
      fps(std::make_unique<FpsSource>(*adb)),
      metrics(std::make_unique<Metrics>(*adb, dual_cell)),
      perfetto(std::make_unique<Perfetto>(*adb)),
      live_rate(std::make_unique<LiveRate>()),
      facts(shared_facts ? std::move(shared_facts) : std::make_shared<PhoneFacts>()) {}

PhoneLink::~PhoneLink() = default;

// The mutex stays held while the phone is asked, so a second caller waits and then finds the
// stored answer instead of sending the same commands.
Record PhoneFacts::description(const Adb& adb) {
  std::lock_guard hold(mutex_);
  if (description_) return *description_;
  Record d{{"model", adb.model()}, {"android", adb.android_version()}};
  // An empty model is returned but not kept, so the next call asks the phone again.
  if (!d["model"].get<std::string>().empty()) description_ = d;
  return d;
}

Record refused_during_run() { return Record{{"ok", false}, {"message", "测试进行中，请先停止测试"}}; }

Engine::Engine(EngineConfig config) : limits_(config.limits) {
  cleanup_temp_traces();
  adb_ = std::make_unique<Adb>(config.adb_tool);
  // Needs `adb_` from the step before: the link binds its own bridge from it.
  phone_.store(std::make_shared<PhoneLink>(*adb_, adb_->serial(), settings_dual_cell()));
  init_results();
}

// The readers share the life of their phone, whose bridge they use.
std::shared_ptr<FpsSource> Engine::fps() const {
  // The returned pointer points at the reader but counts as an owner of the whole link, so a
  // caller may go on using it after connect() has put another phone in place.
  auto link = phone();
  return std::shared_ptr<FpsSource>(link, link->fps.get());
}

std::shared_ptr<Metrics> Engine::metrics() const {
  auto link = phone();
  return std::shared_ptr<Metrics>(link, link->metrics.get());
}

std::shared_ptr<Perfetto> Engine::perfetto() const {
  auto link = phone();
  return std::shared_ptr<Perfetto>(link, link->perfetto.get());
}

bool Engine::running() const {
  std::lock_guard hold(lock_);
  return running_;
}

// A run in progress is asked to stop; then every thread that uses the engine is waited for.
Engine::~Engine() {
  // The signal goes out before the wait, since the loops of the spawned threads end on their stop
  // event. Waiting here, in the destructor's body, keeps the engine's members alive until the last
  // of those threads has finished with them.
  stop_.set();
  std::unique_lock hold(threads_mutex_);
  threads_cv_.wait(hold, [this] { return threads_ == 0; });
}

void Engine::spawn_thread(std::function<void()> body) {
  {
    // Counted before the thread exists; counted inside it, the destructor could see 0 and finish
    // while a thread was about to start.
    std::lock_guard hold(threads_mutex_);
    ++threads_;
  }
  std::thread([this, body = std::move(body)]() mutable {
    // An exception leaving a thread's function would end the program, so it is dropped here and
    // the count below still goes down.
    try {
      body();
    } catch (...) {
    }
    body = nullptr;  // its captures go before the engine may
    // The notification is sent with the mutex held: the destructor cannot wake, return and destroy
    // the condition variable before this thread is done with it.
    std::lock_guard hold(threads_mutex_);
    if (--threads_ == 0) threads_cv_.notify_all();
  }).detach();
}

Record Engine::devices() {
  Record list = Record::array();
  for (const auto& d : adb_->devices()) list.push_back(d.record());
  return list;
}

Record Engine::phones() {
  const auto listed = adb_->devices();
  Record list = Record::array();
  for (const auto& phone : group_phones(listed, serial_numbers_.of(*adb_, listed))) list.push_back(phone.record());
  return list;
}

Record Engine::connect(const std::string& serial) {
  if (running()) return refused_during_run();
  adb_->set_serial(serial);
  auto link = std::make_shared<PhoneLink>(*adb_, serial, settings_dual_cell());
  // Holders of the former link keep it alive until they let go; calls to phone() from here on get
  // the new one.
  phone_.store(link);
  Adb& adb = *link->adb;
  collector_stop_leftover(adb);
  Record info = Record::object();
  info["serial"] = serial;
  info["model"] = adb.model();
  info["android"] = adb.android_version();
  info["sdk"] = adb.sdk();
  info["peak_hz"] = adb.active_refresh();
  info["max_hz"] = adb.peak_refresh();
  // A failing probe costs this one field: the connection is still reported, with `latency_ok`
  // false.
  try {
    info["latency_ok"] = link->fps->latency_available();
  } catch (const std::exception& e) {
    log(std::string("latency probe at connect: ") + e.what());
    info["latency_ok"] = false;
  }
  // Taken only after the phone has answered, so status() and other users of the lock do not wait
  // for adb commands.
  std::lock_guard hold(lock_);
  connected_ = info;
  return info;
}

Record Engine::connection() const {
  std::lock_guard hold(lock_);
  return connected_;
}

Record Engine::live() {
  if (adb_->missing()) return Record{{"error", ADB_MISSING}};
  if (adb_->serial().empty()) return Record{{"error", "未连接设备"}};
  const auto link = phone();
  const LiveFps sample = link->fps->live_sample(*link->live_rate);
  Record out = Record::object();
  out["fps"] = to_record(sample);
  Record device = to_record(link->metrics->snapshot());
  // Metric fields are laid beside `fps` at the top level, so one with that same key would replace
  // the frame reading.
  for (auto& [key, value] : device.items()) out[key] = std::move(value);
  return out;
}

RunStatus Engine::status() {
  // A run starts with INT_ZERO in both the elapsed time and the trace size; that mark is passed on
  // as absent rather than as a number.
  const auto measured = [](double v) { return v == INT_ZERO ? std::nullopt : std::optional<double>(v); };
  // One hold covers the whole answer, so the lists and the phase belong to the same moment and no
  // reader thread appends during the copying.
  std::lock_guard hold(lock_);
  RunStatus st;
  st.running = running_;
  st.phase = phase_;
  st.progress = progress_.load();
  st.elapsed_s = measured(elapsed_.load());
  st.trace_mb = measured(trace_mb_.load());
  st.segment = segment_.load();
  st.error = error_;
  const RunSeries& series = *series_;
  for (const LivePoint& p : last_of(series.fps_live, RunStatus::POINTS)) st.probe_fps.push_back(p.fps);
  st.hz = hz_.load();
  st.frame_fps = last_of(series.frame_fps, RunStatus::POINTS);
  if (!series.live_source.empty()) st.live_source = series.live_source;
  st.live_fps = last_of(series.live_from_probe ? series.fps_live : series.live_fps, RunStatus::POINTS);
  // The collector's rows take over as soon as there is one; until then the sampler's rows are
  // shown. The two lists are never mixed.
  st.metric_rows = last_of(series.collector_rows.empty() ? series.metrics : series.collector_rows, RunStatus::POINTS);
  st.rows_origin = series.rows_origin;
  return st;
}

Record Engine::get_result() {
  std::shared_ptr<PublishedRun> run;
  {
    std::lock_guard hold(lock_);
    // Copying the pointer is enough: a new run may reset `result_` while the figures are worked
    // out below without the lock.
    run = result_;
  }
  if (!run) return Record();
  return with_figures(run->record());
}

void Engine::set_phase(const std::string& phase) {
  std::lock_guard hold(lock_);
  phase_ = phase;
}

std::string Engine::phase() const {
  std::lock_guard hold(lock_);
  return phase_;
}

}  // namespace corvane
