// The live surface: where the picture lies, how pointer, wheel and keys become input events,
// the remote pointer, and the key grab. The widget is driven with real Qt events (offscreen,
// the raster canvas).
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "client/internal/ui/session/live/live_surface.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

// The separator goes in only once something has been written, so one name stays bare, and no names
// give the empty string that a row without modifiers expects.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "+") + s;
  return out;
}

// An event written short: "down left 0,0", "keydown left ctrl", "text A", "pan 0,40".
std::string shortly(const input::Event& e) {
  // Empty fields are left out, so an expected line without a modifier name also proves that the
  // event carried none. The parts come in a fixed order: action, button, key, text, numbers,
  // modifiers.
  std::string s = e.Action;
  if (!e.Button.empty()) s += " " + e.Button;
  if (!e.Key.empty()) s += " " + e.Key;
  if (!e.Text.empty()) s += " " + e.Text;
  // Only these three actions print their position. A pan made at (50, 50) therefore reads "pan
  // 0,40", and its position is not compared.
  if (e.Action == "down" || e.Action == "up" || e.Action == "move")
    s += " " + std::to_string(e.X) + "," + std::to_string(e.Y);
  if (e.Action == "pan") s += " " + std::to_string(e.Dx) + "," + std::to_string(e.Dy);
  if (!e.Modifiers.empty()) s += " " + join(e.Modifiers);
  return s;
}

// Makes a tightly packed RGBA frame, four bytes per pixel with no padding between rows, which is
// the form the raster canvas draws. Every byte is 200, since these tests look at sizes and places
// and not at colours.
attended::Frame rgbaFrame(int w, int h, attended::point source) {
  attended::Frame f;
  f.Image.kind = attended::Picture::rgba;
  f.Image.w = w;
  f.Image.h = h;
  f.Image.yStride = w * 4;
  // The cast comes first so that the product is computed in size_t and not in int.
  f.Image.buf.assign(size_t(w) * h * 4, 200);
  f.Source = source;
  return f;
}

QByteArray png(const QImage& img) {
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  img.save(&b, "PNG");
  return out;
}

// The view borrows the array's bytes. In view(png(img)) the array is a temporary that lives until
// the end of the full expression, so the result may be passed to a call but not kept in a
// variable.
base::ByteView view(const QByteArray& a) {
  return {reinterpret_cast<const uint8_t*>(a.constData()), size_t(a.size())};
}

// Drives one surface inside a top window that is never shown. The window owns the surface through
// Qt's parent link. The event list and the clock are declared before the window, so they are
// destroyed after it and outlive the surface that uses them.
struct surfaceFixture {
  std::vector<input::Event> sent;
  base::FakeClock clock;
  std::unique_ptr<QWidget> top;
  liveSurface* s = nullptr;

