// Remote sound over real QUIC connections on loopback: the host's serve through the extra
// streams' dispatcher, the viewer's Play on a speaker clocked like an audio device, a relay
// that drops and delays datagrams, and stream numbers across two Plays.
#include "agent/attended/live/sound_session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/extras/pacer.h"
#include "agent/attended/testing/live.h"
#include "agent/attended/testing/sound.h"
#include "base/bytes.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A host serving the extra streams with the given sound policy, and a viewer peer.
struct soundLink {
  testing::lossyPair pair;
  base::Context hostCtx, viewerCtx;
  base::CancelFunc endHost, endViewer;
  Extras extras;
  std::thread loop;

  soundLink(std::shared_ptr<SoundAccess> access, double loss = 0,
            std::chrono::microseconds jitter = 0us, bool viewerDatagrams = true)
      : pair(loss, jitter, viewerDatagrams) {
    extras.Sound = std::move(access);
    std::tie(hostCtx, endHost) = base::WithCancel(base::Background());
    std::tie(viewerCtx, endViewer) = base::WithCancel(base::Background());
    if (pair.err) return;
    loop = std::thread([this] { serveStreams(hostCtx, pair.hostConn, extras); });
  }
  ~soundLink() {
    endHost();
    endViewer();
    if (loop.joinable()) loop.join();
  }
  Sound sound() { return Sound(peer{viewerCtx, pair.viewerConn, newFilePacer(pair.viewerConn)}); }
};

// What a clocked speaker played, for the checks.
struct played {
  std::mutex mu;
  std::vector<float> samples;
  int loudChunks = 0;
  std::function<void(const float*, int, base::TimePoint)> fn() {
    return [this](const float* lr, int frames, base::TimePoint) {
      std::lock_guard<std::mutex> l(mu);
      bool loud = false;
      for (int i = 0; i < 2 * frames; i++) loud = loud || std::fabs(lr[i]) > 0.05f;
      if (loud) loudChunks++;
      if (samples.size() < 48000 * 2 * 10) samples.insert(samples.end(), lr, lr + 2 * frames);
    };
  }
  int loud() {
    std::lock_guard<std::mutex> l(mu);
    return loudChunks;
  }
};

// A task running Play until it returns.
struct playing {
  base::Error result;
  std::atomic<bool> done{false};
  std::thread t;
  playing(Sound s, const base::Context& ctx, soundSpeakerFunc open, soundStats* stats) {
    t = std::thread([this, s, ctx, open, stats] {
      result = s.Play(ctx, 0, open, stats);
      done = true;
    });
  }
  ~playing() {
    if (t.joinable()) t.join();
  }
};

std::shared_ptr<SoundAccess> toneAccess(std::function<void(testing::pacedTone&)> setup = {}) {
  auto a = std::make_shared<SoundAccess>();
  a->Open = [setup]() -> base::Result<std::unique_ptr<sound::Source>> {
    auto t = std::make_unique<testing::pacedTone>();
    if (setup) setup(*t);
    return std::unique_ptr<sound::Source>(std::move(t));
  };
  return a;
}

TEST(SoundSession, PlaysThroughLossAndJitterAndEndsWithTheStream) {
  soundLink link(toneAccess(), 0.05, 100ms);
  ASSERT_FALSE(link.pair.err) << link.pair.err.Message();
  played out;
  soundStats stats;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  playing p(
      link.sound(), ctx, [&out] { return testing::clockedSpeaker(out.fn()); }, &stats);
  // Frames concealed for datagrams lost or too late, while the tone goes on playing.
  EXPECT_TRUE(eventually([&] { return stats.packets >= 100 && stats.lost > 0; }, 30s))
      << stats.packets.load() << " packets, " << stats.lost.load() << " lost";
  int loudBefore = out.loud();
  EXPECT_GT(loudBefore, 0);
  EXPECT_TRUE(eventually([&] { return stats.packets >= 200; }, 30s));
  EXPECT_GT(out.loud(), loudBefore + 50) << "playback goes on";
  EXPECT_FALSE(p.done);
  // The host's end of the session ends its streams: Play returns without an error.
  link.endHost();
  EXPECT_TRUE(eventually([&] { return p.done.load(); }, 20s));
  p.t.join();
  EXPECT_FALSE(p.result) << p.result.Message();
  cancel();
}

