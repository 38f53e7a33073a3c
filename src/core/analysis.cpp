#include "core/analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <span>
#include <tuple>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace corvane {
namespace {

constexpr double kNsPerMs = 1e6;
constexpr double kNsPerS = 1e9;

// One segment's timestamps in ascending order: the caller's list itself when it already is
// (the usual case: sources deliver frames in time order), otherwise a sorted copy.
class SortedFrames {
 public:
  explicit SortedFrames(const Timestamps& ts) {
    if (std::is_sorted(ts.begin(), ts.end())) {
      view_ = ts;
    } else {
      copy_ = ts;
      std::sort(copy_.begin(), copy_.end());
      view_ = copy_;
    }
  }
  SortedFrames(const SortedFrames&) = delete;
  SortedFrames& operator=(const SortedFrames&) = delete;

  std::span<const int64_t> view() const { return view_; }

 private:
  Timestamps copy_;
  std::span<const int64_t> view_;
};

// Calls `keep` for every surviving timestamp of a sorted list: the first one, then each one
// lying strictly more than the gap after the last survivor. Returns the number of survivors.
template <class Keep>
int64_t walk_survivors(std::span<const int64_t> sorted, double gap_ms, Keep&& keep) {
  if (sorted.empty()) return 0;
  const double gap_ns = gap_ms * kNsPerMs;
  int64_t last = sorted.front();
  keep(last);
  int64_t kept = 1;
  for (size_t i = 1; i < sorted.size(); ++i) {
    const int64_t t = sorted[i];
    if (t != last && static_cast<double>(t - last) > gap_ns) {
      last = t;
      keep(t);
      ++kept;
    }
  }
  return kept;
}

double merge_gap_ms(double hz) { return std::max(2.5, 300.0 / hz); }

// Jank by the app's own pace: an interval is judged against the mean of the three intervals
// before it in the same segment, so the first three of a segment are not judged. It counts
// when it is longer than twice that mean and longer than two frames of 24 fps film (83.33 ms);
// a big one when it is also longer than three such frames (125 ms).
class AppPace {
 public:
  // The interval's judgment: none, app or app_big.
  JankKind add(int64_t ns) {
    JankKind kind = JankKind::none;
    if (seen_ >= 3) {
      const int64_t before = recent_[0] + recent_[1] + recent_[2];
      // ns > 2 * before / 3 and ns > k * 1000 / 24 ms, in integers
      if (3 * ns > 2 * before && 24 * ns > 2 * kNsPerFilmSecond) {
        ++jank;
        jank_ns += ns;
        kind = JankKind::app;
        if (24 * ns > 3 * kNsPerFilmSecond) {
          ++big_jank;
          kind = JankKind::app_big;
        }
      }
    }
    recent_[seen_++ % 3] = ns;
    return kind;
  }

  int64_t jank = 0;
  int64_t big_jank = 0;
  int64_t jank_ns = 0;  // the time the janks took

 private:
  static constexpr int64_t kNsPerFilmSecond = 1'000'000'000;  // 24 frames of film
  int64_t recent_[3] = {0, 0, 0};
  int64_t seen_ = 0;
};

// Jank against the panel: each interval judged against the vsync period of the refresh rate in
// force when it ended (the rate the run started at, then each change from its time on).
class PanelPace {
 public:
  PanelPace(double hz, std::span<const RefreshChange> changes) : start_hz_(hz), changes_(changes) {}

  // A segment starts at t0: the rate in force then.
  void start(int64_t t0) {
    next_ = 0;
    set_rate(start_hz_);
    while (next_ < changes_.size() && changes_[next_].from_ns <= t0) set_rate(changes_[next_++].hz);
  }
  // True when the interval is janky against the panel (longer than 1.5 periods).
  bool add(int64_t end_ns, int64_t ns) {
    while (next_ < changes_.size() && changes_[next_].from_ns <= end_ns) set_rate(changes_[next_++].hz);
    const double x = static_cast<double>(ns) / kNsPerMs;
    const bool janky = x > 1.5 * period_ms_;
    late += x > 1.05 * period_ms_;
    jank += janky;
    low += x > 2.0 * period_ms_;
    big += x > 3.0 * period_ms_;
    const double periods = x / period_ms_;
    if (periods >= 1.5) dropped += round_half_even(periods) - 1;
    return janky;
  }

