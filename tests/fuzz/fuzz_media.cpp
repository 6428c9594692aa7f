// Media datagrams from the service's endpoint: each is parsed, and a sequence of them (the
// input cut into pieces by a length byte) is reassembled into frames, which must stay within
// their limits whatever arrives.
#include <cstddef>
#include <cstdint>

#include "sdk/mediaquic/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mediaquic;
  (void)parsePacket(base::ByteView(data, size));
  // Pieces: a 2-byte length (taken modulo 1024) and that many bytes.
  std::vector<base::Bytes> pieces;
  size_t off = 0;
  while (off + 2 <= size) {
    size_t n = ((size_t(data[off]) << 8) | data[off + 1]) % 1024;
    off += 2;
    n = std::min(n, size - off);
    pieces.emplace_back(data + off, data + off + n);
    off += n;
  }
  reassembly r;
  size_t next = 0;
  auto source = [&]() -> base::Result<base::Bytes> {
    if (next >= pieces.size()) return base::ErrEOF;
    return pieces[next++];
  };
  for (;;) {
    auto [f, err] = r.receiveFrame(source);
    if (err) break;
    if (f.data.empty() || f.data.size() > maxFrameSize) __builtin_trap();
    if (r.frames.size() > 4) __builtin_trap();
  }
  return 0;
}
