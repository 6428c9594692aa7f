/*
 * Checks the still-picture codecs with host and viewer objects side by side: pack makes a payload
 * on one, and unpack or decodeFrame takes it on the other. Both ends carry state from picture to
 * picture, so payloads are fed in the order they were packed, and a new codec is made where a case
 * must not see earlier pictures. Whole pictures and deltas must come back byte for byte, while VP9
 * frames are judged by size and luma likeness. Hand-built and damaged payloads cover the refusals,
 * and the last test calls the decoder's buffer callbacks directly.
 */
#include "agent/attended/live/still_codec.h"

#include <gtest/gtest.h>

#include <numeric>

#include "agent/attended/framing.h"
#include "agent/attended/live/still.h"
#include "agent/attended/testing/still.h"
#include "base/bytes.h"
#include "platform/fake/synthetic_capture.h"

namespace attended {
namespace {

using platform::SyntheticContent;

const uint8_t head4[4] = {0x05, 0x00, 0x02, 0xd0};  // 1280 x 720

// Copies head and body into one buffer. The views in a packedPicture last only until the next
// pack, so a payload kept while the host packs again, as key and inter are further down, needs
// this copy.
base::Bytes payloadOf(const packedPicture& p) {
  base::Bytes b(p.head.begin(), p.head.end());
  b.insert(b.end(), p.body.begin(), p.body.end());
  return b;
}

// Repeatable pseudo-random bytes: the seed advances modulo 2^32 and gives its bits 16 to 23. Equal
// seeds give equal bytes, so bytesOf(10, 1) is the start of bytesOf(100000, 1).
base::Bytes bytesOf(size_t n, uint32_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245 + 12345;
    b[i] = uint8_t(seed >> 16);
  }
  return b;
}

// A delta payload from operations written by hand.
struct deltaBuilder {
  // 0x85 is 0x05, the high byte of width 1280, with the delta bit 0x80 set.
  base::Bytes b{0x85, 0x00, 0x02, 0xd0};
  // The length is only a claim: nothing here compares it with the operations added later, so a
  // case can state 20 and supply 19 or 21.
  explicit deltaBuilder(uint32_t length) { base::AppendU32(b, length); }
  deltaBuilder& literal(base::Bytes bytes) {
    // Sizes must stay below 32768, or bit 15 would turn the literal into a copy.
    base::AppendU16(b, uint16_t(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  deltaBuilder& copy(uint16_t n, uint32_t offset) {
    base::AppendU16(b, uint16_t(0x8000 | n));
    b.push_back(uint8_t(offset >> 16));
    b.push_back(uint8_t(offset >> 8));
    b.push_back(uint8_t(offset));
    return *this;
  }
};

TEST(StillCodec, DeltasRebuildTheSyntheticPicturesExactly) {
  for (auto content :
       {SyntheticContent::heavy, SyntheticContent::light, SyntheticContent::desktop}) {
    auto pics = testing::stillPictures(content, 12);
    differenceCodec host, viewer;
    int deltas = 0;
    size_t whole = 0, sent = 0;
    for (size_t i = 0; i < pics.size(); i++) {
      auto packed = host.pack(head4, pics[i]);
      bool delta = packed.head[0] & 0x80;
      if (i == 0) {
        EXPECT_FALSE(delta) << "the first picture goes whole";
      }
      deltas += delta;
      base::Bytes payload = payloadOf(packed);
      auto [got, err] = viewer.unpack(payload);
      ASSERT_FALSE(err);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), pics[i].begin(), pics[i].end()))
          << "picture " << i << " of content " << int(content);
      whole += pics[i].size();
      sent += payload.size();
    }
    // A JPEG differs from the previous one from its first changed block on, so only
    // content that keeps the top of the screen still leaves much to copy.
    if (content == SyntheticContent::light) {
      EXPECT_GT(deltas, 0);
      EXPECT_LT(sent, whole);
    }
    // The 4 bytes a picture are the frame head: a delta may not cost more than sending the picture
    // whole.
    EXPECT_LE(sent, whole + 4 * pics.size()) << int(content);
  }
}

TEST(StillCodec, DeltaEdgeCases) {
  // An identical picture packs to its length and ceil(L / 32767) copies of 5 bytes.
  base::Bytes pic = bytesOf(100000, 1);
  differenceCodec c;
  auto first = c.pack(head4, pic);
  EXPECT_EQ(first.head[0], head4[0]);
  EXPECT_EQ(first.body.size(), pic.size());
  auto same = c.pack(head4, pic);
  EXPECT_TRUE(same.head[0] & 0x80);
  EXPECT_EQ(same.body.size(), 4u + 5u * 4u);  // 100000 = 3 x 32767 + 1699

  // Pictures of 511 bytes go whole and become the previous picture.
  differenceCodec small;
  base::Bytes p511 = bytesOf(511, 2);
  EXPECT_EQ(small.pack(head4, p511).body.size(), 511u);
  EXPECT_EQ(small.pack(head4, p511).body.size(), 511u);
  EXPECT_EQ(small.last(), p511);

  // A changed middle is found by the match search; a copy longer than 32767 bytes is cut.
  base::Bytes a = bytesOf(200000, 3), b = a;
  for (size_t i = 80000; i < 80100; i++) b[i] ^= 0x5a;
  b.insert(b.begin() + 150000, {1, 2, 3, 4, 5, 6, 7});  // shifts the rest by 7 bytes
  differenceCodec h, v;
  (void)v.unpack(payloadOf(h.pack(head4, a)));
  auto packed = h.pack(head4, b);
  ASSERT_TRUE(packed.head[0] & 0x80);
  // A direct encoding takes 155 bytes: 4 for the length, 8 copies of 5 (3 + 3 + 2, for runs of
  // 80000, 69900 and 50000 bytes), and literals of 2 + 100 and 2 + 7. The bound leaves room for
  // matches found a little late.
  EXPECT_LT(packed.body.size(), 1000u);
  auto [got, err] = v.unpack(payloadOf(packed));
  ASSERT_FALSE(err);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), b.begin(), b.end()));

  // A picture that saves less than a tenth goes whole.
  differenceCodec r;
  (void)r.pack(head4, bytesOf(4000, 4));
  EXPECT_FALSE(r.pack(head4, bytesOf(4000, 5)).head[0] & 0x80);
}

