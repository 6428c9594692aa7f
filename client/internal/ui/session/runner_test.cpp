// The session runner, its pages and the session windows, over a scripted engine and the real
// widgets (offscreen); the reconnection on a fake clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>
#include <mutex>

#include "agent/attended/link/internet.h"
#include "agent/attended/link/password.h"
#include "agent/attended/live/capture.h"
#include "agent/attended/testing/live.h"
#include "base/fs.h"
#include "base/scope.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/outgoing.h"
#include "client/internal/ui/settings/access_page.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/session/vault.h"
#include "client/internal/ui/reception/incoming.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

// Twelve digits without blanks, which the pages show as "123 456 789 012".
const std::string kPeer = "123456789012";
// 21 characters, well over the twelve that the password page asks for.
const std::string kPassword = "correct horse battery";

std::string text(QWidget* root, const char* name) {
  if (auto* l = testing::find<QLabel>(root, name)) return kit::Utf8(l->text());
  if (auto* b = testing::find<QPushButton>(root, name)) return kit::Utf8(b->text());
  return "<none>";
}

// The engine's side of the runs: one script per call, run on the connection task.
struct script {
  using viewer = std::function<base::Error(const base::Context&, const attended::WaitCallback&,
                                           const attended::Session&,
                                           const attended::PasswordCallback&)>;
  using host = std::function<base::Error(const base::Context&, const attended::Ready&,
                                         const attended::Confirm&, const attended::Session&)>;
  // Held while a call records its address and copies out its script, and released before the
  // script runs, since a script may block until the test lets it go.
  std::mutex mu;
  std::vector<viewer> viewers;  // one per outgoing call, in order (the last repeats)
  host hostScript;
  std::vector<std::string> addresses;
  std::atomic<int> calls{0};

  base::Error runViewer(const base::Context& c, std::string_view address,
                        const attended::WaitCallback& w, const attended::Session& s,
                        const attended::PasswordCallback& p) {
    viewer v;
    {
      std::lock_guard<std::mutex> l(mu);
      addresses.emplace_back(address);
      // The index stops at the last script: with two scripts, the calls 0, 1, 2 and 3 take the
      // scripts 0, 1, 1 and 1. At least one script must be set before a connect, because an empty
      // list has no element to fall back on.
      size_t i = std::min<size_t>(static_cast<size_t>(calls), viewers.size() - 1);
      v = viewers[i];
    }
    // Counted before the script runs, so a test sees the call as soon as it begins, even if the
    // script then blocks.
    calls++;
    return v(c, w, s, p);
  }
};

// A lost link, as the engine reports it.
base::Error lostLink() { return base::SysError("read", ECONNRESET); }

// A whole interface over fakes: a keychain in memory, a clock that the test moves, scripts in
// place of the engine and fixed system checks. The interface holds pointers into this object, so h
// is declared last and is taken down before the things it uses.
struct fixture {
  std::shared_ptr<platform::MemoryKeychain> store = std::make_shared<platform::MemoryKeychain>();
  base::FakeClock clock;
  script engine;
  systemChecks checks;
  std::unique_ptr<testing::harness> h;

  explicit fixture(std::function<void(kit::Preferences&)> prefs = nullptr) {
    checks.read = [] { return attended::Access{true, true}; };
    // With a single network usualNetwork returns it whether or not an adapter is remembered.
    checks.networks = [] {
      return std::vector<attended::Network>{*attended::Network::parse("10.201.0.1/24")};
    };
    checks.screenWorks = [] { return true; };
    checks.inputWorks = [] { return true; };
    checks.localNetwork = [] { return attended::networkUnknown; };
    checks.openSettings = [](const std::string&) { return base::Error(); };
    // Set before the harness exists, so the interface finds these checks from its start. They are
    // handed over by address, which lets a test replace one afterwards, as
    // ValidationBeforeAnyNetworkActivity does with networks.
    setSystemChecks(&checks);
    h = std::make_unique<testing::harness>(testing::options{
        .prefs = prefs, .install = [this](appState& s) {
          s.vault = std::make_shared<keychain>(store);
          directWork& d = direct(s);
          // Waits between reconnection attempts pass only when the test advances this clock.
          d.clock = &clock;
          d.rasterCanvas = true;
          // Only the address and the callbacks reach the script; the network and the ID are
          // dropped here, so a script cannot check them.
          d.engine.zeduvor = [this](const attended::Network&, const base::Context& c,
                                    std::string_view, std::string_view address,
                                    const attended::WaitCallback& w, const attended::Session& se,
                                    const attended::PasswordCallback& p) {
            return engine.runViewer(c, address, w, se, p);
          };
          // The incoming side has one script, hostScript, which has to be set before a receiving
          // run starts.
          d.engine.receive = [this](const attended::Network&, const base::Context& c,
                                    std::string_view, const attended::Ready& r,
                                    const attended::Confirm& cf, const attended::Session& se,
                                    std::string_view, bool, std::string_view,
                                    const attended::Report&) {
            return engine.hostScript(c, r, cf, se);
          };
          // By default the shared side reads and throws away what arrives until its context ends
          // or the stream fails, so a session stays up until one side closes it.
          d.engine.share = [](const base::Context& c, attended::SessionStream& st, bool,
                              const attended::PictureMode&, const attended::Extras*) {
            uint8_t b[64];
            while (!c.IsDone() && !st.Read(b).err) {
            }
            return base::Error();
          };
        }});
  }
  ~fixture() {
    // The loop runs over a copy because close takes the window out of the sessions list, which
    // would upset an iteration over the list itself.
    for (auto w : std::vector<std::shared_ptr<sessionWindow>>(s().sessions)) w->close();
    // The order matters: the windows close and things settle while the interface still exists,
    // then the harness goes, and only then are the checks withdrawn.
    h->settle();
    h.reset();
    setSystemChecks(nullptr);
  }
  appState& s() { return h->s(); }
  // The reception's listenWhileOpen calls so far.
  int listens() { return receptionSeams(s()).listens; }
  // These tests hold one session at a time, so the first window is the one meant; null once it has
  // closed.
  std::shared_ptr<sessionWindow> window() {
    return s().sessions.empty() ? nullptr : s().sessions.front();
  }
  QWidget* win() { return window() ? window()->win.data() : nullptr; }
  void connect() { runDesktop(s(), usualNetwork(s()), kPeer, "", false); }
  // Matches the title of a status page or of an end page, whichever is up. It waits up to 20 s
  // because the script runs on another task and the page follows later.
  bool shows(const std::string& title) {
    return testing::waitFor(
        [&] { return text(win(), "statusTitle") == title || text(win(), "endTitle") == title; },
        20s);
  }
  // A failed ASSERT leaves only this helper, so the test goes on after a missing button with the
  // failure recorded. The click's direct handlers have run when this returns.
  void press(QWidget* root, const char* name) {
    auto* b = testing::find<QPushButton>(root, name);
    ASSERT_TRUE(b) << name;
    b->click();
  }
  // The IDs listed in the preferences. The passwords themselves are in the store, so tests about
  // saving look at both.
  std::vector<std::string> listed() { return s().app->Prefs().StringList(key::savedPasswords); }
};

// A session that runs on a pipe until the test cuts it; then the engine reports a lost link.
struct admitted {
  // The viewer's end goes to the session under test and the host's end stays with the test, which
  // closes it to end the session.
  std::shared_ptr<attended::testing::pipeStream> hostEnd, viewerEnd;
  admitted() { std::tie(hostEnd, viewerEnd) = attended::testing::sessionPipe(); }
  // What the session returns is ignored and a lost link is reported instead, so a cut looks like a
  // network failure however the session took it.
  base::Error run(const base::Context& c, const attended::Session& session) {
    auto end = viewerEnd;  // the session's thread may outlive this record
    (void)session(c, *end);
    return lostLink();
  }
  // Closing the host's end makes the session on the viewer's end return, and run then reports the
  // loss.
  void cut() { (void)hostEnd->Close(); }
};

// ---- tables ----

