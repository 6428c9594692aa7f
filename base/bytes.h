// Big-endian integers on byte buffers (every wire integer of the system is big-endian).
//
// - PutU16/PutU32/PutU64 (and PutI32/PutI64) write at p; GetU16/... read at p. The caller
//   guarantees the room; the span forms take an offset and assert it in debug builds.
// - AppendU16/AppendU32/AppendU64/AppendI32/AppendI64 grow a Bytes by the value;
//   AppendBytes adds raw bytes.
// - ByteReader walks a ByteView front to back for parsers of peer input: every read checks
//   the remaining length and returns false (leaving the output unchanged) when the input is
//   too short; after the first short read ok() stays false.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/io.h"

namespace base {

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v >> 32));
  PutU32(p + 4, static_cast<uint32_t>(v));
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
inline void PutI64(uint8_t* p, int64_t v) { PutU64(p, static_cast<uint64_t>(v)); }

inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]);
}
inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t GetU64(const uint8_t* p) { return (uint64_t{GetU32(p)} << 32) | GetU32(p + 4); }
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
inline int64_t GetI64(const uint8_t* p) { return static_cast<int64_t>(GetU64(p)); }

// Span forms with an offset.
inline void PutU16(MutableByteView b, size_t off, uint16_t v) {
  assert(off <= b.size() && b.size() - off >= 2);
  PutU16(b.data() + off, v);
}
inline void PutU32(MutableByteView b, size_t off, uint32_t v) {
  assert(off <= b.size() && b.size() - off >= 4);
  PutU32(b.data() + off, v);
}
inline void PutU64(MutableByteView b, size_t off, uint64_t v) {
  assert(off <= b.size() && b.size() - off >= 8);
  PutU64(b.data() + off, v);
}
inline void PutI32(MutableByteView b, size_t off, int32_t v) {
  PutU32(b, off, static_cast<uint32_t>(v));
}
inline void PutI64(MutableByteView b, size_t off, int64_t v) {
  PutU64(b, off, static_cast<uint64_t>(v));
}
inline uint16_t GetU16(ByteView b, size_t off) {
  assert(off <= b.size() && b.size() - off >= 2);
  return GetU16(b.data() + off);
}
inline uint32_t GetU32(ByteView b, size_t off) {
  assert(off <= b.size() && b.size() - off >= 4);
  return GetU32(b.data() + off);
}
inline uint64_t GetU64(ByteView b, size_t off) {
  assert(off <= b.size() && b.size() - off >= 8);
  return GetU64(b.data() + off);
}
inline int32_t GetI32(ByteView b, size_t off) { return static_cast<int32_t>(GetU32(b, off)); }
inline int64_t GetI64(ByteView b, size_t off) { return static_cast<int64_t>(GetU64(b, off)); }

// Append forms.
inline void AppendU8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void AppendU16(Bytes& out, uint16_t v) {
  size_t n = out.size();
  out.resize(n + 2);
  PutU16(out.data() + n, v);
}
inline void AppendU32(Bytes& out, uint32_t v) {
  size_t n = out.size();
  out.resize(n + 4);
  PutU32(out.data() + n, v);
}
inline void AppendU64(Bytes& out, uint64_t v) {
  size_t n = out.size();
  out.resize(n + 8);
  PutU64(out.data() + n, v);
}
inline void AppendI32(Bytes& out, int32_t v) { AppendU32(out, static_cast<uint32_t>(v)); }
inline void AppendI64(Bytes& out, int64_t v) { AppendU64(out, static_cast<uint64_t>(v)); }
inline void AppendBytes(Bytes& out, ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
}
inline void AppendBytes(Bytes& out, std::string_view data) { AppendBytes(out, AsBytes(data)); }

// A bounds-checked cursor over a ByteView.
class ByteReader {
 public:
  explicit ByteReader(ByteView b) : b_(b) {}

  bool U8(uint8_t& v) {
    return Fixed<1>([&](const uint8_t* p) { v = p[0]; });
  }
  bool U16(uint16_t& v) {
    return Fixed<2>([&](const uint8_t* p) { v = GetU16(p); });
  }
  bool U32(uint32_t& v) {
    return Fixed<4>([&](const uint8_t* p) { v = GetU32(p); });
  }
  bool U64(uint64_t& v) {
    return Fixed<8>([&](const uint8_t* p) { v = GetU64(p); });
  }
  bool I32(int32_t& v) {
    return Fixed<4>([&](const uint8_t* p) { v = GetI32(p); });
  }
  bool I64(int64_t& v) {
    return Fixed<8>([&](const uint8_t* p) { v = GetI64(p); });
  }
  // The next n bytes as a view into the input.
  bool Take(size_t n, ByteView& out) {
    if (!Have(n)) return false;
    out = b_.subspan(off_, n);
    off_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (!Have(n)) return false;
    off_ += n;
    return true;
  }

  bool ok() const { return ok_; }
  size_t offset() const { return off_; }
  size_t remaining() const { return b_.size() - off_; }
  ByteView rest() const { return b_.subspan(off_); }

 private:
  bool Have(size_t n) {
    if (!ok_ || remaining() < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  template <size_t N, class F>
  bool Fixed(F f) {
    if (!Have(N)) return false;
    f(b_.data() + off_);
    off_ += N;
    return true;
  }

  ByteView b_;
  size_t off_ = 0;
  bool ok_ = true;
};

}  // namespace base
