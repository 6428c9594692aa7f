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
    std::memmove(out, start, n);
    out += n;
  }
  return size_t(out - buf);
}

payloadKinds kindsOf(const uint8_t* p, size_t n) {
  payloadKinds k;
  bool whole = forEachFrame(p, n, [&](uint64_t type, const uint8_t*, const uint8_t*) {
    bool isAck = type == 0x02 || type == 0x03;
    k.ack = k.ack || isAck;
    if (!isAck && type != 0x00 && type != 0x1c && type != 0x1d) k.ackEliciting = true;
    if (type == 0x30 || type == 0x31 || (type >= 0x08 && type <= 0x0f)) k.data = true;
    bool plain = isAck || type == 0x00 || type == 0x01 || type == 0x10 || type == 0x11 ||
                 type == 0x30 || type == 0x31 || (type >= 0x08 && type <= 0x0f);
    if (!plain) k.plain = false;
  });
  if (!whole) k.plain = false;
  return k;
}

int64_t decodePacketNumber(int64_t largest, uint64_t truncated, unsigned nbits) {
  int64_t expected = largest + 1;
  int64_t win = int64_t(1) << nbits;
  int64_t hwin = win / 2;
  int64_t candidate = (expected & ~(win - 1)) | int64_t(truncated & uint64_t(win - 1));
  if (candidate <= expected - hwin && candidate < (int64_t(1) << 62) - win) return candidate + win;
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
    b.push_back(uint8_t(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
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
