// The session toolbar's extras: the display picker over a real session with synthetic
// displays, the sound button's playback on a fake clock, the Tools menu, and the ports window
// through its widgets over a loopback session with the host's tool service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <thread>

#include "agent/attended/extras/tools.h"
#include "agent/attended/live/screen_session.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live.h"
#include "agent/sound/sound.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/session/extras/session_tools.h"
#include "client/internal/ui/session/extras/toolbar.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/input_poster.h"
#include "platform/screen_capture.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

// Polls f until it holds or ms have passed. Callers that only need real time to go by pass a
// predicate that is always false and a short ms, and ignore the result.
template <class F>
bool until(F f, int ms = 20000) {
  return testing::waitFor(f, std::chrono::milliseconds(ms));
}

// A screen view built in a plain window.
struct viewed {
  testing::harness& h;
  // Declared before v, so it is destroyed after v lets go of the view: members go in reverse
  // order.
  std::unique_ptr<QWidget> win = std::make_unique<QWidget>();
  std::shared_ptr<screenView> v;
  explicit viewed(testing::harness& harness, base::Clock* clock = nullptr,
                  const base::Context& ctx = base::Background())
      : h(harness) {
    // With ticker off, a test that needs a picture has to call tick() itself.
    v = newScreenView(h.s(), ctx, "123456789012", win.get(),
                      {.canvas = canvasKind::raster, .clock = clock, .ticker = false});
    QWidget* content = v->build(nullptr);
    // The window becomes the Qt parent of the view's widgets and deletes them with itself.
    content->setParent(win.get());
    win->resize(1000, 640);
    content->resize(1000, 640);
    win->show();
    h.settle();
  }
  ~viewed() {
    // The view ends while its window still exists, and settle() then gives work already queued for
    // the UI a chance to run before the widgets go. Tests over liveHost have called end() before
    // this, so it has to bear repeated calls.
    v->end();
    h.settle();
  }
};

// Two displays side by side: id 1 is the main one at the origin, id 2 starts at x = 1920, its
// right edge. shown is an id and not an index, and nothing here checks that it is in the list.
attended::Screens twoDisplays(uint32_t shown) {
  return {{{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1280, 1024, false}}, shown};
}

// ---- display picker ----

TEST(DisplayPicker, FollowsTheDisplayListAndNamesTheShownDisplay) {
  testing::harness h;
  viewed f(h);
  sessionScreens& sc = *f.v->screens;
  ASSERT_TRUE(sc.button);
  EXPECT_TRUE(kit::Hidden(sc.button));
  sc.learn({{{1, 0, 0, 1920, 1080, true}}, 1});
  EXPECT_TRUE(kit::Hidden(sc.button)) << "one display: no picker";
  // Id 2 is at index 1 of the list, and the label counts from one, so the button reads "Display
  // 2".
  sc.learn(twoDisplays(2));
  EXPECT_FALSE(kit::Hidden(sc.button));
  EXPECT_EQ(kit::Utf8(sc.button->text()), "Display 2");
  // A list that does not hold the shown display hides it again.
  sc.learn({twoDisplays(2).All, 7});
  EXPECT_TRUE(kit::Hidden(sc.button));

  sc.learn(twoDisplays(1));
  // Each call builds a new menu from the last list learned, and the test deletes it when done.
  QMenu* m = sc.menu();
  auto items = m->actions();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(kit::Utf8(items[0]->text()), "Display 1  ·  1920 × 1080  ·  main display");
  EXPECT_EQ(kit::Utf8(items[1]->text()), "Display 2  ·  1280 × 1024");
  EXPECT_TRUE(items[0]->isChecked());
  EXPECT_FALSE(items[1]->isChecked());
  delete m;
}

TEST(DisplayPicker, ThePendingWishIsTheNewestPick) {
  testing::harness h;
  viewed f(h);
  sessionScreens& sc = *f.v->screens;
  sc.learn(twoDisplays(1));
  int changes = 0;
  sc.shownChanged = [&] { changes++; };
  // No picture is drawn in this test, so the flag is set by hand to see learn() clear it below.
  sc.fresh = true;

  // The shown display with nothing pending sends nothing.
  sc.pick(1);
  EXPECT_FALSE(f.v->wishes.TryRecv());
  // A then B before the host answers: only B waits.
  sc.pick(2);
  sc.pick(1);
  // Two picks leave one wish: the 1 replaced the 2 that was still waiting. The 1 was sent although
  // display 1 is the shown one, because at that moment the pending wish was 2.
  auto only = f.v->wishes.TryRecv();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Screen, 1u);
  EXPECT_FALSE(f.v->wishes.TryRecv());
  // The shown display while another is pending is sent, so the pending one is undone.
  sc.pick(2);
  (void)f.v->wishes.TryRecv();
  // Taking the wish for 2 out of the channel does not settle it. No new list has named 2 as shown,
  // so 2 still counts as pending and picking 1 has to be sent.
  sc.pick(1);
  auto back = f.v->wishes.TryRecv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Screen, 1u);
  // A switch of the shown display clears fresh and tells the agent marker.
  sc.learn(twoDisplays(2));
  EXPECT_FALSE(sc.fresh);
  EXPECT_EQ(changes, 1);
  // The same list again is no change of the shown display, so the hook stays at one call.
  sc.learn(twoDisplays(2));
  EXPECT_EQ(changes, 1);
}