  // With the default sizes one surface unit is one remote point and one picture pixel, so a mouse
  // position shows up unchanged in the event: (120, 40) becomes "move 120,40".
  explicit surfaceFixture(QSize size = {200, 100}, QSize picture = {200, 100},
                          attended::point source = {200, 100}) {
    // Qt needs its application object before the first widget is made, so this has to stay ahead
    // of the window.
    testing::qtApp();
    top = std::make_unique<QWidget>();
    top->resize(size);
    liveSurface::options o;
    o.canvas = canvasKind::raster;
    // Time stands still unless a test calls Advance, which makes the length of a key tap exact.
    o.clock = &clock;
    // The callback captures this, so the fixture must stay where it was built. The plain new is
    // matched by setParent below, which hands the surface to the window.
    s = new liveSurface(
        nullptr, [this](const input::Event& e) { sent.push_back(e); }, o);
    s->setParent(top.get());
    s->setGeometry(QRect(QPoint(0, 0), size));
    // A default QSize counts as empty, so passing {} gives a surface that has not received a frame
    // yet.
    if (!picture.isEmpty()) show(picture, source);
  }
  // Does the caller's share of presenting: when present reports a changed size or source, the
  // source is stored before arrange, so that the layout uses the new one.
  void show(QSize picture, attended::point source) {
    if (s->present(rgbaFrame(picture.width(), picture.height(), source))) {
      s->source = source;
      s->arrange();
    }
  }
  // Empties the list as it reads it, so each comparison covers just the events since the call
  // before.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (auto& e : sent) out.push_back(shortly(e));
    sent.clear();
    return out;
  }
  // b is the button that changed and held is the set still down after the event, so a release
  // names its button in b and leaves it out of held. sendEvent delivers at once, so the results
  // are in sent when this returns.
  void mouse(QEvent::Type t, Qt::MouseButton b, QPointF p, Qt::MouseButtons held = {},
             Qt::KeyboardModifiers m = {}) {
    QMouseEvent e(t, p, s->mapToGlobal(p), b, held, m);
    QApplication::sendEvent(s, &e);
  }
  // sym is passed as the native virtual key, the second of the three native codes a QKeyEvent
  // takes. The modifiers are those the event reports, which need not include a modifier key that
  // is itself being pressed.
  void key(QEvent::Type t, int k, Qt::KeyboardModifiers m, const QString& text = {},
           bool repeat = false, uint32_t sym = 0) {
    QKeyEvent e(t, k, m, 0, sym, 0, text, repeat);
    QApplication::sendEvent(s, &e);
  }
  void press(int k, Qt::KeyboardModifiers m = {}, const QString& text = {}) {
    key(QEvent::KeyPress, k, m, text);
  }
  void release(int k, Qt::KeyboardModifiers m = {}, const QString& text = {}) {
    key(QEvent::KeyRelease, k, m, text);
  }
  // Gives an angle and no pixel distance, as a notched wheel does. Qt counts in eighths of a
  // degree, so 120 is one notch of 15 degrees.
  void wheel(QPoint angle, Qt::KeyboardModifiers m = {}) {
    QWheelEvent e(QPointF(50, 50), s->mapToGlobal(QPointF(50, 50)), QPoint(), angle, {}, m,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(s, &e);
  }
};

// Checks the fit, the centring and the snap to scale one. In the first row 2000 x 1200 device
// pixels allow a scale of 1.042, too far from one to snap, so the picture fills the width at 1125
// pixels high. Half of the 75 spare pixels is 37.5, cut to 37, which is 18.5 units. In the second
// row 1929.6 / 1920 is 1.005, so the size snaps to 1920 and the left margin of 4.8 is cut to 4.
TEST(LiveSurface, PictureArea) {
  struct row {
    const char* name;
    QSize picture;
    attended::point source;
    QSizeF surface;
    double px;
    pictureRect want;
  };
  std::vector<row> rows = {
      {"density 2, not snapped",
       {1920, 1080},
       {1920, 1080},
       {1000, 600},
       2,
       {0, 18.5, 1000, 562.5}},
      {"density 1, snapped to scale 1",
       {1920, 1080},
       {1920, 1080},
       {1929.6, 2000},
       1,
       {4, 460, 1920, 1080}},
      {"density 2 at its natural size",
       {2000, 1000},
       {1000, 500},
       {1000.4, 700},
       2,
       {0, 100, 1000, 500}},
      {"half scale", {1920, 1080}, {1920, 1080}, {960, 1000}, 1, {0, 230, 960, 540}},
      {"no source", {1920, 1080}, {0, 1080}, {1000, 600}, 1, {}},
      {"empty surface", {1920, 1080}, {1920, 1080}, {0, 600}, 1, {}},
      {"no picture", {0, 0}, {1920, 1080}, {1000, 600}, 1, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The sides are compared one by one with a tolerance because they are doubles; the exact
    // operator== could fail on a rounding difference.
    pictureRect a = pictureArea(r.picture, r.source, r.surface, r.px);
    EXPECT_NEAR(a.x, r.want.x, 1e-9);
    EXPECT_NEAR(a.y, r.want.y, 1e-9);
    EXPECT_NEAR(a.w, r.want.w, 1e-9);
    EXPECT_NEAR(a.h, r.want.h, 1e-9);
  }
}

TEST(LiveSurface, PlacePoints) {
  // This is the first row of the area test: x 0, y 18.5, 1000 x 562.5 units. A y of 10 therefore
  // lies above the picture.
  pictureRect a = pictureArea({1920, 1080}, {1920, 1080}, {1000, 600}, 2);
  attended::point src{1920, 1080};
  struct row {
    QPointF p;
    bool outside, locked;
    std::optional<attended::point> want;
  };
  // The numbers fit a mapping of the first and last unit onto the first and last remote point. For
  // y 300 that is 281.5 / 561.5 * 1079 = 540.95, rounded to 541, and x 999 reaches 1919, the last
  // column.
  std::vector<row> rows = {
      {{0, 300}, false, false, attended::point{0, 541}},
      {{500, 300}, false, false, attended::point{960, 541}},
      {{999, 300}, false, false, attended::point{1919, 541}},
      {{500, 10}, false, false, std::nullopt},            // above the picture
      {{500, 10}, true, false, attended::point{960, 0}},  // clamped when allowed
      {{1200, 700}, true, false, attended::point{1919, 1079}},
      {{500, 300}, false, true, std::nullopt},  // view only
  };
  for (const row& r : rows) {
    auto got = placePoint(a, src, r.p, r.outside, r.locked);
    // The assertion ends the test on a mismatch, so the dereferences below are reached only when
    // both sides hold a point.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.p.x() << "," << r.p.y();
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.p.x() << "," << r.p.y();
    }
  }
  EXPECT_FALSE(placePoint({0, 0, 1.5, 100}, src, {0, 0}, true, false));  // under 2 units
}