TEST(Runner, EndOfRunClassification) {
  testing::harness h;
  appState& s = h.s();
  const std::string closed = "Connection closed. Check the network and try again.";
  // Several errors come twice with one flag changed, to show what that flag does: ErrNoResponse
  // sets byID only with an address, ErrDesktopUnavailable adds the hint about Settings only when
  // receiving, and a lost link changes its title with connected.
  struct row {
    base::Error err;
    bool receive, connected, savedTried, address;
    std::string title, text;
    bool byID, forget;
  } rows[] = {
      {attended::ErrNoResponse, false, false, false, true, "Could not connect",
       "No reply at this address. Test by ID without changing the saved address.", true, false},
      {attended::ErrNoResponse, false, false, false, false, "Could not connect",
       probeMessage(s, attended::ErrNoResponse, false), false, false},
      {rendezvous::ErrBusy, false, true, false, false, "Could not connect",
       "Device busy. Try again later.", false, false},
      {attended::ErrDeclined, false, false, false, false, "Could not connect",
       "The request was declined or expired.", false, false},
      {attended::ErrPasswordFailed, false, false, false, false, "Could not connect",
       "Device password could not be verified. Check the password set on the sharing computer "
       "and reconnect.",
       false, false},
      {attended::ErrPasswordFailed, false, false, true, false, "Could not connect",
       "The saved password is no longer valid. Connect again and enter the current one.", false,
       true},
      {attended::ErrPasswordFailed, true, false, true, false, "Could not connect",
       "Device password could not be verified. Check the password set on the sharing computer "
       "and reconnect.",
       false, false},
      {attended::ErrDesktopUnavailable, false, true, false, false, "Could not connect",
       "Screen capture or control was unavailable.", false, false},
      {attended::ErrDesktopUnavailable, true, true, false, false, "Could not connect",
       "Screen capture or control was unavailable. Open Settings → Permissions and choose Check "
       "again.",
       false, false},
      {base::ErrEOF, false, true, false, false, "Session ended", "The session has ended.", false,
       false},
      {lostLink(), false, true, false, false, "Connection lost", closed, false, false},
      {lostLink(), false, false, false, false, "Could not connect", closed, false, false},
  };
  for (const row& r : rows) {
    endVerdict v = classifyEnd(s, r.err, r.receive, r.connected, r.savedTried, r.address);
    EXPECT_EQ(v.title, r.title) << r.err.Message();
    EXPECT_EQ(v.text, r.text) << r.err.Message();
    EXPECT_EQ(v.byID, r.byID) << r.err.Message();
    EXPECT_EQ(v.forget, r.forget) << r.err.Message();
  }
  // The host's reason for closing an admitted session is told; an unknown one, or one on a
  // lost link or before admission, leaves the usual texts.
  struct closeRow {
    std::string_view reason;
    base::Error err;
    bool connected;
    std::string title, text;
  } closes[] = {
      {attended::EndViewOnly, base::ErrEOF, true, "Session ended",
       "The other computer switched to view only."},
      {attended::EndAccessWithdrawn, base::ErrEOF, true, "Session ended",
       "The other computer stopped sharing its screen."},
      {"end", base::ErrEOF, true, "Session ended", "The session has ended."},
      {"something new", base::ErrEOF, true, "Session ended", "The session has ended."},
      {attended::EndViewOnly, lostLink(), true, "Connection lost", closed},
      {attended::EndViewOnly, attended::ErrDeclined, false, "Could not connect",
       "The request was declined or expired."},
  };
  // The flags for receiving, a saved password and a given address stay false here, so only the
  // error, the connected flag and the reason can change the text.
  for (const closeRow& r : closes) {
    endVerdict v = classifyEnd(s, r.err, false, r.connected, false, false, r.reason);
    EXPECT_EQ(v.title, r.title) << r.reason;
    EXPECT_EQ(v.text, r.text) << r.reason;
  }
}

TEST(Runner, ReceptionRuleAndSmallTexts) {
  testing::harness h;
  appState& s = h.s();
  // The second and third calls pass a verifier to show that it changes nothing once a flag is set.
  // With both flags off it decides between the last two texts.
  EXPECT_EQ(receptionRule(s, true, false, ""), "Password or your approval");
  EXPECT_EQ(receptionRule(s, true, true, "v"), "View only, password or your approval");
  EXPECT_EQ(receptionRule(s, false, true, "v"), "View only, with your approval");
  EXPECT_EQ(receptionRule(s, false, false, "v"), "Password and your approval");
  EXPECT_EQ(receptionRule(s, false, false, ""), "Each request needs your approval");

  // An empty error is the success of a probe, and it has a text of its own.
  EXPECT_EQ(probeMessage(s, {}, false), "Device found. No screen was shared.");
  EXPECT_EQ(probeMessage(s, attended::ErrNoUDPPath, true),
            "Device found, but the networks could not establish a direct UDP connection. Try a "
            "different network.");
  EXPECT_EQ(probeMessage(s, deviceid::ErrInvalidDesktopID, false),
            "Check the ID on the other computer.");
  // Only the first 32 characters are compared, up to the "O" that begins the second sentence.
  EXPECT_EQ(probeMessage(s, attended::ErrWaitingPermissions, true).substr(0, 32),
            "Device found, sharing blocked. O");
  EXPECT_EQ(probeMessage(s, rendezvous::ErrUnavailable, false),
            "Could not reach " + rendezvous::DefaultHost() +
                " for matching. Check your connection or try again later.");
  // A wrapped key mismatch is told as such, not as an unreachable coordinator.
  EXPECT_EQ(probeMessage(s, base::Wrap(rendezvous::ErrKeyMismatch, "join"), false),
            "The coordinator's key has changed, so this connection was not matched. Check the "
            "server and its key in Settings → Access, or ask the server's owner for the new key.");
  // classifyEnd takes its text for these errors from probeMessage, so the end page and the probe
  // must say the same.
  EXPECT_EQ(classifyEnd(s, rendezvous::ErrKeyMismatch, false, false, false, false).text,
            probeMessage(s, rendezvous::ErrKeyMismatch, false));
  // With an own coordinator in use the text names it.
  ASSERT_FALSE(attended::UseServer("meet.example.org", ""));
  // UseServer takes no appState, so its choice is not tied to this harness; it is put back right
  // after the check.
  EXPECT_EQ(probeMessage(s, rendezvous::ErrUnavailable, false),
            "Could not reach meet.example.org for matching. Check your connection or try again "
            "later.");
  (void)attended::UseServer("", "");
  // An error without a text of its own gets the general hint about the adapter.
  EXPECT_EQ(probeMessage(s, base::ErrEOF, false),
            "Check your network adapter and local network permission.");

  // The code is text and not a number, so a leading zero stays.
  EXPECT_EQ(codeGroups("01234567"), "0123 4567");
  EXPECT_EQ(codeGroups(""), "");
  EXPECT_EQ(codeGroups("1234567"), "");
}

TEST(SessionWindows, SizeLabelAndMessageLayout) {
  // 1024 x 768 gives 960 x 692, which is 64 and 76 less. 400 x 380 would give 336 x 304 that way
  // and is held at 360 x 320, and a large area stops at 1180 x 720. An area with a zero side gets
  // that largest size too.
  struct size {
    float w, h;
    QSize want;
  } sizes[] = {{1440, 900, {1180, 720}}, {1024, 768, {960, 692}}, {400, 380, {360, 320}},
               {0, 0, {1180, 720}}, {1440, 0, {1180, 720}}};
  for (const size& r : sizes)
    EXPECT_EQ(sessionWindowSize({r.w, r.h}), r.want) << r.w << "x" << r.h;

  testing::harness h;
  appState& s = h.s();
  // Three IDs for three sources of a label: a name kept in the preferences, a name from the
  // account's list and, for a listed device without a name, the ID in groups of three.
  s.app->Prefs().SetString(std::string(key::deskNamePrefix) + "111111111111", "Studio Mac");
  api::RemoteDevice d;
  d.ZeduvorID = "222222222222";
  d.DeviceName = "Office PC";
  api::RemoteDevice unnamed;
  unnamed.ZeduvorID = "333333333333";
  s.account.list = {d, unnamed};
  EXPECT_EQ(deviceLabel(s, "111111111111"), "Studio Mac");
  EXPECT_EQ(deviceLabel(s, "222222222222"), "Office PC");
  EXPECT_EQ(deviceLabel(s, "333333333333"), "333 333 333 333");
  // Five digits are no device ID, so there are no groups to fall back on and the label is empty.
  EXPECT_EQ(deviceLabel(s, "12345"), "");

  remoteMessageLayout layout;
  // In 400 x 300 the width is 400 less 14 on each side, 372, and the height of 58 is centred at
  // (300 - 58) / 2 = 121. In a height of 40 the widget gets all 40 from the top. A width of 20 has
  // no room for both margins, so the widget shrinks to 0 at the middle, 10.
  struct place {
    QSize area;
    QRect want;
  } places[] = {{{400, 300}, {14, 121, 372, 58}}, {{400, 40}, {14, 0, 372, 40}},
                {{20, 100}, {10, 21, 0, 58}}};
  for (const place& p : places) {
    QWidget* host = kit::Container(new remoteMessageLayout, {new QWidget});
    host->resize(p.area);
    // The layout is run by hand because the host is not shown, and Qt puts off the resize of a
    // hidden widget.
    host->layout()->setGeometry(QRect(QPoint(), p.area));
    EXPECT_EQ(host->layout()->itemAt(0)->widget()->geometry(), p.want) << p.area.width();
    delete host;
  }
  (void)layout;
}

