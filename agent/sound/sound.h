// Sound capture, speaker, sample ring and Opus handles for remote sound.
//
// Samples are interleaved stereo floats (left, right) at 48 kHz. Opus frames are 20 ms
// (960 samples per channel).
//
// - Open() gives a Source that hears the system's sound; OpenSpeaker() a Speaker that plays
//   what is written to it once Start was called. Both fail with ErrNoSound when the device
//   has no sound.
// - The speaker's samples pass through a lock-free single-producer single-consumer Ring: the
//   task that calls Write, Start and State is the producer, the audio thread the consumer.
#pragma once

#include <opus/opus.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/sound.h"

namespace sound {

inline const base::Error ErrNoSound = base::NewError("no sound on this device");

inline constexpr int kRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr int kFrameSamples = 960;  // per channel, 20 ms

class Source {
 public:
  virtual ~Source() = default;
  virtual void Close() = 0;
  // Fills buf with interleaved stereo samples. heard is false when not enough sound arrived
  // in time (buf is then meaningless); an error means the capture is gone. buf must not be
  // empty.
  virtual std::pair<bool, base::Error> Read(std::span<float> buf) = 0;
};

class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual void Close() = 0;
  virtual void Start() = 0;
  // Floats waiting in the ring, and whether the audio thread plays from it.
  virtual std::pair<int, bool> State() = 0;
  virtual void Write(std::span<const float> floats) = 0;
};

base::Result<std::unique_ptr<Source>> Open();
base::Result<std::unique_ptr<Speaker>> OpenSpeaker();

// Wrappers over a platform capture and output, for tests that pass fakes.
std::unique_ptr<Source> SourceFrom(std::unique_ptr<platform::SoundCapture> c);
// opener makes the output for the ring's render function; it is called again (at most every
// 500 ms, on Write) when the output broke.
using OutputOpener =
    std::function<std::unique_ptr<platform::SpeakerOutput>(platform::RenderFunc, void*)>;
base::Result<std::unique_ptr<Speaker>> SpeakerWith(OutputOpener opener,
                                                   base::Clock& clock = base::SystemClock());

// The sample ring: 65536 floats, shared with the audio thread. 262168 bytes in all.
inline constexpr uint32_t kRingFloats = 65536;
struct Ring {
  std::atomic<uint32_t> written{0};  // floats ever written (wraps at 2^32)
  std::atomic<uint32_t> taken{0};    // floats ever taken by the audio thread
  std::atomic<uint32_t> playing{0};  // 1 while the audio thread plays from the ring
  float last[2] = {0, 0};            // the last output pair
  float gain = 0;                    // fade-in gain 0..1
  float data[kRingFloats] = {};      // float k lives at k mod 65536
};
static_assert(sizeof(Ring) == 262168);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Producer side.
void jqRingWrite(Ring* r, const float* floats, size_t count);  // what does not fit is dropped
uint32_t jqRingWaiting(Ring* r);
uint32_t jqRingPlaying(Ring* r);
void jqRingStart(Ring* r);
// Consumer side: fills frames pairs into left and right; the render function of a speaker.
void jqRingRender(Ring* r, float* left, float* right, int frames);

// Opus handles: 48000 Hz and 2 channels in this system. nullptr on error.
struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct DecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using EncoderHandle = std::unique_ptr<OpusEncoder, EncoderFree>;
using DecoderHandle = std::unique_ptr<OpusDecoder, DecoderFree>;
EncoderHandle jq_opus_encoder(int rate, int channels, int bitrate);
DecoderHandle jq_opus_decoder(int rate, int channels);

}  // namespace sound