TEST(LiveSurface, UsefulEdge) {
  struct row {
    attended::point source;
    QSizeF surface;
    double px;
    int agent, want;
  };
  // The first row scales 1600 x 1000 by one half into 800 x 500 units, and two pixels per unit
  // make that 1600 again. In the third row the width is the tighter side, 1001 / 1920 against 601
  // / 1080, so the edge is 1001 before it is made even.
  for (row r : std::initializer_list<row>{
           {{1600, 1000}, {800, 500}, 2, 0, 1600},
           {{1600, 1000}, {400, 250}, 1, 1568, 1568},  // the agent's edge
           {{1920, 1080}, {1001, 601}, 1, 0, 1000},    // rounded down to even
           {{0, 0}, {800, 600}, 1, 0, 800},            // no source yet: 16 x 10
           {{1920, 1080}, {1920, 1080}, 1, 0, 1920},
       }) {
    EXPECT_EQ(usefulEdge(r.source, r.surface, r.px, r.agent), r.want)
        << r.surface.width() << "x" << r.surface.height();
  }
}

TEST(LiveSurface, ModifierNamesPerPeer) {
  constexpr uint8_t shift = 1, control = 2, option = 4, command = 8;
  struct row {
    uint8_t mods;
    bool mac;
    const char* os;
    const char* want;
  };
  // Order follows the physical keys, Shift, Option, Control, Command, and not the resulting names.
  // That is why the same four keys read "ctrl+cmd" for Linux but "cmd+ctrl" for macOS. Command
  // with Control from a Mac keyboard to Windows yields ctrl twice, and one of them is dropped.
  for (row r : std::initializer_list<row>{
           // A Mac keyboard: Command is cmd to Apple peers, ctrl to others.
           {command, true, "macOS", "cmd"},
           {command, true, "Windows", "ctrl"},
           {command | control, true, "Windows", "ctrl"},
           {control, true, "iOS", "ctrl"},
           // A Linux keyboard: Control is cmd to Apple peers; Super ctrl to them, cmd to others.
           {control, false, "macOS", "cmd"},
           {command, false, "macOS", "ctrl"},
           {control, false, "Windows", "ctrl"},
           {command, false, "Linux", "cmd"},
           {shift | option | control | command, false, "Linux", "shift+alt+ctrl+cmd"},
           {shift | option | control | command, false, "macOS", "shift+alt+cmd+ctrl"},
           {0, false, "Linux", ""},
       }) {
    EXPECT_EQ(join(modifierNames(r.mods, r.mac, r.os)), r.want)
        << int(r.mods) << (r.mac ? " mac " : " linux ") << r.os;
  }
}