// A live session over QUIC on loopback with a host of synthetic displays; the view runs it.
struct liveHost {
  attended::testing::quicPair pair;
  std::shared_ptr<platform::SyntheticCapture> capture;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<screenView> view;
  std::thread host;
  std::jthread viewer;

  // extras is kept as a plain pointer and used on the host thread, so whatever it points to has to
  // outlive this object.
  liveHost(std::vector<platform::Display> displays, const attended::Extras* extras,
           std::shared_ptr<screenView> v)
      : capture(std::make_shared<platform::SyntheticCapture>(
            platform::SyntheticOptions{.displays = std::move(displays)})),
        view(v) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    // Without a connection no thread starts. The tests check pair.err right after construction,
    // and the joinable() checks in the destructor cover this case.
    if (pair.err) return;
    attended::shareDevices d;
    d.permissions = [] { return attended::Access{true, true}; };
    // The host gets the same capture object on every call, the one held in the capture field.
    d.capture = [c = capture] { return c; };
    d.poster = [] { return std::make_shared<platform::RecordingPoster>(); };
    d.name = [] { return std::string("Synthetic Host"); };
    // Both threads hold this, so the object must stay where it was built until they are joined.
    host = std::thread([this, d, extras] {
      if (pair.acceptHost(ctx)) return;
      (void)attended::shareWith(ctx, *pair.host, false, "", extras, d);
    });
    viewer = std::jthread([this, v] { (void)v->run(*pair.viewer); });
  }
  ~liveHost() {
    // Ending the view and cancelling the context are what let the two threads return, so both come
    // before the joins. The joins in turn come before pair and ctx are destroyed, which the
    // threads use. A std::thread that is destroyed while still joinable would end the whole
    // program.
    view->end();
    cancel();
    if (host.joinable()) host.join();
    if (viewer.joinable()) viewer.join();
  }
};

TEST(DisplayPicker, ATwoDisplayHostShowsThePickerAndSwitches) {
  testing::harness h;
  viewed f(h);
  std::vector<platform::Display> two = {platform::Display{1, 0, 0, 640, 360, 1},
                                        platform::Display{2, 640, 0, 480, 320, 0}};
  liveHost host(two, nullptr, f.v);
  ASSERT_FALSE(host.pair.err) << host.pair.err.Message();
  sessionScreens& sc = *f.v->screens;
  ASSERT_TRUE(until([&] { return sc.now.All.size() == 2; }));
  ASSERT_TRUE(until([&] { return !kit::Hidden(sc.button); }));
  EXPECT_EQ(kit::Utf8(sc.button->text()), "Display 1");
  // The pick only goes out as a wish. The switch has happened once the host's answer makes
  // now.Shown 2, which is what the next wait looks for.
  sc.pick(2);
  ASSERT_TRUE(until([&] { return sc.now.Shown == 2; }));
  EXPECT_EQ(kit::Utf8(sc.button->text()), "Display 2");
  // Pictures of the new display mark it fresh again.
  for (int i = 0; i < 400 && !sc.fresh; ++i) {
    // Pictures are drawn by these hand-made ticks. 400 rounds of 5 ms allow about two seconds
    // before the loop gives up and the check after it fails.
    f.v->tick(base::SteadyClock::now());
    until([] { return false; }, 5);
  }
  EXPECT_TRUE(sc.fresh);
  f.v->end();
}

TEST(DisplayPicker, AOneDisplayHostShowsNoPicker) {
  testing::harness h;
  viewed f(h);
  liveHost host({platform::Display{1, 0, 0, 640, 360, 1}}, nullptr, f.v);
  ASSERT_FALSE(host.pair.err) << host.pair.err.Message();
  // A host with one display sends no display list; pictures arrive and no picker shows.
  ASSERT_TRUE(until([&] {
    // The predicate ticks the view as well as testing it, since no ticker runs to draw the
    // arriving pictures.
    f.v->tick(base::SteadyClock::now());
    return f.v->shown && f.v->screens->fresh;
  }));
  // 1.5 s spans at least one of the host's checks, so a list sent by mistake would have had time
  // to arrive.
  until([] { return false; }, 1500);  // the host's list check runs once a second
  EXPECT_TRUE(f.v->screens->now.All.size() <= 1);
  EXPECT_TRUE(kit::Hidden(f.v->screens->button));
  f.v->end();
}

