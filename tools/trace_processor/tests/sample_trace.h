// A small trace holding every kind of content the decoder reads: packet defaults, clock
// snapshots, frame-timeline events of all five kinds on two clocks, ftrace print events on
// two cpus, and a deflated packet list. Base of the corruption sweep and the fuzz seeds.
#pragma once

#include <zlib.h>

#include <string>

#include "trace_writer.h"

inline std::string sample_trace() {
  namespace w = tp::write;
  std::string t;
  w::Msg defaults;
  // Field 10 holds the sequence id and field 58 inside 59 that sequence's default clock, so a
  // packet of sequence 3 that names no clock of its own is read as monotonic.
  defaults.varint(10, 3).msg(59, w::Msg().varint(58, w::kMonotonic)).varint(13, 3);
  t += w::framed(defaults);
  // Puts boottime 4000 ahead of monotonic; the snapshot after the loop pairs 100000 with 104500
  // and so moves the offset to 4500, which makes the choice of snapshot visible in converted
  // times.
  t += w::framed(w::clock_snapshot({{w::kMonotonic, 1000}, {w::kBoottime, 5000}, {w::kRealtime, 99}}));
  const std::string layer = "TX - com.example.game/com.example.game.MainActivity#12";
  for (int i = 0; i < 24; ++i) {
    const int64_t ts = 2000 + i * 8333;
    const uint32_t clock = i % 3 == 0 ? w::kBoottime : w::kMonotonic;
    w::DisplayFrame d{100 + i, 500 + i, 1000};
    d.jank = i % 5 == 0 ? w::kSfCpu | w::kDisplayHal : w::kJankNone;
    w::SurfaceFrame s{200 + i, 700 + i, 500 + i, 4321, layer};
    s.jank = i % 4 == 0 ? w::kAppDeadline : w::kJankNone;
    t += w::framed(w::expected_display_start(ts, clock, 3, d));
    t += w::framed(w::actual_display_start(ts + 10, clock, 3, d));
    t += w::framed(w::expected_surface_start(ts, clock, 3, s));
    t += w::framed(w::actual_surface_start(ts + 20, clock, 3, s));
    // The surface frame with cookie 223 is left without an end, so the decoder has to report it
    // with duration -1.
    if (i != 23) t += w::framed(w::frame_end(ts + 4000, clock, 3, 200 + i));
    t += w::framed(w::frame_end(ts + 6000, clock, 3, 100 + i));
    if (i % 6 == 0) {
      std::vector<w::Print> ev;
      for (int k = 0; k < 4; ++k) {
        // Each round opens an outer slice, nests one from +10 to +20 inside it and closes the
        // outer at +50; rounds alternate between threads 600 and 601.
        ev.push_back({ts + k * 100, static_cast<uint32_t>(600 + k % 2),
                      "B|600|releaseBufferCallback - VRI[MainActivity]#3(f:0,a:" + std::to_string(k) + ")"});
        ev.push_back({ts + k * 100 + 10, static_cast<uint32_t>(600 + k % 2), "B|600|inner"});
        ev.push_back({ts + k * 100 + 20, static_cast<uint32_t>(600 + k % 2), "E|600"});
        ev.push_back({ts + k * 100 + 50, static_cast<uint32_t>(600 + k % 2), "E|600"});
      }
      t += w::framed(w::ftrace_bundle(static_cast<uint32_t>(i % 2), ev));
    }
  }
  t += w::framed(w::clock_snapshot({{w::kMonotonic, 100000}, {w::kBoottime, 104500}}));
  // A deflated list of two more frames.
  std::string inner = w::framed(w::actual_surface_start(300000, w::kBoottime, 4, {900, 901, 902, 4321, layer}));
  inner += w::framed(w::frame_end(304000, w::kBoottime, 4, 900));
  z_stream z{};
  deflateInit(&z, 3);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH can complete;
  // total_out then trims the unused tail.
  std::string packed(deflateBound(&z, static_cast<uLong>(inner.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(inner.data());
  z.avail_in = static_cast<uInt>(inner.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  t += w::framed(w::Msg().bytes(50, packed).varint(10, 4));
  return t;
}
