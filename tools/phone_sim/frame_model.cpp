/*
 * Simulates when an app's frames reach the display, from a frame spec and a list of refresh rates.
 * One walk generates the frames in order, and the range, recent and count queries pass it a
 * callback that filters them and says when to stop. Nothing is cached: a query replays the
 * timeline from the first frame, and seeded draws make the replay identical. The clock half turns
 * wall time into model time through an origin kept in a file, so separate processes share one
 * timeline.
 */
#include "frame_model.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

namespace corvane::phone_sim {

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A uniform number in [0, 1) drawn from (seed, index, stream).
double uniform(uint64_t seed, int64_t index, uint64_t stream) {
  // Hashing the index and stream instead of advancing a generator keeps draws independent of
  // order, so a new stream leaves the others' values unchanged.
  uint64_t h = mix(seed * 0x100000001b3ULL ^ mix(static_cast<uint64_t>(index) * 31 + stream));
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so 1.0 is never
  // reached.
  return static_cast<double>(h >> 11) / 9007199254740992.0;
}

constexpr int64_t NS = 1000000000;

}  // namespace

int64_t period_for_hz(double hz, bool round_up) {
  if (hz <= 0) hz = 60;
  // The 1e-6 slack keeps an exact period from slipping by 1 ns through floating-point error; 60 Hz
  // gives 16666666 rounded down and 16666667 rounded up.
  double p = 1e9 / hz;
  return static_cast<int64_t>(round_up ? std::ceil(p - 1e-6) : std::floor(p + 1e-6));
}

FrameModel::FrameModel(FrameSpec spec) : spec_(std::move(spec)) {
  if (spec_.refresh.empty()) spec_.refresh.push_back({0, 60});
  std::stable_sort(spec_.refresh.begin(), spec_.refresh.end(),
                   [](const RateStep& a, const RateStep& b) { return a.from_s < b.from_s; });
  for (size_t i = 0; i < spec_.refresh.size(); ++i) {
    int64_t start = i == 0 ? 0 : static_cast<int64_t>(std::llround(spec_.refresh[i].from_s * 1e9));
    step_ns_.push_back(start);
    period_ns_.push_back(period_for_hz(spec_.refresh[i].hz));
  }
}

double FrameModel::refresh_hz_at(int64_t t_ns) const {
  size_t i = 0;
  while (i + 1 < step_ns_.size() && step_ns_[i + 1] <= t_ns) ++i;
  return spec_.refresh[i].hz;
}

int64_t FrameModel::vsync_period_ns_at(int64_t t_ns) const {
  size_t i = 0;
  while (i + 1 < step_ns_.size() && step_ns_[i + 1] <= t_ns) ++i;
  return period_ns_[i];
}

int64_t FrameModel::vsync_at_or_after(int64_t t_ns) const {
  size_t i = 0;
  while (i + 1 < step_ns_.size() && step_ns_[i + 1] <= t_ns) ++i;
  int64_t s = step_ns_[i], p = period_ns_[i];
  // The first rate also holds before time 0 (frames from before the scenario started).
  int64_t a = t_ns - s;
  // Rounds up on both sides of zero: with p = 10, a = 25 gives 3 and a = -25 gives -2, since
  // division truncates toward zero.
  int64_t j = a >= 0 ? (a + p - 1) / p : -((-a) / p);
  int64_t v = s + j * p;
  // A new rate starts its own grid at its step. With 60 Hz until 1 s, t = 999999999 would give
  // 1016666626, so the step at 1000000000 is returned.
  if (i + 1 < step_ns_.size() && v >= step_ns_[i + 1]) v = step_ns_[i + 1];
  return v;
}