// ---- session windows ----

TEST(SessionWindows, OneWindowPerIDCloseOnceAndTheDock) {
  fixture f;
  // Set before the window is made, since the window takes its size from it: 1024 x 768 gives 960 x
  // 692, as in the table above.
  f.h->shell().area = {1024, 768};
  auto a = sessionWith(f.s(), kPeer);
  // A second request for the same ID returns the window that is already open.
  EXPECT_EQ(sessionWith(f.s(), kPeer), a);
  EXPECT_EQ(a->win->size(), QSize(960, 692));
  EXPECT_EQ(kit::Utf8(a->win->windowTitle()), "123 456 789 012");
  int cancels = 0;
  // Both kinds of callback count their calls, so the second close below shows whether closing
  // twice runs them twice.
  a->cancel = [&] { cancels++; };
  int closedWith = 0;
  a->closeWith.push_back([&] { closedWith++; });
  // The menu-bar mode with its main window hidden loses the Dock icon with the last window.
  f.s().background.icon = true;
  f.s().background.shown = false;
  a->close();
  a->close();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(closedWith, 1);
  EXPECT_TRUE(f.s().sessions.empty());
  // Dock() holds the switches of the icon so far. There must be one, and the last must have turned
  // it off.
  ASSERT_FALSE(f.h->shell().Dock().empty());
  EXPECT_FALSE(f.h->shell().Dock().back());
  // The closed window has left the list, so the same ID gets a new one. The test still holds the
  // old window, so the new one cannot turn up at the same address and look equal by chance.
  auto b = sessionWith(f.s(), kPeer);
  EXPECT_NE(b, a);

  // The end page: without a by-ID action, exactly "Connect again" and "Close".
  int again = 0;
  b->ended("Could not connect", "The request was declined or expired.", [&] { again++; }, nullptr);
  f.h->settle();
  EXPECT_EQ(b->phase, sessionPhase::none);
  EXPECT_EQ(std::string(phaseText(b->phase)), "none");
  EXPECT_EQ(b->detail, "The request was declined or expired.");
  auto buttons = b->pane->findChildren<QPushButton*>();
  // The null last argument above leaves out the by-ID action, so a third button would be a
  // mistake.
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(text(b->win, "zeduvorAgain"), "Connect again");
  f.press(b->win, "zeduvorAgain");
  EXPECT_EQ(again, 1);
  f.s().background.shown = true;  // shown: the Dock stays
  // Counted before the close: an unchanged count means that closing the last window did not touch
  // the Dock.
  size_t docks = f.h->shell().Dock().size();
  f.press(b->win, "closeSession");
  EXPECT_TRUE(f.s().sessions.empty());
  EXPECT_EQ(f.h->shell().Dock().size(), docks);
}

// ---- outgoing runs ----

TEST(Runner, ApprovalWaitShowsTheCodeAndDisconnectShowsNoEndPage) {
  fixture f;
  f.engine.viewers = {[](const base::Context& c, const attended::WaitCallback& wait,
                         const attended::Session&, const attended::PasswordCallback&) {
    // wait returns false when the viewer gives up before the wait begins, and the script then ends
    // like a declined request.
    if (!wait(c, "12345678")) return attended::ErrDeclined;
    // Blocks until the run is cancelled, which keeps the waiting page up for the checks below.
    c.Wait();
    return attended::ErrDeclined;  // what the engine returns when cancelled
  }};
  f.connect();
  ASSERT_TRUE(f.shows("Waiting for approval"));
  EXPECT_EQ(f.window()->phase, sessionPhase::waiting);
  EXPECT_EQ(text(f.win(), "codeLine"), "1234 5678");
  EXPECT_EQ(text(f.win(), "idLine"), "123 456 789 012");
  EXPECT_EQ(text(f.win(), "disconnectButton"), "Cancel");
  // A second connect for the same ID starts nothing.
  f.connect();
  f.h->settle();
  // One engine call and one window after two connects: the second found the first run still open.
  EXPECT_EQ(f.engine.calls, 1);
  EXPECT_EQ(f.s().sessions.size(), 1u);

  // A QPointer, because closing may delete the window. Both a deleted and a hidden window satisfy
  // the check further down.
  QPointer<QWidget> win = f.win();
  f.press(win, "disconnectButton");
  // Things settle before the check, so that an end page that came up late would be noticed.
  f.h->settle(10);
  EXPECT_TRUE(f.s().sessions.empty());
  EXPECT_TRUE(!win || !win->isVisible());
  EXPECT_TRUE(f.s().sessions.empty()) << "no end page";
}

