// A bounds-checked reader of protobuf wire format over one byte range. It never reads
// outside the range and never allocates: a damaged message simply ends early, with
// `damaged()` telling why the walk stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tp {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

struct Field {
  uint32_t id = 0;
  uint32_t type = 0;
  uint64_t value = 0;         // varint and fixed values
  const uint8_t* data = nullptr;  // length-delimited payload
  size_t size = 0;

  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
  int64_t as_int64() const { return static_cast<int64_t>(value); }
  // int32 fields: negative values arrive as ten-byte varints; the low 32 bits carry them.
  int32_t as_int32() const { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
};

// Reads a varint from [p, end). Returns the byte after it, or nullptr when it is cut off or
// longer than ten bytes.
#if defined(__GNUC__)
#define TP_INLINE inline __attribute__((always_inline))
#else
#define TP_INLINE inline
#endif

TP_INLINE const uint8_t* read_varint(const uint8_t* p, const uint8_t* end, uint64_t& out) {
  if (p < end && *p < 0x80) {  // most keys, lengths and small numbers are one byte
    out = *p;
    return p + 1;
  }
  uint64_t v = 0;
  for (unsigned shift = 0; shift < 70 && p < end; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << (shift < 64 ? shift : 63);
    if (!(b & 0x80)) {
      out = v;
      return p;
    }
  }
  return nullptr;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  // Advances to the next field; false at the end of the range or on damage.
  TP_INLINE bool next(Field& f) {
    if (p_ >= end_) return false;
    uint64_t key = 0;
    const uint8_t* p = read_varint(p_, end_, key);
    if (!p) return fail();
    f.id = static_cast<uint32_t>(key >> 3);
    f.type = static_cast<uint32_t>(key & 7);
    if (f.id == 0 || (key >> 3) > 0x1fffffff) return fail();
    switch (f.type) {
      case kVarint:
        p = read_varint(p, end_, f.value);
        if (!p) return fail();
        break;
      case kFixed64:
        if (end_ - p < 8) return fail();
        std::memcpy(&f.value, p, 8);
        p += 8;
        break;
      case kFixed32: {
        if (end_ - p < 4) return fail();
        uint32_t v;
        std::memcpy(&v, p, 4);
        f.value = v;
        p += 4;
        break;
      }
      case kBytes: {
        uint64_t len = 0;
        p = read_varint(p, end_, len);
        if (!p || len > static_cast<uint64_t>(end_ - p)) return fail();
        f.data = p;
        f.size = static_cast<size_t>(len);
        p += len;
        break;
      }
      default:
        return fail();  // groups and undefined wire types do not occur in traces
    }
    p_ = p;
    return true;
  }

  bool damaged() const { return damaged_; }

 private:
  bool fail() {
    damaged_ = true;
    p_ = end_;
    return false;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool damaged_ = false;
};

}  // namespace tp
