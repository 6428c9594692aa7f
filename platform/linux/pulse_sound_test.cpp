#include "platform/linux/pulse_sound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/linux/x11_testenv.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Reads from the capture until a 20 ms frame whose mean square is above floor arrives, or
// the attempts run out; the mean square of the last frame read.
double hear(SoundCapture& cap, double floor, int attempts) {
  std::vector<float> frame(1920);
  double ms = 0;
  for (int i = 0; i < attempts; i++) {
    int r = cap.Read(frame.data(), frame.size(), 60ms);
    if (r < 0) return -1;
    if (r == 0) continue;
    ms = 0;
    for (float s : frame) ms += double(s) * s;
    ms /= double(frame.size());
    if (ms > floor) return ms;
  }
  return ms;
}

class PulseSound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new TestPulse;
    pulse_->Start(&why_);
  }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
  }
  static TestPulse* pulse_;
  static std::string why_;
};
TestPulse* PulseSound::pulse_ = nullptr;
std::string PulseSound::why_;

TEST_F(PulseSound, CapturesAToneFromTheMonitor) {
  auto cap = OpenPulseCapture();
  ASSERT_TRUE(cap);
  // Silence first: the null sink's monitor delivers zeros.
  EXPECT_LT(hear(*cap, 1, 5), 1e-6);
  // A tone played by another client into the default (null) sink.
  signal(SIGPIPE, SIG_IGN);  // the player may end before it read everything
  FILE* play = popen(
      "pacat --playback --latency-msec=20 --raw --format=float32le --rate=48000 --channels=2 "
      "2>/dev/null",
      "w");
  ASSERT_TRUE(play);
  std::vector<float> tone(9600 * 2);  // 200 ms at 0.5 amplitude: mean square 0.125
  for (size_t i = 0; i < tone.size() / 2; i++)
    tone[2 * i] = tone[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
  std::jthread writer([&] {
    fwrite(tone.data(), sizeof(float), tone.size(), play);
    fflush(play);
  });
  double ms = hear(*cap, 0.05, 60);
  writer.join();
  pclose(play);
  EXPECT_GT(ms, 0.05);
  EXPECT_LT(ms, 0.2);
}

// Render function for the speaker test: a steady 0.5 on both channels.
void steady(void* ctx, float* left, float* right, int frames) {
  static_cast<std::atomic<int>*>(ctx)->fetch_add(frames);
  for (int i = 0; i < frames; i++) left[i] = right[i] = 0.5f;
}

TEST_F(PulseSound, SpeakerSamplesComeOutOfTheMonitor) {
  auto cap = OpenPulseCapture();
  ASSERT_TRUE(cap);
  std::atomic<int> rendered{0};
  auto sp = OpenPulseSpeaker(&steady, &rendered);
  ASSERT_TRUE(sp);
  double ms = hear(*cap, 0.2, 60);
  EXPECT_GT(rendered.load(), 0);
  EXPECT_NEAR(ms, 0.25, 0.02);  // 0.5 squared
  EXPECT_FALSE(sp->Broken());
  sp.reset();
  // The server goes away: the capture fails, a new speaker cannot open.
  pulse_->Stop();
  std::vector<float> frame(1920);
  int r = 0;
  for (int i = 0; i < 50 && r >= 0; i++) r = cap->Read(frame.data(), frame.size(), 60ms);
  EXPECT_EQ(r, -1);
  EXPECT_FALSE(OpenPulseSpeaker(&steady, &rendered));
}

}  // namespace
}  // namespace platform
