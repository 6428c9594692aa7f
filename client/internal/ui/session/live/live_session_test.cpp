// The screen view: the frame hand-off, the first picture, the wish that follows the window,
// the hello, the toolbar and its menus, files and screenshots, and a whole session against
// the live host on the synthetic desktop (offscreen, the raster canvas).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/attended/live/host.h"
#include "agent/attended/testing/live.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/screen_capture.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using attended::Picture;

// A 4:2:0 frame of one colour.
attended::Frame solidFrame(int w, int h, uint8_t Y, attended::point source = {0, 0}) {
  attended::Frame f;
  f.Image.kind = Picture::ycbcr420;
  f.Image.w = w;
  f.Image.h = h;
  f.Image.yStride = w;
  f.Image.cStride = (w + 1) / 2;
  f.Image.cbOff = size_t(w) * h;
  f.Image.crOff = f.Image.cbOff + size_t(f.Image.cStride) * ((h + 1) / 2);
  f.Image.buf.assign(attended::i420Size(w, h), 128);
  std::fill(f.Image.buf.begin(), f.Image.buf.begin() + size_t(w) * h, Y);
  f.Source = source.x ? source : attended::point{w, h};
  f.StreamBytes = 1000;
  return f;
}

struct viewFixture {
  testing::harness h;
  base::FakeClock clock;
  std::unique_ptr<QWidget> win;
  std::shared_ptr<screenView> v;
  QWidget* content = nullptr;
  // The recent sessions the first picture leaves (device ID and Unix seconds).
  std::vector<deskRecord> remembered() { return readDeskList(h.s().app->Prefs(), key::deskRecent); }

  explicit viewFixture(std::function<void(kit::Preferences&)> prefs = {})
      : h({.prefs = std::move(prefs)}) {
    clock.SetUnixMilli(1700000000123);
    win = std::make_unique<QWidget>();
    v = newScreenView(h.s(), base::Background(), "123456789012", win.get(),
                      {.canvas = canvasKind::raster, .clock = &clock, .ticker = false});
    content = v->build(kit::Button("Disconnect", QIcon(), [] {}));
    content->setParent(win.get());
    win->resize(1000, 700);
    content->resize(1000, 700);
    win->show();
    h.settle();
  }
  void tick(base::Duration after = 16ms) {
    clock.Advance(after);
    v->tick(clock.Now());
  }
  template <class T>
  T* find(const char* name) {
    return win->findChild<T*>(name);
  }
  input::Event key(std::string k) {
    input::Event e;
    e.Action = "key";
    e.Key = std::move(k);
    return e;
  }
};

TEST(ScreenView, WaitsForTheFirstFrame) {
  viewFixture f;
  ASSERT_TRUE(f.v->hint);
  EXPECT_EQ(f.v->hint->text(), "Waiting for the desktop…");
  EXPECT_EQ(f.v->title->text(), "123 456 789 012");
  EXPECT_EQ(f.v->badge->text(), "– FPS  ·  ↓ – Mb/s  ·  – MB");
  // The message and the badge can be seen over the black panel.
  {
    QImage shot = f.win->grab().toImage();
    auto lit = [&](QWidget* w) {
      QRect r(w->mapTo(f.win.get(), QPoint(0, 0)), w->size());
      int bright = 0;
      for (int y = r.top(); y <= r.bottom(); y++)
        for (int x = r.left(); x <= r.right(); x++) bright += qGray(shot.pixel(x, y)) > 160;
      return bright;
    };
    EXPECT_TRUE(f.v->hint->isVisible());
    EXPECT_GT(lit(f.v->hint), 20) << "the message";
    EXPECT_TRUE(f.v->badge->isVisible());
    EXPECT_GT(lit(f.v->badge), 20) << "the badge";
  }
  // Input is dropped, the screenshot does nothing, the menus work.
  f.v->send(f.key("a"));
  EXPECT_EQ(f.v->input.size(), 0u);
  f.v->saveStill();
  EXPECT_FALSE(kit::OverlayShown(f.win.get()));
  std::unique_ptr<QMenu> menu(f.v->pictureMenu());
  EXPECT_EQ(menu->actions().size(), 4);
  f.tick();
  EXPECT_TRUE(f.remembered().empty());

  // The first frame hides the message, records the device once and lets input through.
  f.v->receive(solidFrame(320, 180, 200));
  f.tick();
  EXPECT_TRUE(f.v->hint->isHidden());
  EXPECT_TRUE(f.v->shown);
  EXPECT_EQ(f.remembered(), (std::vector<deskRecord>{{"123456789012", 1700000000}}));
  f.v->send(f.key("a"));
  EXPECT_EQ(f.v->input.size(), 1u);
  // A later frame records nothing: the time stays the first picture's.
  f.clock.SetUnixMilli(1700000500000);
  f.v->receive(solidFrame(320, 180, 100));
  f.tick();
  EXPECT_EQ(f.remembered(), (std::vector<deskRecord>{{"123456789012", 1700000000}}));
}

