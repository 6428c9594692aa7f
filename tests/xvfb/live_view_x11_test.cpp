// The live view on a real X11 display with Mesa's software OpenGL: the shader against the CPU
// converter, the textures per picture size, the frame hand-off through the screen view, the
// fallback canvas, a steady state that allocates nothing, and a whole session between two
// displays (the host's captured and posted to through X11, the view in a window on the other).
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <QApplication>
#include <QOpenGLWidget>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>

#include "agent/attended/live/screen_session.h"
#include "agent/attended/live/viewer.h"
#include "agent/attended/live/vp9.h"
#include "agent/attended/testing/live.h"
#include "agent/attended/testing/live_quic.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/live/live_picture.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/session/live/live_surface.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_link.h"
#include "platform/linux/x11_poster.h"
#include "platform/linux/x11_testenv.h"

// Every allocation of the process, counted while a test asks for it.
namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace ui {
namespace {

using namespace std::chrono_literals;
using attended::Picture;

// The process's display (the viewer's): a private Xvfb, started once, with the toolkit on it.
bool onDisplay(std::string* why) {
  static platform::TestX x;
  static std::string failed;
  static bool ok = [] {
    if (!x.Start(&failed)) return false;
    ::setenv("DISPLAY", x.Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    testing::qtApp();
    return true;
  }();
  if (!ok) *why = failed;
  return ok;
}

#define NEED_DISPLAY()                                           \
  do {                                                           \
    std::string why;                                             \
    if (!onDisplay(&why)) GTEST_SKIP() << "no Xvfb: " << why;    \
    if (!openGLAvailable()) GTEST_SKIP() << "no OpenGL on Xvfb"; \
  } while (0)

// A YCbCr picture with rows padded by the given bytes (0: tight) and a pattern of every value.
enum class pattern { bars, ramps };
Picture picture(int w, int h, Picture::Kind kind, int yPad, int cPad, pattern pat) {
  Picture p;
  p.kind = kind;
  p.w = w;
  p.h = h;
  int cw = kind == Picture::ycbcr444 ? w : (w + 1) / 2;
  int ch = kind == Picture::ycbcr420 ? (h + 1) / 2 : h;
  p.yStride = w + yPad;
  p.cStride = cw + cPad;
  p.cbOff = size_t(p.yStride) * h;
  p.crOff = p.cbOff + size_t(p.cStride) * ch;
  p.buf.assign(p.crOff + size_t(p.cStride) * ch, 0x5a);  // padding shows as a wrong colour
  // Colour bars: white, yellow, cyan, green, magenta, red, blue, black (full-range values).
  static const uint8_t bar[8][3] = {{255, 128, 128}, {226, 0, 149}, {179, 170, 0},  {150, 44, 21},
                                    {105, 212, 235}, {76, 85, 255}, {29, 255, 107}, {0, 128, 128}};
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      int b = x * 8 / w;
      p.buf[size_t(y) * p.yStride + x] =
          pat == pattern::bars ? bar[b][0] : uint8_t((x * 7 + y * 3) & 255);
    }
  }
  for (int y = 0; y < ch; y++) {
    for (int x = 0; x < cw; x++) {
      int lx = kind == Picture::ycbcr444 ? x : x * 2;
      int b = std::min(lx * 8 / w, 7);
      p.buf[p.cbOff + size_t(y) * p.cStride + x] =
          pat == pattern::bars ? bar[b][1] : uint8_t((x * 5 + y) & 255);
      p.buf[p.crOff + size_t(y) * p.cStride + x] =
          pat == pattern::bars ? bar[b][2] : uint8_t((y * 11 + x * 2) & 255);
    }
  }
  return p;
}

// The converter's picture of a YCbCr picture.
QImage expected(const Picture& p) {
  Picture dst;
  dst.kind = Picture::rgba;
  dst.w = p.w;
  dst.h = p.h;
  dst.yStride = p.w * 4;
  dst.buf.assign(size_t(dst.yStride) * p.h, 0);
  convertBand(p, dst, 0, p.h);
  return wrapRGBA(dst).copy();
}

// The largest difference of one channel between two pictures of one size; -1 when the sizes
// differ. where: the first pixel with that difference.
int difference(const QImage& a, const QImage& b, QPoint* where = nullptr) {
  if (a.size() != b.size()) return -1;
  QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  int worst = 0;
  for (int r = 0; r < x.height(); r++) {
    auto* pa = reinterpret_cast<const QRgb*>(x.constScanLine(r));
    auto* pb = reinterpret_cast<const QRgb*>(y.constScanLine(r));
    for (int c = 0; c < x.width(); c++) {
      int d =
          std::max({std::abs(qRed(pa[c]) - qRed(pb[c])), std::abs(qGreen(pa[c]) - qGreen(pb[c])),
                    std::abs(qBlue(pa[c]) - qBlue(pb[c]))});
      if (d > worst) {
        worst = d;
        if (where) *where = QPoint(c, r);
      }
    }
  }
  return worst;
}

attended::Frame frameOf(Picture p) {
  attended::Frame f;
  f.Source = {p.w, p.h};
  f.Image = std::move(p);
  f.StreamBytes = 1000;
  return f;
}

// A surface of exactly the picture's size in a window of its own: one picture pixel per
// device pixel.
struct glWindow {
  std::unique_ptr<QWidget> top = std::make_unique<QWidget>();
  liveSurface* s = nullptr;
  explicit glWindow(QSize size, canvasKind kind = canvasKind::openGL) {
    liveSurface::options o;
    o.canvas = kind;
    s = new liveSurface(
        nullptr, [](const input::Event&) {}, o);
    s->setParent(top.get());
    s->setGeometry(QRect(QPoint(0, 0), size));
    top->resize(size);
    top->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(top.get()));
  }
  void show(attended::Frame f) {
    attended::point src = f.Source;
    if (s->present(std::move(f))) {
      s->source = src;
      s->arrange();
    }
  }
  QOpenGLWidget* gl() { return dynamic_cast<QOpenGLWidget*>(s->canvas()->widget()); }
  // What the canvas shows, read back from its framebuffer (the GL canvas) or painted (the
  // raster canvas).
  QImage shown() {
    if (auto* g = gl()) return g->grabFramebuffer();
    return s->canvas()->widget()->grab().toImage();
  }
};

