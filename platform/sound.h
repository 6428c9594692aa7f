// Sound: the system's sound as captured samples, and a speaker that pulls samples.
//
// Samples are 32-bit floats at 48 kHz, two channels.
//
// Contract:
// - A SoundCapture hears what the system plays (on Linux: the monitor of the default sink).
//   It keeps at most the newest 400 ms (38400 floats) of interleaved left,right samples.
//   Read(out, n, wait) waits at most `wait` for n floats: 1 the oldest n were moved to out,
//   0 not enough arrived in time, -1 the capture failed (it never recovers; open a new one)
//   and fewer than n floats are held.
// - A SpeakerOutput calls its render function on the system's audio thread from Open until it
//   is destroyed. The function fills `frames` left and right samples (two separate planes)
//   and must not lock, allocate or block. Broken() is true once the output stopped for good
//   (the sound server went away); the owner may then open a new one.
// - Both are made by the system's backend; OpenSoundCapture and OpenSpeakerOutput return
//   nullptr when there is no sound on this device.
//
// Backends: PulseAudio (linux/pulse_sound.cpp). A tone generator and sink for tests
// (FakeSoundCapture, FakeSpeakerOutput in platform/fake/sound.h) live in the tests' library platform_fakes
// (platform/fake/), which a test installs with SetSoundFactories.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace platform {

inline constexpr int kSoundRate = 48000;
inline constexpr int kSoundChannels = 2;
inline constexpr size_t kSoundHeld = 38400;  // floats the capture keeps (400 ms)

class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
  virtual int Read(float* out, size_t n, base::Duration wait) = 0;
};

// Fills left[0..frames) and right[0..frames). Runs on the audio thread.
using RenderFunc = void (*)(void* ctx, float* left, float* right, int frames);

class SpeakerOutput {
 public:
  virtual ~SpeakerOutput() = default;
  virtual bool Broken() = 0;
};

std::unique_ptr<SoundCapture> OpenSoundCapture();
std::unique_ptr<SpeakerOutput> OpenSpeakerOutput(RenderFunc render, void* ctx);

// Makes the captures and speakers the two functions above return instead of the system's, for
// the whole process (tests); empty functions restore the system's.
void SetSoundFactories(std::function<std::unique_ptr<SoundCapture>()> capture,
                       std::function<std::unique_ptr<SpeakerOutput>(RenderFunc, void*)> speaker);

// The held-samples buffer that every capture backend shares: a producer appends interleaved
// pairs (dropping the oldest surplus beyond kSoundHeld), a reader takes n at a time.
class HeldSamples {
 public:
  // Appends frames pairs from left and right (right may equal left for mono).
  void Append(const float* left, const float* right, size_t stride, size_t frames);
  // Appends interleaved stereo floats.
  void AppendInterleaved(const float* lr, size_t floats);
  void Fail();
  int Read(float* out, size_t n, base::Duration wait);
  size_t Held();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<float> heard_ = std::vector<float>(kSoundHeld);
  size_t count_ = 0;
  bool failed_ = false;
};

}  // namespace platform
