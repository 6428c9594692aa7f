#include "platform/linux/x11_capture.h"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <turbojpeg.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/linux/x11_link.h"
#include "platform/linux/x11_testenv.h"
#include "platform/still_capture.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

struct rgb {
  int r, g, b;
};

// Full-range BT.601 back to RGB.
rgb fromYUV(int y, int u, int v) {
  double cb = u - 128, cr = v - 128;
  auto c = [](double x) { return std::clamp(int(x + 0.5), 0, 255); };
  return {c(y + 1.402 * cr), c(y - 0.344136 * cb - 0.714136 * cr), c(y + 1.772 * cb)};
}

// RandR SetMonitor, sent as a raw request: the generated xcb_randr_set_monitor miscounts
// its length now and then and kills the connection.
xcb_generic_error_t* setMonitor(xcb_connection_t* c, xcb_window_t root,
                                const xcb_randr_monitor_info_t& m) {
  uint8_t buf[8 + sizeof m] = {};
  buf[0] = xcb_get_extension_data(c, &xcb_randr_id)->major_opcode;
  buf[1] = XCB_RANDR_SET_MONITOR;
  uint16_t words = sizeof buf / 4;
  std::memcpy(buf + 2, &words, 2);
  std::memcpy(buf + 4, &root, 4);
  std::memcpy(buf + 8, &m, sizeof m);
  iovec parts[3];
  parts[2].iov_base = buf;
  parts[2].iov_len = sizeof buf;
  xcb_protocol_request_t req = {1, nullptr, 0, 1};
  xcb_void_cookie_t ck;
  ck.sequence = xcb_send_request(c, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, parts + 2, &req);
  return xcb_request_check(c, ck);
}

// Fills r of the drawable d in colour (0xRRGGBB).
void fillIn(xcb_connection_t* c, xcb_drawable_t d, xcb_gcontext_t gc, uint32_t colour,
            xcb_rectangle_t r) {
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
  xcb_poly_fill_rectangle(c, d, gc, 1, &r);
}

// A RandR monitor named by the atom name over the rectangle x, y, w x h of the screen.
xcb_randr_monitor_info_t monitorAt(xcb_atom_t name, int16_t x, int16_t y, uint16_t w, uint16_t h,
                                   uint32_t mmW, uint32_t mmH) {
  xcb_randr_monitor_info_t m{};
  m.name = name;
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.width_in_millimeters = mmW;
  m.height_in_millimeters = mmH;
  return m;
}

// The atom of name; XCB_ATOM_NONE when the server gives none.
xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
  auto atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  xcb_atom_t id = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(atom);
  return id;
}

