/*
 * Tests the sample buffer behind the captures, then Source and Speaker over fake platform devices.
 * The fakes let a test break a device, pull output frames by hand and move the clock, so neither
 * sound hardware nor real waiting for the reopen delay is needed. The raw pointers to the fakes
 * stay usable only while the source or speaker owns them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/sound/sound.h"
#include "platform/fake/sound.h"

namespace sound {
namespace {

using namespace std::chrono_literals;

TEST(HeldSamples, ReadsAndFailures) {
  platform::HeldSamples h;
  std::vector<float> in(1000, 0.25f), out(1920);
  h.AppendInterleaved(in.data(), in.size());
  // Too few held, capture alive: nothing after the wait.
  EXPECT_EQ(h.Read(out.data(), out.size(), 5ms), 0);
  // After a failure a short read gives -1 instead of 0. Neither takes anything, so all 1000 floats
  // are still there for the last read.
  h.Fail();
  EXPECT_EQ(h.Read(out.data(), out.size(), 5ms), -1);
  // What is held still reads while it lasts.
  EXPECT_EQ(h.Read(out.data(), 1000, 5ms), 1);
  EXPECT_EQ(out[999], 0.25f);
}

TEST(HeldSamples, KeepsTheNewest400ms) {
  platform::HeldSamples h;
  std::vector<float> a(30000, 1.0f), b(20000, 2.0f);
  // 50000 floats go in and 38400 stay, so the oldest 11600 are dropped. That leaves 18400 ones,
  // followed by all 20000 twos.
  h.AppendInterleaved(a.data(), a.size());
  h.AppendInterleaved(b.data(), b.size());
  EXPECT_EQ(h.Held(), platform::kSoundHeld);
  std::vector<float> out(platform::kSoundHeld);
  ASSERT_EQ(h.Read(out.data(), out.size(), 0ms), 1);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[38400 - 20000 - 1], 1.0f);
  EXPECT_EQ(out[38400 - 20000], 2.0f);
  // Planar input with a mono buffer gives equal channels.
  std::vector<float> mono = {0.1f, 0.2f};
  // The same two samples serve as left and right, giving four interleaved floats: 0.1, 0.1, 0.2,
  // 0.2.
  h.Append(mono.data(), mono.data(), 1, 2);
  ASSERT_EQ(h.Read(out.data(), 4, 0ms), 1);
  EXPECT_EQ(out[0], 0.1f);
  EXPECT_EQ(out[1], 0.1f);
  EXPECT_EQ(out[3], 0.2f);
}

TEST(HeldSamples, ReaderWakesWhenEnoughArrives) {
  platform::HeldSamples h;
  std::vector<float> out(1920);
  // Two writes of 960 floats make exactly the 1920 wanted, so the first alone must not satisfy the
  // read. The thread is declared last and so joins before the buffer it uses is destroyed.
  std::jthread writer([&] {
    std::vector<float> in(960, 0.5f);
    for (int i = 0; i < 2; i++) {
      std::this_thread::sleep_for(2ms);
      h.AppendInterleaved(in.data(), in.size());
    }
  });
  // The 10 s is only an upper limit; the read returns once enough has arrived.
  EXPECT_EQ(h.Read(out.data(), out.size(), 10s), 1);
}

TEST(Source, WrapsTheCapture) {
  auto fake = std::make_unique<platform::FakeSoundCapture>(1000, 0.5f);
  auto* f = fake.get();
  auto src = SourceFrom(std::move(fake));
  std::vector<float> buf(1920);
  auto [heard, err] = src->Read(buf);
  EXPECT_TRUE(heard);
  EXPECT_FALSE(err);
  EXPECT_NE(buf[2], 0);
  f->Fail();
  auto [heard2, err2] = src->Read(buf);
  EXPECT_FALSE(heard2);
  EXPECT_TRUE(base::Is(err2, ErrNoSound));
  // Destroys the fake, so f must not be used from here on.
  src->Close();
  EXPECT_TRUE(base::Is(src->Read(buf).second, ErrNoSound));
}

TEST(Speaker, PlaysThroughTheRingAndReopensABrokenOutput) {
  base::FakeClock clock;
  int opened = 0;
  platform::FakeSpeakerOutput* out = nullptr;
  // Each call updates out, so Break and Pull act on the newest output after a reopen.
  auto opener = [&](platform::RenderFunc f, void* ctx) {
    opened++;
    auto o = std::make_unique<platform::FakeSpeakerOutput>(f, ctx);
    out = o.get();
    return std::unique_ptr<platform::SpeakerOutput>(std::move(o));
  };
  auto [sp, err] = SpeakerWith(opener, clock);
  ASSERT_FALSE(err);
  std::vector<float> in(2000, 0.5f);
  sp->Write(in);
  EXPECT_EQ(sp->State(), std::make_pair(2000, false));
  EXPECT_EQ(out->Pull(10)[0], 0);  // not started: silence
  sp->Start();
  // Takes 500 pairs, or 1000 of the 2000 floats. The earlier pull took none because playback had
  // not started.
  auto played = out->Pull(500);
  EXPECT_GT(played[2 * 499], 0.49f);  // faded in after 96 frames
  EXPECT_EQ(sp->State(), std::make_pair(1000, true));

  out->Break();
  // The first break is repaired at once, which also starts the 500 ms wait.
  sp->Write(in);
  EXPECT_EQ(opened, 2);
  out->Break();
  sp->Write(in);  // within 500 ms: not again
  EXPECT_EQ(opened, 2);
  // Exactly 500 ms is enough, because reopen refuses only times before the retry point.
  clock.Advance(std::chrono::milliseconds(500));
  sp->Write(in);
  EXPECT_EQ(opened, 3);
  sp->Close();
  EXPECT_EQ(sp->State(), std::make_pair(0, false));
  sp->Write(in);  // after Close: nothing
}

// An opener that returns null makes SpeakerWith fail, so no speaker without an output is handed
// out.
TEST(Speaker, NoOutputIsNoSound) {
  auto [sp, err] = SpeakerWith(
      [](platform::RenderFunc, void*) { return std::unique_ptr<platform::SpeakerOutput>(); });
  EXPECT_TRUE(base::Is(err, ErrNoSound));
  EXPECT_FALSE(sp);
}

}  // namespace
}  // namespace sound
