/*
 * Turns a trace, plain or gzip-compressed, into rows of frames and named slices. A byte source
 * feeds a block buffer, from which packets are cut, parsed and routed to the handlers for clocks,
 * frames, prints or a compressed packet list. Decoding only collects raw material: timestamps on
 * their own clocks, open cookies, unpaired begin and end prints. Finishing converts frame times to
 * the trace clock, pairs prints into slices and sorts, so it has to run once, after the last
 * decode and before rows are read. Limits cap the frame rows, prints and snapshots kept.
 */
#include "trace_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>

#include "base/paths.h"
#include "proto.h"

namespace tp {

namespace {

constexpr uint32_t kBoottime = 6;
// Marks a frame whose end has not been seen; finish_frames turns it into duration -1.
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::min();
constexpr uint32_t kNone = 0xffffffffu;
constexpr size_t kBlock = 4u << 20;

// Wrapping arithmetic: timestamps from a damaged file may be anything.
int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Owns the FILE it is given and closes it on destruction.
class FileSource : public ByteSource {
 public:
  explicit FileSource(std::FILE* f) : f_(f) {}
  ~FileSource() override { std::fclose(f_); }
  size_t read(uint8_t* dst, size_t n) override { return std::fread(dst, 1, n, f_); }

 private:
  std::FILE* f_;
};

// A gzip file decompressed block by block.
class GzipSource : public ByteSource {
 public:
  explicit GzipSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)), in_(1u << 20) {
    std::memset(&z_, 0, sizeof z_);
    // 15 is the largest window and +32 makes zlib detect a gzip or zlib header by itself.
    started_ = inflateInit2(&z_, 15 + 32) == Z_OK;
    ok_ = started_;
  }
  // ok_ turns false at the end of the data too: the stream is ended whenever it was started.
  ~GzipSource() override {
    if (started_) inflateEnd(&z_);
  }
  // Fills dst across as many input blocks and gzip members as it takes. A short count means the
  // data ended or broke off; ok_ is false by then, so the next call returns 0.
  size_t read(uint8_t* dst, size_t n) override {
    size_t done = 0;
    while (ok_ && done < n) {
      if (z_.avail_in == 0 && !eof_) {
        const size_t got = inner_->read(in_.data(), in_.size());
        if (got == 0) eof_ = true;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(got);
      }
      // avail_out is a uInt, so a huge request is served in pieces of at most 1 GiB.
      const size_t want = std::min<size_t>(n - done, 1u << 30);
      z_.next_out = dst + done;
      z_.avail_out = static_cast<uInt>(want);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      done += want - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Concatenated members are allowed in gzip files.
        if (z_.avail_in == 0 && eof_) { ok_ = false; break; }
        // Input may remain, or its end may not have been noticed yet. In the second case the next
        // round reads 0 bytes, inflate reports Z_BUF_ERROR and the loop stops there.
        if (inflateReset(&z_) != Z_OK) ok_ = false;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        ok_ = false;
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0 && eof_) {
        ok_ = false;  // cut off
      }
    }
    return done;
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::vector<uint8_t> in_;
  z_stream z_;
  bool started_ = false;
  bool ok_ = false;
  bool eof_ = false;
};

// Transparent hashing so that lookups by string_view need no copy.
struct LayerHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct LayerEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Interns texts into dense ids.
class Interner {
 public:
  uint32_t id(std::string_view s) {
    auto it = ids_.find(s);
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(s);
    // The key has to view the stored copy, not s, which may point into a packet buffer that is
    // soon overwritten.
    ids_.emplace(texts_.back(), id);
    return id;
  }
  const std::string& text(uint32_t id) const { return texts_[id]; }
  size_t size() const { return texts_.size(); }

 private:
  std::deque<std::string> texts_;  // stable addresses for the map's keys
  std::unordered_map<std::string_view, uint32_t, LayerHash, LayerEq> ids_;
};

}  // namespace

// Fallback for sources that cannot seek: reads and discards in 64 KiB steps. Returns false if the
// source ends before n bytes are gone.
bool ByteSource::skip(uint64_t n) {
  uint8_t buf[1 << 16];
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    const size_t got = read(buf, step);
    n -= got;
    if (got < step) return false;
  }
  return true;
}