TEST(StillCodec, MalformedDeltasAreRefused) {
  // Copies in the cases are measured against these 1000 bytes: 20 bytes from offset 990 would end
  // at 1010.
  base::Bytes prev = bytesOf(1000, 7);
  base::Bytes whole = {0x05, 0x00, 0x02, 0xd0};
  whole.insert(whole.end(), prev.begin(), prev.end());
  struct {
    const char* name;
    base::Bytes payload;
    bool ok;
  } cases[] = {
      {"exact", deltaBuilder(20).copy(10, 0).literal(bytesOf(10, 1)).b, true},
      {"one byte short", deltaBuilder(20).copy(10, 0).literal(bytesOf(9, 1)).b, false},
      {"one byte over", deltaBuilder(20).copy(11, 0).literal(bytesOf(10, 1)).b, false},
      {"copy past the previous picture", deltaBuilder(20).copy(20, 990).b, false},
      {"zero-length operation", deltaBuilder(20).copy(0, 0).copy(20, 0).b, false},
      {"length 0", deltaBuilder(0).b, false},
      {"length over the limit", deltaBuilder(3145725).copy(10, 0).b, false},
      {"cut copy",
       [] {
         auto b = deltaBuilder(20).copy(20, 0).b;
         b.pop_back();
         return b;
       }(),
       false},
      {"cut literal",
       [] {
         auto b = deltaBuilder(20).literal(bytesOf(20, 2)).b;
         b.pop_back();
         return b;
       }(),
       false},
      {"no operations", deltaBuilder(20).b, false},
      {"head only", base::Bytes{0x85, 0, 2, 0xd0}, false},
  };
  for (auto& c : cases) {
    // A new viewer for each case, given the whole picture first, so that the outcome depends only
    // on the payload under test.
    differenceCodec v;
    ASSERT_FALSE(v.unpack(whole).err);
    auto [got, err] = v.unpack(c.payload);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrInvalidDesktopData)) << c.name;
    }
  }
  // A delta before any whole picture.
  differenceCodec fresh;
  // The literal alone would fill the 10 bytes without any copy; the delta is refused all the same
  // because no picture is stored yet.
  EXPECT_TRUE(fresh.unpack(deltaBuilder(10).literal(bytesOf(10, 3)).b).err);
  // The plain codec refuses deltas and empty frames.
  frameCodec plain;
  EXPECT_TRUE(plain.unpack(deltaBuilder(10).literal(bytesOf(10, 3)).b).err);
  // A 1 x 1 head with no body is refused, but a single body byte is enough on the next line: the
  // codec does not check that the body is a JPEG.
  EXPECT_TRUE(plain.unpack(base::Bytes{0, 1, 0, 1}).err);
  EXPECT_FALSE(plain.unpack(base::Bytes{0, 1, 0, 1, 9}).err);
}

TEST(StillCodec, VP9RecodingAndItsFallbacks) {
  struct {
    PictureMode mode;
    int w, h;
    bool vp9;
  } cases[] = {
      {"", 1280, 720, true},        {"saver", 960, 540, true}, {"motion", 1440, 810, true},
      {"detail", 1280, 720, false},  // detail never re-codes
      {"", 479, 300, false},        {"", 1441, 800, false},    {"", 480, 270, true},
  };
  for (auto& c : cases) {
    // One pair serves all three frames, so later frames may build on earlier ones.
    motionCodec host(c.mode), viewer(PictureMode{});
    uint8_t head[4];
    base::PutU16(head, uint16_t(c.w));
    base::PutU16(head + 2, uint16_t(c.h));
    for (int i = 0; i < 3; i++) {
      base::Bytes jpeg = testing::jpegOf(c.w, c.h, i * 8);
      auto packed = host.pack(head, jpeg);
      base::Bytes payload = payloadOf(packed);
      bool vp9 = payload[2] & 0x80;
      EXPECT_EQ(vp9, c.vp9) << c.mode << " " << c.w << "x" << c.h;
      if (!vp9) {
        auto [got, err] = viewer.unpack(payload);
        ASSERT_FALSE(err);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), jpeg.begin(), jpeg.end()));
        continue;
      }
      ASSERT_EQ(packed.head.size(), 8u);
      EXPECT_EQ(base::GetU16(packed.head.data() + 4), c.w);
      auto [pic, err] = viewer.decodeFrame(payload);
      ASSERT_FALSE(err) << c.mode << " " << c.w << "x" << c.h << " frame " << i;
      EXPECT_EQ(pic.w, c.w);
      EXPECT_EQ(pic.h, c.h);
      auto src = decodeJPEG(jpeg);
      ASSERT_FALSE(src.err);
      // Re-coding loses detail, so the decoded luma is held against that of the decoded JPEG, with
      // a floor of 28 dB, instead of comparing bytes.
      EXPECT_GT(testing::psnr(testing::lumaOf(pic), testing::lumaOf(src.value)), 28.0)
          << c.mode << " frame " << i;
    }
  }
}