TEST(Runner, PasswordPromptValidatesSavesOnlyAfterAdmissionAndForgetsARejectedOne) {
  fixture f;
  // Guards given, which the scripts fill on the connection task while the test reads it.
  std::mutex mu;
  std::vector<std::string> given;
  admitted session;
  // One script for each connect, in order. password returns the text and whether there was one, so
  // a cancelled page shows up as ok being false.
  f.engine.viewers = {
      // First run: the typed password is refused.
      [&](const base::Context& c, const attended::WaitCallback&, const attended::Session&,
          const attended::PasswordCallback& password) {
        // The code comes without a blank and the page shows it as "8765 4321".
        auto [pw, ok] = password(c, "87654321");
        std::lock_guard<std::mutex> l(mu);
        given.push_back(ok ? pw : "<none>");
        return attended::ErrPasswordFailed;
      },
      // Second: admitted with it, then the host ends the session.
      [&](const base::Context& c, const attended::WaitCallback&, const attended::Session& s,
          const attended::PasswordCallback& password) {
        auto [pw, ok] = password(c, "87654321");
        {
          std::lock_guard<std::mutex> l(mu);
          given.push_back(ok ? pw : "<none>");
        }
        (void)s(c, *std::shared_ptr(session.viewerEnd));
        // An end of stream is not a lost link, so the page says that the session ended and no
        // reconnection starts.
        return base::Error(base::ErrEOF);
      },
      // Third: the saved password is offered without asking, and refused.
      [&](const base::Context& c, const attended::WaitCallback&, const attended::Session&,
          const attended::PasswordCallback& password) {
        // The password must come from the store here; the test goes straight to the end page and
        // types nothing.
        auto [pw, ok] = password(c, "");
        std::lock_guard<std::mutex> l(mu);
        given.push_back(ok ? pw : "<none>");
        return attended::ErrPasswordFailed;
      },
      // Fourth: asks again.
      [&](const base::Context& c, const attended::WaitCallback&, const attended::Session&,
          const attended::PasswordCallback& password) {
        auto [pw, ok] = password(c, "");
        std::lock_guard<std::mutex> l(mu);
        given.push_back(ok ? pw : "<cancelled>");
        return attended::ErrDeclined;
      },
  };
  f.connect();
  ASSERT_TRUE(f.shows("Device password"));
  EXPECT_EQ(f.window()->phase, sessionPhase::password);
  EXPECT_EQ(text(f.win(), "statusText"), "Enter the remote device password · 123 456 789 012");
  EXPECT_EQ(text(f.win(), "codeLine"), "8765 4321");
  auto* entry = testing::find<QLineEdit>(f.win(), "passwordEntry");
  auto* save = testing::find<QCheckBox>(f.win(), "saveCheck");
  ASSERT_TRUE(entry && save);
  EXPECT_FALSE(save->isChecked());
  // Eleven characters, one short of the minimum. The page has to stay up with the reason, and the
  // engine gets no answer yet.
  entry->setText("eleven char");
  f.press(f.win(), "actionButton");
  EXPECT_EQ(text(f.win(), "errorLabel"), "Enter the device password (at least 12 characters).");
  EXPECT_EQ(f.window()->phase, sessionPhase::password);
  // Saving is asked for together with a password that the first script refuses, so a save made
  // before admission would show up below.
  entry->setText(kit::Q(kPassword));
  save->setChecked(true);
  f.press(f.win(), "actionButton");
  ASSERT_TRUE(f.shows("Could not connect"));
  EXPECT_EQ(text(f.win(), "endText"),
            "Device password could not be verified. Check the password set on the sharing "
            "computer and reconnect.");
  // Leaves time for a mistaken save to arrive before the list and the store are checked for being
  // empty.
  f.h->settle(5);
  EXPECT_TRUE(f.listed().empty()) << "refused: not saved";
  EXPECT_EQ(f.store->Size(), 0u);

  // Again, and admitted: saved now.
  f.press(f.win(), "zeduvorAgain");
  ASSERT_TRUE(f.shows("Device password"));
  testing::find<QLineEdit>(f.win(), "passwordEntry")->setText(kit::Q(kPassword));
  testing::find<QCheckBox>(f.win(), "saveCheck")->setChecked(true);
  // Return in the entry is the other way to submit; the first run used the button.
  QTest::keyClick(testing::find<QLineEdit>(f.win(), "passwordEntry"), Qt::Key_Return);
  ASSERT_TRUE(testing::waitFor([&] { return f.window()->phase == sessionPhase::connected; }, 20s));
  // Waited for separately, because the save follows the admission and need not be finished when
  // the phase changes.
  ASSERT_TRUE(testing::waitFor([&] { return !f.listed().empty(); }, 20s));
  EXPECT_EQ(f.listed(), std::vector<std::string>{kPeer});
  EXPECT_EQ(f.store->Load(kPeer).value_or(""), kPassword);
  // Closing the host's end lets the second script return from its session, and it then reports the
  // end of the stream.
  session.cut();
  ASSERT_TRUE(f.shows("Session ended"));

  // The saved password goes without asking; refused, it is forgotten.
  f.press(f.win(), "zeduvorAgain");
  ASSERT_TRUE(f.shows("Could not connect"));
  EXPECT_EQ(text(f.win(), "endText"),
            "The saved password is no longer valid. Connect again and enter the current one.");
  // Forgetting has to clear both places, the ID in the preferences and the password in the store.
  ASSERT_TRUE(testing::waitFor([&] { return f.listed().empty() && f.store->Size() == 0; }, 20s));
  f.press(f.win(), "zeduvorAgain");
  // With nothing saved any more the page asks again, which also shows that the forgotten password
  // is not offered from memory.
  ASSERT_TRUE(f.shows("Device password"));
  // Typed with "Save" checked, then cancelled: nothing saved.
  testing::find<QLineEdit>(f.win(), "passwordEntry")->setText(kit::Q(kPassword));
  testing::find<QCheckBox>(f.win(), "saveCheck")->setChecked(true);
  f.press(f.win(), "disconnectButton");
  // The fourth answer has to arrive before the last checks, or they would pass while the cancelled
  // run was still under way.
  ASSERT_TRUE(testing::waitFor(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return given.size() == 4;
      },
      20s));
  f.h->settle(5);
  EXPECT_TRUE(f.listed().empty());
  std::lock_guard<std::mutex> l(mu);
  // The third password is the one offered without a page; the last entry shows that cancelling
  // gave the engine no password although one was typed.
  EXPECT_EQ(given, (std::vector<std::string>{kPassword, kPassword, kPassword, "<cancelled>"}));
}

// A keyring that refuses (locked, nobody at its prompt): the session goes ahead, nothing is
// listed, and the next password page for the device says why. A computer without a keyring
// offers no "Save on this computer" and says so.
TEST(Runner, ARefusedSaveIsToldOnThePasswordPageAndNoKeyringOffersNoSave) {
  fixture f;
  // The store refuses to save and gives a locked keyring as its reason, which is the text expected
  // on the next page.
  f.store->SetRefuse(true);
  f.store->SetRefusal(platform::ErrKeyringLocked);
  admitted session;
  f.engine.viewers = {[&](const base::Context& c, const attended::WaitCallback&,
                          const attended::Session& s, const attended::PasswordCallback& password) {
    // There is a single script, so it serves the second connect too.
    auto [pw, ok] = password(c, "87654321");
    if (!ok) return attended::ErrDeclined;
    (void)s(c, *std::shared_ptr(session.viewerEnd));
    return base::Error(base::ErrEOF);
  }};
  f.connect();
  ASSERT_TRUE(f.shows("Device password"));
  // The line exists but is hidden, since no earlier save has failed.
  EXPECT_TRUE(testing::find<QLabel>(f.win(), "errorLabel")->isHidden());
  testing::find<QLineEdit>(f.win(), "passwordEntry")->setText(kit::Q(kPassword));
  testing::find<QCheckBox>(f.win(), "saveCheck")->setChecked(true);
  f.press(f.win(), "actionButton");
  // The session must be admitted although its password cannot be stored.
  ASSERT_TRUE(testing::waitFor([&] { return f.window()->phase == sessionPhase::connected; }, 20s));
  // The failed save is noted only after admission, so it is waited for like a successful one.
  ASSERT_TRUE(testing::waitFor([&] { return !saveProblem(f.s(), kPeer).empty(); }, 20s));
  EXPECT_TRUE(f.listed().empty());
  EXPECT_EQ(f.store->Size(), 0u);
  session.cut();
  ASSERT_TRUE(f.shows("Session ended"));

  f.press(f.win(), "zeduvorAgain");
  ASSERT_TRUE(f.shows("Device password"));
  // The problem was kept for this device and is handed to the new page as its error, so it shows
  // before anything is typed.
  EXPECT_EQ(text(f.win(), "errorLabel"), "Could not save the password: the keyring stayed locked");
  EXPECT_FALSE(testing::find<QLabel>(f.win(), "errorLabel")->isHidden());
  // A locked keyring still exists, so the user may try to save again.
  EXPECT_TRUE(testing::find<QCheckBox>(f.win(), "saveCheck"));
  f.press(f.win(), "disconnectButton");
  f.h->settle(5);
}

TEST(Runner, NoKeyringOffersNoSave) {
  // A keychain that reports itself as unavailable, holds nothing and stores nothing.
  struct noKeyring final : platform::Keychain {
    std::optional<std::string> Load(const std::string&) override { return std::nullopt; }
    bool Save(const std::string&, const std::string&) override { return false; }
    void Remove(const std::string&) override {}
    bool Available() override { return false; }
  };
  fixture f;
  auto vault = std::make_shared<keychain>(std::make_shared<noKeyring>());
  // Probed and put in place before the connect, so the password page is built with the answer
  // already known.
  vault->probe();
  f.s().vault = vault;
  f.engine.viewers = {[&](const base::Context& c, const attended::WaitCallback&,
                          const attended::Session&, const attended::PasswordCallback& password) {
    (void)password(c, "87654321");
    return attended::ErrDeclined;
  }};
  f.connect();
  ASSERT_TRUE(f.shows("Device password"));
  // The note stands where the check would be; the page builds one or the other.
  EXPECT_FALSE(testing::find<QCheckBox>(f.win(), "saveCheck"));
  EXPECT_EQ(text(f.win(), "noKeyringText"),
            "This computer has no keyring, so passwords are not saved here.");
  f.press(f.win(), "disconnectButton");
  f.h->settle(5);
}

