#include "platform/sound.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/pulse_sound.h"

namespace platform {

void HeldSamples::Append(const float* left, const float* right, size_t stride, size_t frames) {
  if (frames == 0) return;
  std::lock_guard lock(mu_);
  size_t floats = std::min(frames * 2, kSoundHeld);
  size_t skip = frames - floats / 2;  // a burst longer than 400 ms keeps its newest part
  if (count_ + floats > kSoundHeld) {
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
  auto until = std::chrono::steady_clock::now() + wait;
  while (count_ < n && !failed_) {
    if (cond_.wait_until(lock, until) == std::cv_status::timeout) break;
  }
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

int FakeSoundCapture::Read(float* out, size_t n, base::Duration) {
  if (failed_) return -1;
  if (n == 0) return 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    float s = amp_ * float(std::sin(2 * M_PI * hz_ * double(frame_++) / kSoundRate));
    out[i] = out[i + 1] = s;
  }
  if (n % 2) out[n - 1] = 0;
  return 1;
}

std::vector<float> FakeSpeakerOutput::Pull(int frames) {
  std::vector<float> left(frames), right(frames), out(2 * size_t(frames));
  render_(ctx_, left.data(), right.data(), frames);
  for (int i = 0; i < frames; i++) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  return out;
}

namespace {

// VZ_PLATFORM_BACKEND=fake forces the fake backends (tests); anything else lets the system's
// backend try first.
bool fakeForced() {
  const char* b = std::getenv("VZ_PLATFORM_BACKEND");
  return b && std::string(b) == "fake";
}

}  // namespace

std::unique_ptr<SoundCapture> OpenSoundCapture() {
  if (fakeForced()) return std::make_unique<FakeSoundCapture>();
  return OpenPulseCapture();
}

std::unique_ptr<SpeakerOutput> OpenSpeakerOutput(RenderFunc render, void* ctx) {
  if (fakeForced()) return std::make_unique<FakeSpeakerOutput>(render, ctx);
  return OpenPulseSpeaker(render, ctx);
}

}  // namespace platform