// ---- sound button ----

// A fake Sound handle: each play is recorded with its bit rate; it fails at once or waits for
// its context.
struct fakeSound {
  // The context is kept with the call so that a test can later ask whether that playback was told
  // to stop.
  struct call {
    int bitrate;
    base::Context ctx;
  };
  // The player runs on the playback task while the tests read from their own thread, so calls is
  // touched only under this lock.
  std::mutex mu;
  std::vector<call> calls;
  std::atomic<bool> fail{true};
  // Not guarded by the lock: a test sets it before it offers the player.
  base::Error failure = attended::ErrSessionEnded;
  soundPlayer player() {
    return [this](const base::Context& ctx, int bitrate) {
      {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back({bitrate, ctx});
      }
      // The call is recorded before this point, so count() includes the tries that fail. With fail
      // off, the playback lasts until its context ends and then returns no error.
      if (fail) return failure;
      ctx.Wait();
      return base::Error();
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  }
  call at(size_t i) {
    // Returns a copy made under the lock, because a later push_back may move the elements. An
    // index past the end throws.
    std::lock_guard<std::mutex> l(mu);
    return calls.at(i);
  }
};

TEST(SoundButton, AFailingStreamIsTriedFiveTimesThreeSecondsApart) {
  testing::harness h;
  base::FakeClock clock;
  viewed f(h, &clock);
  fakeSound snd;
  EXPECT_TRUE(kit::Hidden(f.v->sound->button));
  f.v->sound->offer(snd.player());
  EXPECT_FALSE(kit::Hidden(f.v->sound->button));
  for (size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(until([&] { return snd.count() == i; })) << i;
    // The fifth failure is the last, so no pause follows it and waiting for a sleeper would fail.
    if (i == 5) break;
    // The playback task must already be asleep on the fake clock before the clock moves. Otherwise
    // its pause would begin after the advance and the 3 s would be counted from the wrong moment.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // 2999 ms plus the 1 ms below make exactly 3 s. The 20 ms of real time in between let a try
    // that came too early show up in the count.
    clock.Advance(2999ms);
    until([] { return false; }, 20);
    EXPECT_EQ(snd.count(), i) << "not before 3 s";
    clock.Advance(1ms);
  }
  until([] { return false; }, 50);
  // Nobody sleeps on the clock, so no sixth try is waiting. The five tries took four pauses, 12 s
  // of fake time.
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(snd.count(), 5u);
  EXPECT_EQ(snd.at(0).bitrate, 0);
  auto lines = h.logLines();
  // Each failed try writes its own line, the last one included.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Sound of a session stopped: ended") != std::string::npos;
                          }),
            5);
}

// After the last try the button says that no sound plays, and why; a tap tries again without
// muting.
TEST(SoundButton, TheLastFailedTryShowsThatNoSoundPlaysAndWhy) {
  struct c {
    base::Error err;
    std::string why;
  } cases[] = {
      {sound::ErrNoSound,
       "No sound plays: this computer has no sound output. Check that its sound server "
       "(PipeWire or PulseAudio) runs, then click to try again."},
      {attended::ErrSessionEnded,
       "No sound plays: the sound of the other computer stopped and could not be started "
       "again. Click to try again."},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.err.Message());
    testing::harness h;
    base::FakeClock clock;
    viewed f(h, &clock);
    fakeSound snd;
    // Has to be set before the offer, since the first try may start at once on another thread.
    snd.failure = k.err;
    f.v->sound->offer(snd.player());
    QPushButton* b = f.v->sound->button;
    // QIcon has no comparison of its own, so the icons are drawn at 16 pixels and compared as
    // images.
    QImage playing = h.s().app->CurrentTheme()->Icon("volumeUp").pixmap(16).toImage();
    QImage muted = h.s().app->CurrentTheme()->Icon("volumeMute").pixmap(16).toImage();
    // Four rounds only: each waits for a failed try and moves the clock past the pause after it.
    // The fourth advance releases the fifth try, whose failure is the final one.
    for (size_t i = 1; i < 5; ++i) {
      ASSERT_TRUE(until([&] { return snd.count() == i; })) << i;
      ASSERT_TRUE(clock.WaitForSleepers(1));
      // While it still tries, the button says it plays.
      EXPECT_TRUE(b->property("soundOn").toBool());
      EXPECT_TRUE(b->toolTip().isEmpty());
      clock.Advance(3s);
    }
    ASSERT_TRUE(until([&] { return b->property("soundFailed").toBool(); }));
    EXPECT_FALSE(b->property("soundOn").toBool());
    EXPECT_EQ(kit::Utf8(b->toolTip()), k.why);
    QImage shown = b->icon().pixmap(16).toImage();
    EXPECT_NE(shown, playing);
    EXPECT_NE(shown, muted) << "not the same as muted by choice";
    // Failing is not muting: the stored preference stays as the user left it.
    EXPECT_FALSE(prefBool(h.s().app->Prefs(), key::viewNoSound));
    // Another refresh (a picture-mode change) does not start it again by itself.
    f.v->sound->refresh();
    until([] { return false; }, 30);
    EXPECT_EQ(snd.count(), 5u);
    // A tap tries again: five more tries, the preference untouched.
    snd.fail = false;
    QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(until([&] { return snd.count() == 6; }));
    // In the failed state a click clears the failure and plays again. It does not flip the mute
    // preference as it does while sound plays.
    EXPECT_FALSE(prefBool(h.s().app->Prefs(), key::viewNoSound));
    EXPECT_TRUE(b->property("soundOn").toBool());
    EXPECT_FALSE(b->property("soundFailed").toBool());
    EXPECT_TRUE(b->toolTip().isEmpty());
    EXPECT_EQ(b->icon().pixmap(16).toImage(), playing);
  }
}