TEST(LiveViewGL, ShaderMatchesTheConverter) {
  NEED_DISPLAY();
  struct row {
    const char* what;
    int w, h;
    Picture::Kind kind;
    int yPad, cPad;
    pattern pat;
  } rows[] = {
      {"colour bars 640 x 360", 640, 360, Picture::ycbcr420, 0, 0, pattern::bars},
      {"every value, 1919 x 1079", 1919, 1079, Picture::ycbcr420, 0, 0, pattern::ramps},
      {"padded strides", 333, 203, Picture::ycbcr420, 61, 13, pattern::ramps},
      {"odd sides and padding, bars", 1279, 721, Picture::ycbcr420, 64, 32, pattern::bars},
      {"4:4:4", 256, 144, Picture::ycbcr444, 3, 5, pattern::ramps},
  };
  for (const row& r : rows) {
    Picture p = picture(r.w, r.h, r.kind, r.yPad, r.cPad, r.pat);
    QImage want = expected(p);
    glWindow w(QSize(r.w, r.h));
    ASSERT_TRUE(w.gl()) << "the OpenGL canvas";
    w.show(frameOf(std::move(p)));
    QImage got = w.shown();
    QPoint at;
    int d = difference(got, want, &at);
    EXPECT_GE(d, 0) << r.what << ": " << got.width() << " x " << got.height();
    EXPECT_LE(d, 1) << r.what << " at " << at.x() << "," << at.y() << ": got " << std::hex
                    << got.pixel(at) << " want " << want.pixel(at);
  }
}

TEST(LiveViewGL, TexturesAreMadeOncePerSize) {
  NEED_DISPLAY();
  glWindow w(QSize(400, 300));
  ASSERT_TRUE(w.gl());
  auto draw = [&](int width, int height) {
    w.show(frameOf(picture(width, height, Picture::ycbcr420, 0, 0, pattern::bars)));
    (void)w.shown();
  };
  draw(400, 300);
  draw(400, 300);
  draw(400, 300);
  EXPECT_EQ(w.s->stats().textures.load(), 1u);
  EXPECT_EQ(w.s->stats().uploads.load(), 3u);
  draw(320, 240);
  EXPECT_EQ(w.s->stats().textures.load(), 2u) << "a new size makes new textures";
  draw(320, 240);
  EXPECT_EQ(w.s->stats().textures.load(), 2u);
  // The picture of the new size fills the area: 320 x 240 in 400 x 300 is scaled up.
  EXPECT_EQ(w.s->canvas()->widget()->geometry(), QRect(0, 0, 400, 300));
}

