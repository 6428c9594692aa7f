/*
 * Generates interleaved stereo on demand: a sine whose phase carries over from read to read, or a
 * render function's two channel buffers merged into one.
 */
#include <cmath>

#include "platform/fake/sound.h"
#include "platform/sound.h"

namespace platform {

int FakeSoundCapture::Read(float* out, size_t n, base::Duration) {
  if (failed_) return -1;
  if (n == 0) return 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    float s = amp_ * float(std::sin(2 * M_PI * hz_ * double(frame_++) / kSoundRate));
    out[i] = out[i + 1] = s;
  }
  // The loop fills whole pairs only, so n = 5 would leave out[4] unwritten.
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

}  // namespace platform