template <class Fn>
void FrameModel::walk(Fn fn) const {
  if (spec_.fps <= 0) return;
  // A negative stop means no end, so the callback must eventually return false.
  const int64_t stop = spec_.stop_s < 0 ? INT64_MAX : static_cast<int64_t>(spec_.stop_s * 1e9);
  // The app's first frame lands somewhere in its first interval (a phase of its own).
  double ideal = spec_.start_s * 1e9 + uniform(spec_.seed, -1, 7) * 1e9 / spec_.fps;
  int64_t prev_vsync = std::numeric_limits<int64_t>::min();  // frames may come from before model time 0
  for (int64_t k = 0;; ++k) {
    auto ideal_ns = static_cast<int64_t>(ideal);
    if (ideal_ns > stop) return;
    const int64_t period = vsync_period_ns_at(ideal_ns);
    // A frame ready a hair after a vsync still makes it (rounding of the cadence).
    const int64_t desired = vsync_at_or_after(ideal_ns - period / 8);
    int extra = 0;
    if (spec_.burst_every_s > 0 && spec_.burst_len_s > 0) {
      double s = ideal / 1e9 - spec_.burst_offset_s;
      if (s >= 0 && std::fmod(s, spec_.burst_every_s) < spec_.burst_len_s)
        extra = spec_.burst_min_extra +
                static_cast<int>(uniform(spec_.seed, k, 2) * std::max(1, spec_.burst_extra - spec_.burst_min_extra + 1));
    }
    if (extra == 0 && uniform(spec_.seed, k, 1) < spec_.miss_rate) extra = 1;
    int64_t v = desired;
    // Steps one vsync at a time so a delay crossing a rate change follows both grids; the + 1 is
    // needed because a vsync maps to itself.
    for (int e = 0; e < extra; ++e) v = vsync_at_or_after(v + 1);
    // Two frames can't share a vsync, so a late frame pushes its successor back, which
    // extra_vsyncs then counts too.
    if (v <= prev_vsync) v = vsync_at_or_after(prev_vsync + 1);
    const int64_t vp = vsync_period_ns_at(v);
    Frame f;
    f.index = k;
    f.desired_ns = desired;
    const double jitter = std::min(spec_.jitter_ms * 1e6, 0.3 * static_cast<double>(vp));
    f.present_ns = v + static_cast<int64_t>((uniform(spec_.seed, k, 3) * 2 - 1) * jitter);
    f.latch_ns = v - vp;
    f.ready_ns = f.latch_ns - static_cast<int64_t>((0.1 + 0.5 * uniform(spec_.seed, k, 4)) * static_cast<double>(vp));
    f.extra_vsyncs = static_cast<int>((v - desired + vp / 2) / vp);
    f.duplicate = uniform(spec_.seed, k, 5) < spec_.dup_rate;
    if (!fn(f)) return;
    prev_vsync = v;
    // The app keeps its cadence; after falling behind by more than a vsync it waits for
    // the display again, as Choreographer does.
    // An app at the display's rate, or at a whole fraction of it, paces on vsyncs.
    double hz = refresh_hz_at(v);
    double ratio = hz / std::min(spec_.fps, hz);
    // Whole ratios step by the truncated period, so the cadence doesn't drift off the grid: 30 fps
    // at 120 Hz steps 4 vsyncs, while 24 fps at 60 Hz has ratio 2.5 and steps about 41.67 ms.
    double step = std::fabs(ratio - std::round(ratio)) < 0.01 ? static_cast<double>(vp) * std::round(ratio)
                                                               : 1e9 / std::min(spec_.fps, hz);
    // With the period / 8 allowance, an on-time frame lands less than 7/8 of a period after its
    // ideal time, so reaching that means it was delayed.
    if (static_cast<double>(v) - ideal >= 0.875 * static_cast<double>(period)) ideal = static_cast<double>(v);
    ideal += step;
  }
}

std::vector<Frame> FrameModel::frames_between(int64_t from_ns, int64_t to_ns) const {
  std::vector<Frame> out;
  walk([&](const Frame& f) {
    if (f.latch_ns > to_ns) return false;
    // Open at the start and closed at the end, so adjacent ranges don't count a frame twice.
    if (f.present_ns > from_ns && f.present_ns <= to_ns) out.push_back(f);
    return true;
  });
  return out;
}

std::vector<Frame> FrameModel::recent_frames(int64_t t_ns, int count) const {
  std::vector<Frame> ring;
  if (count <= 0) return ring;
  ring.reserve(static_cast<size_t>(count));
  size_t next = 0;
  walk([&](const Frame& f) {
    if (f.latch_ns > t_ns) return false;
    if (ring.size() < static_cast<size_t>(count)) {
      ring.push_back(f);
    } else {
      ring[next] = f;
      next = (next + 1) % ring.size();
    }
    return true;
  });
  // Once full, next points at the oldest frame, so rotating there restores time order; before that
  // it is 0 and nothing moves.
  std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(next), ring.end());
  return ring;
}

int64_t FrameModel::presented_at(int64_t t_ns) const {
  int64_t n = 0;
  walk([&](const Frame& f) {
    if (f.latch_ns > t_ns) return false;
    // A frame already latched but not yet presented is passed over without ending the walk.
    if (f.present_ns <= t_ns) ++n;
    return true;
  });
  return n;
}

int64_t PhoneClock::model_now_ns() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * NS + ts.tv_nsec - origin_wall_ns;
}

PhoneClock load_clock(const std::filesystem::path& state_dir, double boot_s) {
  namespace fs = std::filesystem;
  PhoneClock c;
  c.boot_ns = static_cast<int64_t>(boot_s * 1e9);
  fs::path file = state_dir / "clock";
  auto read = [&]() {
    std::ifstream in(file);
    return static_cast<bool>(in >> c.origin_wall_ns);
  };
  if (read()) return c;
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  c.origin_wall_ns = static_cast<int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
  // Written aside and linked into place, so that two first commands agree on one origin.
  fs::path tmp = state_dir / ("clock." + std::to_string(getpid()));
  {
    std::ofstream out(tmp);
    out << c.origin_wall_ns << '\n';
  }
  // link fails if the name exists, where a rename would replace the winner's origin; the loser
  // then reads that file. The inner scope above closes the stream first, so the linked file is
  // already written out.
  int rc = link(tmp.c_str(), file.c_str());
  fs::remove(tmp, ec);
  if (rc != 0) read();
  return c;
}

}  // namespace corvane::phone_sim
