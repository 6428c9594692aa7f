/*
 * Checks media datagrams and rebuilds frames from them, delivering frames in order of their
 * number. receiveFrame pulls datagrams from its source, parsePacket rejects malformed ones, and
 * partial::add stores the chunk and repairs a group as soon as one chunk is missing and its
 * recovery chunk is there. Frames wait in a map that spans four numbers from next on.
 */
#include "sdk/mediaquic/frame.h"

#include <cstring>

#include "base/bytes.h"

namespace mediaquic {

std::optional<packet> parsePacket(base::ByteView d) {
  // This comes before the reads at fixed offsets, and it leaves at least one payload byte.
  if (d.size() < minDatagram || d.size() > maxDatagram) return std::nullopt;
  packet p;
  p.frame = base::GetU32(d.data());
  p.size = base::GetU32(d.data() + 4);
  p.index = base::GetU16(d.data() + 8);
  uint8_t flags = d[10];
  // The payload is a view into the datagram, which must outlive the packet.
  p.payload = d.subspan(headerSize);
  if (p.frame == 0 || p.size == 0 || p.size > maxFrameSize) return std::nullopt;
  if (p.index >= chunksOf(p.size)) return std::nullopt;
  if (flags & ~(flagKey | flagRecovery)) return std::nullopt;
  p.key = flags & flagKey;
  p.recovery = flags & flagRecovery;
  if (p.recovery) {
    if (p.index % groupSize != 0 || p.payload.size() != chunkSize) return std::nullopt;
  } else if (p.payload.size() != chunkLength(p.size, p.index)) {
    return std::nullopt;
  }
  return p;
}

partial::partial(uint32_t size, bool key)
    : data(size), present(chunksOf(size), false), missing(chunksOf(size)), key(key) {}

void partial::add(uint32_t size, uint16_t index, bool isKey, bool isRecovery,
                  base::ByteView payload) {
  // The first datagram fixed the frame's size and key flag; a differing one is ignored.
  if (size != data.size() || isKey != key) return;
  const uint32_t chunks = uint32_t(present.size());
  if (index >= chunks) return;
  if (isRecovery) {
    if (index % groupSize != 0 || payload.size() != chunkSize) return;
    recovery[index] = base::Bytes(payload.begin(), payload.end());
  } else {
    if (payload.size() != chunkLength(size, index)) return;
    // A repeated chunk must not lower missing twice.
    if (!present[index]) {
      std::memcpy(data.data() + size_t(index) * chunkSize, payload.data(), payload.size());
      present[index] = true;
      missing--;
    }
  }
  // Chunk 10 belongs to the group starting at 8. Either kind of chunk can trigger the repair.
  const uint16_t group = uint16_t(index - index % groupSize);
  auto rec = recovery.find(group);
  if (rec == recovery.end()) return;
  const uint32_t end = std::min<uint32_t>(group + groupSize, chunks);
  int lost = 0;
  uint32_t lostIndex = 0;
  for (uint32_t i = group; i < end; i++) {
    if (!present[i]) {
      lost++;
      lostIndex = i;
    }
  }
  // One XOR chunk restores one loss, so it is kept until more data arrives.
  if (lost >= 2) return;
  base::Bytes buf = std::move(rec->second);
  recovery.erase(rec);
  if (lost == 0) return;
  for (uint32_t i = group; i < end; i++) {
    if (i == lostIndex) continue;
    const uint8_t* c = data.data() + size_t(i) * chunkSize;
    size_t n = chunkLength(size, i);
    // Stopping at n equals XOR with zero padding.
    for (size_t k = 0; k < n; k++) buf[k] ^= c[k];
  }
  std::memcpy(data.data() + size_t(lostIndex) * chunkSize, buf.data(),
              chunkLength(size, lostIndex));
  present[lostIndex] = true;
  missing--;
}

base::Result<frame> reassembly::receiveFrame(const source& nextDatagram) {
  for (;;) {
    if (auto it = frames.find(next); it != frames.end() && it->second.missing == 0) {
      frame f{next, std::move(it->second.data), it->second.key};
      frames.erase(it);
      next++;
      if (synced || f.key) {
        synced = true;
        return f;
      }
      continue;  // no key frame since the last jump
    }
    auto [d, err] = nextDatagram();
    if (err) return err;
    auto p = parsePacket(d);
    if (!p || p->frame < next) continue;
    // With next at 2, frame 6 moves it to 3 and gives up frame 2. Delivery then waits for a key
    // frame.
    if (p->frame > next + 3) {
      next = p->frame - 3;
      synced = false;
      frames.erase(frames.begin(), frames.lower_bound(next));
    }
    auto it = frames.find(p->frame);
    if (it == frames.end()) it = frames.emplace(p->frame, partial(p->size, p->key)).first;
    it->second.add(p->size, p->index, p->key, p->recovery, p->payload);
  }
}

}  // namespace mediaquic
