// Merges the latency dumps that a latency-mode run polls every 0.3 s into one list of
// distinct frame timestamps.
//
// Each dump holds only the layer's most recent frames (about 128), ascending, and
// successive dumps overlap by most of their rows. A day at 120 Hz is about ten million
// frames, so no node is kept per timestamp: the ascending timestamps are stored as 32-bit
// steps from one to the next in fixed-size chunks (a step that does not fit, a pause of
// more than four seconds, is kept aside whole), with the whole value of every 256th for
// searching. A new dump's overlap with what was merged is found with one binary search over
// those anchors and a forward walk, so a dump costs the log of the frames so far plus its
// own rows and at most one block of 256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvane {

class LatencyMerge {
 public:
  // Adds the timestamps of one dump that were not seen before, in the order given;
  // answers how many were new. Ascending dumps take the fast path; any order is correct.
  template <class Int>
  std::size_t add(const std::vector<Int>& dump) {
    std::size_t added = 0;
    Walk walk;
    for (const Int ts : dump) added += add_one(static_cast<std::int64_t>(ts), walk);
    return added;
  }

  std::size_t size() const { return count_ + stray_.size(); }
  // Bytes held now, and the most held at any moment (take() included).
  std::size_t bytes() const;
  std::size_t peak_bytes() const { return peak_; }

  // Every distinct timestamp, ascending; the merge is empty afterwards.
  std::vector<std::int64_t> take();

 private:
  static constexpr std::size_t CHUNK = 1 << 14;  // steps per chunk (64 KiB)
  static constexpr std::size_t BLOCK = 256;      // steps between anchors
  static constexpr std::uint32_t ESCAPE = 0xFFFFFFFFu;

  struct Cursor {
    std::size_t pos = 0;
    std::int64_t value = 0;
  };
  // Position of a dump's walk through the merged timestamps; valid while it ascends.
  struct Walk {
    Cursor cur;
    bool valid = false;
    std::int64_t prev = 0;
  };
  std::size_t add_one(std::int64_t ts, Walk& walk);
  std::uint32_t step(std::size_t i) const { return chunks_[i / CHUNK][i % CHUNK]; }
  std::int64_t escaped(std::size_t i) const;
  // Moves the cursor one position on; pos must stay below count_.
  void advance(Cursor& c) const;
  // Cursor at the first merged timestamp >= ts, or at count_ when there is none.
  Cursor seek(std::int64_t ts) const;
  bool stray_has(std::int64_t ts) const;
  void push(std::int64_t ts);
  void note_peak(std::size_t extra = 0);

  std::vector<std::unique_ptr<std::uint32_t[]>> chunks_;
  std::vector<std::int64_t> anchors_;  // whole value at positions 0, 256, 512, ...
  std::vector<std::pair<std::size_t, std::int64_t>> escapes_;  // (position, whole value)
  std::size_t count_ = 0;
  std::int64_t last_ = 0;  // the largest merged timestamp
  // New timestamps that arrived below the largest one (rare), kept sorted.
  std::vector<std::int64_t> stray_;
  std::size_t peak_ = 0;
};

// The phone time that a run's latency dumps have covered. Each dump holds only the layer's
// most recent frames: a dump whose first frame comes after the newest frame seen so far (a
// poll that came late, or a reply cut short) leaves the frames in between unseen, and that
// stretch counts as lost time.
class LatencyCoverage {
 public:
  struct Gap {
    std::int64_t after_ns;   // the newest frame before the gap
    std::int64_t before_ns;  // the first frame after it
  };

  // Notes one dump by its first and last frame; answers the gap it leaves, if any.
  std::optional<Gap> note(std::int64_t first_ns, std::int64_t last_ns);

  std::optional<std::int64_t> newest() const { return newest_; }
  std::int64_t lost_ns() const { return lost_ns_; }

 private:
  std::optional<std::int64_t> newest_;
  std::int64_t lost_ns_ = 0;
};

}  // namespace corvane
