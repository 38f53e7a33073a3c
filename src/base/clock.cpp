/*
 * Each reading looks at one global pointer to the installed Clock and falls back to the real clock
 * or wait when there is no override or its function is empty. Pauses take the same route, as a
 * wait on an event that nobody sets.
 */
#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace corvane {

namespace {

std::atomic<const Clock*> g_override{nullptr};

}  // namespace

double wall_seconds() {
  if (const Clock* c = g_override.load(); c && c->wall) return c->wall();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double mono_seconds() {
  if (const Clock* c = g_override.load(); c && c->mono) return c->mono();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool wait_on(Event& event, double seconds) {
  if (const Clock* c = g_override.load(); c && c->wait) return c->wait(event, seconds);
  return event.wait(seconds);
}

void sleep_seconds(double seconds) {
  // Written as a negation so that NaN returns here too.
  if (!(seconds > 0)) return;
  Event never;
  wait_on(never, seconds);
}

ClockOverride::ClockOverride(Clock fake) : fake_(std::move(fake)) {
  const Clock* none = nullptr;
  // The swap succeeds only from null. A second override throws, and as its destructor then never
  // runs, the first stays installed.
  if (!g_override.compare_exchange_strong(none, &fake_)) throw std::logic_error("clock overrides do not nest");
}

ClockOverride::~ClockOverride() { g_override.store(nullptr); }

}  // namespace corvane