TEST(ScreenView, NoPictureAndNoWordFromTheHostSaysSoOverTheLastPicture) {
  viewFixture f;
  base::Duration quiet{};  // how long the host has not been heard
  f.v->silence = [&] { return quiet; };
  f.v->receive(solidFrame(320, 180, 200));
  f.tick();
  ASSERT_TRUE(f.v->hint->isHidden());
  // A still desktop: no pictures, but the host is heard. Nothing is said.
  for (int i = 0; i < 30; i++) f.tick(100ms);
  EXPECT_FALSE(f.v->waiting);
  EXPECT_TRUE(f.v->hint->isHidden());
  // The host falls silent too: after 2 s the line shows over the picture.
  quiet = 1900ms;
  f.tick();
  EXPECT_FALSE(f.v->waiting);
  quiet = 2s;
  f.tick();
  EXPECT_TRUE(f.v->waiting);
  EXPECT_TRUE(f.v->hint->isVisible());
  EXPECT_EQ(f.v->hint->text(), "Waiting for the other computer…");
  // The host is heard again: the line goes; so it does when pictures come back.
  quiet = 100ms;
  f.tick();
  EXPECT_FALSE(f.v->waiting);
  EXPECT_TRUE(f.v->hint->isHidden());
  quiet = 5s;
  f.tick();
  ASSERT_TRUE(f.v->waiting);
  f.v->receive(solidFrame(320, 180, 100));
  f.tick();
  EXPECT_FALSE(f.v->waiting);
  EXPECT_TRUE(f.v->hint->isHidden());
  // Without a connection to ask (no silence hook), two seconds without a picture are enough.
  f.v->silence = nullptr;
  f.tick(1900ms);
  EXPECT_FALSE(f.v->waiting);
  f.tick(100ms);
  EXPECT_TRUE(f.v->waiting);
}

// Two frames between ticks: the second is shown, the first one's RGBA buffer goes back to the
// pool at once, the shown one when a newer one replaces it on screen.
TEST(ScreenView, NewestFrameWins) {
  viewFixture f;
  f.v->receive(solidFrame(64, 32, 50));
  EXPECT_EQ(f.v->pictures.free(), 0u);
  f.v->receive(solidFrame(64, 32, 220));
  EXPECT_EQ(f.v->pictures.free(), 1u);
  f.tick();
  QImage shown = f.v->surface->still();
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(qRed(shown.pixel(10, 10)), 220);
  EXPECT_EQ(f.v->meter.frames, 1);
  f.v->receive(solidFrame(64, 32, 90));  // takes the pooled buffer
  EXPECT_EQ(f.v->pictures.free(), 0u);
  f.tick();
  EXPECT_EQ(f.v->pictures.free(), 1u);  // the 220 picture came back
  EXPECT_EQ(qRed(f.v->surface->still().pixel(10, 10)), 90);
  EXPECT_EQ(f.v->meter.received.load(), 3000u);
  // The painted picture is the frame's: the canvas shows it where the area says.
  f.h.settle();
  QImage grab = f.v->surface->grab().toImage();
  pictureRect a = f.v->surface->area();
  QPoint mid(int(a.x + a.w / 2), int(a.y + a.h / 2));
  EXPECT_EQ(qRed(grab.pixel(mid)), 90);
}

