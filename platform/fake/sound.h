// The tests' stand-ins for sound (library platform_fakes).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/sound.h"

namespace platform {

// A capture that hears a sine tone (or silence) whenever it is read: the samples of the
// next read are produced on demand, so reads never wait. Fail makes it fail.
class FakeSoundCapture final : public SoundCapture {
 public:
  explicit FakeSoundCapture(double hz = 440, float amplitude = 0.25f) : hz_(hz), amp_(amplitude) {}
  int Read(float* out, size_t n, base::Duration wait) override;
  void Fail() { failed_ = true; }

 private:
  double hz_;
  float amp_;
  uint64_t frame_ = 0;
  std::atomic<bool> failed_{false};
};

// A speaker with no audio thread: the test pulls samples through the render function.
class FakeSpeakerOutput final : public SpeakerOutput {
 public:
  FakeSpeakerOutput(RenderFunc render, void* ctx) : render_(render), ctx_(ctx) {}
  bool Broken() override { return broken_; }
  // Runs the render function for frames frames; returns interleaved left,right samples.
  std::vector<float> Pull(int frames);
  void Break() { broken_ = true; }

 private:
  RenderFunc render_;
  void* ctx_;
  std::atomic<bool> broken_{false};
};

}  // namespace platform
