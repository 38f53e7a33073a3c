// What the simulated phone's Perfetto writes, as a function of the scenario's frame model:
// FrameTimeline events for the app's layer (every frame of the model) and for System UI's
// layers, and "gfx" atrace slices as ftrace print events. Tests use the same functions to
// know exactly which timestamps a capture must yield.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "dumps.h"
#include "frame_model.h"
#include "scenario.h"

namespace corvane::phone_sim::perfetto {

// The trace clock (BOOTTIME) at a model time.
int64_t boottime_ns(const PhoneContext& phone, int64_t model_ns);
// Android 12 writes the frame timeline on CLOCK_MONOTONIC (3), later versions on BOOTTIME (6).
uint32_t frame_timeline_clock(const Device& d);
// False when the scenario's phone has "perfetto": {"frametimeline": false}: its
// SurfaceFlinger writes no frame timeline (the trace then has only the gfx slices).
bool frame_timeline_enabled(const PhoneContext& phone);

// Model times of an app frame's events. The actual surface frame starts two vsyncs before
// the vsync it is shown on and ends when its buffer is ready; its buffer is released
// 0.4 ms after it is presented (the "releaseBufferCallback" slice, 50 µs long).
int64_t frame_start_model(const FrameModel& model, const Frame& f);
int64_t frame_release_model(const Frame& f);

// The app layer's name in the frame timeline ("TX - " and the layer's name) and the name of
// its buffer queue in release slices.
std::string app_timeline_layer(const PhoneContext& phone, int64_t model_ns);
std::string app_queue_name(const PhoneContext& phone, int64_t model_ns);

struct TraceOptions {
  bool frame_timeline = true;  // the config asks for android.surfaceflinger.frametimeline
  bool gfx = true;             // the config asks for linux.ftrace with the gfx category
};

// Builds the packets of one capture, window by window.
class TraceWriter {
 public:
  TraceWriter(const PhoneContext& phone, TraceOptions options);

  // Clock snapshot and the first packets, at the capture's start.
  std::string begin(int64_t model_ns);
  // Everything that happened in (from, to]: frames presented then, their slices.
  std::string window(int64_t from_model, int64_t to_model);
  // At the end: the start of the frame in flight (it never gets its end) and a last snapshot.
  std::string end(int64_t model_ns);

 private:
  std::string snapshot(int64_t model_ns) const;

  const PhoneContext& phone_;
  TraceOptions options_;
  int64_t cookie_ = 1000;
  int64_t last_snapshot_ = 0;
  std::string app_layer_, app_queue_, status_bar_, nav_bar_;
};

}  // namespace corvane::phone_sim::perfetto
