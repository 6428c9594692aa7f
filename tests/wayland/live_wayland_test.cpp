// A live screen session on a headless GNOME Wayland desktop: the host captures the compositor
// through the Wayland backend and posts the viewer's input through it; the viewer, in the same
// process, decodes the pictures over QUIC on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "agent/attended/live/capture.h"
#include "agent/attended/live/host.h"
#include "agent/attended/live/viewer.h"
#include "agent/attended/testing/live.h"
#include "agent/attended/testing/live_quic.h"
#include "agent/internal/input/input.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/linux/wayland_capture.h"
#include "platform/linux/wayland_test_client.h"
#include "platform/linux/wayland_testenv.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

// The client shows marker frames (the frame stamp 1, 2, ... at its corner), each one once the
// viewer decoded the one before: the viewer reads every marker, never an older one after a
// newer one. A click from the viewer reaches the client.
TEST(LiveOnWayland, MarkerFramesArriveInOrderAndInputReachesTheClient) {
  platform::TestMutter desk;
  std::string why;
  if (!desk.Start(&why)) GTEST_SKIP() << why;
  platform::TestClient client;
  ASSERT_TRUE(client.Start(&why)) << why;
  client.Show(0x2050a0, 0xe0e0e0);

  std::shared_ptr<platform::ScreenCapture> cap = platform::NewWaylandScreenCapture();
  ASSERT_TRUE(cap);
  liveCapture source(cap);
  ASSERT_TRUE(source.open());
  std::shared_ptr<platform::InputPoster> poster = platform::NewWaylandInputPoster();
  ASSERT_TRUE(poster);
  testing::quicPair pair;
  ASSERT_FALSE(pair.err) << pair.err.Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  liveOptions o;
  o.source = &source;
  o.hands = std::make_shared<handsOf>(std::make_shared<input::Hands>(poster));
  o.hello = Hello{"Wayland Host", "Linux", false};
  o.speed = 9;
  o.threads = 2;
  testing::task host([&, o] {
    if (auto err = pair.acceptHost(ctx); err) return err;
    return shareLive(ctx, *pair.host, o);
  });

  std::mutex mu;
  int decoded = 0;
  std::vector<uint32_t> markers;  // the marker of each picture that carries one, runs folded
  point sourceSize;
  auto deliver = [&](Frame f) -> base::Error {
    Picture p = f.YCbCr();
    uint32_t n = 0;
    bool marked = platform::ReadStamp(p.Y(), p.yStride, p.w, p.h, f.Source.x, &n);
    {
      std::lock_guard l(mu);
      decoded++;
      sourceSize = f.Source;
      if (marked && (markers.empty() || markers.back() != n)) markers.push_back(n);
    }
    f.Release();
    return {};
  };
  base::Queue<input::Event> events(64);
  ViewerOptions vo;
  vo.Wish = Wish{1280, "", true, 0, 0};
  testing::task viewer([&, v = pair.viewer] { return controlLive(ctx, *v, events, deliver, vo); });
  // However the test ends, the session ends before the tasks are joined.
  struct ender {
    base::CancelFunc& cancel;
    ~ender() { cancel(); }
  } end{cancel};

  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard l(mu);
    return decoded >= 3;
  })) << "no pictures; host ended: "
      << host.done() << ", viewer ended: " << viewer.done();
  constexpr uint32_t kMarkers = 12;
  // The compositor may drop a frame that comes too soon after the one before and not send it
  // later, so a marker not seen for a while is drawn again (the same marker).
  for (uint32_t m = 1; m <= kMarkers; m++) {
    bool seen = false;
    for (int tries = 0; tries < 10 && !seen; tries++) {
      client.Stamp(m);
      seen = testing::eventually(
          [&] {
            std::lock_guard l(mu);
            return std::find(markers.begin(), markers.end(), m) != markers.end();
          },
          2s);
    }
    ASSERT_TRUE(seen) << "marker " << m << " did not arrive";
  }
  {
    std::lock_guard l(mu);
    std::vector<uint32_t> want;
    for (uint32_t m = 1; m <= kMarkers; m++) want.push_back(m);
    EXPECT_EQ(markers, want);
    EXPECT_EQ(sourceSize.x, 1280);
    EXPECT_EQ(sourceSize.y, 720);
  }

  // A click from the viewer at a point of the host's display. The compositor makes its
  // virtual pointer at the first pointer event and the window binds to it when it hears of
  // it: the pointer is first moved there until the window sees it.
  input::Event move;
  move.Action = "move";
  move.X = 900;
  move.Y = 500;
  auto moved = [&] {
    for (auto& e : client.Input())
      if (e.kind == platform::ClientInput::motion && e.x == 900 && e.y == 500) return true;
    return false;
  };
  ASSERT_TRUE(testing::eventually([&] {
    if (!moved()) (void)events.Send(ctx, move);
    std::this_thread::sleep_for(100ms);
    return moved();
  }));
  client.Clear();
  input::Event click;
  click.Action = "click";
  click.X = 900;
  click.Y = 500;
  click.Button = "left";
  ASSERT_FALSE(events.Send(ctx, click));
  auto pressed = [&] {
    for (auto& e : client.Input())
      if (e.kind == platform::ClientInput::button && e.down && e.code == 0x110) return true;
    return false;
  };
  EXPECT_TRUE(testing::eventually(pressed));
  int x = -1, y = -1;
  for (auto& e : client.Input())
    if (e.kind == platform::ClientInput::motion) x = e.x, y = e.y;
  EXPECT_EQ(x, 900);
  EXPECT_EQ(y, 500);

  cancel();
  (void)host.wait();
  (void)viewer.wait();
  source.close();
  client.Stop();
}

}  // namespace
}  // namespace attended
