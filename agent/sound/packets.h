// Remote sound packets: the Opus wrappers, the host's packet maker (Sender) and the viewer's
// jitter buffer (Receiver).
//
// A frame is 20 ms of 48 kHz stereo: 960 sample pairs, 1920 interleaved floats. Buffer levels
// are counted in floats: 480 = 5 ms, 1920 = 20 ms, 4800 = 50 ms.
//
// Sound packet (at most 1100 bytes whenever the redundant copy is included):
//   [sequence u32 BE][flags u8][previous length p u16 BE][previous p bytes][current rest]
// Audio packets count up by 1 from 1 (wrapping) and carry the Opus data of the frame before as
// their redundant copy when it fits. A silence marker (flags bit 0) repeats the last audio
// number and carries that frame's data. The host sends two markers after 20 quiet frames in a
// row and then nothing until the sound comes back.
//
// Datagram, host to viewer: [kind u8 = 1][stream number u8][sound packet].
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "agent/sound/sound.h"
#include "base/io.h"
#include "base/result.h"

namespace sound {

inline const base::Error ErrSoundCodec = base::NewError("sound codec failed");

inline constexpr int kFrameFloats = 2 * kFrameSamples;  // 1920
inline constexpr size_t kPacketMax = 1100;              // with the redundant copy
inline constexpr size_t kOpusMax = 900;                 // one frame's Opus data
inline constexpr size_t kPacketHead = 7;
inline constexpr uint8_t kSoundDatagram = 1;  // datagram kind
inline constexpr int kBitrateMin = 16000, kBitrateMax = 192000, kBitrateDefault = 96000;

class Encoder {
 public:
  Encoder() = default;
  explicit Encoder(EncoderHandle h) : h_(std::move(h)) {}
  // Exactly 1920 samples into out; the coded bytes (a prefix of out).
  base::Result<base::ByteView> Encode(std::span<const float> samples, base::MutableByteView out);
  void Close() { h_.reset(); }

 private:
  EncoderHandle h_;
};

class Decoder {
 public:
  Decoder() = default;
  explicit Decoder(DecoderHandle h) : h_(std::move(h)) {}
  // One frame into out (1920 floats); empty data conceals a lost frame.
  base::Error Decode(base::ByteView data, std::span<float> out);
  void Close() { h_.reset(); }

 private:
  DecoderHandle h_;
};

class Sender {
 public:
  // bitrate is clamped to 16000..192000.
  static base::Result<std::unique_ptr<Sender>> New(int bitrate);
  // The packet for one frame of 1920 samples (zeroed when not heard), or empty bytes when
  // nothing is sent for it.
  base::Result<base::Bytes> Packet(std::span<float> samples, bool heard);
  void Close() { codec_.Close(); }

 private:
  explicit Sender(Encoder e) : codec_(std::move(e)) {}
  base::Bytes build(uint8_t flags, base::ByteView current);

  Encoder codec_;
  uint32_t number_ = 0;
  base::Bytes before_;
  int quiet_ = 0;
  bool paused_ = true;
  uint8_t room_[kOpusMax];
};

class Receiver {
 public:
  static base::Result<std::unique_ptr<Receiver>> New(Speaker& speaker);
  void Packet(base::ByteView packet);
  void Close() { codec_.Close(); }

  int Lost = 0;   // frames concealed
  int Empty = 0;  // times the speaker ran dry
  int reserve() const { return reserve_; }

 private:
  Receiver(Decoder d, Speaker& s) : codec_(std::move(d)), speaker_(s) {}
  void play(base::ByteView data);
  void restart() {
    seen_ = 0;
    least_ = kNone;
  }

  static constexpr int kNone = 1073741824;
  Decoder codec_;
  Speaker& speaker_;
  uint32_t last_ = 0;
  bool known_ = false;
  int reserve_ = 3;
  int calm_ = 0;
  bool paused_ = true;
  int seen_ = 0;
  int least_ = kNone;
  float part_[kFrameFloats] = {};
  float out_[2 * kFrameFloats] = {};
};

// The sound packet of a datagram for the stream number, or empty when the datagram is not
// one: longer than 2 bytes, kind 1, that number.
base::ByteView soundPacketOf(base::ByteView datagram, uint8_t number);

// The frame shortened by 5 ms (720 pairs into out) and lengthened by 5 ms (1200 pairs).
void shortenFrame(const float* frame, float* out);
void lengthenFrame(const float* frame, float* out);

}  // namespace sound
