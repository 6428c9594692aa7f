// Bytes a QUIC peer controls that this side parses itself: the transport-parameter list (the
// grease parameter is cut out of it), protocol-name lists in the private extension and in
// ALPN, and the frames of a decrypted packet read for STOP_SENDING.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quic/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Bytes buf(data, data + size);
  size_t n = quic::stripTransportParam(buf.data(), buf.size(), 0x2ab2);
  if (n > size) std::abort();
  // What is left holds the parameter no more: cutting again changes nothing.
  if (n < size && quic::stripTransportParam(buf.data(), n, 0x2ab2) != n) std::abort();

  std::vector<std::string> names;
  if (quic::decodeProtocols(data, size, names)) {
    // A list that reads back is written again byte for byte.
    if (!quic::validProtocols(names) ||
        quic::encodeProtocols(names) != base::Bytes(data, data + size)) {
      std::abort();
    }
  }

  size_t stops = 0;
  quic::scanStopSending(data, size, [&](int64_t, uint64_t) { ++stops; });
  if (stops > size / 3) std::abort();  // a STOP_SENDING frame takes at least three bytes
  return 0;
}