class X11Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new TestX;
    if (!x_->Start(&why_)) return;
    link_ = new X11Link;
    if (!link_->Connect(x_->Display())) why_ = "cannot connect to the test display";
  }
  static void TearDownTestSuite() {
    delete link_;
    delete x_;
    link_ = nullptr;
    x_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
  }

  // Waits until the server has done every request sent so far.
  static void roundTrip() {
    auto* c = link_->conn();
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  // Maps a window of one colour outside the window manager's care; the server paints window
  // backgrounds itself, so nothing has to answer expose events.
  static xcb_window_t mapWindow(int x, int y, int w, int h, uint32_t pixel) {
    auto* c = link_->conn();
    auto* s = link_->screen();
    auto win = xcb_generate_id(c);
    uint32_t values[] = {pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, int16_t(x), int16_t(y), uint16_t(w),
                      uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    return win;
  }

  // Four windows filling the screen's quadrants with solid colours.
  static void drawQuadrants(const rgb (&colours)[4]) {
    auto* s = link_->screen();
    int w = s->width_in_pixels / 2, h = s->height_in_pixels / 2;
    for (int i = 0; i < 4; i++) {
      uint32_t pixel =
          uint32_t(colours[i].r) << 16 | uint32_t(colours[i].g) << 8 | uint32_t(colours[i].b);
      mapWindow((i % 2) * w, (i / 2) * h, w, h, pixel);
    }
    roundTrip();
  }

  // A graphics context drawing in one colour on win.
  static xcb_gcontext_t makeGC(xcb_window_t win, uint32_t colour) {
    auto* c = link_->conn();
    auto gc = xcb_generate_id(c);
    uint32_t fg[] = {colour};
    xcb_create_gc(c, gc, win, XCB_GC_FOREGROUND, fg);
    return gc;
  }

  // Takes pictures, each waited for at most wait, until a wait brings none or tries waits
  // are used up; the last wait's result (0 once the screen is still).
  static int takeUntilStill(ScreenCapture& cap, base::Duration wait, int tries,
                            std::vector<uint8_t>& y, std::vector<uint8_t>& uv, int& w, int& h,
                            int* taken = nullptr) {
    int got = 1;
    for (int i = 0; i < tries && got == 1; i++) {
      got = cap.Wait(wait, &w, &h);
      if (got != 1) break;
      cap.Copy(y.data(), uv.data());
      if (taken) ++*taken;
    }
    return got;
  }

  // A capture of the main display that grabs only what changed, opened; null when it does
  // not open.
  static std::unique_ptr<ScreenCapture> openChangedOnly() {
    auto cap = NewX11ScreenCapture(x_->Display());
    cap->OnlyChanged(true);
    Display shown;
    auto err = cap->Open(0, &shown);
    EXPECT_FALSE(err) << err.Message();
    return err ? nullptr : std::move(cap);
  }

  // Whether the picture in y and uv is the one a fresh capture of the screen takes at once.
  static void expectSameAsFresh(const std::vector<uint8_t>& y, const std::vector<uint8_t>& uv,
                                int fps, bool cursor, const char* step, uint32_t display = 0) {
    auto fresh = NewX11ScreenCapture(x_->Display());
    Display d;
    ASSERT_FALSE(fresh->Open(display, &d));
    int w = 0, h = 0;
    fresh->Configure(1920, fps, cursor, &w, &h);
    ASSERT_EQ(fresh->Wait(2s, &w, &h), 1);
    std::vector<uint8_t> fy(y.size()), fuv(uv.size());
    fresh->Copy(fy.data(), fuv.data());
    size_t wrongY = 0, wrongUV = 0;
    for (size_t i = 0; i < y.size(); i++) wrongY += y[i] != fy[i];
    for (size_t i = 0; i < uv.size(); i++) wrongUV += uv[i] != fuv[i];
    EXPECT_EQ(wrongY, 0u) << step;
    EXPECT_EQ(wrongUV, 0u) << step;
  }

  static TestX* x_;
  static X11Link* link_;
  static std::string why_;
};
TestX* X11Capture::x_ = nullptr;
X11Link* X11Capture::link_ = nullptr;
std::string X11Capture::why_;

TEST_F(X11Capture, ColoursSurviveAtTheRequestedSize) {
  const rgb colours[4] = {{220, 30, 40}, {20, 200, 60}, {30, 50, 210}, {250, 250, 250}};
  drawQuadrants(colours);
  auto cap = NewX11ScreenCapture(x_->Display());
  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  EXPECT_EQ(shown.w, 1920);
  EXPECT_EQ(shown.h, 1080);
  EXPECT_EQ(shown.x, 0);
  struct Case {
    int edge, w, h;
  } cases[] = {{960, 960, 540}, {4000, 1920, 1080}, {641, 640, 360}};
  for (auto& k : cases) {
    int w = 0, h = 0;
    cap->Configure(k.edge, 30, false, &w, &h);
    ASSERT_EQ(w, k.w);
    ASSERT_EQ(h, k.h);
    int got = 0;
    for (int i = 0; i < 50 && got != 1; i++) got = cap->Wait(200ms, &w, &h);
    ASSERT_EQ(got, 1);
    ASSERT_EQ(w, k.w);
    std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * (h / 2));
    cap->Copy(y.data(), uv.data());
    for (int q = 0; q < 4; q++) {
      int px = (q % 2) * w / 2 + w / 4, py = (q / 2) * h / 2 + h / 4;
      int Y = y[size_t(py) * w + px];
      int U = uv[size_t(py / 2) * w + (px / 2) * 2], V = uv[size_t(py / 2) * w + (px / 2) * 2 + 1];
      rgb back = fromYUV(Y, U, V);
      // 8-bit full-range YUV with 2x2 chroma: within 6 levels for a flat area.
      EXPECT_NEAR(back.r, colours[q].r, 6) << "edge " << k.edge << " quadrant " << q;
      EXPECT_NEAR(back.g, colours[q].g, 6) << "edge " << k.edge << " quadrant " << q;
      EXPECT_NEAR(back.b, colours[q].b, 6) << "edge " << k.edge << " quadrant " << q;
    }
  }
  cap->Close();
  cap->Close();
  int w, h;
  EXPECT_EQ(cap->Wait(1ms, &w, &h), -1);  // closed
}