size_t MemorySource::read(uint8_t* dst, size_t n) {
  const size_t k = std::min(n, static_cast<size_t>(end_ - p_));
  // memcpy must not be given a null pointer even for zero bytes, which an empty source could do.
  if (k) std::memcpy(dst, p_, k);
  p_ += k;
  return k;
}

bool MemorySource::skip(uint64_t n) {
  // Compared as a count before the pointer moves, since p_ + n could run past the end for a
  // damaged length.
  if (n > static_cast<uint64_t>(end_ - p_)) {
    p_ = end_;
    return false;
  }
  p_ += n;
  return true;
}

std::unique_ptr<ByteSource> open_trace_file(const std::string& path) {
  std::FILE* f = corvane::open_file(corvane::text_path(path), "rb");
  if (!f) return nullptr;
  // Has to come before the first read: setvbuf is only valid on a stream that has not been used
  // yet.
  std::setvbuf(f, nullptr, _IONBF, 0);  // blocks are large; no second copy
  uint8_t magic[2] = {0, 0};
  const size_t got = std::fread(magic, 1, 2, f);
  std::rewind(f);
  std::unique_ptr<ByteSource> src = std::make_unique<FileSource>(f);
  // 1f 8b opens every gzip file. Anything else, including a file shorter than two bytes, is passed
  // through as a plain trace.
  if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) src = std::make_unique<GzipSource>(std::move(src));
  return src;
}