TEST(StillCodec, VP9FramesTheViewerRefuses) {
  motionCodec host(PictureMode{}), other(PictureMode{});
  uint8_t head[4];
  base::PutU16(head, 640);
  base::PutU16(head + 2, 480);
  base::Bytes key = payloadOf(host.pack(head, testing::jpegOf(640, 480, 0)));
  base::Bytes inter = payloadOf(host.pack(head, testing::jpegOf(640, 480, 4)));
  ASSERT_TRUE(key[2] & 0x80);
  ASSERT_TRUE(inter[2] & 0x80);
  // Byte 8 is the first after the 8-byte head; in a profile 0 VP9 frame its bit 2 is the frame
  // type, 0 for a key frame.
  ASSERT_TRUE(inter[8] & 0x04) << "the second frame is an inter frame";

  motionCodec viewer(PictureMode{});
  // The same inter frame fails before the key frame and passes after it, so a refusal must leave
  // the viewer able to start on the next key frame.
  EXPECT_TRUE(viewer.decodeFrame(inter).err) << "an inter frame first";
  EXPECT_FALSE(viewer.decodeFrame(key).err);
  EXPECT_FALSE(viewer.decodeFrame(inter).err);
  // After a size change only a key frame of the new size is taken, with a new decoder.
  uint8_t head2[4];
  base::PutU16(head2, 800);
  base::PutU16(head2 + 2, 600);
  base::Bytes key2 = payloadOf(other.pack(head2, testing::jpegOf(800, 600, 0)));
  base::Bytes inter2 = payloadOf(other.pack(head2, testing::jpegOf(800, 600, 4)));
  EXPECT_TRUE(viewer.decodeFrame(inter2).err);
  auto [pic, err] = viewer.decodeFrame(key2);
  ASSERT_FALSE(err);
  EXPECT_EQ(pic.w, 800);
  EXPECT_FALSE(viewer.decodeFrame(inter2).err);

  // Applies one change to a copy of key and gives it to a new viewer. The unchanged key was
  // accepted above, so the change is what causes the refusal.
  auto broken = [&](auto change) {
    base::Bytes b = key;
    change(b);
    motionCodec v(PictureMode{});
    return bool(v.decodeFrame(b).err);
  };
  EXPECT_TRUE(broken([](base::Bytes& b) { b.resize(8); }));
  EXPECT_TRUE(broken([](base::Bytes& b) { b[0] |= 0x80; }));
  EXPECT_TRUE(broken([](base::Bytes& b) { base::PutU16(b.data() + 4, 0); }));
  EXPECT_TRUE(broken([](base::Bytes& b) { base::PutU16(b.data() + 4, 1441); }));
  EXPECT_TRUE(broken([](base::Bytes& b) { base::PutU16(b.data() + 4, 641); }));  // not its size
  EXPECT_TRUE(broken([](base::Bytes& b) { b[8] = 0x90; }));                      // profile 2
  EXPECT_TRUE(broken([](base::Bytes& b) { b.resize(40); }));
  // The plain and delta codecs have no VP9 path.
  EXPECT_EQ(dynamic_cast<motionCodec*>(static_cast<wireCodec*>(&other)), &other);
}

TEST(StillCodec, FrameBuffersAboveSixMebibytesAreRefused) {
  vpx_codec_frame_buffer_t fb{};
  EXPECT_EQ(stillBufferGet(nullptr, 0, &fb), -1);
  EXPECT_EQ(stillBufferGet(nullptr, stillBufferMax + 1, &fb), -1);
  // The limit itself is still granted, and its last byte is checked to show that zeroing reaches
  // the end.
  ASSERT_EQ(stillBufferGet(nullptr, stillBufferMax, &fb), 0);
  EXPECT_EQ(fb.size, stillBufferMax);
  EXPECT_EQ(fb.data[stillBufferMax - 1], 0);
  EXPECT_EQ(stillBufferRelease(nullptr, &fb), 0);
  EXPECT_EQ(fb.data, nullptr);
  EXPECT_EQ(fb.size, 0u);
}

}  // namespace
}  // namespace attended