  int64_t late = 0, jank = 0, low = 0, big = 0, dropped = 0;

 private:
  void set_rate(double hz) { period_ms_ = 1000.0 / hz; }

  double start_hz_;
  std::span<const RefreshChange> changes_;
  size_t next_ = 0;
  double period_ms_ = 0;
};

struct SegmentTally {
  explicit SegmentTally(const PanelPace& judge) : panel(judge) {}
  int64_t frames = 0;
  int64_t stuffing = 0;
  AppPace app;
  PanelPace panel;
  bool counts = false;  // at least 3 frames after deduplication
};

// Deduplicates one segment, counts its stuffed vsync slots and hands every interval to `emit`
// in time order: the time its frame was presented, its length in nanoseconds and its
// judgment. When the segment does not count, the caller discards whatever `emit` received (at
// most one interval).
template <class Emit>
SegmentTally walk_segment(const Timestamps& ts, double hz, bool presented, const PanelPace& panel, Emit&& emit) {
  SortedFrames sorted(ts);
  const double period_ns = kNsPerS / hz;
  SegmentTally tally(panel);
  int64_t t0 = 0;
  int64_t prev = 0;
  int64_t prev_slot = 0;
  bool slot_counted = false;
  bool first = true;
  tally.frames = walk_survivors(sorted.view(), merge_gap_ms(hz), [&](int64_t t) {
    if (first) {
      first = false;
      t0 = prev = t;
      tally.panel.start(t);
      return;
    }
    const JankKind app = tally.app.add(t - prev);
    const bool panel_jank = tally.panel.add(t, t - prev);
    emit(t, t - prev, app != JankKind::none ? app : panel_jank ? JankKind::panel : JankKind::none);
    prev = t;
    if (presented) {
      // t >= t0, so truncation is the floor (and needs no library call)
      const auto slot = static_cast<int64_t>(static_cast<double>(t - t0) / period_ns);
      if (slot != prev_slot) {
        prev_slot = slot;
        slot_counted = false;
      } else if (!slot_counted) {
        ++tally.stuffing;
        slot_counted = true;
      }
    }
  });
  tally.counts = tally.frames >= 3;
  if (!tally.counts) tally.stuffing = 0;
  return tally;
}

// Allocator for the few buffers that grow with the length of a run (tens of megabytes for a
// day). On Linux such buffers are advised to use transparent huge pages: where page faults are
// slow (virtual machines), touching fresh memory 4 KiB at a time costs more than the statistics.
template <class T>
struct BigBufferAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;
  static constexpr size_t kThreshold = size_t{8} << 20;

  BigBufferAllocator() = default;
  template <class U>
  BigBufferAllocator(const BigBufferAllocator<U>&) {}

