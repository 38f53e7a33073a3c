/*
 * Collects overlapping dumps of timestamps into one distinct ascending list and tracks the time
 * the dumps missed. A timestamp above the largest so far is appended by push; one at or below it
 * is looked up by a cursor that moves forward through the dump, and goes to the sorted strays when
 * it is not found. take rebuilds the list from anchors, steps and escapes, then merges the strays
 * in.
 */
#include "core/latency_merge.h"

#include <algorithm>

namespace corvane {

std::size_t LatencyMerge::bytes() const {
  return chunks_.size() * CHUNK * sizeof(std::uint32_t) + chunks_.capacity() * sizeof(chunks_[0]) +
         anchors_.capacity() * sizeof(std::int64_t) + escapes_.capacity() * sizeof(escapes_[0]) +
         stray_.capacity() * sizeof(std::int64_t);
}

void LatencyMerge::note_peak(std::size_t extra) { peak_ = std::max(peak_, bytes() + extra); }

// The position must hold ESCAPE, as the entry found is not checked. Pairing it with INT64_MIN
// sorts before the entry at i, and push appends positions in ascending order, so the search lands
// on it.
std::int64_t LatencyMerge::escaped(std::size_t i) const {
  const auto it = std::lower_bound(escapes_.begin(), escapes_.end(), std::make_pair(i, INT64_MIN));
  return it->second;
}

void LatencyMerge::advance(Cursor& c) const {
  ++c.pos;
  if (c.pos % BLOCK == 0) {
    c.value = anchors_[c.pos / BLOCK];
    return;
  }
  const std::uint32_t s = step(c.pos);
  c.value = s == ESCAPE ? escaped(c.pos) : c.value + s;
}

LatencyMerge::Cursor LatencyMerge::seek(std::int64_t ts) const {
  // The last anchor at or below ts starts the walk.
  const auto it = std::upper_bound(anchors_.begin(), anchors_.end(), ts);
  if (it == anchors_.begin()) return {0, anchors_.empty() ? 0 : anchors_[0]};
  Cursor c{static_cast<std::size_t>(it - anchors_.begin() - 1) * BLOCK, *(it - 1)};
  while (c.value < ts && c.pos + 1 < count_) advance(c);
  if (c.value < ts) c.pos = count_;
  return c;
}

bool LatencyMerge::stray_has(std::int64_t ts) const {
  return !stray_.empty() && std::binary_search(stray_.begin(), stray_.end(), ts);
}

void LatencyMerge::push(std::int64_t ts) {
  if (count_ % CHUNK == 0) {
    chunks_.push_back(std::make_unique<std::uint32_t[]>(CHUNK));
    note_peak();
  }
  std::uint32_t s = 0;
  // A block's first position keeps step 0, which advance never reads because it takes the anchor
  // there. Elsewhere a step from 1000 to 9000 is stored as 8000, and ESCAPE itself is excluded as
  // a step since it marks a value kept whole.
  if (count_ % BLOCK == 0) {
    anchors_.push_back(ts);
  } else if (const std::uint64_t d = static_cast<std::uint64_t>(ts) - static_cast<std::uint64_t>(last_);
             d < ESCAPE) {
    s = static_cast<std::uint32_t>(d);
  } else {
    s = ESCAPE;
    escapes_.emplace_back(count_, ts);
  }
  chunks_[count_ / CHUNK][count_ % CHUNK] = s;
  ++count_;
  last_ = ts;
}

std::size_t LatencyMerge::add_one(std::int64_t ts, Walk& walk) {
  // The cursor only moves forward, so a timestamp below the previous one forces a new seek.
  if (walk.valid && ts < walk.prev) walk.valid = false;
  walk.prev = ts;
  if (count_ == 0 || ts > last_) {
    push(ts);
    return 1;
  }
  if (!walk.valid) {
    walk.cur = seek(ts);
    walk.valid = true;
  }
  Cursor& cur = walk.cur;
  while (cur.pos < count_ && cur.value < ts) {
    if (cur.pos + 1 < count_) advance(cur); else cur.pos = count_;
  }
  if (cur.pos < count_ && cur.value == ts) return 0;  // seen before
  if (stray_has(ts)) return 0;
  stray_.insert(std::upper_bound(stray_.begin(), stray_.end(), ts), ts);
  note_peak();
  return 1;
}

std::vector<std::int64_t> LatencyMerge::take() {
  std::vector<std::int64_t> out;
  out.reserve(size());
  note_peak(out.capacity() * sizeof(std::int64_t));
  if (count_ > 0) {
    Cursor c{0, anchors_[0]};
    out.push_back(c.value);
    while (c.pos + 1 < count_) {
      advance(c);
      out.push_back(c.value);
    }
  }
  // Swapping with an empty temporary releases the storage, where clear would keep the capacity. It
  // happens before the strays are merged, for which out already has room.
  decltype(chunks_)().swap(chunks_);
  decltype(anchors_)().swap(anchors_);
  decltype(escapes_)().swap(escapes_);
  count_ = 0;
  last_ = 0;
  if (!stray_.empty()) {
    const auto mid = out.insert(out.end(), stray_.begin(), stray_.end());
    std::inplace_merge(out.begin(), mid, out.end());
    decltype(stray_)().swap(stray_);
  }
  return out;
}

std::optional<LatencyCoverage::Gap> LatencyCoverage::note(std::int64_t first_ns, std::int64_t last_ns) {
  std::optional<Gap> gap;
  // With the newest frame at 1000, a dump from 1500 to 1600 adds 500 to the lost time, while one
  // starting at 1000 adds nothing.
  if (newest_ && first_ns > *newest_) {
    gap = Gap{*newest_, first_ns};
    lost_ns_ += first_ns - *newest_;
  }
  newest_ = newest_ ? std::max(*newest_, last_ns) : last_ns;
  return gap;
}

}  // namespace corvane