// A screen view in a plain window with the OpenGL canvas, the ticks driven by the test.
struct glView {
  testing::harness h;
  base::FakeClock clock;
  std::unique_ptr<QWidget> win = std::make_unique<QWidget>();
  std::shared_ptr<screenView> v;
  explicit glView(canvasKind kind = canvasKind::openGL, QSize size = {900, 600}) {
    v = newScreenView(h.s(), base::Background(), "123456789012", win.get(),
                      {.canvas = kind, .clock = &clock, .ticker = false});
    QWidget* content = v->build(nullptr);
    content->setParent(win.get());
    win->resize(size);
    content->resize(size);
    win->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    h.settle();
  }
  // One tick, then the toolkit's repaint until the canvas drew the frame.
  bool tick() {
    uint64_t before = v->surface->stats().uploads.load();
    clock.Advance(16ms);
    v->tick(clock.Now());
    auto end = base::SteadyClock::now() + 10s;
    while (v->surface->stats().uploads.load() == before) {
      if (base::SteadyClock::now() > end) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }
};

// A decoder's frame: its buffer from the engine's frame pool when one fits.
attended::Frame pooledFrame(int w, int h, uint8_t Y) {
  Picture p;
  p.kind = Picture::ycbcr420;
  p.w = w;
  p.h = h;
  p.yStride = w;
  p.cStride = (w + 1) / 2;
  p.cbOff = size_t(w) * h;
  p.crOff = p.cbOff + size_t(p.cStride) * ((h + 1) / 2);
  size_t total = attended::i420Size(w, h);
  while (auto b = attended::framePool().TryRecv()) {
    if (b->size() == total) {
      p.buf = std::move(*b);
      break;
    }
  }
  if (p.buf.size() != total) p.buf.assign(total, 128);
  std::fill(p.buf.begin(), p.buf.begin() + p.cbOff, Y);
  return frameOf(std::move(p));
}

void drainPool() {
  while (attended::framePool().TryRecv()) {
  }
}

std::set<const uint8_t*> poolBuffers() {
  std::set<const uint8_t*> out;
  std::vector<base::Bytes> kept;
  while (auto b = attended::framePool().TryRecv()) {
    out.insert(b->data());
    kept.push_back(std::move(*b));
  }
  for (auto& b : kept) (void)attended::framePool().TrySend(std::move(b));
  return out;
}

TEST(LiveViewGL, TwoFramesBetweenTicksShowTheSecondAndBothComeBack) {
  NEED_DISPLAY();
  glView g;
  drainPool();
  attended::Frame a = pooledFrame(640, 360, 40), b = pooledFrame(640, 360, 210);
  const uint8_t* pa = a.Image.buf.data();
  const uint8_t* pb = b.Image.buf.data();
  g.v->receive(std::move(a));
  g.v->receive(std::move(b));
  EXPECT_EQ(poolBuffers(), std::set<const uint8_t*>{pa}) << "the replaced frame went back at once";
  ASSERT_TRUE(g.tick());
  EXPECT_EQ(g.v->surface->stats().uploads.load(), 1u);
  auto* gl = dynamic_cast<QOpenGLWidget*>(g.v->surface->canvas()->widget());
  ASSERT_TRUE(gl);
  QImage shown = gl->grabFramebuffer();
  QPoint mid(shown.width() / 2, shown.height() / 2);
  EXPECT_EQ(qRed(shown.pixel(mid)), 210) << "the second frame is shown";
  EXPECT_EQ(poolBuffers(), std::set<const uint8_t*>{pa}) << "the shown frame is kept";
  // Once a newer frame is drawn, the one shown before goes back too.
  drainPool();
  g.v->receive(pooledFrame(640, 360, 90));
  ASSERT_TRUE(g.tick());
  EXPECT_EQ(poolBuffers(), std::set<const uint8_t*>{pb});
  // The screenshot is the shown frame, converted on demand.
  QImage still = g.v->surface->still();
  ASSERT_EQ(still.size(), QSize(640, 360));
  EXPECT_EQ(qRed(still.pixel(5, 5)), 90);
}

// The view without OpenGL (the CPU converter and a painted image) shows the same picture as
// the OpenGL canvas, at scale 1 and scaled down.
TEST(LiveViewGL, FallbackShowsTheSamePicture) {
  NEED_DISPLAY();
  for (QSize size : {QSize(1000, 700), QSize(700, 500)}) {
    glView withGL(canvasKind::openGL, size), without(canvasKind::raster, size);
    ASSERT_TRUE(withGL.v->surface->planes());
    ASSERT_FALSE(without.v->surface->planes());
    for (glView* g : {&withGL, &without}) {
      g->v->receive(frameOf(picture(800, 450, Picture::ycbcr420, 0, 0, pattern::bars)));
      ASSERT_TRUE(g->tick());
    }
    EXPECT_EQ(withGL.v->surface->area(), without.v->surface->area());
    QImage a = withGL.v->surface->grab().toImage(), b = without.v->surface->grab().toImage();
    // Inside each bar the two agree; the edges of a scaled picture are filtered differently.
    pictureRect r = withGL.v->surface->area();
    for (int bar = 0; bar < 8; bar++) {
      QPoint p(int(r.x + r.w * (bar + 0.5) / 8), int(r.y + r.h / 2));
      QRgb x = a.pixel(p), y = b.pixel(p);
      EXPECT_LE(std::abs(qRed(x) - qRed(y)) + std::abs(qGreen(x) - qGreen(y)) +
                    std::abs(qBlue(x) - qBlue(y)),
                3)
          << size.width() << " bar " << bar << std::hex << " " << x << " " << y;
    }
  }
}

// 600 frames through receive, tick and the canvas's draw, buffers from the engine's pool:
// after a second's warm-up none of them allocates (a tick that makes the meter's new text, once a
// second, is not counted). The toolkit's own event loop, which posts the repaints, is not ours
// and not counted either.
TEST(LiveViewGL, SteadyStateAllocatesNothing) {
  NEED_DISPLAY();
  glView g(canvasKind::openGL, QSize(680, 420));
  drainPool();
  for (int i = 0; i < 60; i++) {  // a second: the first wish for the window's size goes out
    g.v->receive(pooledFrame(640, 360, uint8_t(i)));
    ASSERT_TRUE(g.tick());
  }
  auto counted = [](auto&& f) {
    allocations = 0;
    counting = true;
    f();
    counting = false;
    return allocations.load();
  };
  // The toolkit posts one repaint request (its own event object) until its loop runs: that
  // one is posted before counting.
  g.v->surface->canvas()->widget()->update();
  uint64_t receives = 0, ticks = 0, draws = 0;
  int texts = 0;
  uint64_t uploads = g.v->surface->stats().uploads.load();
  for (int i = 0; i < 600; i++) {
    attended::Frame f = pooledFrame(640, 360, uint8_t(i));
    receives += counted([&] { g.v->receive(std::move(f)); });
    base::TimePoint window = g.v->meter.since;
    g.clock.Advance(16ms);
    uint64_t t = counted([&] { g.v->tick(g.clock.Now()); });
    if (g.v->meter.since != window) {  // a new text
      texts++;
    } else {
      ticks += t;
    }
    draws += counted([&] { g.v->surface->canvas()->drawNow(); });
  }
  EXPECT_EQ(g.v->surface->stats().uploads.load() - uploads, 600u);
  EXPECT_GE(texts, 9);
  EXPECT_EQ(receives, 0u);
  EXPECT_EQ(ticks, 0u);
  EXPECT_EQ(draws, 0u);
}

// ---- a whole session between two X11 displays ----

// A small X client on a display: one window over the whole screen with the focus and the
// keyboard's keymap, which collects lines about the events it receives.
class inputWindow {
 protected:
  bool openWindow(const std::string& display, uint32_t events) {
    if (!link_.Connect(display)) return false;
    xcb_connection_t* c = link_.conn();
    xcb_screen_t* s = link_.screen();
    xcb_window_t win = xcb_generate_id(c);
    uint32_t values[] = {0x303030, 1, events};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, s->width_in_pixels,
                      s->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, win);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!xkb_x11_setup_xkb_extension(
            c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
      return false;
    ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    keymap_ = xkb_x11_keymap_new_from_device(ctx_, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    state_ = keymap_ ? xkb_state_new(keymap_) : nullptr;
    return state_ != nullptr;
  }
  ~inputWindow() {
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (ctx_) xkb_context_unref(ctx_);
  }
  // Hands each event that arrives to onEvent until there are n lines or the limit passed;
  // gives the lines and starts anew.
  template <typename F>
  std::vector<std::string> drain(size_t n, base::Duration limit, F onEvent) {
    xcb_connection_t* c = link_.conn();
    auto end = base::SteadyClock::now() + limit;
    while (got_.size() < n && base::SteadyClock::now() < end) {
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      onEvent(e, e->response_type & 0x7F);
      free(e);
    }
    std::vector<std::string> out = std::move(got_);
    got_.clear();
    return out;
  }

  platform::X11Link link_;
  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::vector<std::string> got_;
};

// A small X client on the host's display: one window over the whole screen with the focus,
// which writes down the buttons and keys it receives ("press 1 600,400", "release 1 ...",
// "key Z", "key l ctrl").
class recorder : inputWindow {
 public:
  bool open(const std::string& display) {
    return openWindow(display, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_EVENT_MASK_KEY_PRESS);
  }
  // Reads what arrived until there are n lines or the limit passed.
  std::vector<std::string> read(size_t n, base::Duration limit) {
    return drain(n, limit, [&](xcb_generic_event_t* e, int type) {
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        if (b->detail <= 3)
          got_.push_back(std::string(type == XCB_BUTTON_PRESS ? "press " : "release ") +
                         std::to_string(b->detail) + " " + std::to_string(b->event_x) + "," +
                         std::to_string(b->event_y));
      } else if (type == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        // The character of the key with Shift as it was held; Control written apart.
        xkb_state_update_mask(state_, k->state & XCB_MOD_MASK_SHIFT, 0, 0, 0, 0, 0);
        char text[16] = {0};
        xkb_state_key_get_utf8(state_, k->detail, text, sizeof(text));
        if (text[0] > ' ')
          got_.push_back(std::string("key ") + text +
                         ((k->state & XCB_MOD_MASK_CONTROL) ? " ctrl" : ""));
      }
    });
  }
};

bool pumpUntil(const std::function<bool()>& f, base::Duration limit = 20s) {
  return testing::waitFor(f, std::chrono::ceil<std::chrono::milliseconds>(limit));
}

void pumpFor(base::Duration d) {
  (void)testing::waitFor([] { return false; }, std::chrono::ceil<std::chrono::milliseconds>(d));
}

// One session: the host shares display A over QUIC on loopback; the view runs in a window of
// the toolkit's display (B).
struct session {
  attended::testing::quicPair pair;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<screenView> v;
  std::unique_ptr<QWidget> win = std::make_unique<QWidget>();
  std::jthread host, viewer;
  base::Error hostErr, viewErr;