TEST(SoundSession, TheViewersEndStopsTheHostAndNoDatagramsIsARefusal) {
  std::mutex mu;
  std::shared_ptr<std::atomic<bool>> closed;
  std::atomic<int> opened{0};
  auto access = toneAccess([&](testing::pacedTone& t) {
    std::lock_guard<std::mutex> l(mu);
    closed = t.closed;
    opened++;
  });
  {
    soundLink link(access);
    ASSERT_FALSE(link.pair.err) << link.pair.err.Message();
    soundStats stats;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    playing p(
        link.sound(), ctx, [] { return testing::clockedSpeaker(); }, &stats);
    ASSERT_TRUE(eventually([&] { return stats.packets >= 10; }, 20s));
    std::shared_ptr<std::atomic<bool>> sourceClosed;
    {
      std::lock_guard<std::mutex> l(mu);
      sourceClosed = closed;
    }
    cancel();  // the viewer stops: its stream ends, and with it the host's capture
    p.t.join();
    EXPECT_FALSE(p.result) << p.result.Message();
    EXPECT_TRUE(eventually([&] { return sourceClosed->load(); }, 10s));
    EXPECT_EQ(opened.load(), 1);
  }
  {
    soundLink link(access, 0, 0us, false);
    ASSERT_FALSE(link.pair.err) << link.pair.err.Message();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error err = link.sound().Play(ctx, 64000, [] { return testing::clockedSpeaker(); });
    EXPECT_TRUE(err.Same(ErrFailed)) << err.Message();
    EXPECT_EQ(opened.load(), 1) << "nothing is captured for a refused request";
  }
  // A speaker that cannot be opened is Play's error, before anything is asked.
  soundLink link(access);
  ASSERT_FALSE(link.pair.err) << link.pair.err.Message();
  base::Error err = link.sound().Play(
      base::Background(), 0,
      []() -> base::Result<std::unique_ptr<sound::Speaker>> { return sound::ErrNoSound; });
  EXPECT_TRUE(err.Same(sound::ErrNoSound)) << err.Message();
}

// The datagrams a raw request stream brings, read off the viewer's connection.
std::vector<base::Bytes> datagrams(quic::Connection& c, base::Duration within) {
  std::vector<base::Bytes> out;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), within);
  for (;;) {
    auto [d, err] = c.ReceiveDatagram(ctx);
    if (err) break;
    out.push_back(std::move(d));
  }
  cancel();
  return out;
}

