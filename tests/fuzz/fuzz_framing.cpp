// The session's record framing from the peer: packets and records of any length, arriving in
// pieces, are read within their limits or refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/attended/framing.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  if (size < 1) return 0;
  size_t step = data[0] % 8;  // how the bytes arrive
  base::ByteView in(data + 1, size - 1);
  for (uint32_t limit : {uint32_t(16), uint32_t(4096), liveHostReadLimit}) {
    fuzzinput::bytesReader r(in, step);
    for (int i = 0; i < 64; ++i) {
      auto [p, err] = packet(r, limit);
      if (err) break;
      if (p.size() > limit) std::abort();
    }
    fuzzinput::bytesReader rr(in, step);
    for (int i = 0; i < 64; ++i) {
      auto [rec, err] = readRecord(rr, limit);
      if (err) break;
      if (rec.body.size() > limit) std::abort();
    }
  }
  return 0;
}
