// The engine's metric-series collection and counter probe, on the collector module.
#include <thread>

#include "core/collector.h"
#include "app/engine/engine.h"
#include "core/fps.h"
#include "core/metrics.h"

namespace corvane {

bool Engine::_collector_start(const PhoneLink& phone, const std::string& pkg) {
  return collector_start(*phone.adb, pkg);
}

std::vector<Record> Engine::_collector_stop(const PhoneLink& phone) {
  return collector_stop(*phone.adb, [&phone] { return phone.metrics->dual() == true; });
}

void Engine::_start_collector_lease(std::shared_ptr<PhoneLink> phone, std::shared_ptr<Event> stop) {
  _spawn([phone, stop] {
    for (long long renewal = 1; !stop->wait(COLLECTOR_RENEW_S); ++renewal) collector_renew(*phone->adb, renewal);
  });
}

// The threads hold the run's phone, lists and stop signal, never the engine's current ones.
void Engine::_start_sampler(double t0, std::shared_ptr<PhoneLink> phone, std::shared_ptr<RunSeries> series,
                            std::shared_ptr<Event> stop) {
  _spawn([this, t0, phone, series, stop] {
    sample_metrics(t0, *stop, [&phone] { return phone->metrics->snapshot(); }, lock_, series->metrics);
  });
}

void Engine::_start_counter_probe(double t0, std::shared_ptr<PhoneLink> phone, std::shared_ptr<RunSeries> series,
                                  std::shared_ptr<Event> stop) {
  _spawn([this, t0, phone, series, stop] {
    counter_probe(t0, *stop, [&phone] { return phone->fps->read_counter(); }, lock_, series->counter,
                  series->fps_live);
  });
}

}  // namespace corvane
