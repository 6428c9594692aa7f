#include "agent/attended/live/vp9.h"

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "agent/attended/testing/vp9.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/screen_capture.h"

namespace attended {
namespace {

using testing::frameStart;
using testing::interSized;
using testing::intraOnly;

// NV12 pictures from the synthetic desktop.
struct desktop {
  base::FakeClock clock;
  platform::SyntheticCapture cap;
  base::Bytes buf;
  int w = 0, h = 0;
  explicit desktop(int dw, int dh,
                   platform::SyntheticContent c = platform::SyntheticContent::desktop)
      : cap({.displays = {platform::Display{1, 0, 0, double(dw), double(dh), 1}},
             .content = c,
             .clock = &clock}) {
    (void)cap.Open(0, nullptr);
    cap.Configure(4096, 60, false, &w, &h);
  }
  rawPicture next() {
    clock.Advance(std::chrono::milliseconds(17));
    int pw, ph;
    EXPECT_EQ(cap.Wait({}, &pw, &ph), 1);
    int E = (pw + 1) & ~1;
    buf.assign(size_t(E) * (ph + (ph + 1) / 2), 0);
    cap.Copy(buf.data(), buf.data() + size_t(E) * ph);
    rawPicture p;
    p.w = pw;
    p.h = ph;
    p.y = base::ByteView(buf.data(), size_t(E) * ph);
    p.uv = base::ByteView(buf.data() + size_t(E) * ph, buf.size() - size_t(E) * ph);
    p.yRow = p.cRow = E;
    return p;
  }
};

double lumaPSNR(const rawPicture& a, const Picture& b) {
  double se = 0;
  for (int y = 0; y < a.h; y++) {
    for (int x = 0; x < a.w; x++) {
      double d = double(a.y[size_t(y) * a.yRow + x]) - b.Y()[size_t(y) * b.yStride + x];
      se += d * d;
    }
  }
  double mse = se / (double(a.w) * a.h);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(LiveVP9, Helpers) {
  EXPECT_EQ(tileColumnsLog2(1024), 2);
  EXPECT_EQ(tileColumnsLog2(1023), 1);
  EXPECT_EQ(tileColumnsLog2(512), 1);
  EXPECT_EQ(tileColumnsLog2(511), 0);
  EXPECT_EQ(ticks90k(std::chrono::microseconds(5)), 1);
  EXPECT_EQ(ticks90k(std::chrono::nanoseconds(33333333)), 2999);
  EXPECT_EQ(i420Size(5, 3), 15u + 2 * 3 * 2);
}

TEST(LiveVP9, EncodesKeyFramesOnlyAtStartAndSizeChangesAndDecodes) {
  desktop d(640, 360);
  vpxEncoder enc(8, 2);
  vpxDecoder dec;
  for (int i = 0; i < 5; i++) {
    auto p = d.next();
    auto [f, err] = enc.encode(p, 3000, 4, 56, std::chrono::milliseconds(16));
    ASSERT_FALSE(err);
    ASSERT_FALSE(f.bytes.empty());
    EXPECT_EQ(f.key, i == 0) << i;
    base::Bytes copy(f.bytes.begin(), f.bytes.end());
    auto [pic, derr] = dec.decode(copy, p.w, p.h);
    ASSERT_FALSE(derr) << derr.Message();
    EXPECT_EQ(pic.w, 640);
    EXPECT_GT(lumaPSNR(p, pic), 30) << i;
  }
  // A picture one pixel narrower (I420 this time) makes a new encoder and a key frame.
  auto p = d.next();
  base::Bytes y(size_t(639) * 360), u(size_t(320) * 180, 128), v(size_t(320) * 180, 128);
  for (int r = 0; r < 360; r++)
    std::memcpy(&y[size_t(r) * 639], p.y.data() + size_t(r) * p.yRow, 639);
  rawPicture i420{639, 360, y, u, v, {}, 639, 320};
  ASSERT_TRUE(valid(i420));
  auto [f, err] = enc.encode(i420, 3000, 4, 56, std::chrono::milliseconds(16));
  ASSERT_FALSE(err);
  EXPECT_TRUE(f.key);
  // The old decoder cannot take it (another size); a new one can.
  base::Bytes copy(f.bytes.begin(), f.bytes.end());
  EXPECT_TRUE(base::Is(dec.decode(copy, 640, 360).err, ErrInvalidDesktopData));
  vpxDecoder fresh;
  auto [pic, derr] = fresh.decode(copy, 639, 360);
  ASSERT_FALSE(derr);
  EXPECT_GT(lumaPSNR(i420, pic), 30);
}

// At 1080p the encoder gives back the memory libvpx zero-fills for its worst case, and the
// pages of its token buffer after the key frame; the frames it makes are byte for byte those
// of an encoder that writes the zeros and keeps its pages, and a new size (a new encoder)
// gives memory back again. The session's encoder (threads by rows) finds its token buffer too.
TEST(LiveVP9, GivingBackUntouchedMemoryChangesNoFrame) {
  desktop d(1920, 1080, platform::SyntheticContent::code);
  vpxEncoder giving(9, 1, false, true), keeping(9, 1, false, false), session(9, 4, true, true);
  vpxDecoder dec, sessionDec;
  auto both = [&](const rawPicture& p, int i) {
    auto [a, aerr] = giving.encode(p, 4000, 4, 56, std::chrono::milliseconds(16));
    auto [b, berr] = keeping.encode(p, 4000, 4, 56, std::chrono::milliseconds(16));
    ASSERT_FALSE(aerr);
    ASSERT_FALSE(berr);
    ASSERT_FALSE(a.bytes.empty()) << i;
    ASSERT_TRUE(std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end()))
        << "frame " << i << ": " << a.bytes.size() << " against " << b.bytes.size() << " bytes";
    base::Bytes copy(a.bytes.begin(), a.bytes.end());
    auto [pic, derr] = dec.decode(copy, p.w, p.h);
    ASSERT_FALSE(derr) << derr.Message();
    EXPECT_GT(lumaPSNR(p, pic), 30) << i;
  };
  for (int i = 0; i < 8; i++) {
    auto p = d.next();
    both(p, i);
    auto [f, err] = session.encode(p, 4000, 4, 56, std::chrono::milliseconds(16));
    ASSERT_FALSE(err);
    base::Bytes copy(f.bytes.begin(), f.bytes.end());
    auto [pic, derr] = sessionDec.decode(copy, p.w, p.h);
    ASSERT_FALSE(derr) << derr.Message();
    EXPECT_GT(lumaPSNR(p, pic), 30) << i;
  }
  EXPECT_EQ(keeping.givenBack(), 0u);
  EXPECT_EQ(keeping.tokenTrims(), 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GT(giving.givenBack(), size_t(64) << 20);
  EXPECT_GE(giving.tokenTrims(), 1u);
  EXPECT_GE(session.tokenTrims(), 1u);
#endif
  // Another size: a new encoder, a key frame, given back again.
  auto p = d.next();
  rawPicture smaller = p;
  smaller.w = 1600;
  smaller.h = 900;
  dec.close();
  for (int i = 0; i < 2; i++) both(smaller, 100 + i);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GT(giving.givenBack(), size_t(32) << 20);
#endif
}

// The rate given with each picture: the same rate again leaves the encoder as it is, a new
// rate applies from the next frame on, without a key frame, and the stream keeps decoding.
TEST(LiveVP9, RateUnchangedAndChangedMidStream) {
  desktop d(640, 360, platform::SyntheticContent::heavy);
  vpxEncoder enc(8, 2);
  vpxDecoder dec;
  auto run = [&](int frames, int kbps, int maxQ) {
    size_t bytes = 0;
    for (int i = 0; i < frames; i++) {
      auto p = d.next();
      auto [f, err] = enc.encode(p, kbps, 4, maxQ, std::chrono::milliseconds(33));
      EXPECT_FALSE(err);
      if (err) return bytes;
      bytes += f.bytes.size();
      EXPECT_FALSE(f.key && bytes != f.bytes.size()) << "a key frame after the first at " << kbps;
      base::Bytes copy(f.bytes.begin(), f.bytes.end());
      auto [pic, derr] = dec.decode(copy, p.w, p.h);
      EXPECT_FALSE(derr) << derr.Message();
    }
    return bytes;
  };
  size_t first = run(1, 6000, 56);  // the key frame
  ASSERT_GT(first, 0u);
  size_t high = run(30, 6000, 56);   // the same rate on every call
  size_t low = run(30, 200, 63);     // a much lower rate from here on
  size_t again = run(30, 6000, 56);  // and back
  // 30 frames of 33 ms at 200 kbps are some 25 kB; the high rate is limited by the content.
  EXPECT_LT(low, 50000u) << "low " << low;
  EXPECT_LT(low * 2, high) << "high " << high << ", low " << low;
  EXPECT_GT(again * 2, high) << "high " << high << ", again " << again;
}

TEST(LiveVP9, DecoderRefusesBadFrames) {
  desktop d(320, 240);
  vpxEncoder enc(8, 2);
  auto p1 = d.next();
  auto key = enc.encode(p1, 2000, 4, 56, std::chrono::milliseconds(16)).value;
  base::Bytes keyFrame(key.bytes.begin(), key.bytes.end());
  auto p2 = d.next();
  auto inter = enc.encode(p2, 2000, 4, 56, std::chrono::milliseconds(16)).value;
  base::Bytes interFrame(inter.bytes.begin(), inter.bytes.end());
  ASSERT_FALSE(inter.key);

  struct {
    const char* what;
    base::Bytes frame;
    int w, h;
  } cases[] = {
      {"empty", {}, 320, 240},
      {"inter frame first", interFrame, 320, 240},
      {"key frame of another size", keyFrame, 320, 200},
      {"show existing frame", base::Bytes{0x88, 0, 0, 0}, 320, 240},
      {"profile 1", base::Bytes{0xa0, 0, 0, 0}, 320, 240},
      {"garbage", base::Bytes{0x82, 0x49, 0x83, 0x42, 0x00, 0x13}, 320, 240},
  };
  for (auto& c : cases) {
    vpxDecoder dec;
    EXPECT_TRUE(base::Is(dec.decode(c.frame, c.w, c.h).err, ErrInvalidDesktopData)) << c.what;
  }
}

TEST(LiveVP9, HeadersTellTheSizeOfEveryFrameThatStatesOne) {
  auto key = [](int colourSpace, int w, int h) {
    return frameStart(true, true)
        .put(0x498342, 24)
        .put(colourSpace, 3)
        .put(1, 1)
        .put(w - 1, 16)
        .put(h - 1, 16)
        .done(16);
  };
  auto interRef = frameStart(false, true).put(0, 2).put(0, 8).put(0, 12).put(0b1, 1).done(16);
  auto interRef3 = frameStart(false, true).put(0, 2).put(0, 8).put(0, 12).put(0b001, 3).done(16);
  auto cut = intraOnly(64, 64);
  cut.resize(8);
  auto hidden = frameStart(false, false).put(0, 1).put(0, 2).put(0, 8).put(0, 12).put(1, 1).done(8);
  struct {
    const char* what;
    base::Bytes frame;
    bool ok, sized;
    int w, h;
  } cases[] = {
      {"key frame", key(1, 1280, 720), true, true, 1280, 720},
      {"key frame in RGB (not profile 0)", key(7, 64, 64), false, false, 0, 0},
      {"key frame without its sync code",
       frameStart(true, true).put(0x498343, 24).put(1, 3).put(1, 1).put(63, 16).put(63, 16).done(),
       false, false, 0, 0},
      {"intra-only frame", intraOnly(16384, 16384), true, true, 16384, 16384},
      {"inter frame with its own size", interSized(1024, 1024), true, true, 1024, 1024},
      {"inter frame with the first reference's size", interRef, true, false, 0, 0},
      {"inter frame with the third reference's size", interRef3, true, false, 0, 0},
      {"hidden inter frame", hidden, true, false, 0, 0},
      {"show existing frame", base::Bytes{0x88, 0}, false, false, 0, 0},
      {"profile 1", base::Bytes{0xa0, 0, 0, 0}, false, false, 0, 0},
      {"no frame marker", base::Bytes{0x40, 0, 0, 0}, false, false, 0, 0},
      {"cut inside the size", cut, false, false, 0, 0},
  };
  for (auto& c : cases) {
    auto info = readVP9Header(c.frame);
    ASSERT_EQ(info.has_value(), c.ok) << c.what;
    if (!info) continue;
    EXPECT_EQ(info->sized, c.sized) << c.what;
    if (c.sized) {
      EXPECT_EQ(std::make_pair(info->width, info->height), std::make_pair(c.w, c.h)) << c.what;
    }
  }
}

TEST(LiveVP9, SuperframeIndex) {
  base::Bytes a(5, 0x11), b(3, 0x22);
  base::Bytes sf = a;
  sf.insert(sf.end(), b.begin(), b.end());
  uint8_t marker = 0xc0 | 1;  // two frames, one size byte each
  for (uint8_t x : {marker, uint8_t(5), uint8_t(3), marker}) sf.push_back(x);
  auto p = vp9Frames(sf);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->indexed);
  ASSERT_EQ(p->frames.size(), 2u);
  EXPECT_EQ(p->frames[0].size(), 5u);
  EXPECT_EQ(p->frames[1][0], 0x22);

  auto plain = vp9Frames(a);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->indexed);
  EXPECT_EQ(plain->frames.size(), 1u);