TEST(SoundButton, MuteAndTheSessionsEndStopTheRetriesAtOnce) {
  for (bool mute : {true, false}) {
    SCOPED_TRACE(mute ? "mute" : "end");
    testing::harness h;
    base::FakeClock clock;
    viewed f(h, &clock);
    fakeSound snd;
    f.v->sound->offer(snd.player());
    ASSERT_TRUE(until([&] { return snd.count() == 1; }));
    // The task is now in its 3 s pause after the first failure, which is the state to be
    // interrupted.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    if (mute) {
      QTest::mouseClick(f.v->sound->button, Qt::LeftButton);
      EXPECT_TRUE(prefBool(h.s().app->Prefs(), key::viewNoSound));
      EXPECT_FALSE(f.v->sound->button->property("soundOn").toBool());
    } else {
      f.v->end();
    }
    // The sleeper leaves although the clock has not moved, so it was the cancelled context that
    // woke it and not the end of its pause.
    ASSERT_TRUE(until([&] { return clock.Sleepers() == 0; }));
    // 10 s would cover three more pauses, so a retry that had survived would start and raise the
    // count.
    clock.Advance(10s);
    until([] { return false; }, 30);
    EXPECT_EQ(snd.count(), 1u);
  }
}

TEST(SoundButton, DataSaverRestartsAtItsBitRateAndBack) {
  testing::harness h;
  viewed f(h);
  fakeSound snd;
  snd.fail = false;
  f.v->sound->offer(snd.player());
  ASSERT_TRUE(until([&] { return snd.count() == 1; }));
  EXPECT_EQ(snd.at(0).bitrate, 0);
  // Builds the menu anew for each choice and triggers the entry with that text. A text that
  // matches nothing triggers nothing, which shows up in the counts checked afterwards.
  auto choose = [&](const char* label) {
    QMenu* m = f.v->pictureMenu();
    for (QAction* a : m->actions()) {
      if (kit::Utf8(a->text()) == label) a->trigger();
    }
    delete m;
  };
  choose("Data saver");
  ASSERT_TRUE(until([&] { return snd.count() == 2; }));
  // A change of bit rate is a stop and a new start: the first playback's context has ended, and
  // the second call carries the new rate.
  EXPECT_TRUE(snd.at(0).ctx.IsDone());
  EXPECT_EQ(snd.at(1).bitrate, saverBitrate);
  choose("Prioritize detail");
  ASSERT_TRUE(until([&] { return snd.count() == 3; }));
  EXPECT_TRUE(snd.at(1).ctx.IsDone());
  EXPECT_EQ(snd.at(2).bitrate, 0);
  // Another mode that is not the saver's does not restart it.
  choose("Automatic");
  // "Prioritize detail" and "Automatic" both play at rate 0, so going from one to the other leaves
  // the third playback running.
  until([] { return false; }, 50);
  EXPECT_EQ(snd.count(), 3u);
  EXPECT_FALSE(snd.at(2).ctx.IsDone());
}

