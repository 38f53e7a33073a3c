// Streaming decoder of Perfetto protobuf traces into the two tables that the trace queries
// read: the actual frame timeline (one row per actual display or surface frame, start
// paired with its end by cookie) and the atrace slices of ftrace print events (begins and
// ends matched per thread). Timestamps end on the trace clock through the clock snapshots.
//
// The file is read in fixed-size blocks; memory grows only with the rows kept, each row
// capped in number. Damaged input ends the walk where it stops making sense and keeps
// every row read before.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tp {

// Abstract block reader so that files, gzip files and memory share one framing loop.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; fewer only at the end of the input.
  virtual size_t read(uint8_t* dst, size_t n) = 0;
  // Skips n bytes; false when the input ended first.
  virtual bool skip(uint64_t n);
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  size_t read(uint8_t* dst, size_t n) override;
  bool skip(uint64_t n) override;

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Opens a trace file; a gzip file (magic 1f 8b) is decompressed on the fly. Null when the
// file cannot be opened.
std::unique_ptr<ByteSource> open_trace_file(const std::string& path);

struct FrameRow {
  int64_t ts;
  int64_t dur;  // -1 when the frame never ended
  std::string_view jank;   // empty with has_jank false: the field was absent
  bool has_jank;
  std::string_view layer;  // display frames have none
  bool has_layer;
};

struct SliceRow {
  int64_t ts;
  int64_t dur;  // -1 when the slice never ended
  std::string_view name;
};

struct Limits {
  size_t max_packet = 64u << 20;        // larger packets are skipped
  size_t max_inflated = 64u << 20;      // output cap of one compressed packet
  size_t max_frame_rows = 16u << 20;    // 24 bytes each
  size_t max_print_events = 16u << 20;  // 16 bytes each
  size_t max_open_cookies = 1u << 20;
  size_t max_stack_depth = 1024;
  size_t max_snapshots = 1u << 16;
  size_t max_sequences = 1u << 16;
};

class Decoder {
 public:
  struct Options {
    bool frames = false;  // collect the actual frame timeline
    bool slices = false;  // collect atrace slices from ftrace print events
    // Which rows to keep; absent keeps every row. The layer filter sees display frames
    // as having no layer (nullptr).
    std::function<bool(const std::string* layer)> keep_frame;
    std::function<bool(std::string_view name)> keep_slice;
    Limits limits;
  };

  explicit Decoder(Options options);
  ~Decoder();

  // Reads a whole trace from the source. Safe to call once.
  void decode(ByteSource& source);
  // Converts clocks, pairs and sorts; then the accessors below are valid.
  void finish();

  // Frame-timeline rows sorted by start (file order among equal starts).
  void for_each_frame(const std::function<void(const FrameRow&)>& fn) const;
  // Slices sorted by start (file order among equal starts).
  void for_each_slice(const std::function<void(const SliceRow&)>& fn) const;

  // Problems met on the way (truncation, damage, limits), for standard error.
  const std::vector<std::string>& notes() const { return notes_; }
  uint64_t packets() const { return packets_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> notes_;
  uint64_t packets_ = 0;
};

// Text of a FrameTimeline jank bitmask: the names of the set bits in ascending order,
// joined by ", ".
std::string jank_text(int32_t mask);

}  // namespace tp
