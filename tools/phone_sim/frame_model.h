// The simulated phone's frames: a deterministic function of the time since the scenario
// started. The frame counter of the SurfaceFlinger dump, the latency dump and the Perfetto
// traces of the simulated phone all come from here, so a test can compute exactly what the
// program should see.
//
// Times are integer nanoseconds since the scenario's start ("model time"). The phone's own
// clock (CLOCK_MONOTONIC, the clock of every timestamp the phone prints) is
// `boot_ns + model time`; `PhoneClock` below converts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::phone_sim {

// The display's refresh rate from `from_s` (seconds of model time) on.
struct RateStep {
  double from_s = 0;
  double hz = 60;
};

// How the foreground app renders.
struct FrameSpec {
  double fps = 60;                 // nominal frame rate the app aims at (capped by the display)
  std::vector<RateStep> refresh;   // display rate over time; empty means 60 Hz throughout
  double jitter_ms = 0.15;         // present times scatter around their vsync by up to this
  double miss_rate = 0;            // share of frames that miss one extra vsync
  double dup_rate = 0;             // share of frames whose trace event is written twice
  double burst_every_s = 0;        // a jank burst every this many seconds (0: none) ...
  double burst_offset_s = 0;       // ... starting this far into the scenario ...
  double burst_len_s = 0;          // ... lasting this long, ...
  int burst_extra = 2;             // ... in which frames take up to this many extra vsyncs
  int burst_min_extra = 1;         // ... and at least this many (a hitch of a known length)
  double start_s = 0;              // first frame no earlier than this (may be negative: the
                                   // app rendered before the scenario started)
  double stop_s = -1;              // no frame presented after this (negative: never stops)
  int64_t counter_base = 0;        // the layer's frame counter at the scenario's start
  uint64_t seed = 1;               // varies jitter and misses between scenarios
};

struct Frame {
  int64_t index = 0;        // 0, 1, 2 … in presentation order
  int64_t desired_ns = 0;   // the vsync the app aimed at (latency dump column 1)
  int64_t present_ns = 0;   // when the frame reached the screen (column 2)
  int64_t ready_ns = 0;     // when its buffer was ready (column 3)
  int64_t latch_ns = 0;     // when SurfaceFlinger took it (one vsync before presenting)
  int extra_vsyncs = 0;     // vsyncs it was late by (missed vsync or jank burst)
  bool duplicate = false;   // a trace writes this frame's event twice
};

class FrameModel {
 public:
  explicit FrameModel(FrameSpec spec);

  // Frames whose present time t satisfies from_ns < t <= to_ns, in order.
  std::vector<Frame> frames_between(int64_t from_ns, int64_t to_ns) const;
  // Frames whose latch time is at or before t_ns, the last `count` of them (fewer when
  // the app has not rendered that many). Frames latched but not yet presented at t_ns
  // are what the latency dump shows as pending.
  std::vector<Frame> recent_frames(int64_t t_ns, int count) const;
  // Number of frames presented at or before t_ns.
  int64_t presented_at(int64_t t_ns) const;
  // The layer's frame counter at t_ns: counter_base at time 0, plus the frames presented
  // since (minus those presented between t_ns and 0 for a negative t_ns).
  int64_t counter_at(int64_t t_ns) const { return spec_.counter_base + presented_at(t_ns) - presented_at(0); }
  // The display's refresh rate and vsync period at a time.
  double refresh_hz_at(int64_t t_ns) const;
  int64_t vsync_period_ns_at(int64_t t_ns) const;

  const FrameSpec& spec() const { return spec_; }

 private:
  // Calls `fn(frame)` for frames in presentation order until it returns false.
  template <class Fn>
  void walk(Fn fn) const;
  int64_t vsync_at_or_after(int64_t t_ns) const;

  FrameSpec spec_;
  std::vector<int64_t> step_ns_;   // start of each refresh step
  std::vector<int64_t> period_ns_; // its vsync period
};

// The vsync period in ns for a rate: 60 Hz gives 16666666 or 16666667 depending on how
// the vendor rounds (`round_up`).
int64_t period_for_hz(double hz, bool round_up = false);

// The phone's clock: the wall time the scenario started (stored in the state folder on
// first use, shared by the scenario's phones) and the phone's uptime then.
struct PhoneClock {
  int64_t origin_wall_ns = 0;  // wall clock (CLOCK_REALTIME) at model time 0
  int64_t boot_ns = 0;         // phone CLOCK_MONOTONIC at model time 0

  int64_t model_now_ns() const;  // model time now
  int64_t phone_ns(int64_t model_ns) const { return boot_ns + model_ns; }
  int64_t model_ns(int64_t phone_ns) const { return phone_ns - boot_ns; }
};

// Reads the state folder's clock, creating it (origin = now) when missing; `boot_s` is the
// phone's uptime at the origin.
PhoneClock load_clock(const std::filesystem::path& state_dir, double boot_s);

}  // namespace corvane::phone_sim