  static size_t bytes(size_t n) {
    const size_t b = n * sizeof(T);
    return b >= kThreshold ? (b + kHuge - 1) / kHuge * kHuge : b;
  }
  T* allocate(size_t n) {
    const size_t b = bytes(n);
    if (b < kThreshold) return static_cast<T*>(::operator new(b));
    void* p = ::operator new(b, std::align_val_t{kHuge});
#ifdef __linux__
    madvise(p, b, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t b = bytes(n);
    if (b < kThreshold)
      ::operator delete(p);
    else
      ::operator delete(p, std::align_val_t{kHuge});
  }
  template <class U>
  bool operator==(const BigBufferAllocator<U>&) const { return true; }
};

template <class T>
using BigVector = std::vector<T, BigBufferAllocator<T>>;

// LSD radix sort in three passes of 11 bits; a pass whose digit is the same everywhere is skipped.
void radix_sort(BigVector<uint32_t>& v) {
  if (std::is_sorted(v.begin(), v.end())) return;
  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  constexpr uint32_t kMask = kBuckets - 1;
  std::vector<std::array<size_t, kBuckets>> counts(3);
  for (auto& c : counts) c.fill(0);
  for (const uint32_t x : v) {
    ++counts[0][x & kMask];
    ++counts[1][(x >> kBits) & kMask];
    ++counts[2][x >> (2 * kBits)];
  }
  BigVector<uint32_t> tmp;
  for (int pass = 0; pass < 3; ++pass) {
    const int shift = pass * kBits;
    auto& c = counts[static_cast<size_t>(pass)];
    if (c[(v.front() >> shift) & kMask] == v.size()) continue;
    if (tmp.empty()) tmp.resize(v.size());
    size_t sum = 0;
    for (auto& n : c) {
      const size_t here = n;
      n = sum;
      sum += here;
    }
    for (const uint32_t x : v) tmp[c[(x >> shift) & kMask]++] = x;
    v.swap(tmp);
  }
}

// The pooled intervals of a run in nanoseconds. Nearly all fit 32 bits (below 4.29 s), which
// halves the memory of a day-long run and makes the sort a three-pass radix sort; the few longer
// ones are kept apart and, once sorted, follow the short ones.
class IntervalPool {
 public:
  void reserve(size_t n) { short_.reserve(n); }
  void add(int64_t ns) {
    if (ns <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
      short_.push_back(static_cast<uint32_t>(ns));
    else
      long_.push_back(ns);
    total_ns_ += ns;
  }
  struct Mark {
    size_t short_n, long_n;
    int64_t total_ns;
  };
  Mark mark() const { return {short_.size(), long_.size(), total_ns_}; }
  void rewind(const Mark& m) {
    short_.resize(m.short_n);
    long_.resize(m.long_n);
    total_ns_ = m.total_ns;
  }

  void sort() {
    radix_sort(short_);
    if (!std::is_sorted(long_.begin(), long_.end())) std::sort(long_.begin(), long_.end());
  }
  size_t size() const { return short_.size() + long_.size(); }
  int64_t total_ns() const { return total_ns_; }
  // The i-th smallest interval once sorted.
  int64_t at(size_t i) const {
    return i < short_.size() ? static_cast<int64_t>(short_[i]) : long_[i - short_.size()];
  }
  template <class F>
  void for_each(F&& f) const {
    for (const uint32_t x : short_) f(static_cast<int64_t>(x));
    for (const int64_t x : long_) f(x);
  }

 private:
  BigVector<uint32_t> short_;
  std::vector<int64_t> long_;
  int64_t total_ns_ = 0;
};

double ms(int64_t ns) { return static_cast<double>(ns) / kNsPerMs; }

size_t pct_index(size_t n, double p) {
  const long long idx = round_half_even((p / 100.0) * static_cast<double>(n - 1));
  return static_cast<size_t>(std::clamp<long long>(idx, 0, static_cast<long long>(n) - 1));
}

// Mean of the k largest intervals of a sorted pool, in milliseconds.
double slowest_mean_ms(const IntervalPool& pool, size_t k) {
  int64_t sum = 0;
  for (size_t i = pool.size() - k; i < pool.size(); ++i) sum += pool.at(i);
  return static_cast<double>(sum) / (static_cast<double>(k) * kNsPerMs);
}

// The interval at which the slowest intervals, summed from the slowest down, first reach 1% of
// the measured time (compared exactly, in integer nanoseconds).
int64_t integral_interval(const IntervalPool& pool) {
  const int64_t total = pool.total_ns();
  const int64_t need = total / 100 + (total % 100 != 0 ? 1 : 0);  // running * 100 >= total
  int64_t running = 0;
  for (size_t i = pool.size(); i-- > 0;) {
    running += pool.at(i);
    if (running >= need) return pool.at(i);
  }
  return pool.at(0);
}

// What the contributing segments add up to, besides their intervals.
struct RunTally {
  int64_t frames = 0;
  int64_t segments = 0;
  int64_t stuffing = 0;
  int64_t app_jank = 0;
  int64_t app_big_jank = 0;
  int64_t app_jank_ns = 0;
  int64_t late = 0, jank = 0, low = 0, big = 0, dropped = 0;  // against the panel