TEST(Runner, EitherModeThePeersAcceptEmptiesThePasswordEntry) {
  fixture f;
  admitted session;
  // Set on the engine's task and called from the test's thread, so mu guards it.
  base::CancelFunc accept;
  std::mutex mu;
  std::atomic<bool> answered{false};
  f.engine.viewers = {[&](const base::Context& c, const attended::WaitCallback&,
                          const attended::Session& s, const attended::PasswordCallback& password) {
    // The flag says that the other side may also accept by hand, so the page shows the wait for
    // approval together with an entry. Cancelling req ends only the question; the run goes on
    // under c.
    auto [req, cancel] = base::WithCancel(attended::withFlag(c, attended::acceptableKey));
    {
      std::lock_guard<std::mutex> l(mu);
      accept = cancel;
    }
    auto [pw, ok] = password(req, "11112222");
    // True when the question ended without a password, which is what acceptance on the other side
    // should cause.
    answered = !ok;
    return session.run(c, s);
  }};
  f.connect();
  ASSERT_TRUE(f.shows("Waiting for approval"));
  // The grouped ID has 15 characters, and the line break after it makes 16.
  EXPECT_EQ(text(f.win(), "statusText").substr(0, 16), "123 456 789 012\n");
  // A QPointer, since the page may be removed before the test looks again. An entry that is gone
  // and one that was emptied both pass.
  QPointer<QLineEdit> entry = testing::find<QLineEdit>(f.win(), "passwordEntry");
  ASSERT_TRUE(entry);
  entry->setText("half typed password");
  {
    // The page is up, so the script is already past the lines that set accept.
    std::lock_guard<std::mutex> l(mu);
    accept();  // the host's user accepted first
  }
  ASSERT_TRUE(testing::waitFor([&] { return !entry || entry->text().isEmpty(); }, 20s));
  ASSERT_TRUE(testing::waitFor([&] { return f.window()->phase == sessionPhase::connected; }, 20s));
  EXPECT_TRUE(answered);
  session.cut();
  // Admitted by approval alone: a lost link is not reconnected.
  ASSERT_TRUE(f.shows("Connection lost"));
  EXPECT_EQ(text(f.win(), "endText"), "Connection closed. Check the network and try again.");
  EXPECT_EQ(f.window()->phase, sessionPhase::none);
  EXPECT_TRUE(testing::find<QPushButton>(f.win(), "zeduvorAgain"));
}

// The outgoing session on its own: what it tells, in order, each on the UI thread; the answer
// reaches the engine only while its question is open; the view comes already running.
TEST(OutgoingSession, TellsWaitingQuestionAdmissionAndEndInOrderOnTheUIThread) {
  fixture f;
  admitted session;
  // Starts as true, so the last check passes only if the handler of ended ran and its answer was
  // turned down.
  std::atomic<bool> answeredLate{true};
  f.engine.viewers = {[&](const base::Context& c, const attended::WaitCallback& wait,
                          const attended::Session& s, const attended::PasswordCallback& password) {
    auto [req, cancel] = base::WithCancel(c);
    base::ScopeExit end([cancel] { cancel(); });
    // The wait comes before the password, and the expected list at the end follows that order.
    if (!wait(req, "24681357")) return base::Error(attended::ErrDeclined);
    auto [pw, ok] = password(req, "");
    if (!ok || pw != kPassword) return base::Error(attended::ErrPasswordFailed);
    return session.run(c, s);
  }};
  QWidget parent;
  // Made under a bare widget and not in a session window, so its signals are seen apart from any
  // page.
  auto* o = new outgoingSession(f.s(), usualNetwork(f.s()), kPeer, "", std::nullopt, &parent);
  std::vector<std::string> told;
  bool onUI = true;
  // Keeps the order of the signals. Once one of them arrives on another thread, onUI stays false
  // for good.
  auto note = [&](std::string what) {
    onUI = onUI && QThread::currentThread() == qApp->thread();
    told.push_back(std::move(what));
  };
  std::shared_ptr<screenView> view;
  base::Error end;
  QObject::connect(o, &outgoingSession::phase, o, [&](sessionPhase p, const std::string& code) {
    note(std::string(phaseText(p)) + " " + code);
  });
  // The answer is given from inside the signal, so the question must already be open when it is
  // emitted.
  QObject::connect(o, &outgoingSession::passwordAsked, o, [&](const std::string&, bool accept) {
    note(accept ? "password or approval" : "password");
    EXPECT_TRUE(o->answer(kPassword, false));
  });
  QObject::connect(o, &outgoingSession::admitted, o, [&](std::shared_ptr<screenView> v) {
    note("admitted");
    view = v;
  });
  // Answers once more after the end, when no question is left to take it.
  QObject::connect(o, &outgoingSession::ended, o, [&](const base::Error& err) {
    note("ended");
    end = err;
    answeredLate = o->answer(kPassword, false);
  });
  // Started only after the handlers are connected, so the first signals cannot be missed.
  o->start();
  ASSERT_TRUE(testing::waitFor([&] { return view != nullptr; }, 20s));
  // Not built by anybody, the view already runs its stream: the host reads the first wish.
  EXPECT_FALSE(view->surface);
  EXPECT_FALSE(view->live.IsDone());
  EXPECT_TRUE(o->wasConnected());
  EXPECT_EQ(o->lastSecret(), kPassword);
  session.cut();
  ASSERT_TRUE(testing::waitFor([&] { return !told.empty() && told.back() == "ended"; }, 20s));
  // Each phase is noted with a blank and its code, which leaves a blank at the end where there is
  // no code. The plain "password" comes from the question and shows that approval was not offered
  // with it.
  EXPECT_EQ(told, (std::vector<std::string>{"waiting for approval 24681357",
                                            "password needed ", "password", "connected ",
                                            "admitted", "ended"}));
  EXPECT_TRUE(onUI);
  EXPECT_TRUE(attended::Lost(end));
  EXPECT_FALSE(answeredLate) << "no question is open once the run ended";
}

// The view-only rule holds for requests too: a sandboxed computer offers viewing only, whatever
// the preference says.
TEST(Runner, ASandboxedHostOffersViewingOnlyWhateverThePreference) {
  fixture f;
  f.h->shell().sandboxed = true;
  // Full control is allowed by the preference, so only the sandbox can be what limits the request
  // to viewing.
  f.s().app->Prefs().SetBool(key::viewOnly, false);
  f.engine.hostScript = [&](const base::Context& c, const attended::Ready& ready,
                            const attended::Confirm& confirm, const attended::Session&) {
    // ready tells that the listener is up, and confirm then blocks until the page is answered or
    // the request is cancelled.
    ready();
    auto [req, cancel] = base::WithCancel(c);
    base::ScopeExit end([cancel] { cancel(); });
    (void)confirm(req, "24681357");
    return base::Error(attended::ErrDeclined);
  };
  // An incoming request shows in the main window and not in a session window, so the remote tab is
  // opened first.
  showRemoteTab(f.s());
  runDesktop(f.s(), usualNetwork(f.s()), "999888777666", "", true);
  QWidget* main = f.s().window;
  ASSERT_TRUE(testing::waitFor(
      [&] { return text(main, "statusTitle") == "Allow screen viewing?"; }, 20s));
  EXPECT_EQ(text(main, "statusText"),
            "Only your displays will be shared. Keyboard and mouse control are off. Accept only if "
            "you are expecting this person. A network address does not verify identity.");
  // Declining lets confirm return, so the script can finish before the fixture goes.
  f.press(main, "disconnectButton");
}

