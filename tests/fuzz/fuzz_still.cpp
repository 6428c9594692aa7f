// What a still-picture peer sends: frame payloads through the codecs (whole pictures, deltas
// and VP9 frames, one after another so deltas meet earlier pictures) and event JSON through
// the host's check. Nothing may crash or read outside its buffers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "agent/attended/live/still.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  FuzzedDataProvider in(data, size);
  differenceCodec delta;
  motionCodec motion(PictureMode{});
  frameCodec plain;
  olderInput older;
  while (in.remaining_bytes() > 0) {
    int what = in.ConsumeIntegralInRange(0, 3);
    auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
    switch (what) {
      case 0: {
        auto r = delta.unpack(bytes);
        if (!r.err && r.value.empty()) __builtin_trap();
        (void)plain.unpack(bytes);
        break;
      }
      case 1:
        (void)motion.unpack(bytes);
        break;
      case 2:
        (void)motion.decodeFrame(bytes);
        break;
      case 3: {
        auto [e, err] = readEvent(bytes);
        if (err) break;
        bool ok = validEvent(e, 1920, 1080);
        auto [t, keep] = older.translate(e);
        if (keep && validEvent(t, 1920, 1080)) {
          auto packets = eventPackets(t);
          for (auto& p : packets) {
            if (p.size() > stillEventLimit) __builtin_trap();
          }
        }
        (void)ok;
        break;
      }
    }
  }
  return 0;
}