// Pictures of cursors: the standard arrow, the text cursor and a shape of its own.
QImage arrowPicture() {
  QImage img(12, 18, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, so it has to be cleared before single pixels are set.
  img.fill(Qt::transparent);
  // Box 10 x 16 at (1, 1); 2, 8 and 3 solid pixels on its rows 1, 7 and 13; full row 10.
  for (int r = 0; r < 16; r++) {
    // Rows count from 0 inside the box. The full row 10 gives the box its width of 10, and the
    // single pixel on the remaining rows keeps its left edge and its height of 16.
    int n = r == 1 ? 2 : r == 7 ? 8 : r == 13 ? 3 : r == 10 ? 10 : 1;
    for (int c = 0; c < n; c++) img.setPixel(1 + c, 1 + r, qRgba(0, 0, 0, 255));
  }
  return img;
}
// A bar five pixels wide on the top row with a one-pixel stem below it in the middle column; the
// picture has no transparent margin.
QImage beamPicture() {
  QImage img(5, 16, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  for (int c = 0; c < 5; c++) img.setPixel(c, 0, qRgba(0, 0, 0, 255));
  for (int r = 1; r < 16; r++) img.setPixel(2, r, qRgba(0, 0, 0, 255));
  return img;
}

TEST(LiveSurface, PointerKinds) {
  // The hot spot is given as a fraction of the whole picture, margin included, so 1/12 and 1/18
  // point at pixel (1, 1), the corner of the arrow's box.
  EXPECT_EQ(pointerKind(arrowPicture(), 1.0 / 12, 1.0 / 18), pointerShape::arrow);
  EXPECT_EQ(pointerKind(arrowPicture(), 0.6, 0.6), pointerShape::none);  // hot spot elsewhere
  EXPECT_EQ(pointerKind(beamPicture(), 0.5, 0.5), pointerShape::text);
  QImage square(20, 20, QImage::Format_ARGB32);
  square.fill(qRgba(0, 0, 0, 255));
  EXPECT_EQ(pointerKind(square, 0, 0), pointerShape::none);
  QImage faint(20, 20, QImage::Format_ARGB32);
  faint.fill(qRgba(0, 0, 0, 150));  // not solid
  EXPECT_EQ(pointerKind(faint, 0, 0), pointerShape::none);
}

// Follows buttons through drags that leave the surface. While the left button is held, points
// outside are allowed and clamped, so (260, -30) becomes 199,0, and the host still gets its
// release.
TEST(LiveSurface, PressDragAndReleaseOutside) {
  surfaceFixture f;
  f.mouse(QEvent::MouseButtonPress, Qt::LeftButton, {0, 0}, Qt::LeftButton);
  f.mouse(QEvent::MouseMove, Qt::NoButton, {120, 40}, Qt::LeftButton);
  f.mouse(QEvent::MouseMove, Qt::NoButton, {260, -30}, Qt::LeftButton);  // out of the window
  f.mouse(QEvent::MouseButtonRelease, Qt::LeftButton, {260, -30});
  EXPECT_EQ(f.log(), (std::vector<std::string>{"down left 0,0", "move 120,40", "move 199,0",
                                               "up left 199,0"}));
  // A release of a button not pressed through the surface is ignored.
  f.mouse(QEvent::MouseButtonRelease, Qt::MiddleButton, {10, 10});
  EXPECT_TRUE(f.log().empty());
  // A right press then leaving the surface releases at once; a held left drag goes on.
  f.mouse(QEvent::MouseButtonPress, Qt::RightButton, {10, 10}, Qt::RightButton);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(f.s, &leave);
  f.mouse(QEvent::MouseButtonPress, Qt::LeftButton, {20, 20}, Qt::LeftButton);
  QApplication::sendEvent(f.s, &leave);
  EXPECT_EQ(f.log(),
            (std::vector<std::string>{"down right 10,10", "up right 10,10", "down left 20,20"}));
  // The second press of a double click is a press; other buttons do nothing.
  f.mouse(QEvent::MouseButtonRelease, Qt::LeftButton, {20, 20});
  f.mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, {20, 20}, Qt::LeftButton);
  f.mouse(QEvent::MouseButtonPress, Qt::BackButton, {20, 20}, Qt::BackButton);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"up left 20,20", "down left 20,20"}));
}

TEST(LiveSurface, NoInputBeforeAPictureOrOutsideIt) {
  surfaceFixture none({200, 100}, {});
  none.mouse(QEvent::MouseButtonPress, Qt::LeftButton, {10, 10}, Qt::LeftButton);
  none.wheel({0, 120});
  EXPECT_TRUE(none.log().empty());
  // A 100 x 100 picture in the middle of a 200 x 100 surface: the bars make nothing.
  surfaceFixture bars({200, 100}, {100, 100}, {100, 100});
  // Both picture and surface are 100 high, so the scale is one and the 100 spare units of width
  // split into two bars of 50.
  EXPECT_EQ(bars.s->area(), (pictureRect{50, 0, 100, 100}));
  bars.mouse(QEvent::MouseButtonPress, Qt::LeftButton, {20, 10}, Qt::LeftButton);
  bars.mouse(QEvent::MouseButtonPress, Qt::LeftButton, {50, 10}, Qt::LeftButton);
  EXPECT_EQ(bars.log(), (std::vector<std::string>{"down left 0,10"}));
}

