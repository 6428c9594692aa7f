/*
 * Carries stereo samples from a writing task to the audio thread without locks, and creates Opus
 * coders. jqRingWrite advances written and jqRingRender advances taken; each only reads the
 * other's counter, so neither side waits. jqRingStart sets playing and jqRingRender clears it when
 * samples run short, so playback needs a new start after a gap.
 */
#include <algorithm>
#include <cmath>

#include "agent/sound/sound.h"

namespace sound {
namespace {

constexpr float kFadeStep = 0.010416667f;  // 1/96: fade in over 96 frames (2 ms)
constexpr float kDecay = 0.97f;            // per frame while nothing plays
constexpr float kQuiet = 0.000001f;        // below this a decaying sample is silence

}  // namespace

void jqRingWrite(Ring* r, const float* floats, size_t count) {
  uint32_t w = r->written.load(std::memory_order_relaxed);
  uint32_t t = r->taken.load(std::memory_order_acquire);
  // The unsigned difference stays right when the counters wrap: written 24 and taken 0xFFFFFFF0
  // give 40 waiting.
  size_t room = kRingFloats - (w - t);
  if (count > room) count = room & ~size_t(1);
  for (size_t k = 0; k < count; k++) r->data[(w + uint32_t(k)) % kRingFloats] = floats[k];
  // Stored after the samples, so a reader that sees the new count also sees the data.
  r->written.store(w + uint32_t(count), std::memory_order_seq_cst);
}

uint32_t jqRingWaiting(Ring* r) {
  return r->written.load(std::memory_order_acquire) - r->taken.load(std::memory_order_acquire);
}

uint32_t jqRingPlaying(Ring* r) { return r->playing.load(std::memory_order_acquire); }

void jqRingStart(Ring* r) { r->playing.store(1, std::memory_order_seq_cst); }

void jqRingRender(Ring* r, float* left, float* right, int frames) {
  uint32_t i = r->taken.load(std::memory_order_relaxed);
  int available = 0;
  if (r->playing.load(std::memory_order_acquire)) {
    uint32_t pairs = (r->written.load(std::memory_order_acquire) - i) / 2;
    // An underrun still plays the pairs that are left; exactly as many pairs as frames is no
    // underrun.
    if (pairs < uint32_t(frames)) {
      r->playing.store(0, std::memory_order_release);
      available = int(pairs);
    } else {
      available = frames;
    }
  }
  for (int j = 0; j < frames; j++) {
    if (j < available) {
      r->gain = std::min(r->gain + kFadeStep, 1.0f);
      r->last[0] = r->data[i % kRingFloats] * r->gain;
      r->last[1] = r->data[(i + 1) % kRingFloats] * r->gain;
      i += 2;
    } else {
      r->gain = 0;
      // Fades the last pair out instead of cutting it off with a click: 0.5 reaches zero after
      // about 431 frames, or 9 ms.
      for (float& s : r->last) {
        s *= kDecay;
        if (std::fabs(s) < kQuiet) s = 0;
      }
    }
    left[j] = r->last[0];
    right[j] = r->last[1];
  }
  // Frees the slots only after they were read; an earlier store would let the writer overwrite
  // them.
  r->taken.store(i, std::memory_order_seq_cst);
}

EncoderHandle jq_opus_encoder(int rate, int channels, int bitrate) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || !e) return nullptr;
  opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(e, OPUS_SET_VBR(1));
  opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(1));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(8));
  return EncoderHandle(e);
}

DecoderHandle jq_opus_decoder(int rate, int channels) {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(rate, channels, &err);
  if (err != OPUS_OK || !d) return nullptr;
  return DecoderHandle(d);
}

}  // namespace sound
