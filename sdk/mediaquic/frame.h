// Media datagrams and the reassembly of frames from them.
//
// Datagram (12 to 1011 bytes): frame number (u32, not 0), frame size (u32, 1 to 256000), chunk
// index (u16, below ceil(size / 1000)), flags (bit 0 key frame, bit 1 recovery chunk, others 0),
// payload. A data chunk carries bytes index * 1000 up to min(index * 1000 + 1000, size); a
// recovery chunk has an index that is a multiple of 8 and 1000 bytes: the XOR of its group's
// chunks (index to index + 7, as far as they exist), each zero-padded to 1000 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace mediaquic {

inline constexpr size_t chunkSize = 1000;
inline constexpr size_t headerSize = 11;
inline constexpr size_t minDatagram = 12;
inline constexpr size_t maxDatagram = headerSize + chunkSize;
inline constexpr uint32_t maxFrameSize = 256000;
inline constexpr uint16_t groupSize = 8;
inline constexpr uint8_t flagKey = 0x01;
inline constexpr uint8_t flagRecovery = 0x02;

struct packet {
  uint32_t frame = 0;
  uint32_t size = 0;
  uint16_t index = 0;
  bool key = false;
  bool recovery = false;
  base::ByteView payload;
};

// The fields of a media datagram; nullopt when it breaks a rule.
std::optional<packet> parsePacket(base::ByteView datagram);

// The chunk count of a frame size.
inline uint32_t chunksOf(uint32_t size) { return (size + chunkSize - 1) / chunkSize; }
// The length of chunk index of a frame of the size.
inline size_t chunkLength(uint32_t size, uint32_t index) {
  size_t off = size_t(index) * chunkSize;
  return off >= size ? 0 : std::min(chunkSize, size_t(size) - off);
}

// One frame being assembled. Its memory is allocated once, at its full size.
struct partial {
  partial(uint32_t size, bool key);
  base::Bytes data;
  std::vector<bool> present;
  std::map<uint16_t, base::Bytes> recovery;  // by the group's first chunk index
  uint32_t missing = 0;
  bool key = false;

  void add(uint32_t size, uint16_t index, bool key, bool recovery, base::ByteView payload);
};

// A complete frame.
struct frame {
  uint32_t number = 0;
  base::Bytes data;
  bool key = false;
};

// Frames in order from a stream of datagrams.
class reassembly {
 public:
  // The next datagram, or why there is none.
  using source = std::function<base::Result<base::Bytes>()>;
  // The next complete frame in order (see the .cpp for the rules), or the source's error.
  base::Result<frame> receiveFrame(const source& next);

  uint32_t next = 1;
  std::map<uint32_t, partial> frames;
  bool synced = false;
};

}  // namespace mediaquic