TEST_F(X11Capture, OnlyChangedGrabsAfterTheScreenChanged) {
  const rgb colours[4] = {{90, 90, 90}, {90, 90, 90}, {90, 90, 90}, {90, 90, 90}};
  drawQuadrants(colours);
  auto cap = openChangedOnly();
  ASSERT_TRUE(cap);
  constexpr int fps = 4;
  constexpr auto interval = 250ms;
  int w = 0, h = 0;
  cap->Configure(1920, fps, false, &w, &h);
  ASSERT_EQ(cap->Wait(2s, &w, &h), 1);  // the first picture
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * (h / 2));
  cap->Copy(y.data(), uv.data());
  // Drawing still under way when the first picture was taken may bring one more.
  int got = 1;
  for (int i = 0; i < 10 && got == 1; i++) got = cap->Wait(interval, &w, &h);
  ASSERT_EQ(got, 0);
  // A still screen: no picture, however long one waits.
  for (int i = 0; i < 4; i++) EXPECT_EQ(cap->Wait(interval, &w, &h), 0);
  // One pixel changes: it is taken within one frame interval.
  auto* c = link_->conn();
  auto win = mapWindow(100, 100, 8, 8, 0x5a5a5a);
  roundTrip();
  for (int i = 0; i < 10 && got == 0; i++) got = cap->Wait(interval, &w, &h);
  ASSERT_EQ(got, 1);  // the window's own appearance
  cap->Copy(y.data(), uv.data());
  got = 1;
  for (int i = 0; i < 10 && got == 1; i++) got = cap->Wait(interval, &w, &h);
  ASSERT_EQ(got, 0);
  auto gc = makeGC(win, 0xffffff);
  xcb_point_t pt{3, 4};
  xcb_poly_point(c, XCB_COORD_MODE_ORIGIN, win, gc, 1, &pt);
  xcb_flush(c);
  ASSERT_EQ(cap->Wait(interval, &w, &h), 1);  // Wait gives up after one interval
  cap->Copy(y.data(), uv.data());
  EXPECT_GT(y[size_t(104) * w + 103], 240) << "the changed pixel is in the picture";
  xcb_free_gc(c, gc);
  xcb_destroy_window(c, win);
  xcb_flush(c);
  // Without OnlyChanged every wait past the interval takes a picture.
  cap->OnlyChanged(false);
  EXPECT_EQ(cap->Wait(interval * 2, &w, &h), 1);
  EXPECT_EQ(cap->Wait(interval * 2, &w, &h), 1);
}

TEST_F(X11Capture, AChangeIsTakenAtOnceAndThePaceHoldsTheRate) {
  const rgb colours[4] = {{90, 90, 90}, {90, 90, 90}, {90, 90, 90}, {90, 90, 90}};
  drawQuadrants(colours);
  auto cap = openChangedOnly();
  ASSERT_TRUE(cap);
  // One picture a second: a change waiting for the next frame phase would show as a wait of
  // up to a second.
  constexpr auto interval = 1s;
  int w = 0, h = 0;
  cap->Configure(1920, 1, false, &w, &h);
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * (h / 2));
  // Until the screen is still, and the pace is behind.
  ASSERT_EQ(takeUntilStill(*cap, interval + 500ms, 6, y, uv, w, h), 0);
  auto* c = link_->conn();
  auto win = mapWindow(100, 100, 8, 8, 0x5a5a5a);
  roundTrip();
  ASSERT_EQ(cap->Wait(2s, &w, &h), 1);
  auto first = std::chrono::steady_clock::now();
  cap->Copy(y.data(), uv.data());
  auto gc = makeGC(win, 0xffffff);
  auto draw = [&](int16_t x) {
    xcb_point_t pt{x, 4};
    xcb_poly_point(c, XCB_COORD_MODE_ORIGIN, win, gc, 1, &pt);
    roundTrip();
  };
  // A change right after a picture: taken at once, well within the interval.
  draw(3);
  auto changed = std::chrono::steady_clock::now();
  ASSERT_EQ(cap->Wait(2s, &w, &h), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 500ms);
  cap->Copy(y.data(), uv.data());
  EXPECT_GT(y[size_t(104) * w + 103], 240) << "the changed pixel is in the picture";
  // Two pictures within the interval use up what the pace allows: the next change waits for
  // the pace, so pictures stay at one a second on average.
  draw(5);
  ASSERT_EQ(cap->Wait(2s, &w, &h), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - first, interval - 100ms);
  xcb_free_gc(c, gc);
  xcb_destroy_window(c, win);
  xcb_flush(c);
}

