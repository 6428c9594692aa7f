/*
 * Turns sound frames into numbered packets on one side and back into a steady speaker stream on
 * the other. Sender::Packet counts quiet frames, encodes, and lets build() put the preceding
 * frame's data in front. Receiver::Packet uses the sequence numbers to drop, recover or conceal
 * frames, then play() decodes each one and picks normal, longer or shorter output from the
 * speaker's level. Both objects keep state between calls without a lock, so calls on one object
 * must not overlap.
 */
#include "agent/sound/packets.h"

#include <algorithm>
#include <cmath>

#include "base/bytes.h"

namespace sound {
namespace {

constexpr float kLoud = 0.0003f;   // a sample above this (or below its negative) is sound
constexpr int kQuietRun = 20;      // quiet frames still sent as audio
constexpr int kQuarter = 240;      // sample pairs in a quarter frame
constexpr int kGapFilled = 6;      // gaps up to this many frames are filled
constexpr int kLow = 480;          // below this many waiting floats a frame is lengthened
constexpr int kHigh = 4800;        // above this for a whole window a frame is shortened
constexpr int kWindow = 100;       // frames in a drift window
constexpr int kCalmFrames = 1500;  // 30 s of playing lowers the reserve by one
constexpr int kReserveMin = 3, kReserveMax = 15, kReserveGrow = 2;

}  // namespace

base::Result<base::ByteView> Encoder::Encode(std::span<const float> samples,
                                             base::MutableByteView out) {
  if (!h_ || samples.size() != size_t(kFrameFloats) || out.empty()) return ErrSoundCodec;
  int n = opus_encode_float(h_.get(), samples.data(), kFrameSamples, out.data(),
                            opus_int32(std::min<size_t>(out.size(), 0x7fffffff)));
  if (n <= 0) return ErrSoundCodec;
  return base::ByteView(out.data(), size_t(n));
}

base::Error Decoder::Decode(base::ByteView data, std::span<float> out) {
  if (!h_ || out.size() != size_t(kFrameFloats)) return ErrSoundCodec;
  // A null pointer tells Opus that the frame was lost, and it makes up a replacement from its
  // decoder state.
  int n = opus_decode_float(h_.get(), data.empty() ? nullptr : data.data(), opus_int32(data.size()),
                            out.data(), kFrameSamples, 0);
  if (n != kFrameSamples) return ErrSoundCodec;
  return {};
}

base::Result<std::unique_ptr<Sender>> Sender::New(int bitrate) {
  auto h = jq_opus_encoder(kRate, kChannels, std::clamp(bitrate, kBitrateMin, kBitrateMax));
  if (!h) return ErrSoundCodec;
  return std::unique_ptr<Sender>(new Sender(Encoder(std::move(h))));
}

base::Bytes Sender::build(uint8_t flags, base::ByteView current) {
  // Only the copy is ever left out: with 600 bytes before and 500 now, 7 + 600 + 500 = 1107
  // exceeds 1100, so the length field becomes 0 and the current frame travels alone.
  bool withBefore = kPacketHead + before_.size() + current.size() <= kPacketMax;
  base::Bytes p;
  p.reserve(kPacketHead + (withBefore ? before_.size() : 0) + current.size());
  base::AppendU32(p, number_);
  p.push_back(flags);
  base::AppendU16(p, uint16_t(withBefore ? before_.size() : 0));
  if (withBefore) p.insert(p.end(), before_.begin(), before_.end());
  p.insert(p.end(), current.begin(), current.end());
  return p;
}

base::Result<base::Bytes> Sender::Packet(std::span<float> samples, bool heard) {
  bool loud = heard && std::any_of(samples.begin(), samples.end(),
                                   [](float s) { return s > kLoud || s < -kLoud; });
  if (loud) {
    quiet_ = 0;
  } else {
    quiet_++;
    // paused_ starts true, so a stream that begins quiet sends nothing, not even markers.
    if (paused_) return base::Bytes{};
  }
  if (quiet_ > kQuietRun) {
    // The 21st and 22nd quiet frames: silence markers carrying the last audio frame.
    paused_ = quiet_ > kQuietRun + 1;
    base::Bytes marker = build(1, {});
    // Cleared only after the second marker is built, as both carry the copy.
    if (paused_) before_.clear();
    return marker;
  }
  if (!heard) std::fill(samples.begin(), samples.end(), 0.0f);
  paused_ = false;
  auto [current, err] = codec_.Encode(samples, base::MutableByteView(room_, kOpusMax));
  if (err) return err;
  // Counted after a successful encode, so a failed frame uses up no number and the receiver sees
  // no gap.
  number_++;
  base::Bytes p = build(0, current);
  // Must follow build(), which still needs the older frame; current points into room_, which the
  // next encode overwrites.
  before_.assign(current.begin(), current.end());
  return p;
}

base::Result<std::unique_ptr<Receiver>> Receiver::New(Speaker& speaker) {
  auto h = jq_opus_decoder(kRate, kChannels);
  if (!h) return ErrSoundCodec;
  return std::unique_ptr<Receiver>(new Receiver(Decoder(std::move(h)), speaker));
}

void Receiver::Packet(base::ByteView packet) {
  if (packet.size() < kPacketHead) return;
  uint32_t seq = base::GetU32(packet.data());
  uint8_t flags = packet[4];
  size_t plen = base::GetU16(packet.data() + 5);
  if (plen > packet.size() - kPacketHead) return;
  base::ByteView previous = packet.subspan(kPacketHead, plen);
  base::ByteView current = packet.subspan(kPacketHead + plen);
  if (flags & 1) {
    // Plays the copy only if the last audio packet was lost. The second marker then has seq ==
    // last_ and adds nothing.
    if (known_ && seq == last_ + 1 && plen != 0) {
      play(previous);
      last_ = seq;
    }
    if (!paused_) {
      paused_ = true;
      auto [level, playing] = speaker_.State();
      if (!playing && level > 0) speaker_.Start();  // the buffered tail plays out
    }
    return;
  }
  if (current.empty()) return;
  if (known_) {
    // The signed difference survives wrapping: last_ 4294967295 and seq 0 give 1.
    int32_t d = int32_t(seq - last_);
    if (d <= 0) return;  // a duplicate or a late packet
    // From 10 to 13, frame 11 is concealed and 12 comes from the copy. A larger jump is not
    // filled; playing resumes at seq.
    if (d >= 2 && d <= kGapFilled) {
      for (uint32_t k = last_ + 1; k != seq; k++) {
        if (k == seq - 1 && plen != 0) {
          play(previous);
        } else {
          Lost++;
          play({});
        }
      }
    }
  }
  last_ = seq;
  known_ = true;
  play(current);
}

void Receiver::play(base::ByteView data) {
  // Undecodable data gets a second try as a lost frame; if concealment fails too, nothing is
  // written.
  if (codec_.Decode(data, part_)) {
    if (data.empty() || codec_.Decode({}, part_)) return;
  }
  auto [level, playing] = speaker_.State();
  if (playing) {
    paused_ = false;
    calm_++;
    if (calm_ % kCalmFrames == 0 && reserve_ > kReserveMin) reserve_--;
    least_ = std::min(least_, level);
    seen_++;
    if (level < kLow) {
      lengthenFrame(part_, out_);
      speaker_.Write(std::span<const float>(out_, 2 * (4 * kQuarter + kQuarter)));
      restart();
    } else if (seen_ >= kWindow && least_ > kHigh) {
      if (seen_ % 3 == 0) {
        shortenFrame(part_, out_);
        speaker_.Write(std::span<const float>(out_, 2 * 3 * kQuarter));
        // Each shortened frame removes 480 floats, so the measured minimum is lowered to match:
        // 5500 goes to 5020, then 4540, which ends the shortening.
        least_ -= kLow;
        if (least_ <= kHigh) restart();
      } else {
        speaker_.Write(part_);
      }
    } else if (seen_ >= kWindow) {
      restart();
      speaker_.Write(part_);
    } else {
      speaker_.Write(part_);
    }
    return;
  }
  // calm_ is above 0 only after a start from here, so refilling frames don't count the same dry
  // run again.
  if (!paused_ && calm_ > 0) {  // the speaker ran dry on its own
    Empty++;
    reserve_ = std::min(reserve_ + kReserveGrow, kReserveMax);
  }
  paused_ = false;
  calm_ = 0;
  restart();
  speaker_.Write(part_);
  // level was read before the write, hence the added frame: with a reserve of 3, 3840 + 1920
  // reaches 5760 and starts the speaker.
  if (level + kFrameFloats >= reserve_ * kFrameFloats) {
    speaker_.Start();
    calm_ = 1;
  }
}

base::ByteView soundPacketOf(base::ByteView datagram, uint8_t number) {
  if (datagram.size() <= 2 || datagram[0] != kSoundDatagram || datagram[1] != number) return {};
  return datagram.subspan(2);
}

void shortenFrame(const float* frame, float* out) {
  const float* q[4];
  for (int k = 0; k < 4; k++) q[k] = frame + 2 * k * kQuarter;
  float* o = out;
  o = std::copy(q[0], q[0] + 2 * kQuarter, o);
  // The blend begins near the start of q[1] and ends near the end of q[2], so it joins both
  // neighbours without a jump.
  for (int i = 0; i < kQuarter; i++) {
    float w = (float(i) + 0.5f) / float(kQuarter);
    for (int c = 0; c < 2; c++) *o++ = q[1][2 * i + c] * (1 - w) + q[2][2 * i + c] * w;
  }
  std::copy(q[3], q[3] + 2 * kQuarter, o);
}

void lengthenFrame(const float* frame, float* out) {
  const float* q[4];
  for (int k = 0; k < 4; k++) q[k] = frame + 2 * k * kQuarter;
  float* o = out;
  o = std::copy(q[0], q[0] + 2 * kQuarter, o);
  o = std::copy(q[1], q[1] + 2 * kQuarter, o);
  // Fades from q[2] back to q[1], so the blend follows the end of q[1] smoothly and leads into the
  // start of q[2], which is then played in full.
  for (int i = 0; i < kQuarter; i++) {
    float w = (float(i) + 0.5f) / float(kQuarter);
    for (int c = 0; c < 2; c++) *o++ = q[2][2 * i + c] * (1 - w) + q[1][2 * i + c] * w;
  }
  o = std::copy(q[2], q[2] + 2 * kQuarter, o);
  std::copy(q[3], q[3] + 2 * kQuarter, o);
}

}  // namespace sound