TEST(ScreenView, WishFollowsTheWindowOnceItSettles) {
  viewFixture f;
  f.v->receive(solidFrame(1920, 1080, 128));
  f.tick();
  f.v->wish.Edge = f.v->edge = f.v->useful();
  int first = f.v->wish.Edge;
  EXPECT_GT(first, 0);
  EXPECT_EQ(first % 2, 0);
  // Resized every 100 ms for two seconds: no wish.
  for (int i = 0; i < 20; i++) {
    f.content->resize(1000 - 7 * i, 700);
    f.h.settle(1);
    f.tick(100ms);
  }
  EXPECT_EQ(f.v->wishes.Size(), 0u);
  // Then still: exactly one wish, 400 ms after the last change, with the new even edge.
  f.tick(300ms);
  f.tick(100ms);  // 400 ms: not yet (more than 400 ms is needed)
  EXPECT_EQ(f.v->wishes.Size(), 0u);
  f.tick(16ms);
  ASSERT_EQ(f.v->wishes.Size(), 1u);
  auto w = f.v->wishes.TryRecv();
  EXPECT_EQ(w->Edge, f.v->useful());
  EXPECT_EQ(w->Edge % 2, 0);
  EXPECT_NE(w->Edge, first);
  EXPECT_TRUE(w->Cursor);
  for (int i = 0; i < 10; i++) f.tick(100ms);
  EXPECT_EQ(f.v->wishes.Size(), 0u);
  // A change and back to the edge already asked for sends nothing.
  int asked = f.v->wish.Edge;
  f.content->resize(700, 700);
  f.h.settle(1);
  f.tick(100ms);
  f.content->resize(1000 - 7 * 19, 700);
  f.h.settle(1);
  f.tick(100ms);
  for (int i = 0; i < 10; i++) f.tick(100ms);
  EXPECT_EQ(f.v->wishes.Size(), 0u);
  EXPECT_EQ(f.v->wish.Edge, asked);
}

TEST(ScreenView, ANarrowWindowKeepsTheToolbarWithinItsWidth) {
  viewFixture f;
  auto* scroll = f.find<QScrollArea>("sessionActions");
  auto* title = f.find<QLabel>("sessionTitle");
  auto* files = f.find<QPushButton>("sessionFiles");
  auto* keys = f.find<QPushButton>("sessionKeys");
  ASSERT_TRUE(scroll && title && files && keys);
  // Narrower and narrower: the title goes first, then the files button keeps its icon alone
  // (its text a tooltip); the row, with the display, tools, terminal and sound entries, never
  // needs its scroll bar down to 520. The shortcut menu keeps its text (its icon is the arrow).
  bool titleGone = false, filesBare = false;
  for (int width : {1000, 700, 560, 520}) {
    SCOPED_TRACE(width);
    f.content->resize(width, 700);
    f.h.settle();
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    if (titleGone) {
      EXPECT_FALSE(title->isVisible());
    }
    titleGone = !title->isVisible();
    if (filesBare) {
      EXPECT_TRUE(files->text().isEmpty());
    }
    filesBare = files->text().isEmpty();
    if (filesBare) {
      EXPECT_TRUE(titleGone);
      EXPECT_EQ(files->toolTip(), "Files");
    }
    EXPECT_EQ(keys->text(), "Shortcuts");
    if (width == 1000) {
      EXPECT_FALSE(titleGone);
      EXPECT_FALSE(filesBare);
    }
  }
  EXPECT_TRUE(filesBare);
  // Wide again: everything as it was.
  f.content->resize(1000, 700);
  f.h.settle();
  EXPECT_TRUE(title->isVisible());
  EXPECT_EQ(files->text(), "Files");
  EXPECT_TRUE(files->toolTip().isEmpty());
}

