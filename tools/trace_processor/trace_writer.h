// Writes Perfetto protobuf traces: the framing of packets and the few messages that the
// simulated phone, the tests and the benchmark produce (clock snapshots, FrameTimeline
// events, ftrace print events). Header-only so that any target can use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tp::write {

// One protobuf message under construction.
class Msg {
 public:
  Msg& varint(uint32_t field, uint64_t v) {
    key(field, 0);
    raw_varint(v);
    return *this;
  }
  Msg& sint(uint32_t field, int64_t v) { return varint(field, static_cast<uint64_t>(v)); }
  Msg& boolean(uint32_t field, bool v) { return varint(field, v ? 1 : 0); }
  Msg& bytes(uint32_t field, std::string_view v) {
    key(field, 2);
    raw_varint(v.size());
    buf_.append(v.data(), v.size());
    return *this;
  }
  Msg& msg(uint32_t field, const Msg& m) { return bytes(field, m.buf_); }
  Msg& fixed32(uint32_t field, uint32_t v) {
    key(field, 5);
    for (int i = 0; i < 4; ++i) buf_ += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  const std::string& data() const { return buf_; }
  size_t size() const { return buf_.size(); }

 private:
  void key(uint32_t field, uint32_t type) { raw_varint((static_cast<uint64_t>(field) << 3) | type); }
  void raw_varint(uint64_t v) {
    while (v >= 0x80) {
      buf_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    buf_ += static_cast<char>(v);
  }
  std::string buf_;
};

// A packet framed as an element of the Trace message (field 1).
inline std::string framed(const Msg& packet) { return Msg().msg(1, packet).data(); }

enum Clock : uint32_t { kRealtime = 1, kMonotonic = 3, kBoottime = 6 };

inline Msg clock_snapshot(const std::vector<std::pair<uint32_t, int64_t>>& clocks, uint32_t seq = 1) {
  Msg snap;
  for (const auto& [id, ts] : clocks) snap.msg(1, Msg().varint(1, id).sint(2, ts));
  snap.varint(2, kBoottime);  // primary trace clock
  Msg p;
  p.sint(8, clocks.empty() ? 0 : clocks.back().second).msg(6, snap).varint(10, seq);
  return p;
}

// FrameTimeline packets. `event` is one of the starts below or frame_end.
inline Msg frame_packet(int64_t ts, uint32_t clock, uint32_t seq, uint32_t oneof_field, const Msg& event) {
  Msg p;
  p.sint(8, ts).varint(10, seq).msg(76, Msg().msg(oneof_field, event)).varint(58, clock);
  return p;
}

enum PresentType : uint32_t { kOnTime = 1, kLate = 2, kEarly = 3, kDropped = 4 };
enum JankType : uint32_t {
  kJankNone = 1, kSfScheduling = 2, kPredictionError = 4, kDisplayHal = 8, kSfCpu = 16, kSfGpu = 32,
  kAppDeadline = 64, kBufferStuffing = 128, kJankUnknown = 256, kSfStuffing = 512, kDroppedJank = 1024,
};

struct DisplayFrame {
  int64_t cookie, token;
  int32_t pid;
  uint32_t present = kOnTime, jank = kJankNone;
  bool on_time = true, gpu = false;
};

struct SurfaceFrame {
  int64_t cookie, token, display_token;
  int32_t pid;
  std::string_view layer;
  uint32_t present = kOnTime, jank = kJankNone;
  bool on_time = true, gpu = false;
};

inline Msg expected_display_start(int64_t ts, uint32_t clock, uint32_t seq, const DisplayFrame& f) {
  return frame_packet(ts, clock, seq, 1, Msg().sint(1, f.cookie).sint(2, f.token).sint(3, f.pid));
}
inline Msg actual_display_start(int64_t ts, uint32_t clock, uint32_t seq, const DisplayFrame& f) {
  Msg e;
  e.sint(1, f.cookie).sint(2, f.token).sint(3, f.pid).varint(4, f.present).boolean(5, f.on_time);
  e.boolean(6, f.gpu).varint(7, f.jank).varint(8, 1);
  return frame_packet(ts, clock, seq, 2, e);
}
inline Msg expected_surface_start(int64_t ts, uint32_t clock, uint32_t seq, const SurfaceFrame& f) {
  Msg e;
  e.sint(1, f.cookie).sint(2, f.token).sint(3, f.display_token).sint(4, f.pid).bytes(5, f.layer);
  return frame_packet(ts, clock, seq, 3, e);
}
inline Msg actual_surface_start(int64_t ts, uint32_t clock, uint32_t seq, const SurfaceFrame& f) {
  Msg e;
  e.sint(1, f.cookie).sint(2, f.token).sint(3, f.display_token).sint(4, f.pid).bytes(5, f.layer);
  e.varint(6, f.present).boolean(7, f.on_time).boolean(8, f.gpu).varint(9, f.jank).varint(10, 1).boolean(11, true);
  return frame_packet(ts, clock, seq, 4, e);
}
inline Msg frame_end(int64_t ts, uint32_t clock, uint32_t seq, int64_t cookie) {
  return frame_packet(ts, clock, seq, 5, Msg().sint(1, cookie));
}

// An ftrace bundle of print events (atrace lines such as "B|1234|name" and "E|1234").
struct Print {
  int64_t ts;
  uint32_t tid;
  std::string buf;  // without the trailing line end, which is added
};

inline Msg ftrace_bundle(uint32_t cpu, const std::vector<Print>& events, uint32_t seq = 2) {
  Msg bundle;
  bundle.varint(1, cpu);
  for (const auto& e : events) {
    Msg print;
    print.varint(1, 0xffffffc0081234ULL).bytes(2, e.buf + "\n");
    bundle.msg(2, Msg().sint(1, e.ts).varint(2, e.tid).msg(3, print));
  }
  Msg p;
  p.msg(1, bundle).varint(10, seq);
  return p;
}

}  // namespace tp::write
