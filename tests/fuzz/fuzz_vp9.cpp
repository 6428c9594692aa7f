// VP9 frames from a host: the header and superframe readers, and the live decoder, which must
// refuse what is malformed and never hand libvpx a frame that states another size than the
// record's picture size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/attended/live/vp9.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  static void* dec = jq_live_decoder_new(1);
  static std::vector<uint8_t> out(i420Size(64, 48));
  base::ByteView in(data, size);
  auto packet = vp9Frames(in);
  bool fits = packet.has_value();
  if (packet) {
    size_t total = 0;
    for (auto f : packet->frames) {
      if (f.empty() || f.data() < in.data() || f.data() + f.size() > in.data() + in.size())
        std::abort();
      total += f.size();
      auto info = readVP9Header(f);
      if (!info || (info->sized && (info->width != 64 || info->height != 48))) fits = false;
    }
    if (total > size) std::abort();
  }
  uint64_t before = jq_live_decoder_frames(dec);
  (void)jq_live_decode(dec, data, size, out.data(), 64, 48);
  bool handedOn = jq_live_decoder_frames(dec) != before;
  if (handedOn && !fits) std::abort();
  return 0;
}
