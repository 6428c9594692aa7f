#include "agent/sound/packets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/bytes.h"

namespace sound {
namespace {

// A speaker without an audio thread: the test decides what is waiting and whether it plays.
class fakeSpeaker final : public Speaker {
 public:
  void Close() override {}
  void Start() override {
    playing = true;
    starts++;
  }
  std::pair<int, bool> State() override { return {level, playing}; }
  void Write(std::span<const float> f) override {
    writes.push_back(int(f.size()));
    samples.insert(samples.end(), f.begin(), f.end());
    level += int(f.size());
  }
  // The audio thread took everything and found the ring empty.
  void runDry() {
    level = 0;
    playing = false;
  }
  int level = 0;
  bool playing = false;
  int starts = 0;
  std::vector<int> writes;
  std::vector<float> samples;
};

std::vector<float> tone(int frame, float amp = 0.3f, double hz = 440) {
  std::vector<float> f(kFrameFloats);
  for (int i = 0; i < kFrameSamples; i++) {
    double t = double(frame * kFrameSamples + i) / kRate;
    f[2 * i] = f[2 * i + 1] = float(amp * std::sin(2 * M_PI * hz * t));
  }
  return f;
}

struct header {
  uint32_t seq;
  uint8_t flags;
  size_t previous, current;
};
header headOf(const base::Bytes& p) {
  size_t prev = base::GetU16(p.data() + 5);
  return {base::GetU32(p.data()), p[4], prev, p.size() - 7 - prev};
}

TEST(SoundSender, SilenceMarkersAndPauses) {
  auto [s, err] = Sender::New(96000);
  ASSERT_FALSE(err);
  // Quiet from the start: nothing at all, heard or not.
  for (int i = 0; i < 30; i++) {
    auto q = tone(i, 0.0001f);
    auto [p, perr] = s->Packet(q, i % 2 == 0);
    ASSERT_FALSE(perr);
    EXPECT_TRUE(p.empty()) << i;
  }
  // Sound: audio packets numbered from 1, each carrying the frame before.
  std::vector<base::Bytes> sent;
  for (int i = 0; i < 3; i++) {
    auto f = tone(i);
    sent.push_back(s->Packet(f, true).value);
  }
  EXPECT_EQ(headOf(sent[0]).seq, 1u);
  EXPECT_EQ(headOf(sent[0]).previous, 0u);
  for (int i = 1; i < 3; i++) {
    auto h = headOf(sent[size_t(i)]), before = headOf(sent[size_t(i) - 1]);
    EXPECT_EQ(h.seq, uint32_t(i + 1));
    EXPECT_EQ(h.flags, 0);
    ASSERT_EQ(h.previous, before.current);
    EXPECT_TRUE(std::equal(sent[size_t(i)].begin() + 7,
                           sent[size_t(i)].begin() + 7 + long(h.previous),
                           sent[size_t(i) - 1].end() - long(before.current)));
  }
  // Quiet frames 1..20 go as audio (zeroed when not heard), 21 and 22 as markers carrying
  // the last audio frame, nothing from 23 on.
  base::Bytes lastAudio;
  for (int q = 1; q <= 30; q++) {
    auto f = tone(q, 0.2f);  // loud, but not heard
    auto [p, perr] = s->Packet(f, false);
    ASSERT_FALSE(perr);
    if (q <= 20) {
      ASSERT_FALSE(p.empty()) << q;
      EXPECT_EQ(headOf(p).seq, uint32_t(3 + q));
      EXPECT_EQ(headOf(p).flags, 0);
      EXPECT_EQ(f, std::vector<float>(kFrameFloats, 0.0f)) << "not heard: zeroed";
      lastAudio = p;
    } else if (q <= 22) {
      ASSERT_FALSE(p.empty()) << q;
      auto h = headOf(p);
      EXPECT_EQ(h.seq, 23u) << "a marker repeats the last audio number";
      EXPECT_EQ(h.flags, 1);
      EXPECT_EQ(h.current, 0u);
      auto la = headOf(lastAudio);
      ASSERT_EQ(h.previous, la.current);
      EXPECT_TRUE(std::equal(p.begin() + 7, p.end(), lastAudio.end() - long(la.current)));
    } else {
      EXPECT_TRUE(p.empty()) << q;
    }
  }
  // The sound comes back: numbering goes on.
  auto f = tone(0);
  auto back = s->Packet(f, true).value;
  EXPECT_EQ(headOf(back).seq, 24u);
  EXPECT_EQ(headOf(back).previous, 0u) << "the paused sender dropped its copy";
}

TEST(SoundSender, PacketsStayWithinTheirSize) {
  auto [s, err] = Sender::New(1 << 30);  // clamped to 192000
  ASSERT_FALSE(err);
  uint32_t seed = 1;
  for (int i = 0; i < 200; i++) {
    std::vector<float> noise(kFrameFloats);
    for (auto& x : noise) {
      seed = seed * 1103515245 + 12345;
      x = float(int(seed >> 16) % 2000 - 1000) / 1000.0f;
    }
    auto [p, perr] = s->Packet(noise, true);
    ASSERT_FALSE(perr);
    auto h = headOf(p);
    EXPECT_LE(h.current, kOpusMax);
    if (h.previous > 0) {
      EXPECT_LE(p.size(), kPacketMax);
    }
  }
}

// Opus data of frames 0.. of a tone, for the receiver.
std::vector<base::Bytes> opusFrames(int n) {
  Encoder e(jq_opus_encoder(kRate, kChannels, 96000));
  std::vector<base::Bytes> out;
  uint8_t room[kOpusMax];
  for (int i = 0; i < n; i++) {
    auto f = tone(i);
    auto [b, err] = e.Encode(f, room);
    EXPECT_FALSE(err);
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

base::Bytes packetOf(uint32_t seq, uint8_t flags, const base::Bytes& previous,
                     const base::Bytes& current) {
  base::Bytes p;
  base::AppendU32(p, seq);
  p.push_back(flags);
  base::AppendU16(p, uint16_t(previous.size()));
  p.insert(p.end(), previous.begin(), previous.end());
  p.insert(p.end(), current.begin(), current.end());
  return p;
}

TEST(SoundReceiver, GapsCopiesDuplicatesAndLatePackets) {
  auto frames = opusFrames(20);
  auto audio = [&](uint32_t seq, bool withCopy = true) {
    return packetOf(seq, 0, withCopy ? frames[(seq + 19) % 20] : base::Bytes{}, frames[seq % 20]);
  };
  struct {
    const char* name;
    std::vector<base::Bytes> packets;
    int frames;  // frames written to the speaker
    int lost;
  } cases[] = {
      {"in order", {audio(10), audio(11), audio(12)}, 3, 0},
      {"10 then 13", {audio(10), audio(13)}, 4, 1},
      {"10 then 13 without a copy", {audio(10), audio(13, false)}, 4, 2},
      {"10 then 16", {audio(10), audio(16)}, 7, 4},
      {"10 then 17", {audio(10), audio(17)}, 2, 0},
      {"duplicate", {audio(10), audio(10), audio(11)}, 2, 0},
      {"late", {audio(10), audio(12), audio(11)}, 3, 0},
      {"wrap",
       {packetOf(4294967295u, 0, {}, frames[1]), packetOf(0, 0, frames[1], frames[2])},
       2,
       0},
      {"a lost last frame comes with the marker",
       {audio(10), packetOf(11, 1, frames[11], {})},
       2,
       0},
      {"a marker for an older frame plays nothing",
       {audio(10), packetOf(10, 1, frames[10], {})},
       1,
       0},
      {"short", {base::Bytes{0, 0, 0, 1, 0, 0}}, 0, 0},
      {"copy longer than the packet", {base::Bytes{0, 0, 0, 1, 0, 0, 9, 1, 2}}, 0, 0},
      {"no current data", {packetOf(5, 0, frames[4], {})}, 0, 0},
      {"undecodable data is concealed",
       {audio(10), packetOf(11, 0, {}, base::Bytes{0xff, 0xff, 0xff})},
       2,
       0},
  };
  for (auto& c : cases) {
    fakeSpeaker sp;
    auto [r, err] = Receiver::New(sp);
    ASSERT_FALSE(err);
    for (auto& p : c.packets) r->Packet(p);
    EXPECT_EQ(int(sp.writes.size()), c.frames) << c.name;
    EXPECT_EQ(r->Lost, c.lost) << c.name;
    for (int w : sp.writes) EXPECT_EQ(w, kFrameFloats) << c.name;
  }
}

TEST(SoundReceiver, TheReserveStartsAndGrows) {
  auto frames = opusFrames(40);
  fakeSpeaker sp;
  auto [r, err] = Receiver::New(sp);
  ASSERT_FALSE(err);
  uint32_t seq = 1;
  auto feed = [&] {
    r->Packet(packetOf(seq, 0, {}, frames[seq % 40]));
    seq++;
  };
  // Three frames buffered, then the speaker starts.
  feed();
  feed();
  EXPECT_EQ(sp.starts, 0);
  feed();
  EXPECT_EQ(sp.starts, 1);
  EXPECT_EQ(r->reserve(), 3);
  // It runs dry twice: the reserve grows by 2 each time.
  for (int dry = 0; dry < 2; dry++) {
    feed();  // played while running
    sp.runDry();
    int before = sp.starts;
    int n = 0;
    while (sp.starts == before && n < 20) {
      feed();
      n++;
    }
    EXPECT_EQ(r->Empty, dry + 1);
    EXPECT_EQ(n, 3 + 2 * (dry + 1)) << "frames buffered before the start";
  }
  EXPECT_EQ(r->reserve(), 7);
  // A silence marker lets the buffered tail play out: a stopped speaker holding samples
  // starts, and the pause that follows is not a dry run.
  sp.runDry();
  sp.level = 3000;
  r->Packet(packetOf(seq - 1, 1, {}, {}));
  EXPECT_TRUE(sp.playing);
  sp.runDry();
  feed();
  EXPECT_EQ(r->Empty, 2);
}

TEST(SoundReceiver, FramesStretchAndShortenWithTheBufferLevel) {
  auto frames = opusFrames(10);
  fakeSpeaker sp;
  auto [r, err] = Receiver::New(sp);
  ASSERT_FALSE(err);
  uint32_t seq = 1;
  auto feed = [&] {
    r->Packet(packetOf(seq, 0, {}, frames[seq % 10]));
    seq++;
  };
  for (int i = 0; i < 3; i++) feed();
  ASSERT_TRUE(sp.playing);
  // Nearly empty while playing: the frame is lengthened by 5 ms.
  sp.writes.clear();
  sp.level = 100;
  feed();
  EXPECT_EQ(sp.writes, std::vector<int>{2400});
  // A level above 50 ms for a whole window of 100 frames: every third frame is 5 ms shorter,
  // until the lowest level, lowered by 5 ms each time, reaches 50 ms.
  sp.writes.clear();
  for (int i = 0; i < 130; i++) {
    sp.level = 7000;
    feed();
  }
  int shortened = 0;
  for (size_t i = 0; i < sp.writes.size(); i++) {
    if (sp.writes[i] == 1440) {
      shortened++;
      EXPECT_EQ((i + 1) % 3, 0u) << i;
    } else {
      EXPECT_EQ(sp.writes[i], kFrameFloats) << i;
    }
  }
  EXPECT_EQ(shortened, 5) << "7000 - 5 x 480 = 4600 ends the window";
  EXPECT_EQ(std::count(sp.writes.begin(), sp.writes.begin() + 99, 1440), 0);
}

TEST(SoundReceiver, TheReserveShrinksAfterThirtySecondsOfPlaying) {
  auto frames = opusFrames(10);
  fakeSpeaker sp;
  auto [r, err] = Receiver::New(sp);
  ASSERT_FALSE(err);
  uint32_t seq = 1;
  auto feed = [&] {
    r->Packet(packetOf(seq, 0, {}, frames[seq % 10]));
    seq++;
  };
  for (int i = 0; i < 3; i++) feed();
  ASSERT_TRUE(sp.playing);
  for (int dry = 0; dry < 2; dry++) {
    sp.runDry();
    while (!sp.playing) feed();
  }
  ASSERT_EQ(r->reserve(), 7);
  for (int i = 0; i < 1500; i++) {
    sp.level = 2000;
    feed();
  }
  EXPECT_EQ(r->reserve(), 6);
  for (int i = 0; i < 1500; i++) {
    sp.level = 2000;
    feed();
  }
  EXPECT_EQ(r->reserve(), 5);
}

TEST(SoundFrames, ShorteningAndLengtheningCrossFade) {
  std::vector<float> f(kFrameFloats);
  for (int i = 0; i < kFrameSamples; i++) {
    f[2 * i] = float(i);       // left: the pair's index
    f[2 * i + 1] = -float(i);  // right: its negative
  }
  std::vector<float> s(1440), l(2400);
  shortenFrame(f.data(), s.data());
  lengthenFrame(f.data(), l.data());
  auto pair = [](const std::vector<float>& v, int i) { return v[size_t(2 * i)]; };
  EXPECT_EQ(pair(s, 0), 0);
  EXPECT_EQ(pair(s, 239), 239);
  // Pair 240 + i mixes Q1[i] x (1 - w) with Q2[i] x w, w = (i + 0.5) / 240.
  EXPECT_FLOAT_EQ(pair(s, 240), 240 * (1 - 0.5f / 240) + 480 * (0.5f / 240));
  EXPECT_FLOAT_EQ(pair(s, 479), 479 * (0.5f / 240) + 719 * (239.5f / 240));
  EXPECT_EQ(pair(s, 480), 720);
  EXPECT_EQ(pair(s, 719), 959);
  EXPECT_FLOAT_EQ(s[2 * 300 + 1], -pair(s, 300));
  // Lengthened: Q0, Q1, Q2 x (1 - w) + Q1 x w, Q2, Q3.
  EXPECT_EQ(pair(l, 479), 479);
  EXPECT_FLOAT_EQ(pair(l, 480), 480 * (1 - 0.5f / 240) + 240 * (0.5f / 240));
  EXPECT_EQ(pair(l, 720), 480);
  EXPECT_EQ(pair(l, 1199), 959);
}

TEST(SoundCodec, WrappersAndTheDatagramHead) {
  Encoder closed;
  uint8_t room[kOpusMax];
  std::vector<float> f(kFrameFloats);
  EXPECT_TRUE(closed.Encode(f, room).err.Same(ErrSoundCodec));
  Encoder e(jq_opus_encoder(kRate, kChannels, 64000));
  EXPECT_TRUE(e.Encode(std::span<const float>(f.data(), 1919), room).err.Same(ErrSoundCodec));
  EXPECT_TRUE(e.Encode(f, base::MutableByteView()).err.Same(ErrSoundCodec));
  EXPECT_FALSE(e.Encode(f, room).err);
  e.Close();
  e.Close();
  Decoder d(jq_opus_decoder(kRate, kChannels));
  EXPECT_FALSE(d.Decode({}, f));  // concealment
  std::vector<float> small(960);
  EXPECT_TRUE(d.Decode({}, small).Same(ErrSoundCodec));

  base::Bytes good = {1, 7, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(soundPacketOf(good, 7).size(), 7u);
  EXPECT_TRUE(soundPacketOf(good, 8).empty());
  EXPECT_TRUE(soundPacketOf(base::Bytes{1, 7}, 7).empty());
  EXPECT_TRUE(soundPacketOf(base::Bytes{2, 7, 0}, 7).empty());
}

}  // namespace
}  // namespace sound