// A client that draws three times within an interval and then at exactly the frame rate:
// after the third picture, which waits for the pace, its pictures are again taken as soon as
// it draws them, not held to a phase of the pace for as long as it keeps the rate.
TEST_F(X11Capture, ABurstOfChangesDoesNotDelayTheLaterOnes) {
  const rgb colours[4] = {{90, 90, 90}, {90, 90, 90}, {90, 90, 90}, {90, 90, 90}};
  drawQuadrants(colours);
  auto* c = link_->conn();
  auto win = mapWindow(100, 100, 16, 8, 0x5a5a5a);
  auto gc = makeGC(win, 0xffffff);
  roundTrip();
  auto cap = openChangedOnly();
  ASSERT_TRUE(cap);
  constexpr auto interval = 1s;
  int w = 0, h = 0;
  cap->Configure(1920, 1, false, &w, &h);
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * (h / 2));
  // Until the screen is still and the pace has nothing left from those pictures.
  ASSERT_EQ(takeUntilStill(*cap, interval + 500ms, 6, y, uv, w, h), 0);
  // The client's drawings, from the start: three within a fifth of an interval, then one an
  // interval.
  const std::vector<std::chrono::milliseconds> at = {0ms, 100ms, 200ms, 1200ms, 2200ms, 3200ms};
  std::vector<std::chrono::steady_clock::time_point> drawn;
  auto start = std::chrono::steady_clock::now() + 300ms;
  std::thread client([&] {
    for (size_t i = 0; i < at.size(); i++) {
      std::this_thread::sleep_until(start + at[i]);
      xcb_point_t pt{int16_t(i + 1), 4};
      drawn.push_back(std::chrono::steady_clock::now());  // as the drawing is sent
      xcb_poly_point(c, XCB_COORD_MODE_ORIGIN, win, gc, 1, &pt);
      roundTrip();
    }
  });
  std::vector<std::chrono::steady_clock::time_point> taken;
  while (std::chrono::steady_clock::now() < start + at.back() + 1500ms) {
    if (cap->Wait(500ms, &w, &h) != 1) continue;
    taken.push_back(std::chrono::steady_clock::now());
    cap->Copy(y.data(), uv.data());
  }
  client.join();
  ASSERT_EQ(drawn.size(), at.size());
  std::string times = "drawn at";
  auto ms = [&](auto t) { return " " + std::to_string((t - start) / 1ms); };
  for (auto t : drawn) times += ms(t);
  times += ", taken at";
  for (auto t : taken) times += ms(t);
  SCOPED_TRACE(times);
  // The drawings at the frame rate, each taken well within the interval.
  for (size_t i = 3; i < at.size(); i++) {
    auto next = std::find_if(taken.begin(), taken.end(), [&](auto t) { return t >= drawn[i]; });
    ASSERT_NE(next, taken.end()) << "drawing " << i << " was never taken";
    EXPECT_LT(*next - drawn[i], 400ms) << "drawing " << i;
  }
  // And never three pictures within an interval (each is taken after its grab was asked for).
  for (size_t i = 0; i + 2 < taken.size(); i++)
    EXPECT_GE(taken[i + 2] - taken[i], interval - 100ms) << "pictures " << i << " to " << i + 2;
  xcb_free_gc(c, gc);
  xcb_destroy_window(c, win);
  xcb_flush(c);
}

// Pictures built from the damaged parts alone (rows grabbed again, rectangles converted
// again, the cursor drawn in and taken out again) are the pictures a fresh capture of the
// same screen gives, after changes at odd places, two grabs without a copy between them, a
// change over several parts, a pointer that moved away, and a turn through a scaled size.
TEST_F(X11Capture, PicturesFromTheDamagedPartsAreTheWholeScreen) {
  const rgb colours[4] = {{200, 40, 40}, {40, 180, 60}, {50, 60, 200}, {230, 230, 230}};
  drawQuadrants(colours);
  auto* c = link_->conn();
  auto warp = [&](int16_t x, int16_t y) {
    free(xcb_request_check(c,
                           xcb_warp_pointer_checked(c, XCB_NONE, link_->root(), 0, 0, 0, 0, x, y)));
  };
  warp(500, 500);
  constexpr auto interval = 50ms;
  auto cap = openChangedOnly();
  ASSERT_TRUE(cap);
  int w = 0, h = 0;
  cap->Configure(1920, 20, true, &w, &h);
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * (h / 2));
  // Takes pictures until the screen is still; false when none came at all.
  auto drain = [&](int edge) {
    cap->Configure(edge, 20, true, &w, &h);
    int taken = 0;
    takeUntilStill(*cap, interval * 4, 20, y, uv, w, h, &taken);
    return taken > 0;
  };
  auto sameAsFresh = [&](const char* step) { expectSameAsFresh(y, uv, 20, true, step); };
  ASSERT_TRUE(drain(1920));
  sameAsFresh("the first picture");

  // A window at odd coordinates and sizes, and the pointer moved away from where it was drawn.
  auto win = mapWindow(1001, 301, 37, 23, 0xf0f0f0);
  warp(1203, 777);
  roundTrip();
  ASSERT_TRUE(drain(1920));
  sameAsFresh("a window mapped, the pointer moved");

  // Two grabs before one copy: what both grabbed is converted.
  uint32_t back[] = {0x203040};
  xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, back);
  xcb_clear_area(c, 0, win, 0, 0, 0, 0);
  roundTrip();
  int got = 0;
  for (int i = 0; i < 20 && got != 1; i++) got = cap->Wait(interval * 4, &w, &h);
  ASSERT_EQ(got, 1);
  // Somewhere else: the second grab misses the first's change.
  auto win2 = mapWindow(77, 913, 41, 9, 0xf0f0f0);
  roundTrip();
  ASSERT_TRUE(drain(1920));
  sameAsFresh("two grabs, one copy");

  // A tall change of many colours, grabbed in several parts that are converted side by side
  // and start at other rows than a fresh capture's.
  std::vector<xcb_window_t> stripes;
  for (int i = 0; i < 9; i++)
    stripes.push_back(
        mapWindow(3 + i * 11, 101 + i * 97, 1900 - i * 23, 97, uint32_t(0x102030 + i * 0x1a0d07)));
  roundTrip();
  ASSERT_TRUE(drain(1920));
  sameAsFresh("a tall change in several parts");
  for (auto stripe : stripes) xcb_destroy_window(c, stripe);
  roundTrip();
  ASSERT_TRUE(drain(1920));

  // A scaled picture between: the kept conversion is made again at the full size.
  drain(960);
  xcb_unmap_window(c, win);
  warp(15, 1071);  // the cursor cut by the screen's corner
  roundTrip();
  drain(960);
  uint32_t again[] = {1500, 11};
  xcb_configure_window(c, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, again);
  xcb_map_window(c, win);
  roundTrip();
  ASSERT_TRUE(drain(1920));
  ASSERT_EQ(w, 1920);
  sameAsFresh("after a scaled picture");
  xcb_destroy_window(c, win);
  xcb_destroy_window(c, win2);
  roundTrip();
}

