/*
 * Turns the frames of the simulated phone's model into trace packets, returned as byte strings for
 * the caller to append to one file. A capture calls `begin` once, then `window` for adjoining
 * intervals, then `end` with the time the last interval ended. Between calls the writer carries
 * the cookie counter, which pairs start packets with end packets, and the time of the last clock
 * snapshot. Times stay in model time until a packet is built.
 */
#include "sim_trace.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>

#include "trace_writer.h"

namespace corvane::phone_sim::perfetto {

namespace w = tp::write;

namespace {

constexpr int32_t kSurfaceFlingerPid = 640;
constexpr int32_t kSystemUiPid = 1800;
constexpr uint32_t kFrameSeq = 1, kFtraceSeq = 2, kClockSeq = 3;
constexpr int64_t kSecond = 1'000'000'000;

w::Print print(int64_t ts, int32_t tid, std::string line) { return {ts, static_cast<uint32_t>(tid), std::move(line)}; }

}  // namespace

// BOOTTIME runs on during suspend and MONOTONIC does not, hence the added suspended time. It does
// not depend on `model_ns`, so callers can undo the shift by subtracting the value at 0.
int64_t boottime_ns(const PhoneContext& phone, int64_t model_ns) {
  return phone.clock.phone_ns(model_ns) + suspended_ns(phone.device);
}

uint32_t frame_timeline_clock(const Device& d) { return d.android <= 12 ? w::kMonotonic : w::kBoottime; }

// Without an explicit setting the answer is true: also for a file that cannot be read or parsed, a
// field of the wrong type, or a serial that is not listed.
bool frame_timeline_enabled(const PhoneContext& phone) {
  std::ifstream in(phone.scenario.path);
  if (!in) return true;
  try {
    const auto doc = nlohmann::json::parse(in, nullptr, true, true);
    for (const auto& dev : doc.value("devices", nlohmann::json::array()))
      if (dev.value("serial", "") == phone.device.serial && dev.contains("perfetto"))
        return dev["perfetto"].value("frametimeline", true);
  } catch (...) {
  }
  return true;
}

int64_t frame_start_model(const FrameModel& model, const Frame& f) {
  return f.latch_ns - model.vsync_period_ns_at(f.latch_ns);
}

int64_t frame_release_model(const Frame& f) { return f.present_ns + 400'000; }

std::string app_timeline_layer(const PhoneContext& phone, int64_t model_ns) {
  for (const Layer& l : layers_at(phone, model_ns))
    if (l.app_frames) return "TX - " + l.name;
  return "TX - " + phone.device.foreground.package;
}

// Activity ".ui.MainActivity" on layer id 1234 gives "VRI[MainActivity]#34"; a name without a dot
// is used whole, because npos + 1 wraps to 0.
std::string app_queue_name(const PhoneContext& phone, int64_t model_ns) {
  const App& a = phone.device.foreground;
  for (const Layer& l : layers_at(phone, model_ns)) {
    if (!l.app_frames) continue;
    if (a.kind == "surfaceview") return l.name;  // SurfaceView[pkg/Activity]@0(BLAST)#id
    // A window's buffer queue is named after its view root: VRI[Activity]#n.
    return "VRI[" + a.activity.substr(a.activity.rfind('.') + 1) + "]#" + std::to_string(l.id % 100);
  }
  return "VRI[" + a.package + "]#0";
}

// Layer names are looked up once and kept for the whole capture. A bar that is not found leaves
// its name empty, and `window` skips it. `phone` is held by reference and must outlive the writer.
TraceWriter::TraceWriter(const PhoneContext& phone, TraceOptions options) : phone_(phone), options_(options) {
  const int64_t now = phone.clock.model_now_ns();
  app_layer_ = app_timeline_layer(phone, now);
  app_queue_ = app_queue_name(phone, now);
  for (const Layer& l : layers_at(phone, now)) {
    if (l.type != "Buffer") continue;
    if (l.name.rfind("StatusBar", 0) == 0) status_bar_ = l.name;
    if (l.name.rfind("NavigationBar", 0) == 0) nav_bar_ = l.name;
  }
}

std::string TraceWriter::snapshot(int64_t model_ns) const {
  const int64_t mono = phone_.clock.phone_ns(model_ns);
  const int64_t real = phone_.clock.origin_wall_ns + model_ns;
  return w::framed(w::clock_snapshot(
      {{w::kRealtime, real}, {w::kMonotonic, mono}, {w::kBoottime, mono + suspended_ns(phone_.device)}}, kClockSeq));
}

std::string TraceWriter::begin(int64_t model_ns) {
  last_snapshot_ = model_ns;
  return snapshot(model_ns);
}

std::string TraceWriter::window(int64_t from, int64_t to) {
  std::string out;
  if (to - last_snapshot_ >= 10 * kSecond) {
    out += snapshot(to);
    last_snapshot_ = to;
  }
  const FrameModel& model = phone_.model;
  const uint32_t clock = frame_timeline_clock(phone_.device);
  // Frame-timeline times on their own clock; slices on BOOTTIME.
  auto ft = [&](int64_t model_ns) {
    return clock == w::kMonotonic ? phone_.clock.phone_ns(model_ns) : boottime_ns(phone_, model_ns);
  };
  auto boot = [&](int64_t model_ns) { return boottime_ns(phone_, model_ns); };

  std::map<int64_t, int64_t> display;  // presented vsync -> its present time
  std::vector<w::Print> prints;
  const int32_t pid = phone_.device.app_pid;
  // Judged once, at the window's end: an app that left the front midway contributes no frames for
  // the whole window.
  const bool front = app_in_front(phone_.device, to);

  // Writes four packets with two cookies: starting from 1000, the expected span opens and closes
  // with 1000, the actual one with 1001. The jank fields are set after the expected packet is out,
  // so they describe the actual one.
  auto surface = [&](const std::string& layer, int32_t layer_pid, int64_t token, int64_t start, int64_t end,
                     int64_t exp_start, int64_t exp_end, bool late) {
    w::SurfaceFrame s{cookie_, token, token + 1, layer_pid, layer};
    out += w::framed(w::expected_surface_start(ft(exp_start), clock, kFrameSeq, s));
    out += w::framed(w::frame_end(ft(exp_end), clock, kFrameSeq, cookie_++));
    s.cookie = cookie_;
    s.jank = late ? w::kAppDeadline : w::kJankNone;
    s.present = late ? w::kLate : w::kOnTime;
    s.on_time = !late;
    out += w::framed(w::actual_surface_start(ft(start), clock, kFrameSeq, s));
    out += w::framed(w::frame_end(ft(end), clock, kFrameSeq, cookie_++));
  };

  if (front) {
    for (const Frame& f : model.frames_between(from, to)) {
      const int64_t vp = model.vsync_period_ns_at(f.latch_ns);
      const int64_t vsync = f.latch_ns + vp;
      const int64_t start = frame_start_model(model, f);
      const bool late = f.extra_vsyncs > 0;
      if (options_.frame_timeline) {
        const int writes = f.duplicate ? 2 : 1;
        // A duplicate keeps its token and times but gets new cookies, so it reads as two slices.
        // With a 10 ms period, a frame aimed at 100 ms is expected from 80 to 90 ms.
        for (int k = 0; k < writes; ++k)
          surface(app_layer_, pid, 10'000 + f.index, start, f.ready_ns, f.desired_ns - 2 * vp, f.desired_ns - vp, late);
      }
      display[vsync] = f.present_ns;
      if (options_.gfx) {
        // B opens a slice and E closes the latest open one on the same thread. Queue and release
        // slices use different threads, so they cannot close each other.
        prints.push_back(print(boot(f.ready_ns - 300'000), pid + 30, "B|" + std::to_string(pid) + "|queueBuffer"));
        prints.push_back(print(boot(f.ready_ns - 240'000), pid + 30, "E|" + std::to_string(pid)));
        const std::string release = "releaseBufferCallback - " + app_queue_ + "(f:0,a:" + (late ? "2" : "1") + ")";
        const int64_t r = frame_release_model(f);
        prints.push_back(print(boot(r), pid + 11, "B|" + std::to_string(pid) + "|" + release));
        prints.push_back(print(boot(r + 50'000), pid + 11, "E|" + std::to_string(pid)));
      }
    }
  }
  // System UI: the status bar redraws its clock every second, the navigation bar every 5 s.
  for (int64_t s = from / kSecond + 1; s * kSecond <= to; ++s) {
    // For a `from` of 2.0 s or 2.5 s the loop starts at second 3, so adjoining windows never draw
    // the same second twice.
    for (const auto* bar : {&status_bar_, &nav_bar_}) {
      if (bar->empty() || (bar == &nav_bar_ && s % 5 != 0)) continue;
      const int64_t t0 = s * kSecond + (bar == &nav_bar_ ? 2'000'000 : 0);
      const int64_t vp = model.vsync_period_ns_at(t0);
      if (options_.frame_timeline)
        surface("TX - " + *bar, kSystemUiPid, 900'000 + s * 2 + (bar == &nav_bar_), t0, t0 + vp / 3, t0, t0 + vp,
                false);
      if (options_.gfx) {
        const std::string queue = bar == &status_bar_ ? "VRI[StatusBar]#3" : "VRI[NavigationBar0]#4";
        const int64_t r = t0 + 2 * vp + 400'000;
        prints.push_back(print(boot(r), kSystemUiPid + 9,
                               "B|" + std::to_string(kSystemUiPid) + "|releaseBufferCallback - " + queue + "(f:0,a:1)"));
        prints.push_back(print(boot(r + 40'000), kSystemUiPid + 9, "E|" + std::to_string(kSystemUiPid)));
      }
      const int64_t vs = t0 + 2 * vp;
      // An app frame already on this vsync keeps its own present time.
      if (!display.count(vs)) display[vs] = vs;
    }
  }
  // SurfaceFlinger's display frames, written after the layers' frames.
  for (const auto& [vsync, present] : display) {
    // One nanosecond before the vsync lies in the interval that it ends, so a refresh step
    // starting exactly at the vsync does not change this frame's period.
    const int64_t vp = model.vsync_period_ns_at(vsync - 1);
    if (options_.frame_timeline) {
      w::DisplayFrame d{cookie_, 20'000'000 + vsync / 1000, kSurfaceFlingerPid};
      out += w::framed(w::expected_display_start(ft(vsync - vp), clock, kFrameSeq, d));
      out += w::framed(w::frame_end(ft(vsync), clock, kFrameSeq, cookie_++));
      d.cookie = cookie_;
      out += w::framed(w::actual_display_start(ft(vsync - vp + 60'000), clock, kFrameSeq, d));
      // The lower bound keeps the end at least 60 µs after the start when jitter puts the present
      // time early.
      out += w::framed(w::frame_end(ft(std::max(present, vsync - vp + 120'000)), clock, kFrameSeq, cookie_++));
    }
    if (options_.gfx) {
      // The pid inside the text is written out and must match kSurfaceFlingerPid.
      prints.push_back(print(boot(vsync - vp + 200'000), kSurfaceFlingerPid, "B|640|latchBuffer"));
      prints.push_back(print(boot(vsync - vp + 260'000), kSurfaceFlingerPid, "E|640"));
    }
  }
  if (!prints.empty()) {
    // Per-cpu bundles: events go to cpu 0 to 3 by thread, each bundle in time order.
    std::stable_sort(prints.begin(), prints.end(), [](const w::Print& a, const w::Print& b) { return a.ts < b.ts; });
    // A thread maps to one cpu (640 to 0, 1809 to 1), so its B and E events share a bundle. The
    // stable sort leaves equal stamps in the order they were added.
    std::map<uint32_t, std::vector<w::Print>> per_cpu;
    for (auto& p : prints) per_cpu[p.tid % 4].push_back(std::move(p));
    for (const auto& [cpu, events] : per_cpu) out += w::framed(w::ftrace_bundle(cpu, events, kFtraceSeq));
  }
  return out;
}

std::string TraceWriter::end(int64_t model_ns) {
  std::string out;
  const FrameModel& model = phone_.model;
  if (options_.frame_timeline && app_in_front(phone_.device, model_ns)) {
    // The frame in flight: started, not yet presented. Its end never reaches the trace.
    const int64_t vp = model.vsync_period_ns_at(model_ns);
    // Frames presented up to `model_ns` went out with the last window. A frame starts about two
    // periods before it is shown, so looking four ahead is enough; the first one found decides.
    for (const Frame& f : model.frames_between(model_ns, model_ns + 4 * vp)) {
      if (frame_start_model(model, f) > model_ns) break;
      const uint32_t clock = frame_timeline_clock(phone_.device);
      const int64_t start = frame_start_model(model, f);
      // The cookie is used up without a frame_end, which leaves the slice open.
      w::SurfaceFrame s{cookie_++, 10'000 + f.index, 10'001 + f.index, phone_.device.app_pid, app_layer_};
      const int64_t ts = clock == w::kMonotonic ? phone_.clock.phone_ns(start) : boottime_ns(phone_, start);
      out += w::framed(w::actual_surface_start(ts, clock, kFrameSeq, s));
      break;
    }
  }
  out += snapshot(model_ns);
  return out;
}

}  // namespace corvane::phone_sim::perfetto
