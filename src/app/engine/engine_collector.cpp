// The engine's metric-series collection, counter probe and the run's live readings, on the collector module.
#include <algorithm>
#include <thread>

#include "core/collector.h"
#include "app/engine/engine.h"
#include "core/fps.h"
#include "core/metrics.h"
#include "base/clock.h"

namespace corvane {

namespace {

template <class T>
void keep_last(std::vector<T>& list, std::size_t n) {
  if (list.size() > n) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(n));
}

}  // namespace

void RunSeries::add_live(const std::vector<LivePoint>& points) {
  live_fps.insert(live_fps.end(), points.begin(), points.end());
  keep_last(live_fps, LIVE_KEPT);
}

void RunSeries::add_collector_rows(std::vector<MetricRow> rows, double now) {
  if (rows.empty()) return;
  // A row is read up to a second after it was written: the earliest the newest row could
  // stand for, over every read, is the closest to its time.
  const double origin = now - row_seconds(rows.back());
  if (!rows_origin || origin < *rows_origin) rows_origin = origin;
  for (auto& row : rows) collector_rows.push_back(std::move(row));
  keep_last(collector_rows, LIVE_KEPT);
}

bool Engine::start_collector(const PhoneLink& phone, const std::string& pkg) {
  return collector_start(*phone.adb, pkg);
}

std::vector<MetricRow> Engine::stop_collector(const PhoneLink& phone) {
  return collector_stop(*phone.adb, [&phone] { return phone.metrics->dual() == true; });
}

void Engine::start_collector_lease(std::shared_ptr<PhoneLink> phone, std::shared_ptr<Event> stop) {
  spawn_thread([phone, stop] {
    for (long long renewal = 1; !stop->wait(COLLECTOR_RENEW_S); ++renewal) collector_renew(*phone->adb, renewal);
  });
}

// The threads hold the run's phone, lists and stop signal, never the engine's current ones.
void Engine::start_collector_reader(std::shared_ptr<PhoneLink> phone, std::shared_ptr<RunSeries> series,
                                     std::shared_ptr<Event> stop) {
  spawn_thread([this, phone, series, stop] {
    CollectorCsvFeed feed(phone->metrics->dual() == true);
    while (!stop->wait(1.0)) {
      auto rows = collector_read_new(*phone->adb, feed);
      const double now = wall_seconds();
      std::lock_guard hold(lock_);
      series->add_collector_rows(std::move(rows), now);
    }
  });
}

void Engine::start_latency_live(std::shared_ptr<PhoneLink> phone, std::string layer, double hz,
                                 std::shared_ptr<RunSeries> series, std::shared_ptr<Event> stop) {
  spawn_thread([this, phone, layer, hz, series, stop]() mutable {
    // The trace holds every frame: a late reading costs the live view its unseen frames only.
    LiveFrameRates rates(LiveFrameRates::Unseen::rated_over_seen_time);
    double pause_s = 1.0;
    do {
      const double sent = mono_seconds();
      std::optional<LatencyReading> reading;
      try {
        reading = phone->fps->latency_reading(layer);
      } catch (const std::exception&) {
        // A table that passed its size limit costs this reading only.
      }
      if (!reading || reading->frames.empty()) continue;
      // A table holds the last 127 frames: above 127 fps it covers less than a second, and
      // the next one is read, command time included, before the frames in between have left it.
      const auto& frames = reading->frames;
      const double covers_s = static_cast<double>(frames.back() - frames.front()) / 1e9;
      pause_s = std::clamp(0.7 * covers_s - (mono_seconds() - sent), 0.1, 1.0);
      const auto added = rates.add(wall_seconds(), frames, hz);
      std::lock_guard hold(lock_);
      series->add_live(added.live);
    } while (!stop->wait(pause_s));
  });
}

void Engine::start_sampler(double t0, std::shared_ptr<PhoneLink> phone, std::shared_ptr<RunSeries> series,
                            std::shared_ptr<Event> stop) {
  {
    std::lock_guard hold(lock_);
    series->rows_origin = t0;
  }
  spawn_thread([this, t0, phone, series, stop] {
    sample_metrics(t0, *stop, [&phone] { return phone->metrics->snapshot(); }, lock_, series->metrics);
  });
}

void Engine::start_counter_probe(double t0, std::shared_ptr<PhoneLink> phone, std::shared_ptr<RunSeries> series,
                                  std::shared_ptr<Event> stop) {
  spawn_thread([this, t0, phone, series, stop] {
    counter_probe(t0, *stop, [&phone] { return phone->fps->read_counter(); }, lock_, series->counter,
                  series->fps_live);
  });
}

}  // namespace corvane