TEST_F(X11Capture, PicturesStayRightWhenDamageComesInManySmallPieces) {
  auto* c = link_->conn();
  auto* s = link_->screen();
  auto canvas = mapWindow(0, 0, s->width_in_pixels, s->height_in_pixels, 0x808080);
  auto gc = makeGC(canvas, 0);
  roundTrip();
  // Small rectangles of their own colours, one request each, scattered over the screen.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  auto pieces = [&](int n, int size) {
    for (int i = 0; i < n; i++) {
      uint32_t colour = next() & 0xffffff;
      fillIn(c, canvas, gc, colour,
             {int16_t((next() >> 8) % (s->width_in_pixels - size)),
              int16_t((next() >> 8) % (s->height_in_pixels - size)), uint16_t(size),
              uint16_t(size)});
    }
    roundTrip();
  };
  auto cap = openChangedOnly();
  ASSERT_TRUE(cap);
  int w = 0, h = 0;
  cap->Configure(1920, 60, false, &w, &h);
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * (h / 2));
  auto drain = [&] { takeUntilStill(*cap, 200ms, 20, y, uv, w, h); };
  auto sameAsFresh = [&](const char* step) { expectSameAsFresh(y, uv, 60, false, step); };
  drain();
  sameAsFresh("the canvas");
  struct {
    const char* step;
    int pieces, size;
    bool duringGrab;  // drawn after the grab's requests went out, before the copy
  } steps[] = {
      {"a few dozen pieces", 40, 3, false},
      {"more pieces than are kept one by one", 600, 1, false},
      {"pieces drawn while a grab is on the way", 80, 5, true},
      {"many pieces drawn while a grab is on the way", 700, 2, true},
  };
  for (const auto& st : steps) {
    if (st.duringGrab) {
      pieces(1, 4);  // something to grab
      int got = 0;
      for (int i = 0; i < 20 && got != 1; i++) got = cap->Wait(200ms, &w, &h);
      ASSERT_EQ(got, 1) << st.step;
      pieces(st.pieces, st.size);
      cap->Copy(y.data(), uv.data());
    } else {
      pieces(st.pieces, st.size);
    }
    drain();
    sameAsFresh(st.step);
  }
  xcb_free_gc(c, gc);
  xcb_destroy_window(c, canvas);
  roundTrip();
}