TEST(ScreenView, HelloViewOnly) {
  viewFixture f;
  f.v->receive(solidFrame(320, 180, 128));
  f.tick();
  f.v->meet({"Studio", "Linux", true});
  EXPECT_EQ(kit::Utf8(f.v->title->text()), "Studio  ·  Linux  ·  View only");
  EXPECT_TRUE(f.v->keys->isHidden());
  EXPECT_TRUE(f.v->surface->locked);
  EXPECT_EQ(f.win->windowTitle(), "Studio");
  f.v->send(f.key("a"));
  EXPECT_EQ(f.v->input.size(), 0u);
  // The user's own name for the device wins over the peer's.
  f.h.s().app->Prefs().SetString("deskName.123456789012", "Office");
  EXPECT_EQ(f.v->name(), "Office");
}

TEST(ScreenView, ShortcutMenuPerOS) {
  struct row {
    const char* os;
    size_t items;
    bool separator;
  };
  for (row r : std::initializer_list<row>{
           {"macOS", 12, true}, {"Windows", 13, true}, {"Linux", 4, false}, {"", 4, false}}) {
    auto items = shortcutItems(r.os);
    EXPECT_EQ(items.size(), r.items) << r.os;
    bool sep = std::any_of(items.begin(), items.end(), [](auto& i) { return i.key.empty(); });
    EXPECT_EQ(sep, r.separator) << r.os;
    EXPECT_EQ(items.back().key, "end");
  }
  viewFixture f;
  f.v->receive(solidFrame(320, 180, 128));
  f.tick();
  f.v->meet({"Mac", "macOS", false});
  std::unique_ptr<QMenu> menu(f.v->shortcutMenu());
  QAction* spotlight = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == "Spotlight") spotlight = a;
  ASSERT_TRUE(spotlight);
  spotlight->trigger();
  auto s = f.v->input.next(1h);
  ASSERT_TRUE(s.event);
  EXPECT_EQ(s.event->Action, "key");
  EXPECT_EQ(s.event->Key, "space");
  EXPECT_EQ(s.event->Modifiers, std::vector<std::string>{"cmd"});
}

TEST(ScreenView, PreferencesHideKeysAndMeter) {
  viewFixture plain;
  EXPECT_TRUE(plain.find<QPushButton>("sessionKeys"));
  EXPECT_FALSE(plain.v->badgeBox->isHidden());
  viewFixture hidden([](kit::Preferences& p) {
    p.SetBool(key::hideSessionKeys, true);
    p.SetBool(key::hideMeter, true);
  });
  EXPECT_FALSE(hidden.find<QPushButton>("sessionKeys"));
  EXPECT_TRUE(hidden.v->badgeBox->isHidden());
  EXPECT_TRUE(hidden.find<QPushButton>("sessionPicture"));
}

TEST(ScreenView, PictureModeIsStoredAndAsked) {
  {
    viewFixture f;
    EXPECT_EQ(f.v->wish.Picture, "");
    std::unique_ptr<QMenu> menu(f.v->pictureMenu());
    EXPECT_TRUE(menu->actions()[0]->isChecked());  // automatic
    menu->actions()[3]->trigger();                 // "Data saver"
    EXPECT_EQ(f.h.s().app->Prefs().String(key::viewPicture), "saver");
    EXPECT_EQ(f.v->wish.Picture, "saver");
    auto w = f.v->wishes.TryRecv();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Picture, "saver");
  }
  viewFixture next([](kit::Preferences& p) { p.SetString(key::viewPicture, "saver"); });
  EXPECT_EQ(next.v->wish.Picture, "saver");
  std::unique_ptr<QMenu> menu(next.v->pictureMenu());
  EXPECT_TRUE(menu->actions()[3]->isChecked());
  viewFixture wrong([](kit::Preferences& p) { p.SetString(key::viewPicture, "fast"); });
  EXPECT_EQ(wrong.v->wish.Picture, "");
}