TEST(Runner, ALostPasswordSessionReconnectsWithoutAskingUntilItsWindowCloses) {
  fixture f;
  admitted first;
  std::mutex mu;
  std::vector<std::string> given;
  // Every attempt after the first run ends like this, as a lost link and not as a refusal, so
  // trying again is right.
  base::Error hostAway = lostLink();
  f.engine.viewers = {
      [&](const base::Context& c, const attended::WaitCallback&, const attended::Session& s,
          const attended::PasswordCallback& password) {
        auto [pw, ok] = password(c, "");
        if (!ok) return attended::ErrDeclined;
        return first.run(c, s);
      },
      // Every reconnection attempt: the password is offered without asking; the host is away.
      [&](const base::Context& c, const attended::WaitCallback&, const attended::Session&,
          const attended::PasswordCallback& password) {
        auto [pw, ok] = password(c, "");
        std::lock_guard<std::mutex> l(mu);
        // Kept for each attempt, to show below that the password went along each time without a
        // page.
        given.push_back(ok ? pw : "<none>");
        return hostAway;
      },
  };
  f.connect();
  ASSERT_TRUE(f.shows("Device password"));
  testing::find<QLineEdit>(f.win(), "passwordEntry")->setText(kPassword.c_str());
  f.press(f.win(), "actionButton");
  ASSERT_TRUE(testing::waitFor([&] { return f.window()->phase == sessionPhase::connected; }, 20s));
  QWidget* win = f.win();
  // Any number that is easy to recognise will do: it has to turn up in lost->screen after the cut,
  // so the display being watched outlives the view.
  f.window()->view->wish.Screen = 7;
  first.cut();
  ASSERT_TRUE(f.shows("Connection lost"));
  EXPECT_EQ(text(win, "statusText"), "Reconnecting…");
  EXPECT_EQ(text(win, "disconnectButton"), "Cancel");
  EXPECT_EQ(f.window()->phase, sessionPhase::connecting);
  ASSERT_TRUE(f.window()->lost);
  EXPECT_EQ(f.window()->lost->screen, 7u);

  // Every 3 s an attempt, on the same window, until 300 s after the loss.
  for (int attempt = 1; attempt <= 3; attempt++) {
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    f.clock.Advance(3s);
    ASSERT_TRUE(testing::waitFor([&] { return f.engine.calls == attempt + 1; }, 20s));
    // Asleep again means that the failed attempt has been dealt with and the next wait has begun.
    ASSERT_TRUE(testing::waitFor([&] { return f.clock.Sleepers() == 1; }, 20s));
    EXPECT_EQ(f.window()->win, win);
    EXPECT_EQ(text(win, "statusTitle"), "Connection lost");
  }
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(given, std::vector<std::string>(3, kPassword));
    // The attempts go by ID, so the address stays empty.
    EXPECT_EQ(f.engine.addresses.back(), "");
  }
  EXPECT_FALSE(testing::find<QLineEdit>(win, "passwordEntry")) << "never asked";
  // Three attempts took 9 s, and another 300 s goes past the limit. The sleeping wait still wakes
  // for one last attempt, the fifth call in all, and its failure is final.
  f.clock.Advance(300s);
  ASSERT_TRUE(testing::waitFor([&] { return f.engine.calls == 5; }, 20s));
  ASSERT_TRUE(f.shows("Could not connect"));
  EXPECT_EQ(text(win, "endText"), "Connection closed. Check the network and try again.");
  // The record of the lost session is dropped together with the hope of getting it back.
  EXPECT_FALSE(f.window()->lost);
  EXPECT_EQ(f.window()->phase, sessionPhase::none);
}

TEST(Runner, AReconnectionRefusedByThePasswordStopsAndForgetsNothing) {
  fixture f;
  admitted first;
  f.engine.viewers = {
      [&](const base::Context& c, const attended::WaitCallback&, const attended::Session& s,
          const attended::PasswordCallback& password) {
        auto [pw, ok] = password(c, "");
        return first.run(c, s);
      },
      [&](const base::Context& c, const attended::WaitCallback&, const attended::Session&,
          const attended::PasswordCallback& password) {
        (void)password(c, "");
        // A refusal is an answer and not a lost link, so it ends the attempts at once.
        return attended::ErrPasswordFailed;
      },
  };
  (void)savePassword(f.s(), base::Background(), kPeer, kPassword);
  f.connect();
  // No page needs to be filled in, because the password was saved before the connect.
  ASSERT_TRUE(testing::waitFor([&] { return f.window()->phase == sessionPhase::connected; }, 20s));
  first.cut();
  ASSERT_TRUE(f.shows("Connection lost"));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(3s);
  ASSERT_TRUE(f.shows("Could not connect"));
  // This is the text that classifyEnd gives when no saved password was tried, and with it forget
  // stays false.
  EXPECT_EQ(text(f.win(), "endText"),
            "Device password could not be verified. Check the password set on the sharing "
            "computer and reconnect.");
  f.h->settle(5);
  EXPECT_EQ(f.listed(), std::vector<std::string>{kPeer});
  // "Cancel" during the 3 s wait stops the timer: no attempt, the window closes.
}

TEST(Runner, CancelDuringTheReconnectionWaitStartsNothing) {
  fixture f;
  admitted first;
  f.engine.viewers = {[&](const base::Context& c, const attended::WaitCallback&,
                          const attended::Session& s, const attended::PasswordCallback& password) {
    auto [pw, ok] = password(c, "");
    return first.run(c, s);
  }};
  (void)savePassword(f.s(), base::Background(), kPeer, kPassword);
  f.connect();
  ASSERT_TRUE(testing::waitFor([&] { return f.window()->phase == sessionPhase::connected; }, 20s));
  first.cut();
  ASSERT_TRUE(f.shows("Connection lost"));
  // The cancel has to come while the wait is running, so the test first makes sure that it has
  // begun.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.press(f.win(), "disconnectButton");
  f.h->settle(5);
  EXPECT_TRUE(f.s().sessions.empty());
  // Goes past the end of the cancelled wait: a timer left alive would now make the second call
  // that the count rules out.
  f.clock.Advance(3s);
  f.h->settle(10);
  EXPECT_EQ(f.engine.calls, 1);
  EXPECT_TRUE(f.s().sessions.empty());
}

// ---- incoming runs ----

TEST(Runner, RequestPageShowsTheCodeAndAcceptAdmits) {
  // The pipe outlives the interface: the host's task may still read it while the fixture ends.
  admitted session;
  fixture f;
  std::atomic<bool> accepted{false};
  f.engine.hostScript = [&](const base::Context& c, const attended::Ready& ready,
                            const attended::Confirm& confirm, const attended::Session& s) {
    ready();
    // req lives only as long as the question, and the cancel at the end of the scope tells the
    // interface that the request is over.
    auto [req, cancel] = base::WithCancel(c);
    base::ScopeExit end([cancel] { cancel(); });
    if (!confirm(req, "24681357")) return attended::ErrDeclined;
    accepted = true;
    (void)s(c, *std::shared_ptr(session.hostEnd));
    return base::Error();
  };
  showRemoteTab(f.s());
  // The true makes it a receiving run; the empty address is not used in that direction.
  runDesktop(f.s(), usualNetwork(f.s()), "999888777666", "", true);
  QWidget* main = f.s().window;
  ASSERT_TRUE(
      testing::waitFor([&] { return text(main, "statusTitle") == "Allow remote control?"; }, 20s));
  EXPECT_EQ(text(main, "codeLine"), "2468 1357");
  std::string body = text(main, "statusText");
  // Searched for within the text and not compared whole, so the sentences before it are left open.
  EXPECT_NE(body.find(" Accept only if you are expecting this person. A network address does "
                      "not verify identity."),
            std::string::npos);
  // The same button serves both states: it declines while the question is open and disconnects
  // once the session runs.
  EXPECT_EQ(text(main, "disconnectButton"), "Decline");
  f.press(main, "actionButton");
  ASSERT_TRUE(testing::waitFor(
      [&] { return text(main, "statusTitle") == "Remote control is active"; }, 20s));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(text(main, "disconnectButton"), "Disconnect");
  // Disconnect: back on the remote tab.
  int before = f.listens();
  f.press(main, "disconnectButton");
  (void)session.viewerEnd->Close();
  // A workspace and more listen calls than before show that the remote tab is back and receives
  // again.
  ASSERT_TRUE(testing::waitFor([&] { return f.s().workspace && f.listens() > before; }, 20s));
}

TEST(Runner, SessionEndReasons) {
  struct row {
    base::Error err;
    bool endedHere;
    std::string reason;
  };
  // The last argument of ApplicationError says whether the other side closed the connection. With
  // false the end counts as made here, although the row does not set endedHere.
  const row rows[] = {
      {{}, true, "ended on this computer"},
      {base::ErrCanceled, false, "ended on this computer"},
      {base::Error(std::make_shared<quic::ApplicationError>(0, "", false)), false,
       "ended on this computer"},
      {base::Error(std::make_shared<quic::ApplicationError>(0, "", true)), false,
       "ended by the other computer"},
      {base::Error(std::make_shared<quic::ApplicationError>(0, "window closed", true)), false,
       "ended by the other computer: window closed"},
      {{}, false, "ended by the other computer"},
      {lostLink(), false, "connection lost: " + lostLink().Message()},
      {attended::ErrDesktopUnavailable, false, attended::ErrDesktopUnavailable.Message()},
  };
  for (const row& r : rows) EXPECT_EQ(sessionEndReason(r.err, r.endedHere), r.reason);
  // Both lines are complete, so the second also shows that an empty kind leaves no double blank.
  EXPECT_EQ(sessionEndLine("approved", true, "10.201.0.7:4000", 42s, "ended on this computer"),
            "Direct approved session ended: sharing, peer 10.201.0.7:4000, 42 s, ended on this "
            "computer");
  EXPECT_EQ(sessionEndLine("", false, "123456789012", 0s, "connection lost: timeout"),
            "Direct session ended: viewing, peer 123456789012, 0 s, connection lost: timeout");
}