  session(testing::harness& h, const std::string& hostDisplay, bool viewOnly) {
    auto [c, stop] = base::WithCancel(base::Background());
    ctx = c;
    cancel = stop;
    win->setWindowTitle("session");
    win->setGeometry(0, 0, 1100, 700);
    v = newScreenView(h.s(), ctx, "123456789012", win.get());
    QWidget* content = v->build(nullptr);
    content->setParent(win.get());
    content->resize(1100, 700);
    win->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    win->activateWindow();
    h.settle();
    v->wish.Edge = v->edge = v->useful();
    if (pair.err) return;
    attended::shareDevices devices;
    devices.permissions = [] { return attended::Access{true, true}; };
    devices.capture = [hostDisplay] {
      return std::shared_ptr<platform::ScreenCapture>(platform::NewX11ScreenCapture(hostDisplay));
    };
    devices.poster = [hostDisplay] {
      return std::shared_ptr<platform::InputPoster>(platform::NewX11InputPoster(hostDisplay));
    };
    devices.name = [] { return std::string("X11 Host"); };
    host = std::jthread([this, viewOnly, devices] {
      if ((hostErr = pair.acceptHost(ctx))) return;
      hostErr = attended::shareWith(ctx, *pair.host, viewOnly, "", nullptr, devices);
    });
    viewer = std::jthread([this] { viewErr = v->run(*pair.viewer); });
  }
  ~session() {
    if (v) v->end();
    cancel();
    if (pair.viewerConn) (void)pair.viewerConn->CloseWithError(0, "end");
    while (viewer.joinable() && !v->live.IsDone()) QApplication::processEvents();
    if (viewer.joinable()) viewer.join();
    if (host.joinable()) host.join();
    QApplication::processEvents();
  }
  // A surface point in the toolkit display's coordinates.
  QPoint global(QPointF p) { return v->surface->mapToGlobal(p.toPoint()); }
  // The remote point the surface maps a point to.
  attended::point remote(QPointF p) {
    return *placePoint(v->surface->area(), v->surface->source, p, false, false);
  }
};

std::string at(attended::point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

// The pixel distance between an expected "press 1 x,y" line and the one got.
bool near(const std::string& got, const std::string& verb, attended::point want) {
  int b = 0, x = 0, y = 0;
  char word[16] = {0};
  if (std::sscanf(got.c_str(), "%15s %d %d,%d", word, &b, &x, &y) != 4) return false;
  return verb == word && b == 1 && std::abs(x - want.x) <= 1 && std::abs(y - want.y) <= 1;
}

TEST(LiveViewX11, SessionBetweenTwoDisplays) {
  std::string why;
  if (!onDisplay(&why)) GTEST_SKIP() << "no Xvfb: " << why;
  platform::TestX hostX;
  if (!hostX.Start(&why)) GTEST_SKIP() << "no second Xvfb: " << why;
  recorder rec;
  ASSERT_TRUE(rec.open(hostX.Display()));
  std::unique_ptr<platform::InputPoster> user = platform::NewX11InputPoster();  // display B
  ASSERT_TRUE(user);
  testing::harness h;

  {
    session s(h, hostX.Display(), false);
    ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
    ASSERT_TRUE(pumpUntil([&] {
      return s.v->shown && s.v->peer.Name == "X11 Host" && s.v->surface->stats().draws > 0;
    })) << "no picture; host: "
        << s.hostErr.Message() << ", viewer: " << s.viewErr.Message();
    EXPECT_EQ(kit::Utf8(s.v->title->text()), "X11 Host  ·  Linux");
    EXPECT_EQ(s.v->surface->source, (attended::point{1920, 1080}));

    // A click over the picture reaches the client at the mapped point.
    pictureRect a = s.v->surface->area();
    QPointF p1(a.x + a.w * 0.3, a.y + a.h * 0.4);
    QPoint g1 = s.global(p1);
    ASSERT_FALSE(user->Move(g1.x(), g1.y(), 0, false, 0));
    ASSERT_FALSE(user->Button(0, true, g1.x(), g1.y(), 1, 0));
    ASSERT_FALSE(user->Button(0, false, g1.x(), g1.y(), 1, 0));
    pumpUntil([&] { return s.v->surface->hasFocus(); }, 5s);
    std::vector<std::string> got;
    pumpUntil([&] {
      for (auto& l : rec.read(2, 10ms)) got.push_back(l);
      return got.size() >= 2;
    });
    ASSERT_EQ(got.size(), 2u) << "the click";
    attended::point want = s.remote(p1);
    EXPECT_TRUE(near(got[0], "press", want)) << got[0] << " want " << at(want);
    EXPECT_TRUE(near(got[1], "release", want)) << got[1] << " want " << at(want);

    // Typed text as typed, and Control+L as a Control shortcut.
    ASSERT_TRUE(s.v->surface->hasFocus());
    ASSERT_FALSE(user->Text("aZ!"));
    constexpr uint16_t usageL = 0x0F, usageLeftControl = 0xE0;
    ASSERT_FALSE(user->Key(usageLeftControl, true, 0));
    ASSERT_FALSE(user->Key(usageL, true, 0));
    ASSERT_FALSE(user->Key(usageL, false, 0));
    ASSERT_FALSE(user->Key(usageLeftControl, false, 0));
    got.clear();
    pumpUntil([&] {
      for (auto& l : rec.read(4, 10ms)) got.push_back(l);
      return got.size() >= 4;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"key a", "key Z", "key !", "key l ctrl"}));

    // A drag ends with one release, where it was let go.
    QPointF p2(a.x + a.w * 0.7, a.y + a.h * 0.6);
    QPoint g2 = s.global(p2);
    ASSERT_FALSE(user->Move(g1.x(), g1.y(), 0, false, 0));
    ASSERT_FALSE(user->Button(0, true, g1.x(), g1.y(), 1, 0));
    for (int i = 1; i <= 10; i++) {
      int x = g1.x() + (g2.x() - g1.x()) * i / 10, y = g1.y() + (g2.y() - g1.y()) * i / 10;
      ASSERT_FALSE(user->Move(x, y, 0, true, 0));
      pumpFor(10ms);
    }
    ASSERT_FALSE(user->Button(0, false, g2.x(), g2.y(), 1, 0));
    got.clear();
    pumpUntil([&] {
      for (auto& l : rec.read(2, 10ms)) got.push_back(l);
      return got.size() >= 2;
    });
    pumpFor(300ms);
    for (auto& l : rec.read(100, 10ms)) got.push_back(l);
    ASSERT_EQ(got.size(), 2u) << "one press and one release";
    EXPECT_TRUE(near(got[0], "press", s.remote(p1))) << got[0];
    EXPECT_TRUE(near(got[1], "release", s.remote(p2))) << got[1] << " want " << at(s.remote(p2));

    // A picture of the window for review.
    s.win->grab().save("live-view-session.png");
  }

  // A view-only session delivers nothing.
  {
    session s(h, hostX.Display(), true);
    ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
    ASSERT_TRUE(pumpUntil([&] { return s.v->shown && s.v->peer.ViewOnly; }));
    EXPECT_EQ(kit::Utf8(s.v->title->text()), "X11 Host  ·  Linux  ·  View only");
    pictureRect a = s.v->surface->area();
    QPoint g = s.global(QPointF(a.x + a.w / 2, a.y + a.h / 2));
    ASSERT_FALSE(user->Move(g.x(), g.y(), 0, false, 0));
    ASSERT_FALSE(user->Button(0, true, g.x(), g.y(), 1, 0));
    ASSERT_FALSE(user->Button(0, false, g.x(), g.y(), 1, 0));
    ASSERT_FALSE(user->Text("q"));
    pumpFor(1s);
    EXPECT_EQ(rec.read(100, 500ms), std::vector<std::string>{});
    EXPECT_EQ(s.v->input.size(), 0u);
  }
}

// A small X client on the host's display that writes down each button, drag and key with the
// modifiers held ("press 1 shift", "drag shift", "key Right shift", "press 4 ctrl", "key Tab
// alt"; "-" for none). Modifier keys themselves and repeated drag lines are left out, and
// drags with modifiers are written only while asked for (a click may move by a point while
// the button is down).
class stateRecorder : inputWindow {
 public:
  bool drags = false;  // write drags with modifiers down
  bool open(const std::string& display) {
    return openWindow(display, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_EVENT_MASK_BUTTON_MOTION | XCB_EVENT_MASK_KEY_PRESS);
  }
  // Reads what arrived until there are n lines or the limit passed.
  std::vector<std::string> read(size_t n, base::Duration limit) {
    return drain(n, limit, [&](xcb_generic_event_t* e, int type) {
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        add(std::string(type == XCB_BUTTON_PRESS ? "press " : "release ") +
            std::to_string(b->detail) + " " + mods(b->state));
      } else if (type == XCB_MOTION_NOTIFY) {
        add("drag " + mods(reinterpret_cast<xcb_motion_notify_event_t*>(e)->state));
      } else if (type == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        xkb_keysym_t sym = xkb_state_key_get_one_sym(state_, k->detail);
        char name[64] = {0};
        xkb_keysym_get_name(sym, name, sizeof(name));
        std::string n = name;
        bool modifier = n.find("Shift") == 0 || n.find("Control") == 0 || n.find("Alt") == 0 ||
                        n.find("Super") == 0 || n.find("Meta") == 0;
        if (!modifier) add("key " + n + " " + mods(k->state));
      }
    });
  }

