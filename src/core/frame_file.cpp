/*
 * Packs a run's display rates and frame timestamps into a compact byte string and reads them back.
 * encode_frames writes the fields as variable-length integers into a body, then emits the magic,
 * the body's unpacked length and the zlib-compressed body. decode_frames checks that header,
 * unpacks the body and takes the fields out through Reader. Nothing in the body is tagged, so both
 * functions must keep the same field order.
 */
#include "core/frame_file.h"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

constexpr std::string_view MAGIC = "CORVFRM1";
// The body of the longest run a file may hold: a day at 240 Hz, at most 10 bytes a frame.
constexpr std::uint64_t MAX_BODY = std::uint64_t{86400} * 240 * 10 + (1u << 20);

// Seven bits go into each byte, lowest first, and a set high bit says another byte follows: 300
// becomes AC 02.
void put(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// Folds the sign into the lowest bit, so 0, -1, 1, -2 become 0, 1, 2, 3 and small negative values
// stay short too.
void put_signed(std::string& out, std::int64_t v) {
  put(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

class Reader {
 public:
  explicit Reader(std::string_view body) : body_(body) {}
  // Ten bytes are the most a 64-bit value needs; a tenth byte that still announces another, or a
  // body that ends mid-value, gives nullopt.
  std::optional<std::uint64_t> next() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos_ < body_.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(body_[pos_++]);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
    }
    return std::nullopt;
  }
  std::optional<std::int64_t> next_signed() {
    const auto v = next();
    if (!v) return std::nullopt;
    // The right operand is all ones for an odd value and zero for an even one: 3 gives 1 with
    // every bit flipped, which is -2.
    return static_cast<std::int64_t>((*v >> 1) ^ (~(*v & 1) + 1));
  }
  // A count of items that take at least a byte each: no more than the bytes left.
  std::optional<std::uint64_t> count() {
    const auto v = next();
    return v && *v <= body_.size() - pos_ ? v : std::nullopt;
  }
  bool done() const { return pos_ == body_.size(); }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string encode_frames(const RunFrames& frames) {
  std::string body;
  put(body, std::bit_cast<std::uint64_t>(frames.hz));
  put(body, frames.changes.size());
  for (const auto& change : frames.changes) {
    put_signed(body, change.from_ns);
    put(body, std::bit_cast<std::uint64_t>(change.hz));
  }
  put(body, frames.segments.size());
  for (const auto& segment : frames.segments) {
    put(body, segment.size());
    // Restarting at 0 makes each segment stand alone: 1000, 1016, 1033 are stored as 1000, 16, 17.
    // The subtraction is unsigned because signed overflow would be undefined.
    std::int64_t last = 0;
    for (const std::int64_t ts : segment) {
      put_signed(body, static_cast<std::int64_t>(static_cast<std::uint64_t>(ts) - static_cast<std::uint64_t>(last)));
      last = ts;
    }
  }
  uLongf packed_size = compressBound(body.size());
  std::string out(MAGIC);
  const std::uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>(n >> (8 * i));
  const std::size_t head = out.size();
  out.resize(head + packed_size);
  if (compress2(reinterpret_cast<Bytef*>(out.data() + head), &packed_size, reinterpret_cast<const Bytef*>(body.data()),
                body.size(), 6) != Z_OK)
    return {};
  // compress2 replaced the capacity in packed_size with the size it really used.
  out.resize(head + packed_size);
  return out;
}

std::optional<RunFrames> decode_frames(std::string_view bytes) {
  if (bytes.size() < MAGIC.size() + 8 || bytes.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[MAGIC.size() + i])) << (8 * i);
  // Tested before the allocation, since the length comes straight from the input.
  if (n > MAX_BODY) return std::nullopt;
  std::string body(n, '\0');
  uLongf body_size = n;
  const std::string_view packed = bytes.substr(MAGIC.size() + 8);
  if (uncompress(reinterpret_cast<Bytef*>(body.data()), &body_size, reinterpret_cast<const Bytef*>(packed.data()),
                 packed.size()) != Z_OK ||
      body_size != n)
    return std::nullopt;

  Reader in(body);
  RunFrames frames;
  const auto hz = in.next();
  if (!hz) return std::nullopt;
  frames.hz = std::bit_cast<double>(*hz);
  const auto changes = in.count();
  if (!changes) return std::nullopt;
  for (std::uint64_t i = 0; i < *changes; ++i) {
    const auto from = in.next_signed();
    const auto rate = in.next();
    if (!from || !rate) return std::nullopt;
    const double change_hz = std::bit_cast<double>(*rate);
    // Negating the comparison also turns away NaN.
    if (!(change_hz > 0) || !std::isfinite(change_hz)) return std::nullopt;
    frames.changes.push_back({*from, change_hz});
  }
  const auto segments = in.count();
  if (!segments) return std::nullopt;
  for (std::uint64_t s = 0; s < *segments; ++s) {
    const auto count = in.count();
    if (!count) return std::nullopt;
    Timestamps segment;
    segment.reserve(*count);
    std::uint64_t ts = 0;
    for (std::uint64_t i = 0; i < *count; ++i) {
      const auto delta = in.next_signed();
      if (!delta) return std::nullopt;
      ts += static_cast<std::uint64_t>(*delta);
      segment.push_back(static_cast<std::int64_t>(ts));
    }
    frames.segments.push_back(std::move(segment));
  }
  // Bytes left over after the last segment reject the whole input.
  if (!in.done() || !(frames.hz > 0) || !std::isfinite(frames.hz)) return std::nullopt;
  return frames;
}

}  // namespace corvane