TEST(ScreenView, FilesExplainWhyNot) {
  viewFixture f;
  f.find<QPushButton>("sessionFiles")->click();  // the toolbar's Files
  auto overlays = kit::Overlays(f.win.get());
  ASSERT_EQ(overlays.size(), 1u);
  std::string text;
  for (QLabel* l : overlays[0]->findChildren<QLabel*>()) text += kit::Utf8(l->text()) + "\n";
  EXPECT_NE(text.find("does not give access to its files"), std::string::npos) << text;
  EXPECT_FALSE(f.v->dropped);  // drops do nothing until a hello offers files
  viewFixture viewOnly;
  viewOnly.v->meet({"Studio", "Linux", true});
  viewOnly.v->showFiles({});
  text.clear();
  for (QLabel* l : kit::Overlays(viewOnly.win.get())[0]->findChildren<QLabel*>())
    text += kit::Utf8(l->text());
  EXPECT_NE(text.find("This session is view only"), std::string::npos) << text;
}

TEST(ScreenView, ScreenshotIsSavedAfterConfirmation) {
  char t[] = "/tmp/live-shots-XXXXXX";
  std::string folder = ::mkdtemp(t);
  viewFixture f([&](kit::Preferences& p) { p.SetString(key::captureFolder, folder); });
  f.v->receive(solidFrame(64, 32, 200));
  f.tick();
  f.find<QPushButton>("sessionScreenshot")->click();
  auto overlays = kit::Overlays(f.win.get());
  ASSERT_EQ(overlays.size(), 1u);
  overlays[0]->findChild<QPushButton*>("confirm")->click();
  for (int i = 0; i < 200 && kit::Overlays(f.win.get()).empty(); i++) {
    f.h.settle(1);
    std::this_thread::sleep_for(10ms);
  }
  overlays = kit::Overlays(f.win.get());
  ASSERT_EQ(overlays.size(), 1u);
  std::string text;
  for (QLabel* l : overlays[0]->findChildren<QLabel*>()) text += kit::Utf8(l->text());
  EXPECT_NE(text.find("Screenshot saved."), std::string::npos) << text;
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    files++;
    QImage saved(QString::fromStdString(e.path().string()));
    EXPECT_EQ(saved.size(), QSize(64, 32));
    EXPECT_EQ(qRed(saved.pixel(3, 3)), 200);
  }
  EXPECT_EQ(files, 1);
  std::filesystem::remove_all(folder);
}

// The clipboard is shared while the preference allows it, asked each time from the sharing
// task; a window that is not a native one shares none of the system's clipboard.
TEST(ScreenView, ClipboardFollowsThePreference) {
  viewFixture f;
  auto access = f.v->clipboardAccess();
  ASSERT_TRUE(access && access->Allowed);
  EXPECT_FALSE(access->Board);
  auto allowed = [&] {
    std::atomic<int> got{-1};
    std::jthread t([&] { got = access->Allowed() ? 1 : 0; });
    while (got.load() < 0) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return got.load() == 1;
  };
  EXPECT_TRUE(allowed());
  f.h.s().app->Prefs().SetBool(key::viewNoClipboard, true);
  EXPECT_FALSE(allowed());
  f.h.s().app->Prefs().SetBool(key::viewNoClipboard, false);
  EXPECT_TRUE(allowed());
  f.v->end();
  EXPECT_FALSE(allowed()) << "the session has ended";
}

TEST(ScreenView, RunNeedsABuiltView) {
  testing::harness h;
  auto v = newScreenView(h.s(), base::Background(), "123456789012", nullptr, {.ticker = false});
  auto [a, b] = attended::testing::sessionPipe();
  base::Error err;
  std::jthread t([&] { err = v->run(*b); });
  while (!v->live.IsDone()) QApplication::processEvents();
  t.join();
  EXPECT_TRUE(err);
  EXPECT_TRUE(v->live.IsDone());
}

