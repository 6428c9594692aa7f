// The sound package on a private PulseAudio server with a null sink: what is written to the
// speaker passes the ring and the playback stream and comes back out of the sink's monitor.
#include <gtest/gtest.h>

#include <vector>

#include "agent/sound/sound.h"
#include "platform/linux/x11_testenv.h"

namespace sound {
namespace {

TEST(SoundPulse, SpeakerSamplesComeOutOfTheMonitor) {
  platform::TestPulse pulse;
  std::string why;
  if (!pulse.Start(&why)) GTEST_SKIP() << why;
  auto [src, err] = Open();
  ASSERT_FALSE(err);
  auto [sp, err2] = OpenSpeaker();
  ASSERT_FALSE(err2);

  // A steady level on each channel, different on the two, so a swap would show.
  std::vector<float> chunk(9600);  // 100 ms
  for (size_t i = 0; i < chunk.size(); i += 2) {
    chunk[i] = 0.5f;
    chunk[i + 1] = -0.25f;
  }
  sp->Write(chunk);
  sp->Start();
  std::vector<float> frame(2 * kFrameSamples);
  double left = 0, right = 0;
  bool heard = false;
  // This task is the ring's producer: it keeps the ring fed while it listens.
  for (int i = 0; i < 200 && !heard; i++) {
    if (sp->State().first < 30000) sp->Write(chunk);
    auto [got, rerr] = src->Read(frame);
    ASSERT_FALSE(rerr);
    if (!got) continue;
    left = right = 0;
    for (size_t k = 0; k < frame.size(); k += 2) {
      left += frame[k];
      right += frame[k + 1];
    }
    left /= kFrameSamples;
    right /= kFrameSamples;
    heard = left > 0.49 && right < -0.24;  // a whole frame at the full level
  }
  EXPECT_TRUE(heard) << "left " << left << " right " << right;
  EXPECT_NEAR(left, 0.5, 0.01);
  EXPECT_NEAR(right, -0.25, 0.01);
  EXPECT_TRUE(sp->State().second);
  sp->Close();
  src->Close();
}

}  // namespace
}  // namespace sound