// Damage over a few columns in many places is grabbed as narrow parts; every picture, in
// whichever of several buffers it lands with whatever that buffer held, is the whole screen
// with the cursor drawn in, wherever the cursor went: near where it was, far away, off the
// screen's edge.
TEST_F(X11Capture, PicturesStayRightInEveryBufferWhenDamageCoversFewColumns) {
  auto* c = link_->conn();
  auto* s = link_->screen();
  int sw = s->width_in_pixels, sh = s->height_in_pixels;
  auto canvas = mapWindow(0, 0, sw, sh, 0x5a6b7c);
  auto gc = makeGC(canvas, 0);
  auto warp = [&](int16_t x, int16_t y) {
    free(xcb_request_check(c,
                           xcb_warp_pointer_checked(c, XCB_NONE, link_->root(), 0, 0, 0, 0, x, y)));
  };
  warp(700, 400);
  roundTrip();
  auto cap = openChangedOnly();
  ASSERT_TRUE(cap);
  int w = 0, h = 0;
  cap->Configure(1920, 60, true, &w, &h);
  ASSERT_EQ(w, sw);
  // Buffers that start with different contents, taken in turn as a pool hands them out.
  struct buffer {
    std::vector<uint8_t> y, uv;
  };
  std::vector<buffer> buffers;
  for (uint8_t fill : {uint8_t(0x11), uint8_t(0x80), uint8_t(0xee)})
    buffers.push_back({std::vector<uint8_t>(size_t(w) * h, fill),
                       std::vector<uint8_t>(size_t(w) * (h / 2), uint8_t(fill ^ 0x5a))});
  size_t turn = 0;
  buffer* last = nullptr;
  auto take = [&] {
    int got = 1, taken = 0;
    for (int i = 0; i < 20 && got == 1; i++) {
      got = cap->Wait(200ms, &w, &h);
      if (got != 1) break;
      last = &buffers[turn++ % buffers.size()];
      cap->Copy(last->y.data(), last->uv.data());
      taken++;
    }
    return taken;
  };
  uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  // Tall thin stripes at scattered columns, one request each, a few rows apart or far apart.
  auto stripes = [&](int n, int width, int height) {
    for (int i = 0; i < n; i++) {
      uint32_t colour = next() & 0xffffff;
      fillIn(c, canvas, gc, colour,
             {int16_t((next() >> 8) % uint32_t(sw - width)),
              int16_t((next() >> 8) % uint32_t(sh - height)), uint16_t(width),
              uint16_t(height)});
    }
    roundTrip();
  };
  ASSERT_GT(take(), 0);
  struct {
    const char* step;
    int n, width, height;
    int16_t px, py;  // where the pointer goes first (-1: stays)
    bool twoGrabs;   // a second grab before the copy of the first
  } steps[] = {
      {"a few narrow stripes", 6, 3, 200, -1, -1, false},
      {"many stripes over the whole height", 30, 5, 700, -1, -1, false},
      {"stripes, the pointer a little further", 8, 7, 90, 709, 405, false},
      {"stripes, the pointer far away", 8, 2, 300, 1500, 900, false},
      {"stripes, the cursor cut by the screen's edge", 5, 11, 51, int16_t(sw - 3), 20, false},
      {"stripes grabbed twice before one copy", 10, 4, 120, 300, 300, true},
      {"a single column", 1, 1, 1, -1, -1, false},
  };
  for (const auto& st : steps) {
    if (st.px >= 0) warp(st.px, st.py);
    stripes(st.n, st.width, st.height);
    if (st.twoGrabs) {
      int got = 0;
      for (int i = 0; i < 20 && got != 1; i++) got = cap->Wait(200ms, &w, &h);
      ASSERT_EQ(got, 1) << st.step;
      stripes(st.n, st.width, st.height);
    }
    // Each step's last picture lands in the buffer after the one before.
    ASSERT_GT(take(), 0) << st.step;
    expectSameAsFresh(last->y, last->uv, 60, true, st.step);
    // The same screen into the other buffers, each with the older pictures it held.
    for (size_t i = 1; i < buffers.size(); i++) {
      stripes(1, 2, 2);
      ASSERT_GT(take(), 0) << st.step;
      expectSameAsFresh(last->y, last->uv, 60, true, st.step);
    }
  }
  xcb_free_gc(c, gc);
  xcb_destroy_window(c, canvas);
  roundTrip();
}

