// The live session's record bodies from the peer: hello, wish, display list, cursor and frame
// header either decode into values within the protocol's limits or are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/attended/live/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  base::ByteView body(data, size);
  (void)decodeHello(body);
  (void)decodeWish(body);
  if (auto s = decodeScreens(body)) (void)valid(*s);
  (void)decodeCursor(body);
  if (auto h = parseFrameHeader(body)) {
    if (h->sourceW < 1 || h->sourceW > 16384 || h->sourceH < 1 || h->sourceH > 16384 ||
        h->pictureW < 16 || h->pictureW > 4096 || h->pictureH < 16 || h->pictureH > 4096) {
      std::abort();
    }
  }
  (void)cleanName(std::string_view(reinterpret_cast<const char*>(data), size), 64);
  return 0;
}