// A shared session ended by the peer, by the user and by a lost network: one line each in the
// desktop log, with its reason.
TEST(Runner, EverySessionEndIsLoggedOnceWithItsReason) {
  enum class how { peer, user, lost };
  // Each way of ending gets a fresh fixture, so the log lines of one turn cannot count in the
  // next.
  for (how h : {how::peer, how::user, how::lost}) {
    SCOPED_TRACE(int(h));
    fixture f;
    // Replaces the default share. Two of the cases return at once with their error; the user's
    // case stays up until the run is cancelled from the page.
    direct(f.s()).engine.share = [h](const base::Context& c, attended::SessionStream&, bool,
                                     const attended::PictureMode&, const attended::Extras*) {
      if (h == how::peer) {
        return base::Error(std::make_shared<quic::ApplicationError>(0, "", true));
      }
      if (h == how::lost) return lostLink();
      c.Wait();
      return base::Error(base::ErrCanceled);
    };
    admitted session;
    f.engine.hostScript = [&](const base::Context& c, const attended::Ready& ready,
                              const attended::Confirm& confirm, const attended::Session& s) {
      ready();
      auto [req, cancel] = base::WithCancel(c);
      base::ScopeExit end([cancel] { cancel(); });
      if (!confirm(req, "24681357")) return attended::ErrDeclined;
      // Passes on what the session returns, so the error from share is also how the run ends.
      return s(c, *std::shared_ptr(session.hostEnd));
    };
    showRemoteTab(f.s());
    runDesktop(f.s(), usualNetwork(f.s()), "999888777666", "", true);
    QWidget* main = f.s().window;
    ASSERT_TRUE(testing::waitFor(
        [&] { return text(main, "statusTitle") == "Allow remote control?"; }, 20s));
    f.press(main, "actionButton");
    // Only this case has to be ended from the page. The other two end by themselves, perhaps
    // before their active page could be seen.
    if (h == how::user) {
      ASSERT_TRUE(testing::waitFor(
          [&] { return text(main, "statusTitle") == "Remote control is active"; }, 20s));
      f.press(main, "disconnectButton");
    }
    auto ends = [&] {
      std::vector<std::string> out;
      // Lines about a start do not contain "session ended", so only the ends are counted.
      for (const std::string& l : f.h->logLines()) {
        if (l.find("session ended") != std::string::npos) out.push_back(l);
      }
      return out;
    };
    ASSERT_TRUE(testing::waitFor([&] { return !ends().empty(); }, 20s));
    // Once the first line is there, a second one for the same session still gets time to appear.
    f.h->settle(5);
    std::vector<std::string> lines = ends();
    ASSERT_EQ(lines.size(), 1u);
    // For a lost link only the beginning is compared, because the error's own message follows it.
    const std::string want = h == how::peer   ? ", ended by the other computer"
                             : h == how::user ? ", ended on this computer"
                                              : ", connection lost: ";
    EXPECT_NE(lines[0].find("Direct approved session ended: sharing, peer "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    std::vector<std::string> all = f.h->logLines();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& l) {
      return l.find("Direct approved session started") != std::string::npos;
    }));
  }
}

TEST(ConnectPage, TheIDEntryGroupsAsTyped) {
  // The cursor has to stay behind the same number of digits: "1234" with the cursor at 4 becomes
  // "123 4" with it at 5. Text with letters or dashes, or with thirteen digits, comes back
  // unchanged.
  struct row {
    std::string text;
    int cursor;
    std::string grouped;
    int at;
  };
  const row rows[] = {
      {"1", 1, "1", 1},
      {"1234", 4, "123 4", 5},
      {"123456789012", 12, "123 456 789 012", 15},
      {"123 4567", 8, "123 456 7", 9},
      {"12 34", 2, "123 4", 2},        // the cursor stays after the same digit
      {"123 456", 4, "123 456", 3},    // a blank typed at a group's end is no digit
      {"", 0, "", 0},
      {"ORVU ZEDUVOR / 123 456 789 012", 30, "ORVU ZEDUVOR / 123 456 789 012", 30},
      {"123-456-789-012", 15, "123-456-789-012", 15},
      {"1234567890123", 13, "1234567890123", 13},  // too long: left for the check to say so
  };
  for (const row& r : rows) {
    auto [text, at] = groupedEntry(r.text, r.cursor);
    EXPECT_EQ(text, r.grouped) << r.text;
    EXPECT_EQ(at, r.at) << r.text;
  }
  fixture f;
  showRemoteTab(f.s());
  auto* entry = testing::find<QLineEdit>(f.s().window, "remoteID");
  ASSERT_TRUE(entry);
  entry->clear();
  // Typed key by key, so the entry is regrouped after each one. A misplaced cursor would put the
  // following digits in the wrong order.
  QTest::keyClicks(entry, "1234567");
  EXPECT_EQ(kit::Utf8(entry->text()), "123 456 7");
  QTest::keyClicks(entry, "89012");
  EXPECT_EQ(kit::Utf8(entry->text()), "123 456 789 012");
  // Twelve digits and three blanks put the cursor at the end, 15.
  EXPECT_EQ(entry->cursorPosition(), 15);
}

TEST(Runner, ARequestWhilePausedReturnsToTheRemoteTabWithReceptionRunning) {
  fixture f([](kit::Preferences& p) { p.SetBool(key::pauseIncoming, true); });
  std::atomic<int> asked{0};
  f.engine.hostScript = [&](const base::Context& c, const attended::Ready& ready,
                            const attended::Confirm& confirm, const attended::Session&) {
    ready();
    auto [req, cancel] = base::WithCancel(c);
    // Nobody presses anything in this test, so the pause alone has to answer the question.
    bool ok = confirm(req, "24681357");
    cancel();
    // Counted after confirm has returned, so the test waits for an answer and not just for the
    // question.
    asked++;
    if (!ok) c.Wait();  // the run is cancelled: the engine returns with it
    return attended::ErrDeclined;
  };
  showRemoteTab(f.s());
  auto home = f.s().workspace;
  int before = f.listens();
  runDesktop(f.s(), usualNetwork(f.s()), "999888777666", "", true);
  ASSERT_TRUE(testing::waitFor([&] { return asked == 1; }, 20s));
  // Another workspace than home shows that the remote tab was built anew and is not simply the one
  // from before the request.
  ASSERT_TRUE(testing::waitFor([&] { return f.s().workspace && f.s().workspace != home; }, 20s));
  EXPECT_GT(f.listens(), before) << "the remote tab listens again";
  EXPECT_EQ(text(f.s().window, "statusTitle"), "<none>");
  EXPECT_TRUE(testing::find<QLineEdit>(f.s().window, "remoteID"));
}

TEST(Runner, AVerifiedRequestIsAdmittedOnlyWhileTheSettingsStillAllowIt) {
  for (bool viewOnlyLater : {false, true}) {
    // Password login needs both entries. grantFor gets the preferences with the verifier already
    // in them.
    fixture f([](kit::Preferences& p) {
      p.SetString(key::desktopZeduvorionSCRAMv1, "verifier");
      p.SetString(key::desktopPasswordLoginV1, grantFor(p));
    });
    // -1 stands for not yet answered, so 0 for a refusal can be told apart from it.
    std::atomic<int> answer{-1};
    admitted session;
    f.engine.hostScript = [&](const base::Context& c, const attended::Ready& ready,
                              const attended::Confirm& confirm, const attended::Session& s) {
      ready();
      // The flag marks a request whose password has already been verified; confirm answers it
      // without a page, so the code may be empty.
      auto [req, cancel] = base::WithCancel(attended::withFlag(c, attended::verifiedKey));
      bool ok = confirm(req, "");
      cancel();
      answer = ok;
      if (!ok) {
        c.Wait();
        return base::Error(base::ErrCanceled);
      }
      (void)s(c, *std::shared_ptr(session.hostEnd));
      return base::Error();
    };
    showRemoteTab(f.s());
    runDesktop(f.s(), usualNetwork(f.s()), "999888777666", "", true);
    // Changed once the run has started, so the answer must go by the setting as it is when the
    // request arrives, not as it was at the start.
    if (viewOnlyLater) f.s().app->Prefs().SetBool(key::viewOnly, true);
    ASSERT_TRUE(testing::waitFor([&] { return answer != -1; }, 20s));
    EXPECT_EQ(answer, viewOnlyLater ? 0 : 1);
    if (!viewOnlyLater) {
      ASSERT_TRUE(testing::waitFor(
          [&] { return text(f.s().window, "statusTitle") == "Remote control is active"; }, 20s));
      std::vector<std::string> log = f.h->logLines();
      // The log names how the session was admitted: "password" here, "approved" when someone
      // pressed the button.
      bool started = std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("Direct password session started") != std::string::npos;
      });
      EXPECT_TRUE(started);
      f.press(f.s().window, "disconnectButton");
      (void)session.viewerEnd->Close();
    } else {
      EXPECT_EQ(text(f.s().window, "statusTitle"), "<none>") << "no page";
      // The refused script still waits for its context, so the reception has to be stopped before
      // the fixture can end.
      stopIncoming(f.s());
    }
    f.h->settle(5);
  }
}