TEST(SoundSession, TheHostSendsMarkersWhileNotAllowedAndRetriesItsSource) {
  std::atomic<bool> allowed{true};
  std::mutex mu;
  std::vector<base::TimePoint> opens;
  std::atomic<bool> failing{false};
  std::shared_ptr<std::atomic<bool>> closed;  // the last source's, under mu
  auto access = std::make_shared<SoundAccess>();
  access->Allowed = [&] { return allowed.load(); };
  access->Open = [&]() -> base::Result<std::unique_ptr<sound::Source>> {
    {
      std::lock_guard<std::mutex> l(mu);
      opens.push_back(base::SteadyClock::now());
    }
    if (failing) return sound::ErrNoSound;
    auto t = std::make_unique<testing::pacedTone>();
    {
      std::lock_guard<std::mutex> l(mu);
      closed = t->closed;
    }
    return std::unique_ptr<sound::Source>(std::move(t));
  };
  soundLink link(access);
  ASSERT_FALSE(link.pair.err) << link.pair.err.Message();
  auto [s, oerr] = link.pair.viewerConn->OpenStreamSync(link.viewerCtx);
  ASSERT_FALSE(oerr);
  fileAsk ask{.op = "sound"};
  ask.size = 5000000;  // clamped
  ask.offset = 7;
  ASSERT_FALSE(sayFile(*s, ask));
  ASSERT_FALSE(hearAnswer(*s).err);
  auto first = datagrams(*link.pair.viewerConn, 300ms);
  ASSERT_GE(first.size(), 3u);
  for (size_t i = 0; i < first.size(); i++) {
    ASSERT_GT(first[i].size(), 9u);
    EXPECT_EQ(first[i][0], 1);
    EXPECT_EQ(first[i][1], 7);
    EXPECT_EQ(base::GetU32(first[i].data() + 2), uint32_t(i + 1));
  }
  // Not allowed: the source is closed, two silence markers go, then nothing.
  std::shared_ptr<std::atomic<bool>> sourceClosed;
  {
    std::lock_guard<std::mutex> l(mu);
    sourceClosed = closed;
  }
  allowed = false;
  ASSERT_TRUE(eventually([&] { return sourceClosed->load(); }, 10s));
  auto quiet = datagrams(*link.pair.viewerConn, 1s);
  int markers = 0;
  for (auto& d : quiet) markers += (d[6] & 1);
  EXPECT_EQ(markers, 2);
  EXPECT_EQ(quiet.back()[6] & 1, 1) << "the markers are the last";
  EXPECT_EQ(datagrams(*link.pair.viewerConn, 200ms).size(), 0u);
  // Allowed again with a source that fails to open: tried again no sooner than 2 s later.
  failing = true;
  size_t before;
  {
    std::lock_guard<std::mutex> l(mu);
    before = opens.size();
  }
  allowed = true;
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return opens.size() >= before + 2;
      },
      20s));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_GE(opens[before + 1] - opens[before], 1900ms);
  }
  // It opens: the sound comes back, numbered on.
  failing = false;
  std::vector<base::Bytes> back;
  ASSERT_TRUE(eventually(
      [&] {
        auto more = datagrams(*link.pair.viewerConn, 100ms);
        back.insert(back.end(), more.begin(), more.end());
        return back.size() >= 2;
      },
      20s));
  EXPECT_EQ(back[0][6], 0);
  EXPECT_GT(base::GetU32(back[0].data() + 2), base::GetU32(first.back().data() + 2));
  endStream(*s, {});
}

TEST(SoundSession, ANewPlayIgnoresTheOldStreamNumber) {
  // A host whose source never hears anything: every datagram is one the test sends.
  std::atomic<int> requests{0};
  auto access = toneAccess([&](testing::pacedTone& t) {
    t.loud = [](uint64_t) { return false; };
    requests++;
  });
  soundLink link(access);
  ASSERT_FALSE(link.pair.err) << link.pair.err.Message();
  Sound snd = link.sound();
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    playing p(
        snd, ctx, [] { return testing::clockedSpeaker(); }, nullptr);
    ASSERT_TRUE(eventually([&] { return requests == 1; }, 20s));
    cancel();
  }
  soundStats stats;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  playing p(
      snd, ctx, [] { return testing::clockedSpeaker(); }, &stats);
  ASSERT_TRUE(eventually([&] { return requests == 2; }, 20s));
  auto frames = [] {
    sound::Encoder e(sound::jq_opus_encoder(sound::kRate, sound::kChannels, 96000));
    std::vector<float> f(sound::kFrameFloats, 0.1f);
    uint8_t room[sound::kOpusMax];
    auto b = e.Encode(f, room).value;
    return base::Bytes(b.begin(), b.end());
  }();
  auto datagram = [&](uint8_t kind, uint8_t number, uint32_t seq) {
    base::Bytes d = {kind, number};
    base::AppendU32(d, seq);
    d.push_back(0);
    base::AppendU16(d, 0);
    d.insert(d.end(), frames.begin(), frames.end());
    return d;
  };
  // The old number (1), another kind and a bare head are ignored; the new number (2) plays.
  for (uint32_t i = 1; i <= 5; i++)
    ASSERT_FALSE(link.pair.hostConn->SendDatagram(datagram(1, 1, i)));
  ASSERT_FALSE(link.pair.hostConn->SendDatagram(datagram(2, 2, 6)));
  ASSERT_FALSE(link.pair.hostConn->SendDatagram(base::Bytes{1, 2}));
  for (uint32_t i = 7; i <= 9; i++)
    ASSERT_FALSE(link.pair.hostConn->SendDatagram(datagram(1, 2, i)));
  EXPECT_TRUE(eventually([&] { return stats.packets >= 3; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stats.packets.load(), 3);
  EXPECT_EQ(stats.lost.load(), 0) << "the first packet of the stream starts the numbering";
  cancel();
}

}  // namespace
}  // namespace attended
