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
