/*
 * Checks the ring on a single thread, playing both producer and consumer, and then sends a tone
 * through the Opus coders. The ring tests set counters and gain directly to reach a state at once,
 * such as a nearly full ring, a counter about to wrap or a finished fade-in. The expected output
 * is then worked out frame by frame with the same steps as jqRingRender.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "agent/sound/sound.h"

namespace sound {
namespace {

// Consecutive values make each sample distinct, so a lost or swapped one shows. Floats hold these
// whole numbers exactly.
std::vector<float> ramp(size_t n, float from = 1) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = from + float(i);
  return v;
}

TEST(Ring, WriteKeepsWhatFits) {
  struct Case {
    uint32_t preset;  // floats already waiting
    size_t count;
    uint32_t want;  // waiting afterwards
  } cases[] = {
      {0, 70000, 65536},  // larger than the ring: the rest is dropped
      {65533, 5, 65535},  // 3 floats of room: only a whole pair is stored
      {0, 0, 0},
      {100, 20, 120},
  };
  for (auto& c : cases) {
    auto r = std::make_unique<Ring>();
    // Taken stays 0, so the preset itself is the number of floats waiting; their contents don't
    // matter here.
    r->written = c.preset;
    auto v = ramp(c.count);
    jqRingWrite(r.get(), v.data(), v.size());
    EXPECT_EQ(jqRingWaiting(r.get()), c.want) << c.preset << "+" << c.count;
  }
}

TEST(Ring, CountersWrapPastTwoToThe32) {
  auto r = std::make_unique<Ring>();
  // 16 floats before the wrap: 40 more end at 40 - 16 = 24. In the data array they start at index
  // 65520 and continue at 0.
  r->written = r->taken = 0xFFFFFFF0u;
  auto v = ramp(40);
  jqRingWrite(r.get(), v.data(), v.size());
  EXPECT_EQ(jqRingWaiting(r.get()), 40u);
  EXPECT_EQ(r->written.load(), 24u);  // wrapped
  jqRingStart(r.get());
  std::vector<float> l(20), rr(20);
  // At full gain the fade-in step is capped at 1, so samples come out unscaled and can be compared
  // with the ramp.
  r->gain = 1;
  jqRingRender(r.get(), l.data(), rr.data(), 20);
  EXPECT_EQ(jqRingWaiting(r.get()), 0u);
  EXPECT_EQ(r->taken.load(), 24u);
  // The data crossed the wrap of the index too; pairs come out in order.
  for (int j = 0; j < 20; j++) {
    EXPECT_FLOAT_EQ(l[j], 1 + 2 * j);
    EXPECT_FLOAT_EQ(rr[j], 2 + 2 * j);
  }
}

TEST(Ring, NothingPlaysBeforeStart) {
  auto r = std::make_unique<Ring>();
  auto v = ramp(100);
  jqRingWrite(r.get(), v.data(), v.size());
  // Filled with 9 so that a zero proves the render wrote it.
  std::vector<float> l(10, 9), rr(10, 9);
  jqRingRender(r.get(), l.data(), rr.data(), 10);
  EXPECT_EQ(jqRingWaiting(r.get()), 100u);
  for (int j = 0; j < 10; j++) EXPECT_EQ(l[j], 0);
  EXPECT_EQ(jqRingPlaying(r.get()), 0u);
}

TEST(Ring, UnderrunPlaysWhatWaitsThenDecays) {
  auto r = std::make_unique<Ring>();
  std::vector<float> v(200, 0.5f);  // 100 pairs
  jqRingWrite(r.get(), v.data(), v.size());
  jqRingStart(r.get());
  r->gain = 1;
  std::vector<float> l(512), rr(512);
  // Only 100 of the 512 frames have samples, so this one call plays them, clears playing and
  // decays for the other 412.
  jqRingRender(r.get(), l.data(), rr.data(), 512);
  EXPECT_EQ(jqRingPlaying(r.get()), 0u);
  EXPECT_EQ(jqRingWaiting(r.get()), 0u);
  for (int j = 0; j < 100; j++) ASSERT_FLOAT_EQ(l[j], 0.5f) << j;
  // The decay continues from the last pair played, so the first frame after it is 0.5 * 0.97 =
  // 0.485.
  float want = 0.5f;
  for (int j = 100; j < 512; j++) {
    want *= 0.97f;
    if (std::fabs(want) < 0.000001f) want = 0;
    ASSERT_FLOAT_EQ(l[j], want) << j;
    ASSERT_FLOAT_EQ(rr[j], want) << j;
  }
  EXPECT_EQ(r->gain, 0);
}

TEST(Ring, StartFadesIn) {
  auto r = std::make_unique<Ring>();
  std::vector<float> v(400, 1.0f);
  jqRingWrite(r.get(), v.data(), v.size());
  jqRingStart(r.get());
  // Halfway through the fade: 48 steps of 1/96 reach full gain, and the remaining frames check
  // that it stays at 1.
  r->gain = 0.5f;
  std::vector<float> l(100), rr(100);
  jqRingRender(r.get(), l.data(), rr.data(), 100);
  float g = 0.5f;
  for (int j = 0; j < 100; j++) {
    g = std::min(g + 0.010416667f, 1.0f);
    ASSERT_FLOAT_EQ(l[j], g) << j;
  }
  EXPECT_FLOAT_EQ(l[99], 1.0f);
  EXPECT_EQ(jqRingPlaying(r.get()), 1u);
}

TEST(Opus, EncodesAndDecodesAFrame) {
  auto enc = jq_opus_encoder(kRate, kChannels, 96000);
  auto dec = jq_opus_decoder(kRate, kChannels);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(dec);
  std::vector<float> in(kFrameSamples * kChannels), out(kFrameSamples * kChannels);
  unsigned char packet[4000];
  double energy = 0;
  for (int f = 0; f < 5; f++) {  // a few frames so the codec settles
    for (int i = 0; i < kFrameSamples; i++) {
      // The phase runs on across frames. 440 Hz makes 8.8 cycles in 20 ms, so restarting at zero
      // would put a jump at each frame border.
      float s = 0.3f * float(std::sin(2 * M_PI * 440 * (f * kFrameSamples + i) / kRate));
      in[2 * i] = in[2 * i + 1] = s;
    }
    // Opus counts samples per channel here, while the buffer holds twice as many floats.
    int n = opus_encode_float(enc.get(), in.data(), kFrameSamples, packet, sizeof packet);
    ASSERT_GT(n, 0);
    int got = opus_decode_float(dec.get(), packet, n, out.data(), kFrameSamples, 0);
    ASSERT_EQ(got, kFrameSamples);
    // Reset for each frame, so only the last, settled one is judged.
    energy = 0;
    for (float s : out) energy += double(s) * s;
  }
  EXPECT_GT(energy / out.size(), 0.01);            // a 0.3 sine has mean square 0.045
  EXPECT_FALSE(jq_opus_encoder(12345, 2, 64000));  // a rate Opus refuses
  EXPECT_FALSE(jq_opus_decoder(48000, 3));
}

}  // namespace
}  // namespace sound
