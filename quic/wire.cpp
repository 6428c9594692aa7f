/*
 * Walks transport-parameter and protocol-name lists entry by entry, checking each length before
 * use, and rebuilds packet numbers, with no state kept between calls.
 */
#include "quic/wire.h"

#include <cstring>

namespace quic {

size_t stripTransportParam(uint8_t* buf, size_t len, uint64_t id) {
  const uint8_t* p = buf;
  const uint8_t* end = buf + len;
  uint8_t* out = buf;
  while (p < end) {
    const uint8_t* start = p;
    uint64_t pid, plen;
    if (!detail::readVarint(p, end, pid) || !detail::readVarint(p, end, plen) ||
        uint64_t(end - p) < plen) {
      return len;
    }
    p += plen;
    if (pid == id) continue;
    size_t n = size_t(p - start);
    // Kept entries slide left over removed ones, so source and destination can overlap.
    std::memmove(out, start, n);
    out += n;
  }
  return size_t(out - buf);
}

payloadKinds kindsOf(const uint8_t* p, size_t n) {
  return readPayload(p, n, [](int64_t, uint64_t) {});
}

int64_t decodePacketNumber(int64_t largest, uint64_t truncated, unsigned nbits) {
  int64_t expected = largest + 1;
  int64_t win = int64_t(1) << nbits;
  int64_t hwin = win / 2;
  int64_t candidate = (expected & ~(win - 1)) | int64_t(truncated & uint64_t(win - 1));
  // With largest 254, truncated 1 and 8 bits, candidate 1 is not above 255 - 128, so it moves up
  // one window to 257.
  if (candidate <= expected - hwin && candidate < (int64_t(1) << 62) - win) return candidate + win;
  // The second test keeps a candidate in the lowest window from going negative.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

bool validProtocols(const std::vector<std::string>& names) {
  size_t total = 0;
  for (const auto& p : names) {
    if (p.empty() || p.size() > 255) return false;
    total += 1 + p.size();
  }
  return total <= 0xFFFF - 2;
}

base::Bytes encodeProtocols(const std::vector<std::string>& names) {
  base::Bytes b(2);
  for (const auto& p : names) {
    // One byte holds at most 255, so longer names must be refused beforehand, as validProtocols
    // does.
    b.push_back(uint8_t(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
  // The length excludes its own two bytes: "h3" alone makes 5 bytes, length 3.
  b[0] = uint8_t((b.size() - 2) >> 8);
  b[1] = uint8_t(b.size() - 2);
  return b;
}

bool decodeProtocols(const uint8_t* data, size_t len, std::vector<std::string>& out) {
  out.clear();
  if (len < 3 || (size_t(data[0]) << 8 | data[1]) != len - 2) return false;
  for (size_t i = 2; i < len;) {
    size_t n = data[i++];
    if (n == 0 || n > len - i) return false;
    out.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  return true;
}

}  // namespace quic