  base::Bytes tooLong = sf;
  tooLong[tooLong.size() - 2] = 4;  // frames of 5 + 4 bytes in 8
  EXPECT_FALSE(vp9Frames(tooLong));
  base::Bytes badFront = sf;
  badFront[badFront.size() - 4] = 0;  // the index's first byte is not the marker
  EXPECT_FALSE(vp9Frames(badFront));
}

// A frame that states another size than its record's never reaches libvpx, which would make
// room for that size (a 74-byte intra-only frame stating 16384 x 16384 costs it some 375 MB).
TEST(LiveVP9, FramesOfAnotherSizeNeverReachTheDecoder) {
  desktop d(64, 64);
  vpxEncoder enc(8, 1);
  auto k = enc.encode(d.next(), 500, 4, 56, std::chrono::milliseconds(16)).value;
  base::Bytes keyFrame(k.bytes.begin(), k.bytes.end());
  auto i = enc.encode(d.next(), 500, 4, 56, std::chrono::milliseconds(16)).value;
  base::Bytes interFrame(i.bytes.begin(), i.bytes.end());

  auto superframe = [&](const base::Bytes& first, const base::Bytes& second) {
    base::Bytes sf = first;
    sf.insert(sf.end(), second.begin(), second.end());
    uint8_t marker = 0xc0 | 1 << 3 | 1;  // two frames, two size bytes each
    sf.push_back(marker);
    for (size_t n : {first.size(), second.size()}) {
      sf.push_back(uint8_t(n));
      sf.push_back(uint8_t(n >> 8));
    }
    sf.push_back(marker);
    return sf;
  };
  struct {
    const char* what;
    base::Bytes frame;
  } refused[] = {
      {"intra-only frame of 16384 x 16384", intraOnly(16384, 16384)},
      {"intra-only frame of 65 x 64", intraOnly(65, 64)},
      {"inter frame stating 1024 x 1024", interSized(1024, 1024)},
      {"superframe whose second frame states 16384 x 16384",
       superframe(interFrame, intraOnly(16384, 16384))},
  };
  for (auto& c : refused) {
    vpxDecoder dec;
    ASSERT_FALSE(dec.decode(keyFrame, 64, 64).err);
    EXPECT_EQ(dec.handedOn(), 1u);
    EXPECT_TRUE(base::Is(dec.decode(c.frame, 64, 64).err, ErrInvalidDesktopData)) << c.what;
    EXPECT_EQ(dec.handedOn(), 1u) << c.what;
  }
  // Stating the record's size, the same kind of frame goes on to libvpx (which then finds
  // the rest of it wrong).
  vpxDecoder dec;
  ASSERT_FALSE(dec.decode(keyFrame, 64, 64).err);
  (void)dec.decode(intraOnly(64, 64), 64, 64);
  EXPECT_EQ(dec.handedOn(), 2u);

  // Bytes after the end of a frame are never taken for a further frame.
  base::Bytes trailing = interFrame;
  auto big = intraOnly(16384, 16384);
  trailing.insert(trailing.end(), big.begin(), big.end());
  vpxDecoder fresh;
  ASSERT_FALSE(fresh.decode(keyFrame, 64, 64).err);
  auto [pic, err] = fresh.decode(trailing, 64, 64);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(pic.w, 64);
}

TEST(LiveVP9, PooledBuffersAreReused) {
  while (framePool().TryRecv()) {
  }
  desktop d(320, 240);
  vpxEncoder enc(8, 2);
  vpxDecoder dec;
  std::vector<base::Bytes> frames;
  for (int i = 0; i < 4; i++) {
    auto f = enc.encode(d.next(), 2000, 4, 56, std::chrono::milliseconds(16)).value;
    frames.emplace_back(f.bytes.begin(), f.bytes.end());
  }
  auto first = dec.decode(frames[0], 320, 240).value;
  ASSERT_EQ(first.buf.size(), i420Size(320, 240));
  const uint8_t* mem = first.buf.data();
  framePool().TrySend(base::Bytes(10));  // a buffer of another size is dropped
  framePool().TrySend(std::move(first.buf));
  auto second = dec.decode(frames[1], 320, 240).value;
  EXPECT_EQ(second.buf.data(), mem);  // the released buffer came back
  EXPECT_EQ(framePool().Size(), 0u);
}

// The decoder's frame buffers are taken again from its cache without being cleared; a long
// stream of moving pictures (scrolling, a window moving, so that blocks come from every part
// of the reference frames) decodes to exactly the pictures libvpx gives with its own buffers.
TEST(LiveVP9, ReusedFrameBuffersDecodeAsLibvpxOwn) {
  desktop d(640, 360, platform::SyntheticContent::heavy);
  vpxEncoder enc(9, 2);
  vpxDecoder dec;
  vpx_codec_ctx_t own;
  vpx_codec_dec_cfg_t cfg = {2, 0, 0};
  ASSERT_EQ(vpx_codec_dec_init(&own, vpx_codec_vp9_dx(), &cfg, 0), VPX_CODEC_OK);
  for (int i = 0; i < 60; i++) {
    auto p = d.next();
    auto [f, err] = enc.encode(p, 3000, 4, 56, std::chrono::milliseconds(16));
    ASSERT_FALSE(err);
    base::Bytes copy(f.bytes.begin(), f.bytes.end());
    auto [pic, derr] = dec.decode(copy, p.w, p.h);
    ASSERT_FALSE(derr) << i;
    ASSERT_EQ(vpx_codec_decode(&own, copy.data(), unsigned(copy.size()), nullptr, 0), VPX_CODEC_OK);
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&own, &iter);
    ASSERT_NE(img, nullptr);
    size_t differ = 0;
    for (int r = 0; r < p.h; r++)
      for (int x = 0; x < p.w; x++)
        differ +=
            pic.Y()[size_t(r) * pic.yStride + x] != img->planes[0][size_t(r) * img->stride[0] + x];
    for (int r = 0; r < (p.h + 1) / 2; r++)
      for (int x = 0; x < (p.w + 1) / 2; x++) {
        differ +=
            pic.Cb()[size_t(r) * pic.cStride + x] != img->planes[1][size_t(r) * img->stride[1] + x];
        differ +=
            pic.Cr()[size_t(r) * pic.cStride + x] != img->planes[2][size_t(r) * img->stride[2] + x];
      }
    EXPECT_EQ(differ, 0u) << "frame " << i;
  }
  vpx_codec_destroy(&own);
}

}  // namespace
}  // namespace attended