// Each row types on a fresh surface and lists everything that was sent. A modifier press sends
// nothing by itself; its name travels with the next event that needs it, and a "keyup" follows
// only if the host was told of it. Shift with a letter therefore leaves just the text.
TEST(LiveSurface, KeysTextAndShortcuts) {
  struct row {
    const char* name;
    const char* os;
    std::function<void(surfaceFixture&)> type;
    std::vector<std::string> want;
  };
  const auto ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier, meta = Qt::MetaModifier;
  std::vector<row> rows = {
      {"Shift+A is text",
       "Windows",
       [&](surfaceFixture& f) {
         f.press(Qt::Key_Shift, {});
         f.press(Qt::Key_A, shift, "A");
         f.release(Qt::Key_A, shift, "A");
         f.release(Qt::Key_Shift, shift);
       },
       {"text A"}},
      {"Control+A to Windows",
       "Windows",
       [&](surfaceFixture& f) {
         f.press(Qt::Key_Control, {});
         // With Control held the text is a control character, so the "a" in the expected event has
         // to come from the key code.
         f.press(Qt::Key_A, ctrl, "\x01");
         f.release(Qt::Key_A, ctrl);
         f.release(Qt::Key_Control, ctrl);
       },
       {"key a ctrl", "keyup ctrl"}},
      {"Control+A to a Mac is Command+A",
       "macOS",
       [&](surfaceFixture& f) {
         f.press(Qt::Key_Control, {});
         f.press(Qt::Key_A, ctrl, "\x01");
         f.release(Qt::Key_A, ctrl);
         f.release(Qt::Key_Control, ctrl);
       },
       {"key a cmd", "keyup cmd"}},
      {"Super+E to Windows",
       "Windows",
       [&](surfaceFixture& f) {
         f.press(Qt::Key_Super_L, {});
         f.press(Qt::Key_E, meta, "e");
         f.release(Qt::Key_E, meta);
         f.release(Qt::Key_Super_L, meta);
       },
       {"key e cmd", "keyup cmd"}},
      {"Control+Left",
       "Linux",
       [&](surfaceFixture& f) {
         f.press(Qt::Key_Control, {});
         // Unlike a letter shortcut, which is one "key" event, a named key sends a separate press
         // and release, both with the modifier.
         f.press(Qt::Key_Left, ctrl);
         f.release(Qt::Key_Left, ctrl);
         f.release(Qt::Key_Control, ctrl);
       },
       {"keydown left ctrl", "keyup left ctrl", "keyup ctrl"}},
      {"an arrow held down",
       "Linux",
       [&](surfaceFixture& f) {
         f.press(Qt::Key_Down, {});
         // Qt reports a held key as pairs of release and press marked as repeats. The repeated
         // releases must be swallowed, or the host would see the key let go between steps; the
         // repeated presses go out as further "keydown" events.
         f.key(QEvent::KeyRelease, Qt::Key_Down, {}, {}, true);
         f.key(QEvent::KeyPress, Qt::Key_Down, {}, {}, true);
         f.key(QEvent::KeyRelease, Qt::Key_Down, {}, {}, true);
         f.key(QEvent::KeyPress, Qt::Key_Down, {}, {}, true);
         f.release(Qt::Key_Down, {});
       },
       {"keydown down", "keydown down", "keydown down", "keyup down"}},
      {"space, return and tab travel as keys",
       "Linux",
       [&](surfaceFixture& f) {
         // These keys carry text as well, yet must not arrive as "text". Tab has a second trap:
         // QWidget tries to move the focus with it before keyPressEvent, which is why the surface
         // overrides focusNextPrevChild.
         for (auto [k, t] :
              {std::pair{Qt::Key_Space, " "}, {Qt::Key_Return, "\r"}, {Qt::Key_Tab, "\t"}}) {
           f.press(k, {}, t);
           f.release(k, {}, t);
         }
       },
       {"keydown space", "keyup space", "keydown return", "keyup return", "keydown tab",
        "keyup tab"}},
      {"typed characters of the local layout",
       "Linux",
       [&](surfaceFixture& f) {
         // Key code 0 stands for a character without a Qt key, so only the text can identify it.
         f.press(0, {}, QString::fromUtf8("é"));
         f.release(0, {}, QString::fromUtf8("é"));
         f.press(Qt::Key_Delete, {}, "\x7f");
         f.release(Qt::Key_Delete, {}, "\x7f");
       },
       {"text é", "keydown forward_delete", "keyup forward_delete"}},
      {"Alt alone on a Linux keyboard is no shortcut",
       "Linux",
       [&](surfaceFixture& f) {
         f.press(Qt::Key_Alt, {});
         // Alt may be part of typing a character on a Linux keyboard, so the letter stays text,
         // with no modifier on it and no "keyup alt" afterwards.
         f.press(Qt::Key_F, Qt::AltModifier, "f");
         f.release(Qt::Key_F, Qt::AltModifier, "f");
         f.release(Qt::Key_Alt, Qt::AltModifier);
       },
       {"text f"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    surfaceFixture f;
    f.s->remote = r.os;
    r.type(f);
    EXPECT_EQ(f.log(), r.want);
  }
}

TEST(LiveSurface, LoneSuperTapOpensStart) {
  struct row {
    const char* os;
    base::Duration held;
    bool other;
    bool win;
  };
  // The limit for a tap lies between 300 and 600 ms. A macOS peer gets no "key win" even for a
  // short tap, and another key pressed in between turns the tap into a shortcut.
  for (row r : std::initializer_list<row>{{"Windows", 300ms, false, true},
                                          {"Linux", 300ms, false, true},
                                          {"Windows", 600ms, false, false},
                                          {"macOS", 300ms, false, false},
                                          {"Windows", 300ms, true, false}}) {
    surfaceFixture f;
    f.s->remote = r.os;
    f.press(Qt::Key_Super_L, {});
    f.clock.Advance(r.held);
    if (r.other) {
      f.press(Qt::Key_X, Qt::MetaModifier, "x");
      f.release(Qt::Key_X, Qt::MetaModifier, "x");
    }
    f.release(Qt::Key_Super_L, Qt::MetaModifier);
    auto got = f.log();
    // Searches the whole list because a row may also produce other events, such as the shortcut
    // with X.
    bool win = std::find(got.begin(), got.end(), "key win") != got.end();
    EXPECT_EQ(win, r.win) << r.os << " "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(r.held).count();
  }
}

TEST(LiveSurface, WheelTurns) {
  // A Linux wheel: one notch is 10 units, 40 after the factor: one click on the host.
  surfaceFixture f;
  f.wheel({0, 120});
  f.wheel({0, -240});
  f.wheel({120, 0}, Qt::ShiftModifier);  // a horizontal turn with Shift carries no "shift"
  f.wheel({0, 120}, Qt::ShiftModifier);
  EXPECT_EQ(f.log(),
            (std::vector<std::string>{"pan 0,40", "pan 0,-80", "pan 40,0", "pan 0,40 shift"}));
  // A Mac's fine steps: 0.4 units send 1 at the third step and keep 0.2.
  f.s->mac = true;
  // The callback now reports no held modifier, so the pans below carry no name although the turn
  // before them came with Shift.
  f.s->mods = [] { return uint8_t(0); };
  // Calls scrolled directly, past the wheel event, because the remainder must be carried from call
  // to call: 0.4, 0.8, then 1.2, of which 1 is sent.
  for (int i = 0; i < 3; i++) f.s->scrolled({50, 50}, 0, 0.4);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"pan 0,1"}));
  // The remainder is a float, so 1.2 - 1 is not exactly 0.2.
  EXPECT_NEAR(f.s->restY, 0.2, 1e-5);
}