std::string jank_text(int32_t mask) {
  static const char* const names[] = {
      "None",                               // 1
      "SurfaceFlinger Scheduling",          // 2
      "Prediction Error",                   // 4
      "Display HAL",                        // 8
      "SurfaceFlinger CPU Deadline Missed",  // 16
      "SurfaceFlinger GPU Deadline Missed",  // 32
      "App Deadline Missed",                // 64
      "Buffer Stuffing",                    // 128
      "Unknown Jank",                       // 256
      "SurfaceFlinger Stuffing",            // 512
      "Dropped Frame",                      // 1024
      "Non Animating",                      // 2048
      "App Resynced Jitter",                // 4096
      "Display not ON",                     // 8192
      "Display Mode Change in progress",    // 16384
      "PowerModeChange in progress",        // 32768
  };
  if (mask == 0) return "Unspecified";
  std::string out;
  const auto bits = static_cast<uint32_t>(mask);
  // Bit i selects names[i], so the bound must match the table length; higher bits are ignored. For
  // example 80 is 16 + 64, bits 4 and 6, and gives "SurfaceFlinger CPU Deadline Missed, App
  // Deadline Missed".
  for (unsigned i = 0; i < 16; ++i) {
    if (!(bits & (1u << i))) continue;
    if (!out.empty()) out += ", ";
    out += names[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------

struct Decoder::Impl {
  Options opt;
  // This and packets refer to members of the owning Decoder, which therefore sees every note and
  // count directly.
  std::vector<std::string>& notes;
  uint64_t& packets;

  // Clocks.
  struct Snapshot {
    std::vector<std::pair<uint32_t, int64_t>> clocks;
  };
  std::vector<Snapshot> snapshots;
  // The last snapshot that names a trace clock wins, and finish applies it to the whole trace, not
  // just to what follows.
  uint32_t trace_clock = kBoottime;
  std::unordered_map<uint32_t, uint32_t> seq_clock;  // sequence -> default timestamp clock
  std::vector<uint32_t> clock_ids;                   // dense index -> clock id

  // Frame timeline.
  struct Frame {
    int64_t ts;
    int64_t end;  // raw end until finish, then dur
    uint32_t attr;
    uint32_t aux;  // clock indices of start (low) and end (high) until finish, then order
  };
  std::vector<Frame> frames;
  std::unordered_map<int64_t, uint32_t> open;  // cookie -> frame index, kNone if not kept
  Interner layers;
  // Caches the filter's answer, so keep_frame runs once per distinct layer rather than once per
  // frame.
  std::vector<int8_t> layer_keep;  // -1 unknown, 0 no, 1 yes
  struct Attr {
    int32_t jank;
    bool has_jank;
    uint32_t layer;  // kNone for display frames
  };
  std::vector<Attr> attrs;
  std::unordered_map<uint64_t, uint32_t> attr_ids;
  int8_t display_keep = -1;
  bool frames_capped = false;
  // Filled lazily while rows are read, which is why a const method can write to it.
  mutable std::unordered_map<int32_t, std::string> jank_names;

  // Slices.
  struct Print {
    int64_t ts;
    uint32_t tid;
    uint32_t what;  // 0 end, 1 begin not kept, 2+ begin of kept name (id + 2)
  };
  std::vector<Print> prints;
  Interner names;
  struct Slice {
    int64_t ts;
    int64_t dur;
    uint32_t name;
  };
  std::vector<Slice> slices;
  bool prints_capped = false;

  bool damaged = false;

  Impl(Options o, std::vector<std::string>& n, uint64_t& p) : opt(std::move(o)), notes(n), packets(p) {}

  // Only the first 20 notes are kept, so a badly damaged trace cannot grow the list without bound.
  void note(std::string s) {
    if (notes.size() < 20) notes.push_back(std::move(s));
  }

  uint16_t clock_index(uint32_t id) {
    for (size_t i = 0; i < clock_ids.size(); ++i)
      if (clock_ids[i] == id) return static_cast<uint16_t>(i);
    // Two indices are packed into the 32 bits of Frame::aux, so an index must fit in 16 bits.
    if (clock_ids.size() >= 0xffff) return 0;  // absurd number of clocks: treat as the first
    clock_ids.push_back(id);
    return static_cast<uint16_t>(clock_ids.size() - 1);
  }

  // ---- framing ------------------------------------------------------------------------

  // Walks a Trace body held in memory (the payload of a compressed packet).
  void trace_body(const uint8_t* data, size_t size, int depth) {
    Reader r(data, size);
    Field f;
    while (r.next(f))
      if (f.id == 1 && f.type == kBytes) packet(f.data, f.size, depth);
    // Packets read before the damage have already been decoded and stay in the result.
    if (r.damaged()) note("damaged packet list inside a compressed packet");
  }

  // Cuts the top-level message into fields without holding the whole trace in memory. Field 1 goes
  // to packet(); other well-formed fields are stepped over. On damage or a cut-off the loop stops,
  // and what was decoded so far remains.
  void stream(ByteSource& src) {
    // Not zero-filled: only the bytes read are ever looked at. Small inputs get a small
    // block; it grows to the full block size once the input proves larger.
    struct Block {
      std::unique_ptr<uint8_t[]> p;
      size_t cap = 0;
      uint8_t* data() const { return p.get(); }
      size_t size() const { return cap; }
    } buf;
    buf.cap = 64u << 10;
    buf.p.reset(new uint8_t[buf.cap]);
    std::vector<uint8_t> big;
    size_t begin = 0, end = 0;
    bool eof = false, large = false;
    // Makes at least need bytes available from begin and returns whether it could. It may move the
    // data to the front or replace the buffer, so pointers into buf are stale afterwards and only
    // begin and end can be relied on. need must not exceed kBlock.
    auto fill = [&](size_t need) {
      if (end - begin >= need || eof) return end - begin >= need;
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      while (end - begin < need && !eof) {
        // Grows once, either when a read filled all the space offered or when the small block is
        // full and more is still needed. Without the second case a packet above 64 KiB would leave
        // no room to read into.
        if (buf.cap < kBlock && (large || end == buf.cap)) {
          std::unique_ptr<uint8_t[]> grown(new uint8_t[kBlock]);
          std::memcpy(grown.get(), buf.data(), end);
          buf.p = std::move(grown);
          buf.cap = kBlock;
        }
        const size_t want = buf.size() - end;
        const size_t got = src.read(buf.data() + end, want);
        // Only a read of 0 counts as the end; a short read just leads to another one.
        if (got == 0) eof = true;
        if (got == want) large = true;
        end += got;
      }
      return end - begin >= need;
    };
    for (;;) {
      // A key and a following varint take at most 10 bytes each, so 32 bytes cover any field
      // header. The result is ignored because the last fields of a trace may be shorter.
      fill(32);
      if (begin == end) break;
      const uint8_t* p = buf.data() + begin;
      const uint8_t* e = buf.data() + end;
      uint64_t key = 0, len = 0;
      const uint8_t* q = read_varint(p, e, key);
      if (!q) {
        note(eof ? "trace ends inside a packet header" : "damaged packet header");
        break;
      }
      const uint32_t field = static_cast<uint32_t>(key >> 3), type = static_cast<uint32_t>(key & 7);
      if (type == kVarint) {
        q = read_varint(q, e, len);
        if (!q) { note("damaged data between packets"); break; }
        begin = static_cast<size_t>(q - buf.data());
        continue;
      }
      if (type == kFixed64 || type == kFixed32) {
        const size_t n = type == kFixed64 ? 8 : 4;
        // Saved as an offset before fill, which may invalidate q.
        begin = static_cast<size_t>(q - buf.data());
        if (!fill(n)) { note("trace ends inside a field"); break; }
        begin += n;
        continue;
      }
      // Field number 0 is not legal, and the remaining wire types carry no length to step over, so
      // the position of the next packet is lost.
      if (type != kBytes || field == 0) {
        note("damaged data between packets");
        damaged = true;
        break;
      }
      q = read_varint(q, e, len);
      if (!q) {
        note(eof ? "trace ends inside a packet header" : "damaged packet length");
        break;
      }
      begin = static_cast<size_t>(q - buf.data());
      if (field != 1 || len > opt.limits.max_packet) {
        if (field == 1) note("packet of " + std::to_string(len) + " bytes skipped");
        const size_t have = static_cast<size_t>(std::min<uint64_t>(len, end - begin));
        begin += have;
        // Here the buffered part was used up, so begin equals end and the source stands right
        // behind the packet once the rest is skipped.
        if (len > have && !src.skip(len - have)) { note("trace ends inside a packet"); break; }
        continue;
      }
      const auto n = static_cast<size_t>(len);
      if (n <= kBlock) {
        if (!fill(n)) { note("trace ends inside a packet"); break; }
        packet(buf.data() + begin, n, 0);
        begin += n;
      } else {
        // Too large for the block: the buffered head is copied over and the rest is read straight
        // into place. The head cannot exceed n, since n is above kBlock and the buffer is not.
        big.resize(n);
        const size_t have = end - begin;
        std::memcpy(big.data(), buf.data() + begin, have);
        // Everything buffered belonged to this packet, so the next fill starts with an empty
        // block.
        begin = end = 0;
        const size_t got = src.read(big.data() + have, n - have);
        if (got < n - have) { note("trace ends inside a packet"); break; }
        packet(big.data(), n, 0);
        // Released at once, so one huge packet does not hold its memory for the rest of the trace.
        big.clear();
        big.shrink_to_fit();
      }
    }
  }

  // ---- packets ------------------------------------------------------------------------

  void packet(const uint8_t* data, size_t size, int depth) {
    // Counts damaged packets and those unpacked from a compressed list as well.
    ++packets;
    Reader r(data, size);
    Field f;
    bool has_ts = false, has_clock = false;
    int64_t ts = 0;
    uint32_t clock = 0, seq = 0;
    // Fields are only noted in the loop and handled after it: timestamp, clock and sequence may
    // come after the event they apply to, and a packet that proves damaged must leave no trace in
    // the state. If a field repeats, the last one counts.
    Field ft{}, ftrace{}, snapshot{}, defaults{}, compressed{};
    bool has_ft = false, has_ftrace = false, has_snapshot = false, has_defaults = false, has_compressed = false;
    while (r.next(f)) {
      switch (f.id) {
        case 8: if (f.type == kVarint) { ts = f.as_int64(); has_ts = true; } break;
        case 58: if (f.type == kVarint) { clock = static_cast<uint32_t>(f.value); has_clock = true; } break;
        case 10: if (f.type == kVarint) seq = static_cast<uint32_t>(f.value); break;
        case 76: if (f.type == kBytes) { ft = f; has_ft = true; } break;
        case 1: if (f.type == kBytes) { ftrace = f; has_ftrace = true; } break;
        case 6: if (f.type == kBytes) { snapshot = f; has_snapshot = true; } break;
        case 59: if (f.type == kBytes) { defaults = f; has_defaults = true; } break;
        case 50: if (f.type == kBytes) { compressed = f; has_compressed = true; } break;
        default: break;
      }
    }
    if (r.damaged()) {
      note("damaged packet skipped");
      return;
    }
    // Comes before the frame event, so defaults already apply to an event in the same packet.
    if (has_defaults) packet_defaults(seq, defaults);
    if (has_snapshot) clock_snapshot(snapshot);
    if (has_ft && opt.frames && has_ts) {
      // The packet's own clock comes first, then the default of its sequence, then boottime.
      if (!has_clock) {
        auto it = seq_clock.find(seq);
        clock = it != seq_clock.end() ? it->second : kBoottime;
      }
      frame_event(ts, clock, ft);
    }
    if (has_ftrace && opt.slices) ftrace_bundle(ftrace);
    // Only top-level packets are unpacked; a compressed packet inside another one is ignored,
    // which bounds the recursion.
    if (has_compressed && depth == 0) inflate_packets(compressed);
  }

  void packet_defaults(uint32_t seq, const Field& d) {
    Reader r(d.data, d.size);
    Field f;
    while (r.next(f)) {
      if (f.id == 58 && f.type == kVarint) {
        // At the limit, known sequences can still change their clock, but new ones are not
        // recorded and fall back to boottime.
        if (seq_clock.size() < opt.limits.max_sequences || seq_clock.count(seq))
          seq_clock[seq] = static_cast<uint32_t>(f.value);
      }
    }
  }

  void clock_snapshot(const Field& s) {
    if (snapshots.size() >= opt.limits.max_snapshots) return;
    Snapshot snap;
    Reader r(s.data, s.size);
    Field f;
    while (r.next(f)) {
      if (f.id == 2 && f.type == kVarint) trace_clock = static_cast<uint32_t>(f.value);
      if (f.id != 1 || f.type != kBytes) continue;
      Reader c(f.data, f.size);
      Field g;
      uint32_t id = 0;
      int64_t ts = 0;
      bool has_id = false, has_ts = false, incremental = false;
      uint64_t mult = 1;
      while (c.next(g)) {
        if (g.type != kVarint) continue;
        if (g.id == 1) { id = static_cast<uint32_t>(g.value); has_id = true; }
        if (g.id == 2) { ts = g.as_int64(); has_ts = true; }
        if (g.id == 3) incremental = g.value != 0;
        if (g.id == 4) mult = g.value;
      }
      // Builtin clocks only: sequence-scoped and incremental clocks are not used by the
      // frame timeline or ftrace.
      if (has_id && has_ts && !incremental && (mult == 1 || mult == 0) && snap.clocks.size() < 32)
        snap.clocks.emplace_back(id, ts);
    }
    if (!snap.clocks.empty()) snapshots.push_back(std::move(snap));
  }

  // Inflates the whole list into memory in steps of at most 1 MiB, up to max_inflated, then walks
  // it like a trace body.
  void inflate_packets(const Field& c) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 32) != Z_OK) return;
    std::vector<uint8_t> out;
    // zlib declares next_in without const, but inflate only reads from it.
    z.next_in = const_cast<uint8_t*>(c.data);
    z.avail_in = static_cast<uInt>(std::min<size_t>(c.size, std::numeric_limits<uInt>::max()));
    int rc = Z_OK;
    while (rc == Z_OK) {
      if (out.size() >= opt.limits.max_inflated) {
        note("compressed packet larger than the limit, cut");
        break;
      }
      const size_t step = std::min<size_t>(1u << 20, opt.limits.max_inflated - out.size());
      const size_t old = out.size();
      out.resize(old + step);
      z.next_out = out.data() + old;
      z.avail_out = static_cast<uInt>(step);
      rc = inflate(&z, Z_NO_FLUSH);
      // Trims to the bytes really produced, so the size doubles as the count checked against the
      // limit.
      out.resize(old + step - z.avail_out);
      // Z_BUF_ERROR means no progress was possible. With output space left the input must have run
      // out; with none left the next round offers more.
      if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // input ended
      if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) note("damaged compressed packet");
    // Runs after damage too, so the packets that were recovered still count.
    trace_body(out.data(), out.size(), 1);
  }

  // ---- frame timeline -------------------------------------------------------------------

  bool keep_layer(uint32_t layer) {
    if (layer >= layer_keep.size()) layer_keep.resize(layer + 1, -1);
    // Without a filter every layer is kept.
    if (layer_keep[layer] < 0)
      layer_keep[layer] = !opt.keep_frame || opt.keep_frame(&layers.text(layer)) ? 1 : 0;
    return layer_keep[layer] == 1;
  }

  uint32_t attr_id(bool has_jank, int32_t jank, uint32_t layer) {
    // Layer from bit 33 up, the has_jank flag in bit 32, the mask below. Layer 2 with jank 64
    // gives 2 * 2^33 + 2^32 + 64 = 21474836544. The flag keeps an explicit mask of 0 apart from no
    // mask at all.
    const uint64_t key = (static_cast<uint64_t>(layer) << 33) | (static_cast<uint64_t>(has_jank) << 32) |
                         static_cast<uint32_t>(jank);
    auto it = attr_ids.find(key);
    if (it != attr_ids.end()) return it->second;
    const auto id = static_cast<uint32_t>(attrs.size());
    attrs.push_back({jank, has_jank, layer});
    attr_ids.emplace(key, id);
    return id;
  }

  void frame_event(int64_t ts, uint32_t clock, const Field& ev) {
    Reader r(ev.data, ev.size);
    Field f, which{};
    bool found = false;
    while (r.next(f))
      if (f.type == kBytes && f.id >= 1 && f.id <= 5) { which = f; found = true; }  // a oneof: the last wins
    // 2 is the start of an actual display frame, 4 that of an actual surface frame and 5 an end.
    // Expected starts are dropped here, so their cookies never enter open.
    if (!found || (which.id != 2 && which.id != 4 && which.id != 5)) return;
    Reader m(which.data, which.size);
    int64_t cookie = 0;
    bool has_cookie = false, has_jank = false, has_layer = false;
    int32_t jank = 0;
    std::string_view layer;
    // The two start messages carry the jank mask under different field numbers.
    const uint32_t jank_field = which.id == 2 ? 7 : 9;
    while (m.next(f)) {
      if (f.id == 1 && f.type == kVarint) { cookie = f.as_int64(); has_cookie = true; }
      else if (f.id == jank_field && f.type == kVarint && which.id != 5) { jank = f.as_int32(); has_jank = true; }
      else if (f.id == 5 && f.type == kBytes && which.id == 4) { layer = f.text(); has_layer = true; }
    }
    if (m.damaged()) return;
    if (which.id == 5) {  // frame end
      if (!has_cookie) return;
      auto it = open.find(cookie);
      if (it == open.end()) return;
      // The start was filtered out or over the limit: there is no row to close, only the cookie to
      // forget.
      if (it->second != kNone) {
        Frame& fr = frames[it->second];
        fr.end = ts;
        // The end may be on another clock than the start, so its index goes into the high half
        // while the low half is preserved.
        fr.aux = (fr.aux & 0xffffu) | (static_cast<uint32_t>(clock_index(clock)) << 16);
      }
      open.erase(it);
      return;
    }
    // A start: one row of the actual timeline.
    bool keep;
    uint32_t layer_id = kNone;
    if (which.id == 4 && has_layer) {
      layer_id = layers.id(layer);
      keep = keep_layer(layer_id);
    } else {
      // Display frames have no layer, so the filter is asked once with a null pointer. A surface
      // start that lacks its layer name takes this path too.
      if (display_keep < 0) display_keep = !opt.keep_frame || opt.keep_frame(nullptr) ? 1 : 0;
      keep = display_keep == 1;
    }
    // Stays kNone for a row that is not stored, yet is still recorded under the cookie. Otherwise,
    // with a reused cookie, the end of the dropped frame would close an older row.
    uint32_t index = kNone;
    if (keep) {
      if (frames.size() >= opt.limits.max_frame_rows) {
        if (!frames_capped) note("frame rows beyond the limit dropped");
        frames_capped = true;
      } else {
        index = static_cast<uint32_t>(frames.size());
        frames.push_back({ts, kNoEnd, attr_id(has_jank, jank, layer_id), clock_index(clock)});
      }
    }
    if (!has_cookie) return;
    if (open.size() >= opt.limits.max_open_cookies) {
      note("too many frames without an end; their ends are no longer matched");
      // Rows that were still open keep kNoEnd and come out with duration -1.
      open.clear();
    }
    open[cookie] = index;  // a reused cookie: the newer start takes the end
  }

  // ---- ftrace ---------------------------------------------------------------------------

  void ftrace_bundle(const Field& b) {
    Reader r(b.data, b.size);
    Field f;
    while (r.next(f)) {
      if (f.id != 2 || f.type != kBytes) continue;
      Reader e(f.data, f.size);
      Field g;
      int64_t ts = 0;
      uint32_t tid = 0;
      bool has_ts = false;
      std::string_view buf;
      bool has_buf = false;
      while (e.next(g)) {
        if (g.id == 1 && g.type == kVarint) { ts = g.as_int64(); has_ts = true; }
        else if (g.id == 2 && g.type == kVarint) tid = static_cast<uint32_t>(g.value);
        else if (g.id == 3 && g.type == kBytes) {
          Reader p(g.data, g.size);
          Field h;
          while (p.next(h))
            if (h.id == 2 && h.type == kBytes) { buf = h.text(); has_buf = true; }
        }
      }
      if (!has_ts || !has_buf || e.damaged()) continue;
      print_event(ts, tid, buf);
    }
  }

  void print_event(int64_t ts, uint32_t tid, std::string_view buf) {
    while (!buf.empty() && (buf.back() == '\n' || buf.back() == '\0')) buf.remove_suffix(1);
    // Accepts a lone letter, or a letter followed by a bar, as in "E", "E|600" or "B|600|name".
    if (buf.size() < 1 || (buf.size() > 1 && buf[1] != '|')) return;
    uint32_t what;
    if (buf[0] == 'E') {
      what = 0;
    } else if (buf[0] == 'B') {
      // Searching from index 2 finds the bar behind the process id: in "B|600|inner" it is at 5,
      // so the name is "inner". The name runs to the end of the text and may contain bars itself.
      const auto bar = buf.find('|', 2);
      if (bar == std::string_view::npos) return;
      const auto name = buf.substr(bar + 1);
      // A begin that is filtered out is still stored, because its end will come and would
      // otherwise close the enclosing slice.
      what = 1;
      if (!opt.keep_slice || opt.keep_slice(name)) what = names.id(name) + 2;
    } else {
      return;
    }
    if (prints.size() >= opt.limits.max_print_events) {
      if (!prints_capped) note("print events beyond the limit dropped");
      prints_capped = true;
      return;
    }
    prints.push_back({ts, tid, what});
  }

  // ---- finish ---------------------------------------------------------------------------

  // Per clock: (clock value, trace clock value) pairs of every snapshot holding both.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> tables;

  // Table i belongs to clock_ids[i]. The trace clock's own table stays empty, which makes convert
  // return its values unchanged.
  void build_tables() {
    tables.assign(clock_ids.size(), {});
    for (size_t i = 0; i < clock_ids.size(); ++i) {
      const uint32_t id = clock_ids[i];
      if (id == trace_clock) continue;
      for (const auto& s : snapshots) {
        bool hx = false, ht = false;
        int64_t x = 0, t = 0;
        for (const auto& [cid, v] : s.clocks) {
          if (cid == id && !hx) { x = v; hx = true; }
          if (cid == trace_clock && !ht) { t = v; ht = true; }
        }
        if (hx && ht) tables[i].emplace_back(x, t);
      }
      // Stable, so among equal clock values the later snapshot stays last, and that is the one
      // convert picks.
      std::stable_sort(tables[i].begin(), tables[i].end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }

  // The latest snapshot at or before the value on its own clock gives the offset; a value
  // before every snapshot takes the first. Without any snapshot linking the clocks the
  // value stays as it is.
  int64_t convert(int64_t v, uint16_t clock) const {
    if (clock >= tables.size()) return v;
    const auto& t = tables[clock];
    if (t.empty()) return v;
    // Finds the first pair beyond v and steps back one. With pairs (1000, 5000) and (100000,
    // 104500), 2000 becomes 2000 - 1000 + 5000 = 6000, while 500 has nothing before it, uses the
    // first pair and becomes 4500.
    auto it = std::upper_bound(t.begin(), t.end(), v, [](int64_t x, const auto& p) { return x < p.first; });
    if (it != t.begin()) --it;
    return wrap_add(wrap_sub(v, it->first), it->second);
  }

  void finish_frames() {
    build_tables();
    for (uint32_t i = 0; i < frames.size(); ++i) {
      Frame& f = frames[i];
      const int64_t start = convert(f.ts, static_cast<uint16_t>(f.aux & 0xffff));
      // Each end is converted on its own clock before the start is subtracted, so the duration is
      // right even when the two events used different clocks.
      f.end = f.end == kNoEnd ? -1 : wrap_sub(convert(f.end, static_cast<uint16_t>(f.aux >> 16)), start);
      f.ts = start;
      // The clock indices are spent by now; the recording order replaces them and breaks ties, as
      // std::sort does not keep equal rows in order.
      f.aux = i;
    }
    if (!std::is_sorted(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.ts < b.ts; }))
      std::sort(frames.begin(), frames.end(),
                [](const Frame& a, const Frame& b) { return a.ts != b.ts ? a.ts < b.ts : a.aux < b.aux; });
    // The indices in here no longer match after sorting.
    open.clear();
  }

  void finish_slices() {
    // Events of one thread can be spread over bundles of different cpus, so they are ordered by
    // time first. Equal times keep their recorded order, so that a begin and end at the same
    // instant do not swap.
    std::stable_sort(prints.begin(), prints.end(), [](const Print& a, const Print& b) { return a.ts < b.ts; });
    struct Stack {
      std::vector<uint32_t> items;
      size_t overflow = 0;
    };
    // Nesting is per thread: an end closes the innermost open begin of the same tid. Slices that
    // are not closed keep duration -1.
    std::unordered_map<uint32_t, Stack> stacks;
    for (const auto& p : prints) {
      Stack& st = stacks[p.tid];
      if (p.what == 0) {
        // Begins beyond the depth limit are only counted, and being innermost their ends arrive
        // first. With a limit of 2 and three begins, the first end lowers the counter and the next
        // two pop the stack.
        if (st.overflow) { --st.overflow; continue; }
        if (st.items.empty()) continue;  // an end without a begin
        const uint32_t idx = st.items.back();
        st.items.pop_back();
        if (idx != kNone) slices[idx].dur = wrap_sub(p.ts, slices[idx].ts);
        continue;
      }
      if (st.items.size() >= opt.limits.max_stack_depth) { ++st.overflow; continue; }
      // A filtered begin takes a stack place as kNone, so its end pops it and produces no slice.
      uint32_t idx = kNone;
      if (p.what >= 2) {
        idx = static_cast<uint32_t>(slices.size());
        slices.push_back({p.ts, -1, p.what - 2});
      }
      st.items.push_back(idx);
    }
    prints.clear();
    prints.shrink_to_fit();
  }

  const std::string& jank_name(int32_t mask) const {
    auto it = jank_names.find(mask);
    // References to elements of an unordered_map survive later insertions, so names handed out
    // earlier stay valid.
    if (it == jank_names.end()) it = jank_names.emplace(mask, jank_text(mask)).first;
    return it->second;
  }
};

Decoder::Decoder(Options options) : impl_(std::make_unique<Impl>(std::move(options), notes_, packets_)) {}
Decoder::~Decoder() = default;

void Decoder::decode(ByteSource& source) { impl_->stream(source); }

// Until this has run, frames hold raw times and there are no slices. A second call would take
// finished durations and order numbers for raw ends and clock indices.
void Decoder::finish() {
  if (impl_->opt.frames) impl_->finish_frames();
  if (impl_->opt.slices) impl_->finish_slices();
}

// Passes rows in order of start time. Jank and layer text are set only if the event had them; a
// duration of -1 means no end was matched.
void Decoder::for_each_frame(const std::function<void(const FrameRow&)>& fn) const {
  const Impl& d = *impl_;
  for (const auto& f : d.frames) {
    const auto& a = d.attrs[f.attr];
    FrameRow row{f.ts, f.end, {}, a.has_jank, {}, a.layer != kNone};
    if (a.has_jank) row.jank = d.jank_name(a.jank);
    if (row.has_layer) row.layer = d.layers.text(a.layer);
    fn(row);
  }
}

// Rows come in order of begin time across all threads, since slices are created while walking the
// sorted prints.
void Decoder::for_each_slice(const std::function<void(const SliceRow&)>& fn) const {
  const Impl& d = *impl_;
  for (const auto& s : d.slices) fn(SliceRow{s.ts, s.dur, d.names.text(s.name)});
}

}  // namespace tp
