// A live screen session on a real X11 desktop: the host captures a private Xvfb through the
// X11 backend and posts the viewer's input through XTest; the viewer decodes the pictures.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/attended/live/capture.h"
#include "agent/attended/live/host.h"
#include "agent/attended/live/viewer.h"
#include "agent/attended/testing/live.h"
#include "agent/internal/input/input.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_poster.h"
#include "platform/linux/x11_testenv.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

struct rgb {
  int r, g, b;
};

rgb fromYUV(int y, int u, int v) {
  double cb = u - 128, cr = v - 128;
  auto c = [](double x) { return std::clamp(int(x + 0.5), 0, 255); };
  return {c(y + 1.402 * cr), c(y - 0.344136 * cb - 0.714136 * cr), c(y + 1.772 * cb)};
}

TEST(LiveOnX11, StreamsTheDesktopAndPostsTheViewersInput) {
  platform::TestX x;
  std::string why;
  if (!x.Start(&why)) GTEST_SKIP() << why;
  // The desktop: four solid quadrants; the last one has the focus and records input.
  platform::X11Link app;
  ASSERT_TRUE(app.Connect(x.Display()));
  auto* c = app.conn();
  auto* s = app.screen();
  const rgb colours[4] = {{220, 30, 40}, {20, 200, 60}, {30, 50, 210}, {240, 240, 240}};
  int qw = s->width_in_pixels / 2, qh = s->height_in_pixels / 2;
  xcb_window_t last = 0;
  for (int i = 0; i < 4; i++) {
    auto win = xcb_generate_id(c);
    uint32_t pixel =
        uint32_t(colours[i].r) << 16 | uint32_t(colours[i].g) << 8 | uint32_t(colours[i].b);
    uint32_t values[] = {pixel, 1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, int16_t((i % 2) * qw),
                      int16_t((i / 2) * qh), uint16_t(qw), uint16_t(qh), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, win);
    last = win;
  }
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, last, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  // Host: the X11 capture and poster behind the live host session.
  std::shared_ptr<platform::ScreenCapture> cap = platform::NewX11ScreenCapture(x.Display());
  liveCapture source(cap);
  ASSERT_TRUE(source.open());
  std::shared_ptr<platform::InputPoster> poster = platform::NewX11InputPoster(x.Display());
  ASSERT_TRUE(poster);
  auto [hostEnd, viewerEnd] = testing::sessionPipe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  liveOptions o;
  o.source = &source;
  o.hands = std::make_shared<handsOf>(std::make_shared<input::Hands>(poster));
  o.hello = Hello{"X11 Host", "Linux", false};
  o.speed = 9;
  o.threads = 2;
  testing::task host([&, h = hostEnd] { return shareLive(ctx, *h, o); });

  // Viewer: the real viewer half; each delivered picture is checked against the quadrants.
  base::Queue<input::Event> events(64);
  std::mutex mu;
  int good = 0, seen = 0;
  point sourceSize;
  std::string lastMiss;
  auto deliver = [&](Frame f) -> base::Error {
    Picture p = f.YCbCr();
    bool match = p.w == 960 && p.h == 540;
    std::string miss;
    for (int q = 0; q < 4 && match; q++) {
      int px = (q % 2) * p.w / 2 + p.w / 4, py = (q / 2) * p.h / 2 + p.h / 4;
      int Y = p.Y()[size_t(py) * p.yStride + px];
      int U = p.Cb()[size_t(py / 2) * p.cStride + px / 2],
          V = p.Cr()[size_t(py / 2) * p.cStride + px / 2];
      rgb back = fromYUV(Y, U, V);
      // VP9 at the live quality on flat areas, after 4:2:0 conversion: within 12 levels.
      match = std::abs(back.r - colours[q].r) <= 12 && std::abs(back.g - colours[q].g) <= 12 &&
              std::abs(back.b - colours[q].b) <= 12;
      if (!match)
        miss = std::to_string(q) + ": " + std::to_string(back.r) + "," + std::to_string(back.g) +
               "," + std::to_string(back.b);
    }
    {
      std::lock_guard<std::mutex> l(mu);
      seen++;
      if (match) good++;
      sourceSize = f.Source;
      if (!miss.empty()) lastMiss = miss;
    }
    f.Release();
    return {};
  };
  ViewerOptions vo;
  vo.Wish = Wish{960, "", true, 0, 0};  // the viewer draws the cursor: its image comes apart
  std::vector<Cursor> cursors;
  vo.Cursor = [&](const Cursor& k) {
    std::lock_guard<std::mutex> l(mu);
    cursors.push_back(k);
  };
  testing::task viewer([&, v = viewerEnd] { return controlLive(ctx, *v, events, deliver, vo); });

  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return good >= 3;
  })) << "pictures "
      << seen << ", last mismatch " << lastMiss;
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return !cursors.empty();
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    if (!cursors.empty()) {
      // The server's cursor image from XFixes, as PNG with its size and hot spot.
      auto& k = cursors.front();
      EXPECT_GT(k.Width, 0);
      EXPECT_GT(k.Height, 0);
      EXPECT_LE(k.HotX, k.Width);
      ASSERT_GE(k.PNG.size(), 8u);
      EXPECT_EQ(k.PNG[1], 'P');
    }
    EXPECT_EQ(sourceSize.x, 1920);
    EXPECT_EQ(sourceSize.y, 1080);
  }

  // Input from the viewer: a click in the last quadrant, then typed text.
  input::Event click;
  click.Action = "click";
  click.X = 1500;
  click.Y = 800;
  click.Button = "left";
  ASSERT_FALSE(events.Send(ctx, click));
  input::Event text;
  text.Action = "key";
  text.Key = "z";
  ASSERT_FALSE(events.Send(ctx, text));
  std::vector<std::string> got;
  auto until = base::SteadyClock::now() + 20s;
  while (got.size() < 2 && base::SteadyClock::now() < until) {
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&p, 1, 20);
      continue;
    }
    if ((e->response_type & 0x7F) == XCB_BUTTON_PRESS) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
      if (b->event == last)
        got.push_back("press " + std::to_string(b->detail) + " " + std::to_string(b->event_x) +
                      "," + std::to_string(b->event_y));
    } else if ((e->response_type & 0x7F) == XCB_KEY_PRESS) {
      got.push_back("key");
    }
    free(e);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"press 1 540,260", "key"}));

  cancel();
  (void)host.wait();
  (void)viewer.wait();
  source.close();
}

}  // namespace
}  // namespace attended