// Changes over every row need more parts than the grab buffer holds at once: the parts take
// its room in turns, also when a second grab comes before the copy, when the screen changes
// while the parts are on the way, after a scaled picture, and on a monitor of another size
// taken by the same capture.
TEST_F(X11Capture, PicturesStayRightWhenAGrabNeedsTheBufferSeveralTimes) {
  auto* c = link_->conn();
  auto* s = link_->screen();
  int sw = s->width_in_pixels, sh = s->height_in_pixels;
  auto canvas = mapWindow(0, 0, sw, sh, 0x404850);
  auto gc = makeGC(canvas, 0);
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  // Bands of their own colours over every row, with a narrow column across them.
  auto everyRow = [&] {
    for (int y0 = 0; y0 < sh; y0 += 13) {
      fillIn(c, canvas, gc, next() & 0xffffff, {0, int16_t(y0), uint16_t(sw), 13});
    }
    uint32_t colour = next() & 0xffffff;
    fillIn(c, canvas, gc, colour, {int16_t(next() % uint32_t(sw - 3)), 0, 3, uint16_t(sh)});
    roundTrip();
  };
  auto cap = openChangedOnly();
  ASSERT_TRUE(cap);
  int w = 0, h = 0;
  cap->Configure(1920, 60, true, &w, &h);
  ASSERT_EQ(w, sw);
  std::vector<uint8_t> y(size_t(w) * h, 0x33), uv(size_t(w) * (h / 2), 0x99);
  auto drain = [&](int edge) {
    cap->Configure(edge, 60, true, &w, &h);
    int taken = 0;
    takeUntilStill(*cap, 200ms, 20, y, uv, w, h, &taken);
    return taken;
  };
  auto grabOnly = [&] {
    int got = 0;
    for (int i = 0; i < 20 && got != 1; i++) got = cap->Wait(200ms, &w, &h);
    return got;
  };
  ASSERT_GT(drain(1920), 0);
  struct {
    const char* step;
    int scaledEdge;       // a scaled picture taken first (0: none)
    bool twoGrabs;        // a second grab before the copy of the first
    bool drawnWhileAway;  // drawn again after the grab's requests went out, before the copy
  } steps[] = {
      {"every row changed", 0, false, false},
      {"every row changed, grabbed twice before one copy", 0, true, false},
      {"every row changed again while the parts were on the way", 0, false, true},
      {"every row changed after a scaled picture", 960, false, false},
  };
  for (const auto& st : steps) {
    if (st.scaledEdge) {
      everyRow();
      ASSERT_GT(drain(st.scaledEdge), 0) << st.step;
      cap->Configure(1920, 60, true, &w, &h);
    }
    everyRow();
    if (st.twoGrabs || st.drawnWhileAway) {
      ASSERT_EQ(grabOnly(), 1) << st.step;
      everyRow();
      if (st.drawnWhileAway) cap->Copy(y.data(), uv.data());
    }
    // A change the server drew before the first grab emptied its damage is in that grab and
    // brings no picture of its own: that grab's copy then shows it.
    int taken = drain(1920);
    if (st.twoGrabs) cap->Copy(y.data(), uv.data());
    ASSERT_TRUE(taken > 0 || st.twoGrabs || st.drawnWhileAway) << st.step;
    ASSERT_EQ(w, sw) << st.step;
    expectSameAsFresh(y, uv, 60, true, st.step);
  }

  // A monitor of half the size, then the whole screen again, by the same capture.
  xcb_atom_t id = atomNamed(c, "VZ-HALF");
  ASSERT_NE(id, xcb_atom_t(XCB_ATOM_NONE));
  link_->Monitors();
  ASSERT_FALSE(setMonitor(c, link_->root(), monitorAt(id, 640, 300, 960, 700, 250, 180)));
  Display shown;
  ASSERT_FALSE(cap->Open(id, &shown));
  ASSERT_EQ(shown.w, 960);
  cap->Configure(1920, 60, true, &w, &h);
  std::vector<uint8_t> hy(size_t(w) * h, 0x33), huv(size_t(w) * (h / 2), 0x99);
  for (int i = 0; i < 2; i++) {
    everyRow();
    int taken = takeUntilStill(*cap, 200ms, 20, hy, huv, w, h);
    EXPECT_EQ(taken, 0);
    ASSERT_EQ(w, 960);
    expectSameAsFresh(hy, huv, 60, true, "the smaller monitor", id);
  }
  free(xcb_request_check(c, xcb_randr_delete_monitor_checked(c, link_->root(), id)));
  ASSERT_FALSE(cap->Open(0, &shown));
  everyRow();
  ASSERT_GT(drain(1920), 0);
  ASSERT_EQ(w, sw);
  expectSameAsFresh(y, uv, 60, true, "the whole screen again");
  xcb_free_gc(c, gc);
  xcb_destroy_window(c, canvas);
  roundTrip();
}

TEST_F(X11Capture, SecondMonitorIsListedAndCaptured) {
  auto* c = link_->conn();
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_atom_t id = atomNamed(c, "VZ-SECOND");
  ASSERT_NE(id, xcb_atom_t(XCB_ATOM_NONE));
  link_->Monitors();  // announces the RandR version this client speaks
  auto cap = NewX11ScreenCapture(x_->Display());
  auto before = cap->Displays();
  ASSERT_EQ(before.size(), 1u);

  auto err = setMonitor(c, link_->root(), monitorAt(id, 960, 540, 960, 540, 250, 140));
  ASSERT_FALSE(err);
  auto after = cap->Displays();
  ASSERT_EQ(after.size(), 2u);
  auto second = std::find_if(after.begin(), after.end(), [&](auto& d) { return d.id == id; });
  ASSERT_NE(second, after.end());
  EXPECT_EQ(*second, (Display{id, 960, 540, 960, 540, 1}));

  Display shown;
  ASSERT_FALSE(cap->Open(id, &shown));
  EXPECT_EQ(shown.id, id);
  EXPECT_FALSE(cap->Stale(id));
  EXPECT_TRUE(cap->Stale(0));  // display 0 means the main display now
  int w, h;
  cap->Configure(1920, 60, true, &w, &h);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 540);
  ASSERT_EQ(cap->Wait(1s, &w, &h), 1);

  // The monitor goes away: the capture turns stale.
  free(xcb_request_check(c, xcb_randr_delete_monitor_checked(c, link_->root(), id)));
  EXPECT_TRUE(cap->Stale(id));
  ASSERT_FALSE(cap->Open(id, &shown));
  EXPECT_NE(shown.id, id);  // the main display instead
  EXPECT_EQ(shown.w, 1920);
}

