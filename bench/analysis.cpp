// Frame analysis on a day-long 120 Hz run: statistics, per-second series and raw counts
// together, as 48 half-hour segments and as one list, against a plain approach that sorts
// afresh for every statistic.
//
// Peak memory is measured with a counting global allocator: every operator new/delete of the
// process (over-aligned ones included) goes through it, and a figure is the highest number of
// live requested bytes during the work minus the live bytes before it (the input itself is
// therefore not counted). Times are CPU seconds of the one thread doing the work, best of three.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <time.h>

#include "core/analysis.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Each block carries its size in front of it so that delete can count it back.
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(size_t n) {
  auto* raw = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (raw == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(raw) = n;
  const size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return raw + kHeader;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}

// Over-aligned blocks keep their size in an alignment-sized front.
void* counted_alloc_aligned(size_t n, std::align_val_t al) {
  const size_t a = std::max(static_cast<size_t>(al), kHeader);
  auto* raw = static_cast<unsigned char*>(std::aligned_alloc(a, (n + a + a - 1) / a * a));
  if (raw == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(raw) = n;
  const size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return raw + a;
}

void counted_free_aligned(void* p, std::align_val_t al) noexcept {
  if (p == nullptr) return;
  const size_t a = std::max(static_cast<size_t>(al), kHeader);
  auto* raw = static_cast<unsigned char*>(p) - a;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

void* operator new(size_t n, std::align_val_t al) {
  if (void* p = counted_alloc_aligned(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t al) { return operator new(n, al); }
void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return counted_alloc_aligned(n, al);
}
void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return counted_alloc_aligned(n, al);
}
void operator delete(void* p, std::align_val_t al) noexcept { counted_free_aligned(p, al); }
void operator delete[](void* p, std::align_val_t al) noexcept { counted_free_aligned(p, al); }
void operator delete(void* p, size_t, std::align_val_t al) noexcept { counted_free_aligned(p, al); }
void operator delete[](void* p, size_t, std::align_val_t al) noexcept { counted_free_aligned(p, al); }
void operator delete(void* p, std::align_val_t al, const std::nothrow_t&) noexcept { counted_free_aligned(p, al); }
void operator delete[](void* p, std::align_val_t al, const std::nothrow_t&) noexcept { counted_free_aligned(p, al); }

void* operator new(size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace corvane {
namespace {

constexpr double kHz = 120.0;
constexpr size_t kTimestamps = 10'368'000;  // 24 h × 3600 s × 120 Hz
constexpr size_t kSegments = 48;            // half an hour each

// A day of presented frames at 120 Hz: times on the vsync grid with a little jitter, a skipped
// vsync now and then, a jank burst (frames 2 to 4 vsyncs apart) about every 45 s, duplicate
// events (a second timestamp 0.1 to 1.5 ms after a frame) for about 0.5 % of the frames, and a
// pause of 1.5 s between the captures of two segments. Deterministic.
Segments day_run() {
  std::mt19937_64 rng(20261216);
  std::normal_distribution<double> jitter(0.0, 150'000.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double period = 1e9 / kHz;
  const size_t per_segment = kTimestamps / kSegments;
  Segments segs(kSegments);
  int64_t vsync = 0;
  int64_t origin = 3'600'000'000'000;  // an hour of phone uptime
  int64_t burst_left = 0;
  for (auto& seg : segs) {
    seg.reserve(per_segment);
    while (seg.size() < per_segment) {
      if (burst_left > 0) {
        vsync += 2 + static_cast<int64_t>(unit(rng) * 3);
        --burst_left;
      } else {
        vsync += unit(rng) < 0.003 ? 2 : 1;
        if (unit(rng) < 1.0 / (45 * kHz)) burst_left = 20 + static_cast<int64_t>(unit(rng) * 200);
      }
      const double off = std::clamp(jitter(rng), -1'000'000.0, 1'000'000.0);
      const int64_t t = origin + static_cast<int64_t>(std::llround(static_cast<double>(vsync) * period + off));
      seg.push_back(t);
      if (seg.size() < per_segment && unit(rng) < 0.005)
        seg.push_back(t + 100'000 + static_cast<int64_t>(unit(rng) * 1'400'000));
    }
    origin += 1'500'000'000;
  }
  return segs;
}

// CPU time of the calling thread: the work runs on one core, and the machine is shared, so
// wall time mostly measures the other users.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Outcome {
  Record stats;
  FpsSeries series;
  std::vector<int64_t> raw;
};

struct Measured {
  double seconds = 0;  // CPU
  double wall = 0;
  double peak_mb = 0;
  Outcome out;
};

template <class Work>
Measured measure(Work&& work) {
  Measured m;
  const size_t before = g_live.load();
  g_peak.store(before);
  const double cpu0 = cpu_seconds(), wall0 = wall_seconds();
  m.out = work();
  m.seconds = cpu_seconds() - cpu0;
  m.wall = wall_seconds() - wall0;
  m.peak_mb = static_cast<double>(g_peak.load() - before) / 1e6;
  return m;
}

// Best time of a few runs (the machine is shared); memory and results from the first.
template <class Work>
Measured best_of(int runs, Work&& work) {
  Measured first = measure(work);
  for (int i = 1; i < runs; ++i) {
    const Measured again = measure(work);
    first.seconds = std::min(first.seconds, again.seconds);
    first.wall = std::min(first.wall, again.wall);
  }
  return first;
}

Timestamps sorted_copy(const Timestamps& ts) {
  Timestamps copy(ts);
  std::sort(copy.begin(), copy.end());
  return copy;
}

std::vector<double> sorted_copy(const std::vector<double>& v) {
  std::vector<double> copy(v);
  std::sort(copy.begin(), copy.end());
  return copy;
}

// The same three results computed the plain way: every segment sorted afresh by each of the
// three operations, and every statistic taking its own sorted copy of the pooled intervals.
Outcome plain(const Segments& segs) {
  Outcome out;
  std::vector<double> pooled;
  int64_t frames = 0, contributing = 0, stuffing = 0, app_jank = 0, app_big = 0;
  double span = 0, app_jank_ms = 0;
  for (const auto& seg : segs) {
    const auto s = segment_intervals(sorted_copy(seg), kHz);
    if (s.intervals_ms.empty()) continue;
    ++contributing;
    frames += s.frames;
    stuffing += s.stuffing;
    const auto& v = s.intervals_ms;
    for (size_t i = 3; i < v.size(); ++i) {
      if (v[i] > 2 * (v[i - 1] + v[i - 2] + v[i - 3]) / 3 && v[i] > 2 * 1000.0 / 24) {
        ++app_jank;
        app_jank_ms += v[i];
        app_big += v[i] > 3 * 1000.0 / 24;
      }
    }
    double sum = 0;
    for (const double x : s.intervals_ms) sum += x;
    span += sum / 1000;
    pooled.insert(pooled.end(), s.intervals_ms.begin(), s.intervals_ms.end());
  }
  const size_t n = pooled.size();
  const double nd = static_cast<double>(n);
  const double P = 1000 / kHz;
  const double M = [&] {
    const auto v = sorted_copy(pooled);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }();
  auto low = [&](size_t k) {
    const auto v = sorted_copy(pooled);
    double sum = 0;
    for (size_t i = n - k; i < n; ++i) sum += v[i];
    return sum / static_cast<double>(k);
  };
  double total = 0;
  for (const double x : pooled) total += x;
  const double integral = [&] {
    const auto v = sorted_copy(pooled);
    double run = 0;
    for (size_t i = n; i-- > 0;) {
      run += v[i];
      if (run >= 0.01 * total) return v[i];
    }
    return v[0];
  }();
  int64_t late = 0, jank = 0, lows = 0, big = 0, jit = 0, dropped = 0;
  double sq = 0;
  const double mean = total / nd;
  for (const double x : pooled) {
    late += x > 1.05 * P;
    jank += x > 1.5 * P;
    lows += x > 2.0 * P;
    big += x > 3.0 * P;
    jit += std::abs(x - M) > 0.1 * M;
    dropped += std::max<long long>(0, round_half_even(x / P) - 1);
    sq += (x - mean) * (x - mean);
  }
  const size_t k1 = std::max<size_t>(1, n / 100), k01 = std::max<size_t>(1, n / 1000);
  const double low1 = low(k1), low01 = low(k01), low_share = 100.0 * static_cast<double>(lows) / nd;
  Record& r = out.stats;
  r["frames"] = frames;
  r["segments"] = contributing;
  r["span_s"] = round_to(span, 2);
  r["avg_fps"] = std::min(round_to(static_cast<double>(frames - 1) / span, 2), round_to(kHz, 2));
  r["median_fps"] = round_to(1000 / M, 1);
  r["p50_ms"] = round_to(percentile(pooled, 50), 2);
  r["p90_ms"] = round_to(percentile(pooled, 90), 2);
  r["p95_ms"] = round_to(percentile(pooled, 95), 2);
  r["p99_ms"] = round_to(percentile(pooled, 99), 2);
  r["max_ms"] = round_to(sorted_copy(pooled).back(), 2);
  r["low_1pct_fps"] = round_to(1000 / low1, 1);
  r["low_1pct_ms"] = round_to(low1, 2);
  r["low_1pct_samples"] = static_cast<int64_t>(k1);
  r["low_01pct_fps"] = round_to(1000 / low01, 1);
  r["low_01pct_ms"] = round_to(low01, 2);
  r["low_01pct_samples"] = static_cast<int64_t>(k01);
  r["low_integral_fps"] = round_to(1000 / integral, 1);
  r["low_fps_pct"] = round_to(low_share, 1);
  r["jitter_pct"] = round_to(100.0 * static_cast<double>(jit) / nd, 1);
  r["smooth_pct"] = round_to(100 - low_share, 1);
  r["jank_late"] = late;
  r["jank"] = jank;
  r["big_jank"] = big;
  r["dropped_vsync"] = dropped;
  r["buffer_stuffing"] = stuffing;
  r["stdev_ms"] = round_to(std::sqrt(sq / nd), 2);
  r["vsync_ms"] = round_to(P, 3);
  r["refresh_hz"] = kHz;
  r["presented"] = true;
  r["app_jank"] = app_jank;
  r["app_big_jank"] = app_big;
  r["stutter_pct"] = round_to(100 * app_jank_ms / total, 1);
  r["app_jank_per_10min"] = round_to(static_cast<double>(app_jank) * 600 / span, 1);
  r["app_big_jank_per_10min"] = round_to(static_cast<double>(app_big) * 600 / span, 1);

  Segments sorted_segs;
  for (const auto& seg : segs) sorted_segs.push_back(sorted_copy(seg));
  out.series = fps_series_segmented(sorted_segs, kHz);
  for (const auto& seg : segs) {
    const auto counts = raw_frame_counts(sorted_copy(seg));
    out.raw.insert(out.raw.end(), counts.begin(), counts.end());
  }
  return out;
}

bool same(const Outcome& a, const Outcome& b, const char* what) {
  const bool ok = json_line(a.stats) == json_line(b.stats) && a.series == b.series && a.raw == b.raw;
  if (!ok)
    std::fprintf(stderr, "analysis: %s differs\n  %s\n  %s\n", what, json_line(a.stats).c_str(),
                 json_line(b.stats).c_str());
  return ok;
}

int run() {
  const Segments segs = day_run();
  Timestamps one;
  one.reserve(kTimestamps);
  for (const auto& seg : segs) one.insert(one.end(), seg.begin(), seg.end());
  const double input_mb = static_cast<double>(one.size() * sizeof(int64_t)) / 1e6;

  const Measured segmented = best_of(3, [&] {
    Outcome o;
    o.stats = to_record(stats_segmented(segs, kHz));
    o.series = fps_series_segmented(segs, kHz);
    o.raw = raw_frame_counts(segs);
    return o;
  });
  const Measured single = best_of(3, [&] {
    Outcome o;
    o.stats = to_record(stats(one, kHz));
    o.series = fps_series(one, kHz);
    o.raw = raw_frame_counts(one);
    return o;
  });
  const Measured reference = measure([&] { return plain(segs); });
  double part[3];
  {
    double c = cpu_seconds();
    (void)stats_segmented(segs, kHz);
    part[0] = cpu_seconds() - c;
    c = cpu_seconds();
    (void)fps_series_segmented(segs, kHz);
    part[1] = cpu_seconds() - c;
    c = cpu_seconds();
    const auto raw = raw_frame_counts(segs);
    part[2] = cpu_seconds() - c;
  }

  std::printf("analysis input_mb: %.1f MB\n", input_mb);
  std::printf("analysis day_120hz_seconds: %.3f s\n", segmented.seconds);
  std::printf("analysis day_120hz_peak_mb: %.1f MB\n", segmented.peak_mb);
  std::printf("analysis one_list_seconds: %.3f s\n", single.seconds);
  std::printf("analysis one_list_peak_mb: %.1f MB\n", single.peak_mb);
  std::printf("analysis plain_seconds: %.3f s\n", reference.seconds);
  std::printf("analysis speedup_vs_plain: %.1f x\n", reference.seconds / segmented.seconds);
  std::printf("analysis day_120hz_wall_seconds: %.3f s\n", segmented.wall);
  std::printf("analysis one_list_wall_seconds: %.3f s\n", single.wall);
  std::fflush(stdout);
  std::fprintf(stderr, "analysis: CPU seconds of the segmented run: stats %.3f, series %.3f, raw counts %.3f\n",
               part[0], part[1], part[2]);

  const auto& s = segmented.out.stats;
  std::fprintf(stderr, "analysis: %lld frames, %zu points, %zu raw seconds, avg %.2f fps, 1%% low %.1f fps, stuffing %lld\n",
               static_cast<long long>(s["frames"].get<int64_t>()), segmented.out.series.size(),
               segmented.out.raw.size(), s["avg_fps"].get<double>(), s["low_1pct_fps"].get<double>(),
               static_cast<long long>(s["buffer_stuffing"].get<int64_t>()));
  // The shared sort must give exactly what the plain way gives.
  return same(segmented.out, reference.out, "segmented run against the plain approach") ? 0 : 1;
}

}  // namespace
}  // namespace corvane

int main() { return corvane::run(); }
