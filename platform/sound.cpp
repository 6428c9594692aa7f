/*
 * Passes captured stereo floats from a producer to a reader, and opens captures and speakers from
 * installed factories or else from PulseAudio. HeldSamples keeps the oldest sample at the front of
 * a fixed array, so dropping and reading both shift the rest down. One mutex guards the array, its
 * count and the failure flag.
 */
#include "platform/sound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/linux/pulse_sound.h"

namespace platform {

void HeldSamples::Append(const float* left, const float* right, size_t stride, size_t frames) {
  if (frames == 0) return;
  std::lock_guard lock(mu_);
  size_t floats = std::min(frames * 2, kSoundHeld);
  // For 20000 frames, floats is capped at 38400, so skip = 20000 - 19200 = 800.
  size_t skip = frames - floats / 2;  // a burst longer than 400 ms keeps its newest part
  if (count_ + floats > kSoundHeld) {
    // With 38000 floats held and 960 arriving, drop is 560 and 37440 stay, which fills the buffer
    // exactly. drop cannot exceed count_, because floats is at most kSoundHeld.
    size_t drop = count_ + floats - kSoundHeld;
    std::memmove(heard_.data(), heard_.data() + drop, (count_ - drop) * sizeof(float));
    count_ -= drop;
  }
  float* out = heard_.data() + count_;
  for (size_t i = skip; i < frames; i++) {
    *out++ = left[i * stride];
    *out++ = right[i * stride];
  }
  count_ += floats;
  cond_.notify_one();
}

void HeldSamples::AppendInterleaved(const float* lr, size_t floats) {
  Append(lr, lr + 1, 2, floats / 2);
}

void HeldSamples::Fail() {
  std::lock_guard lock(mu_);
  failed_ = true;
  cond_.notify_all();
}

int HeldSamples::Read(float* out, size_t n, base::Duration wait) {
  std::unique_lock lock(mu_);
  // One deadline covers the whole loop, so wakeups from small appends do not lengthen the wait.
  auto until = std::chrono::steady_clock::now() + wait;
  while (count_ < n && !failed_) {
    if (cond_.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  // Tested before failed_, so full blocks held at a failure can still be read. With n = 0 nothing
  // moves and the answer is 0 or -1.
  if (n > 0 && count_ >= n) {
    std::memcpy(out, heard_.data(), n * sizeof(float));
    std::memmove(heard_.data(), heard_.data() + n, (count_ - n) * sizeof(float));
    count_ -= n;
    return 1;
  }
  return failed_ ? -1 : 0;
}

size_t HeldSamples::Held() {
  std::lock_guard lock(mu_);
  return count_;
}

namespace {

struct soundFactories {
  std::mutex mu;
  std::function<std::unique_ptr<SoundCapture>()> capture;
  std::function<std::unique_ptr<SpeakerOutput>(RenderFunc, void*)> speaker;
};

soundFactories& factories() {
  static soundFactories f;
  return f;
}

}  // namespace

void SetSoundFactories(std::function<std::unique_ptr<SoundCapture>()> capture,
                       std::function<std::unique_ptr<SpeakerOutput>(RenderFunc, void*)> speaker) {
  auto& f = factories();
  std::lock_guard lock(f.mu);
  f.capture = std::move(capture);
  f.speaker = std::move(speaker);
}

std::unique_ptr<SoundCapture> OpenSoundCapture() {
  std::function<std::unique_ptr<SoundCapture>()> make;
  {
    auto& f = factories();
    std::lock_guard lock(f.mu);
    make = f.capture;
  }
  return make ? make() : OpenPulseCapture();
}

std::unique_ptr<SpeakerOutput> OpenSpeakerOutput(RenderFunc render, void* ctx) {
  std::function<std::unique_ptr<SpeakerOutput>(RenderFunc, void*)> make;
  {
    auto& f = factories();
    std::lock_guard lock(f.mu);
    make = f.speaker;
  }
  return make ? make(render, ctx) : OpenPulseSpeaker(render, ctx);
}

}  // namespace platform