TEST(Runner, AListenerThatFailsBeforeAnyRequestLeavesTheStatus) {
  fixture f;
  // The status reaches the incoming badge (and the status dot and the menu-bar item with it).
  QLabel badge;
  followIncoming(f.s(), &badge);
  // Returns without calling ready or confirm, as a listener that fails before it is up.
  f.engine.hostScript = [](const base::Context&, const attended::Ready&, const attended::Confirm&,
                           const attended::Session&) { return lostLink(); };
  runDesktop(f.s(), usualNetwork(f.s()), "999888777666", "", true);
  // The badge stays empty until the failure has travelled from the engine's task to the interface.
  ASSERT_TRUE(testing::waitFor([&] { return !badge.text().isEmpty(); }, 20s));
  EXPECT_EQ(kit::Utf8(badge.text()), "Unavailable · check network");
  EXPECT_EQ(kit::ImportanceOf(&badge), kit::Importance::Warning);
  EXPECT_FALSE(listening(f.s()));
}

TEST(Runner, AListenerThatEndsBeforeAnyRequestLeavesNoWidgetsBehind) {
  // The run's host pane and its Disconnect button only reach the window with a request.
  auto left = [] {
    // Goes through every widget of the application. A Disconnect button counts only without a
    // parent, since one with a parent belongs to a page that is shown.
    int n = 0;
    for (QWidget* w : QApplication::allWidgets()) {
      if (w->objectName() == "hostPane" || (w->objectName() == "disconnectButton" && !w->parent()))
        n++;
    }
    return n;
  };
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "reception stopped" : "the listener failed");
    fixture f;
    // Two flags make the script and the test take turns: the script sets listening, the test
    // looks, and seen then lets the script go on.
    std::atomic<bool> listening{false}, seen{false};
    f.engine.hostScript = [&](const base::Context& c, const attended::Ready& ready,
                              const attended::Confirm&, const attended::Session&) {
      ready();
      listening = true;
      // The listener ends once the test has looked at the window while it listens.
      while (!seen && !c.Err()) std::this_thread::sleep_for(1ms);
      if (!stopped) return lostLink();
      c.Wait();
      return base::Error(base::ErrCanceled);
    };
    showRemoteTab(f.s());
    f.h->settle();
    // The later counts are compared with this one and not with zero, so widgets left from
    // elsewhere do not matter.
    int before = left();
    runDesktop(f.s(), usualNetwork(f.s()), "999888777666", "", true);
    ASSERT_TRUE(testing::waitFor([&] { return listening.load(); }, 20s));
    f.h->settle();
    // The widgets are made ahead while the listener waits, so there is something that could be
    // left behind.
    EXPECT_GT(left(), before);
    seen = true;
    // Here the script waits for its context after seen, so stopping the reception is what ends it.
    if (stopped) stopIncoming(f.s());
    EXPECT_TRUE(testing::waitFor([&] { return left() == before; }, 20s));
    EXPECT_TRUE(f.s().workspace) << "the remote tab stays";
  }
}

// ---- the connect page ----

TEST(ConnectPage, ValidationBeforeAnyNetworkActivity) {
  struct row {
    std::vector<std::string> networks;
    std::string id, address, notice;
    bool runs;
  } rows[] = {
      {{"10.201.0.1/24"}, "123 456-789 012", "", "", true},
      {{"10.201.0.1/24"}, "12345678901", "", "Enter the other computer’s 12-digit ID.", false},
      {{"10.201.0.1/24"}, "own", "", "This is your own ID. Enter the other device’s ID.", false},
      {{}, "123456789012", "", "", true},
      {{}, "123456789012", "10.201.0.5", "Connect to Wi-Fi or Ethernet and retry.", false},
      {{"10.201.0.1/24"}, "123456789012", "192.168.9.9",
       "Enter the other computer’s private IPv4 address on this LAN.", false},
      {{"10.201.0.1/24"}, "123456789012", "8.8.8.8",
       "Enter the other computer’s private IPv4 address on this LAN.", false},
  };
  for (const row& r : rows) {
    fixture f;
    // Replaced before the tab is shown. It refers to the row, which outlives the fixture of its
    // turn.
    f.checks.networks = [&r] {
      std::vector<attended::Network> out;
      for (const auto& n : r.networks) out.push_back(*attended::Network::parse(n));
      return out;
    };
    f.engine.viewers = {[](const base::Context& c, const attended::WaitCallback&,
                           const attended::Session&, const attended::PasswordCallback&) {
      // An accepted run stays open until the fixture closes it, so its window is still there for
      // the check.
      c.Wait();
      return attended::ErrDeclined;
    }};
    showRemoteTab(f.s());
    auto w = f.s().workspace;
    ASSERT_TRUE(w);
    w->entry->setText(kit::Q(r.id == "own" ? w->id : r.id));
    w->address->setText(kit::Q(r.address));
    // false asks for a connection; the next test passes true to ask for a probe.
    w->zeduvor(false);
    f.h->settle();
    EXPECT_EQ(!f.s().sessions.empty(), r.runs) << r.id << " " << r.address;
    if (r.runs) {
      // The target holds digits only: the blanks and the dash typed as "123 456-789 012" are gone.
      EXPECT_EQ(f.s().directTarget, "123456789012");
    }
    if (!r.notice.empty()) {
      EXPECT_EQ(text(f.s().window, "directNotice"), r.notice) << r.address;
    }
    // A notice about the address must come with its panel open, or the user could not see the
    // field to correct.
    if (r.notice.find("IPv4") != std::string::npos) {
      EXPECT_FALSE(kit::Hidden(testing::find<QWidget>(f.s().window, "addressPanel")));
    }
  }
}

TEST(ConnectPage, TestProbeResultAndTheAddressRule) {
  fixture f;
  std::atomic<int> probes{0};
  // A given address fails and the ID alone succeeds, so the result tells which way the probe went.
  direct(f.s()).engine.probe = [&](const attended::Network&, const base::Context&,
                                   std::string_view, std::string_view address) {
    probes++;
    return address.empty() ? base::Error() : attended::ErrNoResponse;
  };
  showRemoteTab(f.s());
  auto w = f.s().workspace;
  w->entry->setText("123456789012");
  QLineEdit* address = w->address;
  address->setText("10.201.0.9");
  w->zeduvor(true);
  ASSERT_TRUE(testing::waitFor(
      [&] {
        return text(f.s().window, "directNotice") ==
               "No reply at this address. Test by ID without changing the saved address.";
      },
      20s));
  EXPECT_FALSE(kit::Hidden(testing::find<QWidget>(f.s().window, "addressPanel")));
  // Probes again without the address, and the success leaves the address field empty.
  f.press(f.s().window, "testByID");
  ASSERT_TRUE(testing::waitFor(
      [&] { return text(f.s().window, "directNotice") == "Device found. No screen was shared."; },
      20s));
  EXPECT_EQ(kit::Utf8(address->text()), "");
  ASSERT_FALSE(f.s().foundDesktops.empty());
  // A successful probe puts the device at the front of the found ones.
  EXPECT_EQ(f.s().foundDesktops.front().id, "123456789012");
  // Another valid ID empties the address; going back does not restore it.
  address->setText("10.201.0.9");
  // An address belongs to the ID it was entered for, so it must not be carried over to another
  // device.
  w->entry->setText("210987654321");
  EXPECT_EQ(kit::Utf8(address->text()), "");
  w->entry->setText("123456789012");
  EXPECT_EQ(kit::Utf8(address->text()), "");
  // One probe by address and one by ID; editing the two fields started none.
  EXPECT_EQ(probes, 2);
}

}  // namespace
}  // namespace ui