 private:
  static std::string mods(uint16_t state) {
    std::string out;
    auto put = [&](uint16_t bit, const char* name) {
      if (!(state & bit)) return;
      if (!out.empty()) out += "+";
      out += name;
    };
    put(XCB_MOD_MASK_SHIFT, "shift");
    put(XCB_MOD_MASK_CONTROL, "ctrl");
    put(XCB_MOD_MASK_1, "alt");
    put(XCB_MOD_MASK_4, "super");
    return out.empty() ? "-" : out;
  }
  void add(std::string line) {
    bool drag = line.rfind("drag ", 0) == 0;
    if (drag && (!drags || line == "drag -" || (!got_.empty() && got_.back() == line))) return;
    got_.push_back(std::move(line));
  }
};

// Modifiers held on the viewer's keyboard reach the host's client with clicks, drags, the wheel
// and plain keys, and none stays down afterwards: each case ends with a plain click, which
// has to arrive without modifiers.
TEST(LiveViewX11, HeldModifiersArriveWithTheirEvents) {
  std::string why;
  if (!onDisplay(&why)) GTEST_SKIP() << "no Xvfb: " << why;
  platform::TestX hostX;
  if (!hostX.Start(&why)) GTEST_SKIP() << "no second Xvfb: " << why;
  stateRecorder rec;
  ASSERT_TRUE(rec.open(hostX.Display()));
  std::unique_ptr<platform::InputPoster> user = platform::NewX11InputPoster();  // display B
  ASSERT_TRUE(user);
  testing::harness h;
  session s(h, hostX.Display(), false);
  ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
  ASSERT_TRUE(pumpUntil([&] { return s.v->shown && s.v->surface->stats().draws > 0; }))
      << "no picture; host: " << s.hostErr.Message() << ", viewer: " << s.viewErr.Message();
  pictureRect a = s.v->surface->area();
  QPoint g1 = s.global(QPointF(a.x + a.w * 0.3, a.y + a.h * 0.4));
  QPoint g2 = s.global(QPointF(a.x + a.w * 0.6, a.y + a.h * 0.5));
  ASSERT_FALSE(user->Move(g1.x(), g1.y(), 0, false, 0));
  ASSERT_FALSE(user->Button(0, true, g1.x(), g1.y(), 1, 0));
  ASSERT_FALSE(user->Button(0, false, g1.x(), g1.y(), 1, 0));
  ASSERT_TRUE(pumpUntil([&] { return s.v->surface->hasFocus(); }, 5s));
  pumpFor(300ms);
  (void)rec.read(100, 100ms);

  constexpr uint16_t shift = 225, ctrl = 224, alt = 226, super = 227, right = 79, tab = 43;
  auto click = [&](QPoint g) {
    EXPECT_FALSE(user->Move(g.x(), g.y(), 0, false, 0));
    EXPECT_FALSE(user->Button(0, true, g.x(), g.y(), 1, 0));
    EXPECT_FALSE(user->Button(0, false, g.x(), g.y(), 1, 0));
  };
  auto tap = [&](uint16_t usage) {
    EXPECT_FALSE(user->Key(usage, true, 0));
    EXPECT_FALSE(user->Key(usage, false, 0));
  };
  struct modCase {
    const char* name;
    uint16_t held;
    std::function<void()> act;
    std::vector<std::string> want;
    bool drags = false;
  };
  std::vector<modCase> cases = {
      {"Shift-click", shift, [&] { click(g1); }, {"press 1 shift", "release 1 shift"}},
      {"Ctrl-click", ctrl, [&] { click(g2); }, {"press 1 ctrl", "release 1 ctrl"}},
      {"Super-click", super, [&] { click(g1); }, {"press 1 super", "release 1 super"}},
      {"Shift-drag",
       shift,
       [&] {
         EXPECT_FALSE(user->Move(g1.x(), g1.y(), 0, false, 0));
         EXPECT_FALSE(user->Button(0, true, g1.x(), g1.y(), 1, 0));
         for (int i = 1; i <= 8; i++) {
           EXPECT_FALSE(user->Move(g1.x() + (g2.x() - g1.x()) * i / 8,
                                   g1.y() + (g2.y() - g1.y()) * i / 8, 0, true, 0));
           pumpFor(10ms);
         }
         EXPECT_FALSE(user->Button(0, false, g2.x(), g2.y(), 1, 0));
       },
       {"press 1 shift", "drag shift", "release 1 shift"},
       true},
      {"Ctrl+wheel",
       ctrl,
       [&] {
         EXPECT_FALSE(user->Move(g1.x(), g1.y(), 0, false, 0));
         EXPECT_FALSE(user->Wheel(0, 1, true, 0));
       },
       {"press 4 ctrl", "release 4 ctrl"}},
      {"Shift+Right", shift, [&] { tap(right); }, {"key Right shift"}},
      {"Alt+Tab", alt, [&] { tap(tab); }, {"key Tab alt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.drags = c.drags;
    ASSERT_FALSE(user->Key(c.held, true, 0));
    pumpFor(50ms);
    c.act();
    pumpFor(50ms);
    ASSERT_FALSE(user->Key(c.held, false, 0));
    pumpFor(50ms);
    click(g2);
    std::vector<std::string> want = c.want;
    want.push_back("press 1 -");
    want.push_back("release 1 -");
    std::vector<std::string> got;
    pumpUntil([&] {
      for (auto& l : rec.read(want.size(), 10ms)) got.push_back(l);
      return got.size() >= want.size();
    });
    pumpFor(200ms);
    for (auto& l : rec.read(100, 10ms)) got.push_back(l);
    EXPECT_EQ(got, want);
    rec.drags = false;
  }
}

// The same click, once more through the session runner: the host's request page in the main
// window is accepted, and the viewer's session window shows display A. The engine's link is a
// pipe here; the runner, the request page, the host's share and the view are the real ones.
TEST(LiveViewX11, ClickThroughTheRunnerAndTheRequestPage) {
  std::string why;
  if (!onDisplay(&why)) GTEST_SKIP() << "no Xvfb: " << why;
  platform::TestX hostX;
  if (!hostX.Start(&why)) GTEST_SKIP() << "no second Xvfb: " << why;
  recorder rec;
  ASSERT_TRUE(rec.open(hostX.Display()));
  std::unique_ptr<platform::InputPoster> user = platform::NewX11InputPoster();  // display B
  ASSERT_TRUE(user);

  auto [hostEnd, viewerEnd] = attended::testing::sessionPipe();
  std::atomic<bool> accepted{false};
  std::string hostDisplay = hostX.Display();
  testing::options o;
  o.install = [&](appState& s) {
    directWork& d = direct(s);
    d.rasterCanvas = true;
    d.engine.receive = [&, he = hostEnd](const attended::Network&, const base::Context& c,
                                         std::string_view, const attended::Ready& ready,
                                         const attended::Confirm& confirm,
                                         const attended::Session& session, std::string_view, bool,
                                         std::string_view, const attended::Report&) {
      ready();
      auto [req, done] = base::WithCancel(c);
      bool ok = confirm(req, "12345678");
      done();
      if (!ok) return attended::ErrDeclined;
      accepted = true;
      return session(c, *he);
    };
    d.engine.zeduvor = [&, ve = viewerEnd](
                           const attended::Network&, const base::Context& c, std::string_view,
                           std::string_view, const attended::WaitCallback& wait,
                           const attended::Session& session, const attended::PasswordCallback&) {
      if (!wait(c, "12345678")) return attended::ErrDeclined;
      while (!accepted && !c.IsDone()) std::this_thread::sleep_for(5ms);
      return session(c, *ve);
    };
    d.engine.share = [hostDisplay](const base::Context& c, attended::SessionStream& st,
                                   bool viewOnly, const attended::PictureMode& mode,
                                   const attended::Extras*) {
      attended::shareDevices devices;
      devices.permissions = [] { return attended::Access{true, true}; };
      devices.capture = [hostDisplay] {
        return std::shared_ptr<platform::ScreenCapture>(platform::NewX11ScreenCapture(hostDisplay));
      };
      devices.poster = [hostDisplay] {
        return std::shared_ptr<platform::InputPoster>(platform::NewX11InputPoster(hostDisplay));
      };
      devices.name = [] { return std::string("X11 Host"); };
      return attended::shareWith(c, st, viewOnly, mode, nullptr, devices);
    };
  };
  testing::harness h(o);
  appState& s = h.s();
  s.accessMonitor.last = attended::Access{true, true};
  s.accessMonitor.known = true;
  ui::showRemoteTab(s);
  runDesktop(s, attended::Network{}, "999888777666", "", true);
  runDesktop(s, attended::Network{}, "123456789012", "", false);
  ASSERT_EQ(s.sessions.size(), 1u);
  auto window = s.sessions.front();
  QPushButton* accept = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    accept = s.window->findChild<QPushButton*>("actionButton");
    return accept != nullptr;
  }));
  accept->click();
  ASSERT_TRUE(pumpUntil([&] {
    return window->view && window->view->shown && window->view->surface->stats().draws > 0;
  }));
  // Without a window manager the main window may lie over the session window: out of the way.
  s.window->hide();
  window->win->raise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window->win));
  window->win->activateWindow();
  pumpFor(200ms);
  screenView& v = *window->view;
  pictureRect a = v.surface->area();
  QPointF p(a.x + a.w * 0.3, a.y + a.h * 0.4);
  QPoint g = v.surface->mapToGlobal(p.toPoint());
  ASSERT_FALSE(user->Move(g.x(), g.y(), 0, false, 0));
  ASSERT_FALSE(user->Button(0, true, g.x(), g.y(), 1, 0));
  ASSERT_FALSE(user->Button(0, false, g.x(), g.y(), 1, 0));
  std::vector<std::string> got;
  pumpUntil([&] {
    for (auto& l : rec.read(2, 10ms)) got.push_back(l);
    return got.size() >= 2;
  });
  ASSERT_EQ(got.size(), 2u) << "the click";
  attended::point want = *placePoint(v.surface->area(), v.surface->source, p, false, false);
  EXPECT_TRUE(near(got[0], "press", want)) << got[0] << " want " << at(want);
  EXPECT_TRUE(near(got[1], "release", want)) << got[1] << " want " << at(want);

  window->close();
  (void)hostEnd->Close();
  pumpUntil([&] { return s.window->findChild<QPushButton*>("actionButton") == nullptr; });
  stopIncoming(s);
  pumpFor(200ms);
}

}  // namespace
}  // namespace ui