TEST(LiveSurface, FocusLossReleasesEverything) {
  surfaceFixture f;
  f.s->remote = "Linux";
  f.press(Qt::Key_Control, {});
  f.press(Qt::Key_Left, Qt::ControlModifier);
  f.mouse(QEvent::MouseButtonPress, Qt::LeftButton, {30, 30}, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"keydown left ctrl", "down left 30,30 ctrl"}));
  QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QApplication::sendEvent(f.s, &out);
  // The order matters: keys first, then buttons, modifiers last. The button's release still
  // carries ctrl, as its press did, and only then is ctrl itself let go.
  EXPECT_EQ(f.log(), (std::vector<std::string>{"keyup left", "up left 30,30 ctrl", "keyup ctrl"}));
  // With the three sets empty, a key or button that is physically released later finds nothing to
  // send.
  EXPECT_TRUE(f.s->keys.empty());
  EXPECT_TRUE(f.s->buttons.empty());
  EXPECT_TRUE(f.s->held.empty());
}

TEST(LiveSurface, ViewOnlyMakesNoEventAndNoGrab) {
  surfaceFixture f;
  bool grabbed = false;
  f.s->grabKeys = [&](bool on) { grabbed = on; };
  QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(f.s, &in);
  EXPECT_TRUE(grabbed);
  QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
  QApplication::sendEvent(f.s, &out);
  EXPECT_FALSE(grabbed);

  // The fields are plain data, so setting locked changes nothing on screen until applyCursor is
  // called.
  f.s->locked = true;
  f.s->applyCursor();
  QApplication::sendEvent(f.s, &in);
  // The grab was given up by the focus loss above, so a true here could only come from the focus
  // event that arrives while locked.
  EXPECT_FALSE(grabbed);
  f.mouse(QEvent::MouseButtonPress, Qt::LeftButton, {30, 30}, Qt::LeftButton);
  f.wheel({0, 120});
  f.press(Qt::Key_A, {}, "a");
  f.press(Qt::Key_Left, {});
  f.press(Qt::Key_Control, {});
  f.press(Qt::Key_C, Qt::ControlModifier, "\x03");
  EXPECT_TRUE(f.log().empty());
  EXPECT_EQ(f.s->cursor().shape(), Qt::ArrowCursor);
}