  void add(const SegmentTally& seg) {
    late += seg.panel.late;
    jank += seg.panel.jank;
    low += seg.panel.low;
    big += seg.panel.big;
    dropped += seg.panel.dropped;
    frames += seg.frames;
    ++segments;
    stuffing += seg.stuffing;
    app_jank += seg.app.jank;
    app_big_jank += seg.app.big_jank;
    app_jank_ns += seg.app.jank_ns;
  }
};

// Events per ten minutes of measured time.
double per_10min(int64_t count, double span_s) { return round_to(static_cast<double>(count) * 600.0 / span_s, 1); }

// `top_hz`: the highest refresh rate of the run, which caps the average.
FrameStats frame_stats(IntervalPool& pool, const RunTally& run, double hz, double top_hz, bool presented) {
  const int64_t frames = run.frames;
  pool.sort();
  const size_t n = pool.size();
  const double nd = static_cast<double>(n);
  const double period = 1000.0 / hz;
  const double span_s = static_cast<double>(pool.total_ns()) / kNsPerS;
  const double median = n % 2 == 1 ? ms(pool.at(n / 2)) : (ms(pool.at(n / 2 - 1)) + ms(pool.at(n / 2))) / 2;
  const double mean = static_cast<double>(pool.total_ns()) / (nd * kNsPerMs);

  const double jitter_ms = 0.1 * median;
  int64_t jitter = 0;
  double squares = 0;
  pool.for_each([&](int64_t ns) {
    const double x = ms(ns);
    jitter += std::abs(x - median) > jitter_ms;
    squares += (x - mean) * (x - mean);
  });

  const size_t k1 = std::max<size_t>(1, n / 100);
  const size_t k01 = std::max<size_t>(1, n / 1000);
  const double low1 = slowest_mean_ms(pool, k1);
  const double low01 = slowest_mean_ms(pool, k01);
  const double low_share = 100.0 * static_cast<double>(run.low) / nd;

  FrameStats r;
  r.frames = frames;
  r.segments = run.segments;
  r.span_s = round_to(span_s, 2);
  r.avg_fps = std::min(round_to(static_cast<double>(frames - 1) / span_s, 2), round_to(top_hz, 2));
  r.median_fps = round_to(1000.0 / median, 1);
  r.p50_ms = round_to(ms(pool.at(pct_index(n, 50))), 2);
  r.p90_ms = round_to(ms(pool.at(pct_index(n, 90))), 2);
  r.p95_ms = round_to(ms(pool.at(pct_index(n, 95))), 2);
  r.p99_ms = round_to(ms(pool.at(pct_index(n, 99))), 2);
  r.max_ms = round_to(ms(pool.at(n - 1)), 2);
  r.low_1pct_fps = round_to(1000.0 / low1, 1);
  r.low_1pct_ms = round_to(low1, 2);
  r.low_1pct_samples = static_cast<int64_t>(k1);
  r.low_01pct_fps = round_to(1000.0 / low01, 1);
  r.low_01pct_ms = round_to(low01, 2);
  r.low_01pct_samples = static_cast<int64_t>(k01);
  r.low_integral_fps = round_to(1000.0 / ms(integral_interval(pool)), 1);
  r.low_fps_pct = round_to(low_share, 1);
  r.jitter_pct = round_to(100.0 * static_cast<double>(jitter) / nd, 1);
  r.smooth_pct = round_to(100.0 - low_share, 1);
  r.jank_late = run.late;
  r.jank = run.jank;
  r.big_jank = run.big;
  if (presented) r.dropped_vsync = run.dropped;
  r.buffer_stuffing = presented ? run.stuffing : int64_t{0};
  r.stdev_ms = round_to(std::sqrt(squares / nd), 2);
  r.vsync_ms = round_to(period, 3);
  r.refresh_hz = hz;
  r.presented = presented;
  r.app_jank = run.app_jank;
  r.app_big_jank = run.app_big_jank;
  r.stutter_pct = round_to(100.0 * static_cast<double>(run.app_jank_ns) / static_cast<double>(pool.total_ns()), 1);
  r.app_jank_per_10min = per_10min(run.app_jank, span_s);
  r.app_big_jank_per_10min = per_10min(run.app_big_jank, span_s);
  return r;
}

// A second's rate is capped at the run's highest rate, to a tenth; no cap without one.
std::optional<double> series_cap(std::optional<double> hz) {
  if (hz && *hz != 0) return round_to(*hz, 1);
  return std::nullopt;
}

// Appends one segment's points to `out` and moves the offset past it, unless the segment keeps
// fewer than 3 frames after deduplication.
void append_segment_series(const Timestamps& ts, std::optional<double> cap, double window_s, double& offset,
                           FpsSeries& out) {
  SortedFrames sorted(ts);
  const double window_ns = window_s * kNsPerS;
  std::vector<std::pair<int64_t, int64_t>> windows;  // (window number, frames), ascending, no empty ones
  int64_t t0 = 0, last = 0;
  int64_t last_window_first = 0;
  bool first = true;
  const int64_t kept = walk_survivors(sorted.view(), SERIES_GAP_MS, [&](int64_t t) {
    if (first) {
      first = false;
      t0 = t;
    }
    // t >= t0, so truncation is the floor
    const auto w = static_cast<int64_t>((static_cast<double>(t - t0) / kNsPerS) / window_s);
    if (windows.empty() || windows.back().first != w) {
      last_window_first = t;
      windows.emplace_back(w, 1);
    } else {
      ++windows.back().second;
    }
    last = t;
  });
  if (kept < 3) return;

  // The last window counts only when at least half of it is covered.
  const double covered_s =
      (static_cast<double>(last - t0) - static_cast<double>(windows.back().first) * window_ns) / kNsPerS;
  const bool keep_last = covered_s >= 0.5 * window_s;
  if (!keep_last) windows.pop_back();

  for (size_t i = 0; i < windows.size(); ++i) {
    const auto [w, count] = windows[i];
    // A window's frames over its length; the last one, which the frames cover only in part,
    // at the pace of its own frames (a lone frame: over the part covered).
    double rate = static_cast<double>(count) / window_s;
    if (keep_last && i + 1 == windows.size())
      rate = count > 1 ? static_cast<double>(count - 1) / (static_cast<double>(last - last_window_first) / kNsPerS)
                       : static_cast<double>(count) / covered_s;
    double fps = round_to(rate, 1);
    if (cap) fps = std::min(fps, *cap);
    out.push_back({round_to(offset + static_cast<double>(w) * window_s, 1), fps});
  }
  offset += static_cast<double>(last - t0) / kNsPerS + window_s;
}

// Integer part, as the counter time bases match whole seconds (toward zero).
int64_t whole(double x) { return static_cast<int64_t>(std::trunc(x)); }

void append_raw_counts(const Timestamps& ts, std::vector<int64_t>& out) {
  if (ts.empty()) return;
  SortedFrames sorted(ts);
  const auto v = sorted.view();
  const int64_t t0 = v.front();
  int64_t second = 0, count = 0;
  for (const int64_t t : v) {
    const auto s = static_cast<int64_t>(static_cast<double>(t - t0) / kNsPerS);
    if (s != second) {
      if (count > 0) out.push_back(count);
      second = s;
      count = 0;
    }
    ++count;
  }
  out.push_back(count);
}

}  // namespace

Timestamps dedupe(const Timestamps& ts, double min_gap_ms) {
  SortedFrames sorted(ts);
  Timestamps out;
  walk_survivors(sorted.view(), min_gap_ms, [&](int64_t t) { out.push_back(t); });
  return out;
}

SegmentIntervals segment_intervals(const Timestamps& ts_ns, double hz, bool presented) {
  SegmentIntervals out;
  const SegmentTally tally =
      walk_segment(ts_ns, hz, presented, PanelPace(hz, {}),
                   [&](int64_t, int64_t ns, JankKind) { out.intervals_ms.push_back(ms(ns)); });
  if (!tally.counts) out.intervals_ms.clear();
  out.stuffing = tally.stuffing;
  out.frames = tally.frames;
  return out;
}

double percentile(const std::vector<double>& vals, double p) {
  if (vals.empty()) return 0.0;
  const size_t idx = pct_index(vals.size(), p);
  if (std::is_sorted(vals.begin(), vals.end())) return vals[idx];
  std::vector<double> sorted(vals);
  std::sort(sorted.begin(), sorted.end());
  return sorted[idx];
}

namespace {

RefreshChanges in_time_order(RefreshChanges changes) {
  std::sort(changes.begin(), changes.end(),
            [](const RefreshChange& a, const RefreshChange& b) { return a.from_ns < b.from_ns; });
  return changes;
}

// Pools the intervals of the given segments and builds the statistics record.
RunStats pooled_stats(std::span<const Timestamps* const> segments, double hz, bool presented,
                    const RefreshChanges& changes) {
  const RefreshChanges ordered = in_time_order(changes);
  const PanelPace panel(hz, ordered);
  double top_hz = hz;
  for (const auto& c : ordered) top_hz = std::max(top_hz, c.hz);
  size_t upper = 0;
  for (const Timestamps* seg : segments) upper += seg->empty() ? 0 : seg->size() - 1;
  IntervalPool pool;
  pool.reserve(upper);
  RunTally run;
  for (const Timestamps* seg : segments) {
    const auto mark = pool.mark();
    const SegmentTally tally = walk_segment(*seg, hz, presented, panel, [&](int64_t, int64_t ns, JankKind) { pool.add(ns); });
    if (!tally.counts) {
      pool.rewind(mark);
      continue;
    }
    run.add(tally);
  }
  RunStats out;
  if (pool.size() < 2)
    out.figures = TooFewFrames{run.frames};
  else
    out.figures = frame_stats(pool, run, hz, top_hz, presented);
  return out;
}

}  // namespace

void judge_intervals(const Segments& segments, double hz, const RefreshChanges& changes,
                     const std::function<void(int64_t end_ns, int64_t ns, JankKind kind)>& take) {
  const RefreshChanges ordered = in_time_order(changes);
  const PanelPace panel(hz, ordered);
  for (const auto& seg : segments) {
    // A segment counts from its second interval on: its first waits until then.
    std::optional<std::tuple<int64_t, int64_t, JankKind>> first;
    bool passed = false;
    walk_segment(seg, hz, true, panel, [&](int64_t end, int64_t ns, JankKind kind) {
      if (!passed && !first) {
        first.emplace(end, ns, kind);
        return;
      }
      if (first) {
        std::apply(take, *first);
        first.reset();
      }
      passed = true;
      take(end, ns, kind);
    });
  }
}

RunStats stats_segmented(const Segments& segments, double hz, bool presented, const RefreshChanges& changes) {
  std::vector<const Timestamps*> refs;
  refs.reserve(segments.size());
  for (const auto& seg : segments) refs.push_back(&seg);
  return pooled_stats(refs, hz, presented, changes);
}

RunStats stats(const Timestamps& ts_ns, double hz, bool presented, const RefreshChanges& changes) {
  const Timestamps* one[] = {&ts_ns};
  return pooled_stats(one, hz, presented, changes);
}

FpsSeries fps_series_segmented(const Segments& segments, std::optional<double> hz, double window_s) {
  const auto cap = series_cap(hz);
  FpsSeries out;
  double offset = 0.0;
  for (const auto& seg : segments) append_segment_series(seg, cap, window_s, offset, out);
  return out;
}

FpsSeries fps_series(const Timestamps& ts_ns, std::optional<double> hz, double window_s) {
  FpsSeries out;
  double offset = 0.0;
  append_segment_series(ts_ns, series_cap(hz), window_s, offset, out);
  return out;
}

FpsSeries ArrivingSeries::add(const std::vector<int64_t>& frames, double hz) {
  FpsSeries points;
  const double gap_ns = SERIES_GAP_MS * kNsPerMs;
  for (const int64_t t : frames) {
    if (!origin_) {
      origin_ = last_ = t;
      count_ = 1;
      continue;
    }
    if (!(static_cast<double>(t - last_) > gap_ns)) continue;
    last_ = t;
    const auto w = static_cast<int64_t>(static_cast<double>(t - *origin_) / kNsPerS);
    if (w != window_) {
      const double fps = static_cast<double>(count_);
      points.push_back({static_cast<double>(window_), hz != 0 ? std::min(fps, round_to(hz, 1)) : fps});
      window_ = w;
      count_ = 0;
    }
    ++count_;
  }
  return points;
}

LiveFrameRates::Added LiveFrameRates::add(double now, const std::vector<int64_t>& frames, double hz) {
  Added out;
  if (frames.empty()) return out;
  const double offset = now - static_cast<double>(frames.back()) / kNsPerS;
  if (!offset_s_ || offset < *offset_s_) offset_s_ = offset;
  const auto gap = coverage_.note(frames.front(), frames.back());
  if (unseen_ == Unseen::rated_over_seen_time && gap) {
    // A frame stands for the interval that ends with it, so the unseen frames, at the
    // reading's own pace, stand for the time from one interval after the newest seen frame
    // to the reading's first.
    const auto n = static_cast<int64_t>(frames.size());
    const int64_t pace = n > 1 ? (frames.back() - frames.front()) / (n - 1) : 0;
    if (gap->after_ns + pace < gap->before_ns) unseen_ns_.emplace_back(gap->after_ns + pace, gap->before_ns);
  }
  out.points = series_.add(frames, hz);
  for (const FpsPoint& p : out.points) {
    const auto fps = live_rate(p, hz);
    if (!fps) continue;
    // Window t ends where window t + 1 begins.
    out.live.push_back({*offset_s_ + window_from_ns(p.t + 1) / kNsPerS, *fps});
  }
  if (!out.points.empty()) {
    // Later seconds begin after the last one given out.
    const double given_end_ns = window_from_ns(out.points.back().t + 1);
    std::erase_if(unseen_ns_, [&](const auto& u) { return static_cast<double>(u.second) <= given_end_ns; });
  }
  return out;
}

std::optional<double> LiveFrameRates::live_rate(const FpsPoint& p, double hz) const {
  const double from_ns = window_from_ns(p.t);
  const double to_ns = window_from_ns(p.t + 1);
  double unseen = 0;
  for (const auto& [a, b] : unseen_ns_)
    unseen += std::max(0.0, std::min(to_ns, static_cast<double>(b)) - std::max(from_ns, static_cast<double>(a)));
  if (unseen == 0) return p.fps;
  const double seen_s = (kNsPerS - unseen) / kNsPerS;
  if (seen_s < 0.5) return std::nullopt;
  // Below the cap p.fps is the second's frame count; at the cap, so is the rate over the time seen.
  const double rate = round_to(p.fps / seen_s, 1);
  return hz != 0 ? std::min(rate, round_to(hz, 1)) : rate;
}

double LiveFrameRates::window_from_ns(double t) const {
  return static_cast<double>(*series_.origin()) + t * kNsPerS;
}

CounterSeriesStats counter_series_stats(const std::vector<CounterSample>& samples, double started, double hz) {
  std::map<int64_t, std::pair<double, int64_t>> rates;  // second -> (sum of rates, how many)
  for (size_t i = 1; i < samples.size(); ++i) {
    const auto [ta, ca] = samples[i - 1];
    const auto [tb, cb] = samples[i];
    const double dt = tb - ta;
    if (!(dt > 0) || cb < ca) continue;
    auto& slot = rates[whole(tb - started)];
    slot.first += static_cast<double>(cb - ca) / dt;
    ++slot.second;
  }

  CounterSeriesStats out;
  double fps_sum = 0;
  for (const auto& [second, acc] : rates) {
    const double fps = std::min(round_to(acc.first / static_cast<double>(acc.second), 1), hz);
    fps_sum += fps;
    out.series.push_back({static_cast<double>(second), fps});
  }

  CounterStats s;
  if (!rates.empty()) s.avg_fps = round_to(std::min(fps_sum / static_cast<double>(rates.size()), hz), 2);
  s.frames = samples.empty() ? int64_t{0} : samples.back().second - samples.front().second;
  s.span_s = samples.empty() ? 0.0 : round_to(samples.back().first - samples.front().first, 1);
  s.refresh_hz = hz;
  out.stats.figures = s;
  return out;
}

void add_sampled_average(RunStats& stats, const FpsSeries& series) {
  if (series.empty()) return;
  double sum = 0;
  for (const FpsPoint& point : series) sum += point.fps;
  stats.avg_fps_sampled = round_to(sum / static_cast<double>(series.size()), 2);
}

std::vector<int64_t> trace_gap_seconds(const std::vector<CounterSample>& counter, const FpsSeries& series) {
  std::map<int64_t, double> rates;  // whole second -> the last pair's rate there
  for (size_t i = 1; i < counter.size(); ++i) {
    const auto [ta, ca] = counter[i - 1];
    const auto [tb, cb] = counter[i];
    const double dt = tb - ta;
    if (!(dt > 0) || cb < ca) continue;
    rates[whole(tb)] = static_cast<double>(cb - ca) / dt;
  }
  std::vector<int64_t> gaps;
  if (rates.empty()) return gaps;
  for (const FpsPoint& point : series) {
    const int64_t s = whole(point.t);
    const auto it = rates.find(s);
    if (it != rates.end() && it->second - point.fps > 15) gaps.push_back(s);
  }
  return gaps;
}

std::vector<int64_t> raw_frame_counts(const Segments& segments) {
  std::vector<int64_t> out;
  for (const auto& seg : segments) append_raw_counts(seg, out);
  return out;
}

std::vector<int64_t> raw_frame_counts(const Timestamps& ts_ns) {
  std::vector<int64_t> out;
  append_raw_counts(ts_ns, out);
  return out;
}

}  // namespace corvane