TEST(SoundButton, MutedByThePreferenceUntilTapped) {
  // The preference is set while the harness is being built, so it is in place before the view and
  // its button exist.
  testing::harness h({.prefs = [](kit::Preferences& p) { p.SetBool(key::viewNoSound, true); }});
  viewed f(h);
  fakeSound snd;
  snd.fail = false;
  f.v->sound->offer(snd.player());
  h.settle();
  QIcon mute = h.s().app->CurrentTheme()->Icon("volumeMute");
  EXPECT_FALSE(f.v->sound->button->property("soundOn").toBool());
  EXPECT_EQ(f.v->sound->button->icon().pixmap(16).toImage(), mute.pixmap(16).toImage());
  until([] { return false; }, 30);
  // An offer while muted shows the button but starts no playback. The click below unmutes and
  // starts the first one.
  EXPECT_EQ(snd.count(), 0u);
  QTest::mouseClick(f.v->sound->button, Qt::LeftButton);
  EXPECT_FALSE(prefBool(h.s().app->Prefs(), key::viewNoSound));
  EXPECT_TRUE(f.v->sound->button->property("soundOn").toBool());
  ASSERT_TRUE(until([&] { return snd.count() == 1; }));
}

// ---- Tools menu and terminal entry ----

TEST(ToolsMenu, ItemsAndTheClipboardCheck) {
  for (bool viewOnly : {false, true}) {
    testing::harness h;
    viewed f(h);
    attended::Hello hello;
    hello.ViewOnly = viewOnly;
    f.v->meet(hello);
    QMenu* m = f.v->toolsMenu();
    auto items = m->actions();
    // The separator is an action too, so three entries make four items and the clipboard entry is
    // at index 3.
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(kit::Utf8(items[0]->text()), "New terminal");
    EXPECT_EQ(kit::Utf8(items[1]->text()), "SSH, SFTP and other services…");
    EXPECT_TRUE(items[2]->isSeparator());
    EXPECT_EQ(kit::Utf8(items[3]->text()), "Share the clipboard");
    // The entry is checked when the clipboard is shared, while the preference stores the opposite.
    // An unset preference therefore means shared, and unchecking the entry sets it to true.
    EXPECT_TRUE(items[3]->isChecked());
    EXPECT_EQ(items[3]->isEnabled(), !viewOnly);
    if (!viewOnly) {
      items[3]->trigger();
      EXPECT_TRUE(prefBool(h.s().app->Prefs(), key::viewNoClipboard));
      // The check mark is read when the menu is built, so a second menu shows what the first one
      // stored.
      QMenu* again = f.v->toolsMenu();
      EXPECT_FALSE(again->actions()[3]->isChecked());
      delete again;
    }
    // Without tools the terminal entry explains why.
    items[0]->trigger();
    auto panels = kit::Overlays(f.win.get());
    ASSERT_EQ(panels.size(), 1u);
    std::string all;
    for (QLabel* l : panels[0]->findChildren<QLabel*>()) all += kit::Utf8(l->text()) + "\n";
    EXPECT_NE(all.find(viewOnly ? "This session is view only. It gives no access to a terminal."
                                : "Both devices need ORVU ZEDUVOR 1.0.91 or newer"),
              std::string::npos)
        << all;
    delete m;
  }
}

// ---- ports window ----

TEST(PortsWindow, ServicesAndTheirUseTexts) {
  i18n::T T{"en"};
  auto rows = remoteServices(T);
  ASSERT_EQ(rows.size(), 10u);
  struct c {
    size_t row;
    const char* name;
    const char* address;
    const char* use;
    bool web;
  } cases[] = {
      {0, "SSH · 22", "localhost:22", "ssh -p 40123 user@127.0.0.1", false},
      {1, "SFTP · 22", "localhost:22", "sftp -P 40123 user@127.0.0.1", false},
      {2, "Remote Desktop · 3389", "localhost:3389", "127.0.0.1:40123", false},
      {3, "VNC · 5900", "localhost:5900", "vnc://127.0.0.1:40123", false},
      {4, "Website · 80", "localhost:80", "http://127.0.0.1:40123", true},
      {5, "Secure website · 443", "localhost:443", "https://127.0.0.1:40123", true},
      {6, "PostgreSQL · 5432", "localhost:5432", "psql -h 127.0.0.1 -p 40123 -U user", false},
      {7, "MySQL · 3306", "localhost:3306", "mysql -h 127.0.0.1 -P 40123 -u user -p", false},
      {8, "SQL Server · 1433", "localhost:1433", "127.0.0.1,40123", false},
      {9, "Other address", "", "127.0.0.1:40123", false},
  };
  for (const c& x : cases) {
    EXPECT_EQ(rows[x.row].name, x.name);
    EXPECT_EQ(rows[x.row].address, x.address);
    // A use text takes either the port alone, as in row 0 with "ssh -p 40123", or the address with
    // its port, as in row 9. SQL Server's form puts a comma before the port where the others have
    // a colon.
    EXPECT_EQ(rows[x.row].use("127.0.0.1:40123"), x.use);
    EXPECT_EQ(rows[x.row].web, x.web);
  }
}