TEST(LiveSurface, KeyGrabTakesWindowShortcuts) {
  surfaceFixture f;
  // The grab callback does nothing until it is set, so the test connects it to the surface's own
  // grab, as a view would.
  f.s->grabKeys = [&f](bool on) { f.s->grabSessionKeys(on); };
  auto overrideAccepted = [&] {
    // Qt sends ShortcutOverride before it fires a window shortcut. A widget that accepts it gets
    // the keys as an ordinary key press instead, so Control+Q can reach the host rather than act
    // on the local window.
    QKeyEvent e(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier, "q");
    // Qt events start out accepted, so without this the check would be true even if the surface
    // left the event alone.
    e.ignore();
    QApplication::sendEvent(f.s, &e);
    return e.isAccepted();
  };
  EXPECT_FALSE(overrideAccepted());
  QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(f.s, &in);
  EXPECT_TRUE(overrideAccepted());
  QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
  QApplication::sendEvent(f.s, &out);
  EXPECT_FALSE(overrideAccepted());
}

TEST(LiveSurface, RemotePointerAndMarker) {
  surfaceFixture f;
  // The standard shapes become the standard cursors.
  QImage arrow = arrowPicture();
  f.s->setPointer(view(png(arrow)), 12, 18, 1, 1);
  EXPECT_FALSE(f.s->custom);
  EXPECT_EQ(f.s->cursor().shape(), Qt::ArrowCursor);
  QImage beam = beamPicture();
  f.s->setPointer(view(png(beam)), 5, 16, 2.5, 8);
  EXPECT_EQ(f.s->cursor().shape(), Qt::IBeamCursor);
  // A shape of its own is drawn as the local cursor at the picture's scale.
  QImage hand(24, 24, QImage::Format_ARGB32);
  // A solid square matches neither standard shape, so the surface has to build a cursor from the
  // picture. At scale one it keeps its 24 x 24 size and its hot spot of (4, 4).
  hand.fill(qRgba(200, 30, 30, 255));
  f.s->setPointer(view(png(hand)), 24, 24, 4, 4);
  EXPECT_TRUE(f.s->custom);
  EXPECT_TRUE(f.s->remoteCursor);
  EXPECT_EQ(f.s->cursor().shape(), Qt::BitmapCursor);
  EXPECT_EQ(f.s->cursor().pixmap().size(), QSize(24, 24));
  EXPECT_EQ(f.s->cursor().hotSpot(), QPoint(4, 4));
  // Records that are too large or do not decode are ignored: the cursor stays.
  QImage huge(1025, 8, QImage::Format_ARGB32);
  huge.fill(Qt::black);
  f.s->setPointer(view(png(huge)), 1025, 8, 0, 0);
  QByteArray broken = png(arrow);
  // The PNG signature and header chunk take 33 bytes, so 40 bytes still give a readable size but
  // no usable image data. This reaches the decoding step, while the text below already fails as a
  // header.
  broken.truncate(40);
  f.s->setPointer(view(broken), 12, 18, 0, 0);
  f.s->setPointer(view(QByteArray("not a picture at all, not at all")), 12, 18, 0, 0);
  // The width is still that of the last good record, so a refused one must not leave its size
  // behind, neither 1025 nor 12.
  EXPECT_EQ(f.s->cursorW, 24);
  EXPECT_EQ(f.s->cursor().shape(), Qt::BitmapCursor);

  // The host's pointer at (100, 50) shows the marker there until the local pointer moves.
  f.s->spot = {100, 50};
  f.s->marked = true;
  f.s->placeMarker();
  // The window is never shown, so isVisible would be false in any case; isVisibleTo asks whether
  // the marker would appear along with the window.
  EXPECT_TRUE(f.s->marker()->isVisibleTo(f.top.get()));
  // The marker is shifted so that its hot spot lies on the remote point: 100 - 4 and 50 - 4, at
  // the cursor's size of 24.
  EXPECT_EQ(f.s->marker()->geometry(), QRect(96, 46, 24, 24));
  f.mouse(QEvent::MouseMove, Qt::NoButton, {10, 10});
  EXPECT_FALSE(f.s->marked);
  EXPECT_FALSE(f.s->marker()->isVisibleTo(f.top.get()));
}

