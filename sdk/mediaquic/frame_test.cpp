/*
 * Tests datagram parsing, the repair of lost chunks and the order in which frames come out. The
 * parsing cases write raw headers through datagram, while the others take well-formed packets from
 * the fakes and leave chosen data chunks out. A feed queues these packets and ends with EOF, so
 * drain can run a reassembly until nothing more can be delivered. Frame contents follow from
 * number and size, which lets drain check each frame without keeping the originals.
 */
#include "sdk/mediaquic/frame.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/bytes.h"
#include "tests/fakes/media.h"

namespace mediaquic {
namespace {

// Nothing is validated here, so headers and payload lengths that break the rules can be built too.
base::Bytes datagram(uint32_t frame, uint32_t size, uint16_t index, uint8_t flags, size_t n,
                     uint8_t fill = 0xab) {
  base::Bytes b;
  base::AppendU32(b, frame);
  base::AppendU32(b, size);
  base::AppendU16(b, index);
  b.push_back(flags);
  b.insert(b.end(), n, fill);
  return b;
}

TEST(ParsePacket, Rules) {
  // The cases sit on both sides of each limit. A size of 2500 means chunks 0 to 2, the last of 500
  // bytes; a size of 256000 has 255 as its last index. Eleven bytes are a header without payload,
  // and 1001 payload bytes make 1012, one over the maximum.
  struct {
    const char* what;
    base::Bytes d;
    bool ok;
  } cases[] = {
      {"first chunk of 2500", datagram(1, 2500, 0, 0, 1000), true},
      {"last chunk of 2500", datagram(1, 2500, 2, 0, 500), true},
      {"last chunk of 2500 with 1000 bytes", datagram(1, 2500, 2, 0, 1000), false},
      {"chunk 3 of 2500", datagram(1, 2500, 3, 0, 500), false},
      {"key frame", datagram(7, 1, 0, flagKey, 1), true},
      {"recovery at 0", datagram(1, 2500, 0, flagRecovery, 1000), true},
      {"recovery at 8", datagram(1, 9000, 8, flagRecovery | flagKey, 1000), true},
      {"recovery at 3", datagram(1, 9000, 3, flagRecovery, 1000), false},
      {"recovery of 999 bytes", datagram(1, 9000, 0, flagRecovery, 999), false},
      {"frame 0", datagram(0, 10, 0, 0, 10), false},
      {"size 0", datagram(1, 0, 0, 0, 1), false},
      {"size 256000", datagram(1, 256000, 255, 0, 1000), true},
      {"size 256001", datagram(1, 256001, 0, 0, 1000), false},
      {"other flag bits", datagram(1, 10, 0, 0x04, 10), false},
      {"11 bytes", datagram(1, 10, 0, 0, 0), false},
      {"1012 bytes", datagram(1, 5000, 0, flagRecovery, 1001), false},
  };
  for (const auto& c : cases) {
    auto p = parsePacket(c.d);
    EXPECT_EQ(p.has_value(), c.ok) << c.what;
  }
  // The fields have different values here, so a mix-up of offsets would show.
  auto p = parsePacket(datagram(9, 2500, 2, flagKey, 500));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->frame, 9u);
  EXPECT_EQ(p->size, 2500u);
  EXPECT_EQ(p->index, 2);
  EXPECT_TRUE(p->key);
  EXPECT_FALSE(p->recovery);
  EXPECT_EQ(p->payload.size(), 500u);
}

// Feeds a frame's datagrams, minus the chunks in `lost`, into a partial.
partial assemble(const base::Bytes& data, bool key, std::vector<uint16_t> lost, bool lateRecovery) {
  auto packets = fakes::MediaPackets(1, data, key);
  std::vector<base::Bytes> recovery;
  partial f(uint32_t(data.size()), key);
  for (const auto& d : packets) {
    auto p = parsePacket(d);
    EXPECT_TRUE(p);
    // Only data chunks are dropped. A recovery chunk carries the index of its group's first chunk,
    // so losing chunk 0 must not remove the recovery chunk at 0 as well.
    if (!p->recovery && std::find(lost.begin(), lost.end(), p->index) != lost.end()) continue;
    // Held back until all data chunks are in, so that the recovery chunk is what triggers the
    // repair. Otherwise it is added in packet order.
    if (p->recovery && lateRecovery) {
      recovery.push_back(d);
      continue;
    }
    f.add(p->size, p->index, p->key, p->recovery, p->payload);
  }
  for (const auto& d : recovery) {
    auto p = parsePacket(d);
    f.add(p->size, p->index, p->key, p->recovery, p->payload);
  }
  return f;
}

TEST(Add, RecoversOneLostChunkPerGroup) {
  base::Bytes data = fakes::MediaEndpoint::FrameBytes(3, 10500);  // 11 chunks: groups 0-7, 8-10
  // One loss per group can be repaired, whatever the total: {0, 9} is two losses in two groups,
  // {2, 5} two in one.
  struct {
    const char* what;
    std::vector<uint16_t> lost;
    bool complete;
  } cases[] = {
      {"nothing lost", {}, true},           {"one in the first group", {3}, true},
      {"the short last chunk", {10}, true}, {"one in each group", {0, 9}, true},
      {"two in one group", {2, 5}, false},  {"two in the last group", {8, 10}, false},
  };
  for (const auto& c : cases) {
    for (bool late : {false, true}) {
      partial f = assemble(data, false, c.lost, late);
      EXPECT_EQ(f.missing == 0, c.complete) << c.what << (late ? " (recovery last)" : "");
      // An incomplete frame still has gaps in its buffer, so its bytes are compared only when
      // complete.
      if (c.complete) {
        EXPECT_EQ(f.data, data) << c.what;
      }
    }
  }
}

TEST(Add, IgnoresChunksOfAnotherShape) {
  // 2500 bytes make three chunks. The three mismatched adds that follow must leave all of them
  // missing.
  partial f(2500, /*key=*/true);
  base::Bytes full(1000, 1), tail(500, 2);
  f.add(2500, 0, /*key=*/false, false, full);  // key flag differs
  f.add(2600, 0, true, false, full);           // size differs
  f.add(2500, 2, true, false, full);           // wrong length
  EXPECT_EQ(f.missing, 3u);
  f.add(2500, 0, true, false, full);
  f.add(2500, 0, true, false, full);  // a repeat counts once
  EXPECT_EQ(f.missing, 2u);
  f.add(2500, 0, true, true, base::Bytes(1000, 7));  // two missing: kept for later
  f.add(2500, 0, true, true, base::Bytes(1000, 2));  // a later recovery replaces it
  EXPECT_EQ(f.missing, 2u);
  // This leaves chunk 1 as the only gap, so the stored recovery chunk is used at once and removed
  // from the map.
  f.add(2500, 2, true, false, tail);
  EXPECT_EQ(f.missing, 0u);
  EXPECT_TRUE(f.recovery.empty());
  // chunk 1 = recovery ^ chunk 0 ^ chunk 2 (zero-padded to 1000 bytes).
  EXPECT_EQ(f.data[1000], 2 ^ 1 ^ 2);
  // This is offset 999 of chunk 1. Chunk 2 ends at offset 499, so only the recovery byte and chunk
  // 0 count here: 2 ^ 1 = 3, against 1 at the start of the chunk.
  EXPECT_EQ(f.data[1999], 2 ^ 1);
}

// A source of prepared datagrams that reports EOF when it runs dry.
struct feed {
  std::deque<base::Bytes> q;
  void frame(uint32_t n, bool key, size_t size = 1500, std::vector<uint16_t> lost = {}) {
    for (auto& d : fakes::MediaPackets(n, fakes::MediaEndpoint::FrameBytes(n, size), key)) {
      auto p = parsePacket(d);
      if (!p->recovery && std::find(lost.begin(), lost.end(), p->index) != lost.end()) continue;
      q.push_back(d);
    }
  }
  // The returned function points at this feed, which must outlive it. The position is kept in the
  // queue, so a new source continues where the last one stopped.
  reassembly::source source() {
    return [this]() -> base::Result<base::Bytes> {
      if (q.empty()) return base::ErrEOF;
      base::Bytes d = std::move(q.front());
      q.pop_front();
      return d;
    };
  }
};

// Returns the numbers in delivery order once the source reports an error. Frames still incomplete
// stay in r, where a test can inspect them.
std::vector<uint32_t> drain(reassembly& r, feed& f) {
  std::vector<uint32_t> out;
  for (;;) {
    auto [fr, err] = r.receiveFrame(f.source());
    if (err) return out;
    EXPECT_EQ(fr.data, fakes::MediaEndpoint::FrameBytes(fr.number, fr.data.size()));
    out.push_back(fr.number);
  }
}

TEST(ReceiveFrame, OrderJumpAndResync) {
  // A jump happens when a datagram is more than three frames ahead of next. In the incomplete
  // case, next is 2 when frame 6 arrives; it moves to 3, and frames 3 to 7 are used up undelivered
  // until key frame 8. With frame 50 first, next becomes 47, and frames 51 to 53 push it on to 50.
  // After frame 1, frame 5 is exactly three ahead of 2 and causes no jump.
  struct {
    const char* what;
    std::function<void(feed&)> fill;
    std::vector<uint32_t> want;
  } cases[] = {
      {"in order",
       [](feed& f) {
         f.frame(1, true);
         f.frame(2, false);
         f.frame(3, false);
       },
       {1, 2, 3}},
      {"out of order",
       [](feed& f) {
         f.frame(2, false);
         f.frame(3, false);
         f.frame(1, true);
       },
       {1, 2, 3}},
      {"the first frame must be a key frame",
       [](feed& f) {
         f.frame(1, false);
         f.frame(2, true);
         f.frame(3, false);
       },
       {2, 3}},
      {"late datagrams are dropped",
       [](feed& f) {
         f.frame(1, true);
         f.frame(2, false);
         f.frame(1, true);
         f.frame(3, false);
       },
       {1, 2, 3}},
      {"a frame that never completes waits for a jump, then a key frame",
       [](feed& f) {
         f.frame(1, true);
         f.frame(2, false, 2500, {0, 1});
         for (uint32_t n = 3; n <= 6; n++) f.frame(n, false);
         f.frame(7, false);
         f.frame(8, true);
         f.frame(9, false);
       },
       {1, 8, 9}},
      {"a first frame far ahead: delivery starts once three newer frames have come",
       [](feed& f) {
         f.frame(50, true);
         for (uint32_t n = 51; n <= 53; n++) f.frame(n, false);
       },
       {50, 51, 52, 53}},
      {"a gap of three is waited out",
       [](feed& f) {
         f.frame(1, true);
         f.frame(5, false);
         f.frame(3, false);
         f.frame(2, false);
         f.frame(4, false);
       },
       {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    reassembly r;
    feed f;
    c.fill(f);
    EXPECT_EQ(drain(r, f), c.want) << c.what;
  }
}

TEST(ReceiveFrame, KeepsAtMostFourFramesBeingBuilt) {
  reassembly r;
  feed f;
  f.frame(1, true);
  // A 1500-byte frame has two chunks and both are dropped, so only recovery data arrives and each
  // frame stays open until a jump discards it.
  for (uint32_t n = 2; n < 400; n++) f.frame(n, false, 1500, {0, 1});  // none completes
  EXPECT_EQ(drain(r, f), std::vector<uint32_t>{1});
  // After frame 399, next is 396, which leaves 396 to 399 in the map.
  EXPECT_LE(r.frames.size(), 4u);
}

}  // namespace
}  // namespace mediaquic
