// What a host sends a sound viewer: datagrams through the head check and their packets
// through the jitter buffer, on a speaker that drains itself now and then. Nothing may crash
// or read outside its buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "agent/sound/packets.h"

namespace {

class drainingSpeaker final : public sound::Speaker {
 public:
  void Close() override {}
  void Start() override { playing_ = true; }
  std::pair<int, bool> State() override { return {level_, playing_}; }
  void Write(std::span<const float> f) override {
    if (f.size() > size_t(2 * sound::kFrameFloats)) __builtin_trap();
    level_ += int(f.size());
    if (level_ > 20000) {  // the audio thread took it all and ran dry
      level_ = 0;
      playing_ = false;
    }
  }

 private:
  int level_ = 0;
  bool playing_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static drainingSpeaker speaker;
  auto [r, err] = sound::Receiver::New(speaker);
  if (err) return 0;
  // Datagrams of the input, each led by its length (two bytes, up to 2047).
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = std::min<size_t>(((size_t(data[at]) << 8) | data[at + 1]) & 0x7ff, size - at - 2);
    base::ByteView d(data + at + 2, n);
    at += 2 + n;
    base::ByteView p = sound::soundPacketOf(d, 1);
    if (!p.empty()) r->Packet(p);
    r->Packet(d);  // and as a bare packet
  }
  r->Close();
  return 0;
}