TEST(LiveSurface, CanvasFollowsTheRendererAndTheSetting) {
  struct row {
    bool available;
    const char* renderer;
    const char* setting;
    canvasKind want;
  };
  const canvasKind gl = canvasKind::openGL, raster = canvasKind::raster;
  // The match ignores case and needs the renderer's own name: one hardware row contains "LLVM" in
  // its version text and must still get OpenGL. An empty renderer name with OpenGL available also
  // counts as hardware.
  const row rows[] = {
      // Mesa's software renderers draw with the CPU, at more cost than the raster canvas.
      {true, "llvmpipe (LLVM 15.0.6, 256 bits)", "", raster},
      {true, "softpipe", "", raster},
      {true, "Mesa X11 swrast", "", raster},
      {true, "Software Rasterizer", "", raster},
      {true, "LLVMPIPE (LLVM 12.0.0, 128 bits)", "", raster},
      // A real GPU.
      {true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "", gl},
      {true, "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", "", gl},
      {true, "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", "", gl},
      {true, "virgl", "", gl},
      {true, "", "", gl},
      // The setting forces either; "gl" without OpenGL still gets the raster canvas.
      {true, "llvmpipe (LLVM 15.0.6, 256 bits)", "gl", gl},
      {true, "llvmpipe (LLVM 15.0.6, 256 bits)", "GL", gl},
      {true, "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", "raster", raster},
      {false, "", "gl", raster},
      {false, "", "", raster},
      // Any other value leaves the choice automatic.
      {true, "llvmpipe (LLVM 15.0.6, 256 bits)", "auto", raster},
      {true, "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", "fast", gl},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(chooseCanvas(r.available, r.renderer, r.setting), r.want)
        << r.renderer << " / " << r.setting;
  }
}

TEST(LiveSurface, PngHeaders) {
  // The sides differ so that a swap of width and height would show.
  QImage img(7, 9, QImage::Format_ARGB32);
  img.fill(Qt::red);
  auto size = pngSize(view(png(img)));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, QSize(7, 9));
  // Eight bytes are a correct signature with no header chunk after it, so the length has to be
  // checked before the size is read. The empty view below needs the same check.
  EXPECT_FALSE(pngSize(view(QByteArray("\x89PNG\r\n\x1a\n"))));
  EXPECT_FALSE(pngSize({}));
}

}  // namespace
}  // namespace ui
