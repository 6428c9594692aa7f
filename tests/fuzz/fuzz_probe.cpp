// Direct-path probes from the network: only a 26-byte probe or answer tagged by the other side
// is valid; anything else is dropped without a crash.
#include <cstddef>
#include <cstdint>

#include "agent/attended/link/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(i * 13);
    return k;
  }();
  base::ByteView in(data, size);
  for (bool host : {true, false}) {
    probeSealer s{host, key};
    auto o = s.unseal(in);
    if (o.valid && (o.kind != probeKind && o.kind != answerKind)) __builtin_trap();
  }
  return 0;
}