TEST_F(X11Capture, PointerAndCursorImage) {
  auto* c = link_->conn();
  auto e = xcb_request_check(
      c, xcb_warp_pointer_checked(c, XCB_NONE, link_->root(), 0, 0, 0, 0, 321, 123));
  ASSERT_FALSE(e) << int(e->error_code);
  auto cap = NewX11ScreenCapture(x_->Display());
  int x = 0, y = 0;
  ASSERT_TRUE(cap->CursorAt(&x, &y));
  EXPECT_EQ(x, 321);
  EXPECT_EQ(y, 123);
  std::vector<uint8_t> canvas(384 * 384 * 4);
  CursorImage img;
  ASSERT_TRUE(cap->CursorShape(canvas.data(), canvas.size(), 384, &img));
  EXPECT_GT(img.w, 0);
  EXPECT_EQ(img.pw, std::min(384, int(img.w * 3)));  // scaled by 3 at most
  // Unscaled at an edge of its own size; the default cursor has opaque pixels.
  ASSERT_TRUE(cap->CursorShape(canvas.data(), canvas.size(), int(img.w), &img));
  EXPECT_EQ(img.pw, int(img.w));
  int maxAlpha = 0;
  for (int i = 0; i < img.pw * img.ph; i++)
    maxAlpha = std::max<int>(maxAlpha, canvas[size_t(i) * 4 + 3]);
  EXPECT_EQ(maxAlpha, 255);
  EXPECT_FALSE(cap->CursorShape(canvas.data(), 16, 384, &img));  // no room
}

TEST_F(X11Capture, StillPicturesAreJPEGOfTheMainDisplay) {
  const rgb colours[4] = {{200, 40, 30}, {30, 180, 90}, {40, 60, 220}, {16, 16, 16}};
  drawQuadrants(colours);
  StillCapture still(NewX11ScreenCapture(x_->Display()));
  int dw = 0, dh = 0;
  ASSERT_FALSE(still.Open(&dw, &dh));
  EXPECT_EQ(dw, 1920);
  EXPECT_EQ(dh, 1080);
  tjhandle d = tjInitDecompress();
  struct Case {
    int edge, w, h;
  } cases[] = {{0, 1440, 810}, {960, 960, 540}, {2000, 1440, 810}};
  for (auto& k : cases) {
    std::vector<uint8_t> jpeg;
    int n = 0;
    for (int i = 0; i < 500 && n == 0; i++) {
      n = still.Next(90, k.edge, &jpeg);
      if (n == 0) std::this_thread::sleep_for(10ms);  // the next picture is due within 1/30 s
    }
    ASSERT_GT(n, 0) << "edge " << k.edge;
    int w = 0, h = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
    EXPECT_EQ(w, k.w);
    EXPECT_EQ(h, k.h);
    std::vector<uint8_t> px(size_t(w) * h * 3);
    ASSERT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), px.data(), w, 0, h, TJPF_RGB, 0), 0);
    for (int q = 0; q < 4; q++) {
      int x = (q % 2) * w / 2 + w / 4, y = (q / 2) * h / 2 + h / 4;
      const uint8_t* p = &px[(size_t(y) * w + x) * 3];
      // Quality 90 on a flat area: within 8 levels of the drawn colour.
      EXPECT_NEAR(p[0], colours[q].r, 8) << "edge " << k.edge << " quadrant " << q;
      EXPECT_NEAR(p[1], colours[q].g, 8) << "edge " << k.edge << " quadrant " << q;
      EXPECT_NEAR(p[2], colours[q].b, 8) << "edge " << k.edge << " quadrant " << q;
    }
  }
  tjDestroy(d);
  still.Close();
}

// The X server goes away: the open capture fails and stays failed; without a server nothing
// opens and the pointer and the display list are unknown.
TEST(X11CaptureLost, ServerGoneFailsTheCapture) {
  TestX x;
  std::string why;
  if (!x.Start(&why, "640x480x24")) GTEST_SKIP() << why;
  auto cap = NewX11ScreenCapture(x.Display());
  Display shown;
  ASSERT_FALSE(cap->Open(0, &shown));
  int w, h;
  cap->Configure(640, 30, true, &w, &h);
  ASSERT_EQ(cap->Wait(1s, &w, &h), 1);
  x.Stop();
  int r = 0;
  for (int i = 0; i < 100 && r >= 0; i++) r = cap->Wait(100ms, &w, &h);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(cap->Wait(100ms, &w, &h), -1);
  EXPECT_TRUE(cap->Stale(0));
  cap->Close();
  // Opening again connects anew by the display's name; the number may already serve another
  // server (parallel tests start their own), so only a dead one is certain to refuse.
  auto gone = NewX11ScreenCapture(":4095");
  EXPECT_TRUE(base::Is(gone->Open(0, &shown), ErrNoDisplay));
  EXPECT_TRUE(gone->Displays().empty());
  int px, py;
  EXPECT_FALSE(gone->CursorAt(&px, &py));
}

}  // namespace
}  // namespace platform