// The host's hands, recorded.
class recordingHands final : public attended::liveHands {
 public:
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }
  base::Error Chord(char32_t c, input::Mods m) override {
    return add("chord " + std::string(1, char(c)) + " " + std::to_string(m));
  }
  base::Error Click(input::Button b, int x, int y, int n, input::Mods) override {
    return add("click " + std::to_string(b) + " " + at(x, y) + " " + std::to_string(n));
  }
  base::Error Key(uint16_t usage, bool down, input::Mods) override {
    return add(std::string(down ? "key down " : "key up ") + std::to_string(usage));
  }
  base::Error Lift(input::Button b, int x, int y, input::Mods) override {
    return add("lift " + std::to_string(b) + " " + at(x, y));
  }
  base::Error Move(int, int, input::Mods) override { return {}; }
  base::Error Press(input::Button b, int x, int y, input::Mods) override {
    return add("press " + std::to_string(b) + " " + at(x, y));
  }
  void Release() override {}
  void Restart() override {}
  base::Error Tap(uint16_t usage, input::Mods) override {
    return add("tap " + std::to_string(usage));
  }
  base::Error Type(const std::string& text) override { return add("type " + text); }
  base::Error Wheel(int, int, int dx, int dy, bool, input::Mods) override {
    return add("wheel " + std::to_string(dx) + "," + std::to_string(dy));
  }

 private:
  static std::string at(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }
  base::Error add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    log_.push_back(std::move(s));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

// A whole session: the live host on the synthetic desktop over a pipe, the view in a window.
// The hello titles it, pictures arrive and are shown at the ticks, and a click and typed text
// on the surface reach the host's hands at the mapped point.
TEST(ScreenView, SessionAgainstTheLiveHost) {
  testing::harness h;
  QWidget win;
  auto v = newScreenView(h.s(), base::Background(), "123456789012", &win,
                         {.canvas = canvasKind::raster});
  QWidget* content = v->build(nullptr);
  content->setParent(&win);
  win.resize(1000, 640);
  content->resize(1000, 640);
  win.show();
  h.settle();
  v->wish.Edge = v->edge = v->useful();

  auto capture = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {platform::Display{1, 0, 0, 1280, 720, 1}}});
  attended::liveCapture source(capture);
  ASSERT_TRUE(source.open());
  auto hands = std::make_shared<recordingHands>();
  auto [hostEnd, viewerEnd] = attended::testing::sessionPipe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  attended::liveOptions o;
  o.source = &source;
  o.hands = hands;
  o.hello = attended::Hello{"Test Host", "Windows", false};
  o.speed = 9;
  o.threads = 2;
  attended::testing::task host([&, he = hostEnd] { return attended::shareLive(ctx, *he, o); });
  base::Error viewErr;
  std::jthread viewer([&, ve = viewerEnd] { viewErr = v->run(*ve); });

  ASSERT_TRUE(testing::waitFor([&] { return v->shown && v->peer.Name == "Test Host"; }, 20s));
  EXPECT_EQ(kit::Utf8(v->title->text()), "Test Host  ·  Windows");
  EXPECT_EQ(v->surface->source, (attended::point{1280, 720}));
  ASSERT_TRUE(testing::waitFor([&] { return v->surface->stats().draws > 0; }, 20s));

  // A click in the middle of the picture and typed text.
  pictureRect a = v->surface->area();
  QPointF mid(a.x + (a.w - 1) * 0.25, a.y + (a.h - 1) * 0.5);
  for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, mid, v->surface->mapToGlobal(mid), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, {});
    QApplication::sendEvent(v->surface, &e);
  }
  QKeyEvent z(QEvent::KeyPress, Qt::Key_Z, Qt::ShiftModifier, "Z");
  QApplication::sendEvent(v->surface, &z);
  ASSERT_TRUE(testing::waitFor([&] { return hands->got().size() >= 3; }, 20s));
  auto got = hands->got();
  EXPECT_EQ(got[0], "press 0 320,360");
  EXPECT_EQ(got[1], "lift 0 320,360");
  EXPECT_EQ(got[2], "type Z");

  v->end();  // the runner's disconnect
  cancel();
  (void)host.wait();
  viewer.join();
  source.close();
  h.settle();
  EXPECT_TRUE(v->live.IsDone());
}

}  // namespace
}  // namespace ui