// A TCP echo server on 127.0.0.1.
struct echoServer {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread th;
  std::vector<std::thread> conns;
  echoServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays 0 from the initialiser, so bind picks a free port, and getsockname below
    // reads back which one it was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    ::listen(fd, 8);
    th = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        // A failed accept means the listening socket was closed. The stop flag also covers a
        // connection that arrives just as the destructor begins.
        if (c < 0 || stop) {
          if (c >= 0) ::close(c);
          return;
        }
        // Only the accept thread adds to conns. The destructor reads it after joining that thread,
        // so it needs no lock.
        conns.emplace_back([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof(buf));
            // 0 means the other side has closed and a negative value is an error; both end this
            // connection. A write that takes less than was read ends it too.
            if (n <= 0) break;
            if (::write(c, buf, size_t(n)) != n) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~echoServer() {
    // The flag is set before the socket is shut down and closed, which makes the blocked accept
    // return. The accept thread is joined first because it may still be adding to conns. Each
    // connection thread ends when its peer closes, so the last joins wait for that.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
    for (auto& t : conns) t.join();
  }
};

// Returns a connected socket that the caller has to close, or -1 when nothing accepts on the port.
int dialLocal(int port) {
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(c);
    return -1;
  }
  // A missing echo then fails the read after 10 s instead of blocking the test for good.
  timeval tv{10, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return c;
}

// Whether a port can be bound on 127.0.0.1 now.
bool portFree(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // The answer holds only for this moment. Forwards are closed on tasks of their own, so callers
  // poll until the port is free.
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

// The user picks a row of the service selector.
void choose(portsWindow& p, int i) {
  p.service->setCurrentIndex(i);
  // Qt sends activated for a choice made by the user and not for setCurrentIndex, so the signal is
  // emitted by hand.
  emit p.service->activated(i);
}

int portOf(const std::string& local) { return std::stoi(local.substr(local.rfind(':') + 1)); }

// The host's tool service on a loopback session, and a screen view holding its tools client.
struct portsFixture {
  // Declared first and so destroyed last: the view and the harness are gone before the connection
  // they use.
  attended::testing::extrasLink link{[] {
    attended::Extras e;
    e.Tools = std::make_shared<attended::ToolAccess>();
    return e;
  }()};
  testing::harness h;
  std::unique_ptr<viewed> f;
  portsFixture() {
    // f stays empty when the connection failed, so a test has to check pair.err before it calls
    // open().
    if (link.pair.err) return;
    // The view gets the link's own context, which is how the end of the session reaches the ports
    // window.
    f = std::make_unique<viewed>(h, nullptr, link.viewerCtx);
    // The tools client is put in directly, since no hello is exchanged in this fixture.
    f->v->tools = attended::Tools(attended::peer{link.viewerCtx, link.pair.viewerConn,
                                                 attended::newFilePacer(link.pair.viewerConn)});
  }
  // The reference is good only while the window is open: closing it or ending the session empties
  // ports, and after that the window has to be opened again.
  portsWindow& open() {
    f->v->showPorts();
    return *f->v->ports;
  }
  // A hidden label counts as no problem, whatever text it may still hold.
  std::string problem(portsWindow& p) {
    return kit::Hidden(p.problem) ? "" : kit::Utf8(p.problem->text());
  }
};

TEST(PortsWindow, OpensWithSSHAndForwardsToAnEchoServer) {
  portsFixture x;
  ASSERT_FALSE(x.link.pair.err) << x.link.pair.err.Message();
  portsWindow& p = x.open();
  ASSERT_TRUE(p.win);
  // The window's name is the session's ID in groups of three: 123456789012 becomes 123 456 789
  // 012.
  EXPECT_EQ(kit::Utf8(p.win->windowTitle()), "Services  ·  123 456 789 012");
  EXPECT_EQ(kit::Utf8(p.service->currentText()), "SSH · 22");
  EXPECT_EQ(kit::Utf8(p.target->text()), "localhost:22");
  EXPECT_TRUE(p.port->text().isEmpty());
  // Opening it again raises the same window.
  QPointer<QWidget> first = p.win;
  x.f->v->showPorts();
  EXPECT_EQ(x.f->v->ports->win, first);

  // The free row empties the target and focuses it.
  choose(p, 9);
  EXPECT_TRUE(p.target->text().isEmpty());
  EXPECT_EQ(p.win->focusWidget(), p.target.data());

  echoServer echo;
  choose(p, 4);  // a website, but on a port of no service: the plain address is the use text
  p.target->setText(kit::Q("127.0.0.1:" + std::to_string(echo.port)));
  QTest::keyClick(p.port, Qt::Key_Return);  // Enter starts it
  ASSERT_EQ(p.rows.size(), 1u) << x.problem(p);
  EXPECT_EQ(x.problem(p), "");
  // This refers into the rows vector, so it must not be used once a row has been added or removed.
  // The removal further down reads p.rows[0] afresh.
  portRow& row = p.rows[0];
  int local = portOf(row.forward->Local);
  auto text = [&](const char* name) {
    auto* l = row.box->findChild<QLabel*>(name);
    // A label that is not there gives "?", so the comparison fails with a readable text instead of
    // following a null pointer.
    return l ? kit::Utf8(l->text()) : std::string("?");
  };
  EXPECT_EQ(text("portUse"), "127.0.0.1:" + std::to_string(local));
  EXPECT_EQ(text("portRoute"),
            "127.0.0.1:" + std::to_string(local) + "  →  127.0.0.1:" + std::to_string(echo.port));
  EXPECT_EQ(text("portState"), "Ready");
  EXPECT_FALSE(row.box->findChild<QPushButton*>("portBrowse"));

  // Two connections through the shown local port, both echoed.
  int a = dialLocal(local), b = dialLocal(local);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int c : {a, b}) {
    ASSERT_EQ(::write(c, "ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(::read(c, buf, 4), 4);
    EXPECT_STREQ(buf, "ping");
  }
  ASSERT_TRUE(until([&] {
    // Refreshing by hand saves waiting for the window's own watch. The wait for "Ready" below
    // leaves this out, so there the watch itself has to notice that the connections closed.
    p.refresh();
    return text("portState") == "Open connections: 2";
  }));
  EXPECT_EQ(kit::ImportanceOf(row.state), kit::Importance::Success);
  ::close(a);
  ::close(b);
  ASSERT_TRUE(until([&] { return text("portState") == "Ready"; }, 30000)) << "the 1 s watch";
  EXPECT_EQ(kit::ImportanceOf(row.state), kit::Importance::Low);

  // The same local port again is in use.
  p.port->setText(kit::Q(" " + std::to_string(local) + " "));
  // The blanks around the number are ignored when it is checked. After the failure no row is added
  // and the field keeps what was typed, so the user can correct it.
  QTest::mouseClick(p.addButton, Qt::LeftButton);
  EXPECT_EQ(x.problem(p),
            "This port is in use on this computer. Leave the field empty or choose another one.");
  EXPECT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(kit::Utf8(p.port->text()), " " + std::to_string(local) + " ");

  // Removing the row frees its port.
  QTest::mouseClick(p.rows[0].box->findChild<QPushButton*>("portRemove"), Qt::LeftButton);
  EXPECT_TRUE(p.rows.empty());
  ASSERT_TRUE(until([&] { return portFree(local); }));

  // Closing the window and opening it again gives an empty list.
  p.win->close();
  // Lets the closing finish. From here on p refers to a window that the view has let go of, so the
  // test goes on with the one it opens next.
  x.h.settle();
  EXPECT_FALSE(x.f->v->ports);
  portsWindow& again = x.open();
  EXPECT_TRUE(again.rows.empty());
  EXPECT_EQ(kit::Utf8(again.target->text()), "localhost:22");
}

// The use text follows the entered address's port and the service it is the usual port of,
// whichever row is chosen; the chosen row wins among those of the same port.
TEST(PortsWindow, TheUseTextFollowsTheEnteredPort) {
  portsFixture x;
  ASSERT_FALSE(x.link.pair.err) << x.link.pair.err.Message();
  portsWindow& p = x.open();
  struct c {
    int row;  // chosen in the selector
    const char* target;
    const char* use;  // L: the local port
    bool browse;
  } cases[] = {
      {0, "localhost:22", "ssh -p L user@127.0.0.1", false},
      {1, "localhost:22", "sftp -P L user@127.0.0.1", false},
      {4, "127.0.0.1:8765", "127.0.0.1:L", false},
      {0, "localhost:8765", "127.0.0.1:L", false},
      {0, "192.168.1.20:80", "http://127.0.0.1:L", true},
      {4, "localhost:443", "https://127.0.0.1:L", true},
      {9, "db.example:5432", "psql -h 127.0.0.1 -p L -U user", false},
      {9, "10.0.0.5:3389", "127.0.0.1:L", false},
      {2, "localhost:22", "ssh -p L user@127.0.0.1", false},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(std::to_string(k.row) + " / " + k.target);
    // The row gives a default address, which the line below replaces. It still matters when
    // several rows share a port: localhost:22 gives sftp with row 1 chosen and ssh with row 0.
    // With row 2, whose port is 3389, it gives ssh as the first row for port 22.
    choose(p, k.row);
    p.target->setText(k.target);
    QTest::keyClick(p.target, Qt::Key_Return);
    ASSERT_EQ(x.problem(p), "");
    // The newest row is the last one. The rows of earlier cases stay open, so by the end nine
    // forwards listen side by side, several of them to the same target.
    portRow& row = p.rows.back();
    std::string local = std::to_string(portOf(row.forward->Local));
    std::string want = k.use;
    // The search is case-sensitive and the expected texts hold no other capital L, so only the
    // placeholder is replaced.
    want.replace(want.find('L'), 1, local);
    EXPECT_EQ(kit::Utf8(row.box->findChild<QLabel*>("portUse")->text()), want);
    // Browsing is offered for the two website rows alone, so it follows the entered port: row 0
    // with port 80 has the button, row 4 with port 8765 has not.
    EXPECT_EQ(row.box->findChild<QPushButton*>("portBrowse") != nullptr, k.browse);
  }
}

TEST(PortsWindow, ChecksThePortAndTheAddress) {
  portsFixture x;
  ASSERT_FALSE(x.link.pair.err) << x.link.pair.err.Message();
  portsWindow& p = x.open();
  const std::string portText = "A port is a number from 1 to 65535.";
  const std::string addressText = "Enter an address with a port, for example 192.168.1.20:22.";
  struct c {
    const char* port;
    const char* target;
    std::string problem;
    const char* shownTarget;  // the row's target when it opened
  } cases[] = {
      {"0", "localhost:22", portText, nullptr},
      {"65536", "localhost:22", portText, nullptr},
      {"ssh", "localhost:22", portText, nullptr},
      {"22x", "localhost:22", portText, nullptr},
      {"-5", "localhost:22", portText, nullptr},
      {"", "localhost", addressText, nullptr},
      {"", "", addressText, nullptr},
      {"", "host:0", addressText, nullptr},
      {"", "a/b:22", addressText, nullptr},
      {"", "22", "", "127.0.0.1:22"},
      {"", " db.example:5432 ", "", "db.example:5432"},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(std::string(k.port) + " / " + k.target);
    size_t before = p.rows.size();
    p.port->setText(k.port);
    p.target->setText(k.target);
    QTest::keyClick(p.target, Qt::Key_Return);
    EXPECT_EQ(x.problem(p), k.problem);
    if (k.shownTarget) {
      ASSERT_EQ(p.rows.size(), before + 1);
      std::string route = kit::Utf8(p.rows.back().box->findChild<QLabel*>("portRoute")->text());
      // The arrow is three bytes in UTF-8 and two blanks follow it, so the target starts 5 bytes
      // after the place where the arrow is found.
      EXPECT_EQ(route.substr(route.find("→") + 5), k.shownTarget);
      // A started forward empties the port field, so the next one does not ask for the same local
      // port.
      EXPECT_TRUE(p.port->text().isEmpty());
    } else {
      EXPECT_EQ(p.rows.size(), before);
    }
  }
  // A port between blanks is taken as the number.
  int free = 0;
  {
    echoServer probe;  // a port that was free a moment ago
    // The block ends right after this, which closes the probe's socket. The forward below could
    // not listen on the port otherwise.
    free = probe.port;
  }
  p.port->setText(kit::Q("  " + std::to_string(free) + "  "));
  p.target->setText("localhost:22");
  QTest::keyClick(p.port, Qt::Key_Return);
  ASSERT_EQ(x.problem(p), "");
  EXPECT_EQ(portOf(p.rows.back().forward->Local), free);
}

TEST(PortsWindow, TheSessionsEndClosesIt) {
  portsFixture x;
  ASSERT_FALSE(x.link.pair.err) << x.link.pair.err.Message();
  portsWindow& p = x.open();
  echoServer echo;
  p.target->setText(kit::Q("127.0.0.1:" + std::to_string(echo.port)));
  QTest::keyClick(p.target, Qt::Key_Return);
  ASSERT_EQ(p.rows.size(), 1u);
  int local = portOf(p.rows[0].forward->Local);
  // A QPointer turns null when the window is deleted. It is taken now because p must not be used
  // once the session has ended.
  QPointer<QWidget> win = p.win;
  x.link.endViewer();
  ASSERT_TRUE(until([&] { return win.isNull(); }));
  EXPECT_FALSE(x.f->v->ports);
  // The end of the session also closes the forward, so its local port can be bound again even
  // though nobody removed the row.
  ASSERT_TRUE(until([&] { return portFree(local); }));
}

}  // namespace
}  // namespace ui
