// Remote sound between two private PulseAudio servers, each with a null sink: a tone played on
// the host's sink is captured from its monitor, sent over QUIC on loopback, played by the
// viewer into its own sink and heard back from that sink's monitor at the tone's frequency.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/extras/pacer.h"
#include "agent/attended/live/sound_session.h"
#include "agent/attended/testing/sound.h"
#include "platform/linux/x11_testenv.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

TEST(SoundPulseSession, AToneOnTheHostArrivesInTheViewersSink) {
  // The host's server: a tone player and the capture of its sink's monitor. Each client
  // connects to the server named when it opens.
  platform::TestPulse hostPulse;
  std::string why;
  if (!hostPulse.Start(&why)) GTEST_SKIP() << why;
  auto [player, perr] = sound::OpenSpeaker();
  ASSERT_FALSE(perr) << perr.Message();
  auto [capture, cerr] = sound::Open();
  ASSERT_FALSE(cerr) << cerr.Message();
  // The viewer's server: its speaker and a listener on its sink's monitor.
  platform::TestPulse viewerPulse;
  ASSERT_TRUE(viewerPulse.Start(&why)) << why;
  auto [listener, lerr] = sound::Open();
  ASSERT_FALSE(lerr) << lerr.Message();

  constexpr double hz = 660;
  std::atomic<bool> stop{false};
  std::thread tone([&, sp = player.get()] {
    std::vector<float> chunk(960);  // 10 ms
    uint64_t n = 0;
    sp->Start();
    while (!stop) {
      if (sp->State().first < 9600) {
        for (size_t i = 0; i < chunk.size(); i += 2, n++) {
          chunk[i] = chunk[i + 1] = float(0.4 * std::sin(2 * M_PI * hz * double(n) / sound::kRate));
        }
        sp->Write(chunk);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
  });

  auto access = std::make_shared<SoundAccess>();
  std::shared_ptr<sound::Source> hostSource(std::move(capture));
  std::atomic<bool> handed{false};
  access->Open = [&]() -> base::Result<std::unique_ptr<sound::Source>> {
    // The capture was opened on the host's server; it is handed over once.
    struct borrowed final : sound::Source {
      std::shared_ptr<sound::Source> s;
      void Close() override { s->Close(); }
      std::pair<bool, base::Error> Read(std::span<float> b) override { return s->Read(b); }
    };
    if (handed.exchange(true)) return sound::ErrNoSound;
    auto b = std::make_unique<borrowed>();
    b->s = hostSource;
    return std::unique_ptr<sound::Source>(std::move(b));
  };
  testing::lossyPair pair(0, 0us);
  ASSERT_FALSE(pair.err) << pair.err.Message();
  Extras extras;
  extras.Sound = access;
  auto [hostCtx, endHost] = base::WithCancel(base::Background());
  std::thread loop([&, c = hostCtx] { serveStreams(c, pair.hostConn, extras); });
  auto [viewerCtx, endViewer] = base::WithCancel(base::Background());
  Sound snd(peer{viewerCtx, pair.viewerConn, newFilePacer(pair.viewerConn)});
  soundStats stats;
  std::thread play([&, s = snd, c = viewerCtx] { (void)s.Play(c, 128000, {}, &stats); });

  // One second of what the viewer's sink played, once the tone is there.
  std::vector<float> heard, frame(sound::kFrameFloats);
  for (int i = 0; i < 500 && heard.size() < 96000; i++) {
    auto [got, rerr] = listener->Read(frame);
    ASSERT_FALSE(rerr) << rerr.Message();
    if (!got) continue;
    float peak = 0;
    for (float v : frame) peak = std::max(peak, std::fabs(v));
    if (peak > 0.1f || !heard.empty()) heard.insert(heard.end(), frame.begin(), frame.end());
  }
  endViewer();
  play.join();
  endHost();
  loop.join();
  stop = true;
  tone.join();
  ASSERT_EQ(heard.size(), 96000u) << "the tone never reached the viewer's sink; "
                                  << stats.packets.load() << " packets";
  EXPECT_NEAR(testing::steadyHz(heard), hz, 10);
  double energy = 0;
  for (size_t i = 0; i < heard.size(); i += 2) energy += double(heard[i]) * heard[i];
  EXPECT_NEAR(std::sqrt(energy / 48000), 0.4 / std::sqrt(2.0), 0.1) << "at the tone's level";
  player->Close();
  listener->Close();
  hostSource->Close();
}

}  // namespace
}  // namespace attended
