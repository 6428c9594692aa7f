// The privacy-prompt rules, connect links and system notifications.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <filesystem>

#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

// A preferences store in a fresh directory of its own, so markers set by one row cannot reach the
// next.
struct tempStore {
  std::string dir;
  std::unique_ptr<kit::Preferences> prefs;
  tempStore() {
    char t[] = "/tmp/prompts-XXXXXX";
    dir = ::mkdtemp(t);
    prefs = std::make_unique<kit::Preferences>(dir + "/preferences.conf");
  }
  ~tempStore() {
    // The store goes before the directory that holds its file.
    prefs.reset();
    std::filesystem::remove_all(dir);
  }
};

// ---- privacy prompts ----

TEST(MacPrompts, NextPromptTable) {
  // The first seven flags are the input; the answer and the two markers after the call are what is
  // expected. The markers tell rows with the same empty answer apart: with everything granted both
  // end up set, with view-only sharing just the screen marker, and with incoming requests off
  // neither.
  struct row {
    const char* what;
    bool viewOnly, sandboxed, paused, screenMarker, controlMarker;
    bool screen, control;
    const char* answer;
    bool screenAfter, controlAfter;
  } rows[] = {
      {"nothing granted, no markers", false, false, false, false, false, false, false, "screen",
       true, false},
      {"asked once already", false, false, false, true, false, false, false, "", true, false},
      {"screen granted, control missing", false, false, false, false, false, true, false,
       "accessibility", true, true},
      {"control asked once already", false, false, false, true, true, true, false, "", true, true},
      {"everything granted: markers set", false, false, false, false, false, true, true, "", true,
       true},
      {"view only", true, false, false, false, false, true, false, "", true, false},
      {"sandboxed", false, true, false, false, false, true, false, "", true, false},
      {"incoming requests off", false, false, true, false, false, false, false, "", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tempStore t;
    // The fake is local to the row, so it has to be unregistered at the end of the loop body
    // before it is destroyed.
    platform::FakeDesktopShell shell;
    shell.sandboxed = r.sandboxed;
    platform::SetDesktopShell(&shell);
    kit::Preferences& p = *t.prefs;
    p.SetBool(key::viewOnly, r.viewOnly);
    p.SetBool(key::pauseIncoming, r.paused);
    p.SetBool(key::macSetupScreenV1, r.screenMarker);
    p.SetBool(key::macSetupAccessibilityV1, r.controlMarker);
    EXPECT_EQ(nextMacPrompt(p, r.screen, r.control), r.answer);
    EXPECT_EQ(p.Bool(key::macSetupScreenV1), r.screenAfter);
    EXPECT_EQ(p.Bool(key::macSetupAccessibilityV1), r.controlAfter);
    platform::SetDesktopShell(nullptr);
  }
  // Called again after the first answer: nothing more is asked by itself.
  tempStore t;
  EXPECT_EQ(nextMacPrompt(*t.prefs, false, false), "screen");
  // The screen is still missing but its marker is now set, so the walk stops there and does not go
  // on to accessibility.
  EXPECT_EQ(nextMacPrompt(*t.prefs, false, false), "");
}

// Checks that a request goes out exactly when the permission is missing and allowed, and that only
// the marker of that kind is set. An empty marker column means both must stay unset.
TEST(MacPrompts, RequestTable) {
  struct row {
    const char* kind;
    bool viewOnly, sandboxed, screen, control;
    bool asked;
    const char* marker;
  } rows[] = {
      {"screen", false, false, false, false, true, key::macSetupScreenV1},
      {"screen", false, false, true, false, false, ""},
      {"accessibility", false, false, false, false, false, ""},  // screen recording first
      {"accessibility", false, false, true, false, true, key::macSetupAccessibilityV1},
      {"accessibility", false, false, true, true, false, ""},
      {"accessibility", true, false, true, false, false, ""},  // view only
      {"accessibility", false, true, true, false, false, ""},  // sandboxed
      {"files", false, false, false, false, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + (r.viewOnly ? " view only" : "") +
                 (r.sandboxed ? " sandboxed" : "") + (r.screen ? " screen" : "") +
                 (r.control ? " control" : ""));
    tempStore t;
    platform::FakeDesktopShell shell;
    shell.sandboxed = r.sandboxed;
    platform::SetDesktopShell(&shell);
    t.prefs->SetBool(key::viewOnly, r.viewOnly);
    std::vector<std::string> requests;
    requestMacGrant(*t.prefs, r.kind, r.screen, r.control,
                    [&](const std::string& k) { requests.push_back(k); });
    EXPECT_EQ(requests, r.asked ? std::vector<std::string>{r.kind} : std::vector<std::string>{});
    // Compared for equality, not just for true, so a marker set for the wrong kind fails as well.
    EXPECT_EQ(t.prefs->Bool(key::macSetupScreenV1), std::string(r.marker) == key::macSetupScreenV1);
    EXPECT_EQ(t.prefs->Bool(key::macSetupAccessibilityV1),
              std::string(r.marker) == key::macSetupAccessibilityV1);
    EXPECT_EQ(shareViewOnly(*t.prefs), r.viewOnly || r.sandboxed);
    platform::SetDesktopShell(nullptr);
  }
}

// ---- connect links ----

TEST(ConnectLinks, DeviceIdentifierTable) {
  // The two sides of the length limit: 64 characters are accepted, 65 are refused.
  std::string id64(64, 'a'), id65(65, 'a');
  struct row {
    std::string link, id;
  } rows[] = {
      {"vavoziradad://zeduvor/123456789012", "123456789012"},
      {"VAVOZIRADAD://zeduvor/abc", "abc"},
      {"VavoZiradad://zeduvor/A.b_c-9", "A.b_c-9"},
      {"vavoziradad://zeduvor/" + id64, id64},
      {"vavoziradad://zeduvor/" + id65, ""},
      {"vavoziradad://zeduvor/", ""},
      {"vavoziradad://zeduvor", ""},
      {"vavoziradad://Zeduvor/abc", ""},
      {"vavoziradad://zeduvor/abc?x=1", ""},
      {"vavoziradad://zeduvor/abc?", ""},
      {"vavoziradad://zeduvor/abc#x", ""},
      {"vavoziradad://zeduvor/abc#", ""},
      {"vavoziradad://user@zeduvor/abc", ""},
      {"vavoziradad://user:pw@zeduvor/abc", ""},
      {"vavoziradad://zeduvor:80/abc", ""},
      {"vavoziradad://zeduvor/a%20b", ""},
      {"vavoziradad://zeduvor/%61bc", ""},
      {"vavoziradad://zeduvor/a/b", ""},
      {"vavoziradad://zeduvor//abc", ""},
      {"vavoziradad://zeduvor/a b", ""},
      {"vavoziradad:zeduvor/abc", ""},
      {"vavoziradad:///abc", ""},
      {"orvuconnect://zeduvor/123456789012", ""},
      {"orvuconnect://zeduvor/abc", ""},
      {"https://zeduvor/abc", ""},
      {"://zeduvor/abc", ""},
      {"1vavoziradad://zeduvor/abc", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(shortcutDeviceID(r.link), r.id) << r.link;
}

// A valid link brings the window forward on the remote page; while a remote view is shown it
// only brings the window forward.
TEST(ConnectLinks, LinkBringsTheWindowForwardOnTheRemotePage) {
  testing::harness h({.operatorOnly = false, .trayAvailable = true});
  appState& s = h.s();
  // Set directly, since sessionReady would also show the remote tab and start the watchdog.
  s.authenticated = true;
  s.connectionProfileReady = true;
  // Starting on the status tab lets the check on the remote tab's importance prove that the link
  // switched pages.
  showStatusTab(s);
  hideWindow(s);
  h.settle();
  ASSERT_FALSE(s.window->isVisible());

  h.shell().Link("vavoziradad://zeduvor/123456789012");
  h.settle();
  EXPECT_TRUE(s.window->isVisible());
  EXPECT_EQ(kit::ImportanceOf(s.remoteTab), kit::Importance::High);
  EXPECT_EQ(s.pendingShortcutDevice, "123456789012");

  // An invalid link is dropped: the window is not even brought forward.
  showStatusTab(s);
  hideWindow(s);
  h.settle();
  // One link has the right scheme but a lone "?", the other a foreign scheme; both make
  // shortcutDeviceID return "".
  h.shell().Link("vavoziradad://zeduvor/abc?");
  h.shell().Link("orvuconnect://zeduvor/555");
  h.settle();
  EXPECT_FALSE(s.window->isVisible());
  EXPECT_EQ(kit::ImportanceOf(s.statusTab), kit::Importance::High) << "the remote tab is not shown";

  // Before the connection profile is ready the link is only kept.
  s.connectionProfileReady = false;
  h.shell().Link("vavoziradad://zeduvor/777");
  h.settle();
  EXPECT_EQ(kit::ImportanceOf(s.statusTab), kit::Importance::High) << "the remote tab is not shown";
  // The new id replaces the one from the first link, as only the latest is held.
  EXPECT_EQ(s.pendingShortcutDevice, "777");
}

// ---- notifications ----

TEST(Notifications, BodyEscapedOnlyForMarkup) {
  EXPECT_EQ(notificationBody("a <b> & c", false), "a <b> & c");
  // The "&amp;" in the input is treated as plain text, so its "&" is escaped too and the server
  // displays what was written.
  EXPECT_EQ(notificationBody("a <b>&amp; c", true), "a &lt;b&gt;&amp;amp; c");
}

// The notification server of the desktop, recording what it is sent.
class fakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  // Read on each GetCapabilities call, so a test can change the server's abilities between two
  // notifications.
  QStringList capabilities;
  struct sent {
    QString app, summary, body;
  };
  std::vector<sent> received;
 public slots:
  // The slots are exported under the interface named above, so their names and parameter types
  // have to match the calls made by notify.
  QStringList GetCapabilities() { return capabilities; }
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    received.push_back({app, summary, body});
    // The size after the push serves as the id, so ids start at 1 and are not zero.
    return static_cast<uint>(received.size());
  }
};

// Runs a dbus-daemon as a child process, so the test does not depend on the desktop's own session
// bus or notification server. The destructor ends it.
struct privateBus {
  pid_t pid = -1;
  std::string address;
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // The child's standard output becomes the pipe, and the daemon prints its address there. If
    // the daemon cannot be started, the child exits, the pipe closes and start returns false.
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[512];
    // Waits for the address. The parent's write end must already be closed, or the read would not
    // see the end of the pipe when the child exits without printing.
    ssize_t n = ::read(fds[0], buf, sizeof(buf) - 1);
    ::close(fds[0]);
    if (n <= 0) return false;
    address.assign(buf, static_cast<size_t>(n));
    // The daemon ends the address with a newline, which must not get into the environment
    // variable.
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
      address.pop_back();
    return !address.empty();
  }
  ~privateBus() {
    // The check matters: pid stays -1 when nothing was started or fork failed, and kill with -1
    // would signal all processes this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // Collects the exit status, so no zombie process is left behind.
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

TEST(Notifications, SentToTheSessionBusServer) {
  // Declared first and so destroyed last, after the harness and the fake server that use the bus.
  privateBus bus;
  ASSERT_TRUE(bus.start()) << "dbus-daemon";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  testing::qtApp();
  // The server side gets a named connection of its own, apart from the one notify sends on.
  QDBusConnection server =
      QDBusConnection::connectToBus(QString::fromStdString(bus.address), "notifications");
  ASSERT_TRUE(server.isConnected());
  fakeNotifications fake;
  ASSERT_TRUE(server.registerObject("/org/freedesktop/Notifications", &fake,
                                    QDBusConnection::ExportAllSlots));
  // The name is claimed after the object is registered, so a caller that finds the service also
  // finds the object.
  ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));

  testing::harness h;
  // A server without markup gets the text as it is.
  notify(h.s(), "Ada: <b>hi</b> & bye");
  // Delivery takes two asynchronous round trips, GetCapabilities and then Notify, so the test has
  // to wait for it.
  ASSERT_TRUE(testing::waitFor([&] { return fake.received.size() == 1; }));
  EXPECT_EQ(fake.received[0].app, "ORVU ZEDUVOR");
  EXPECT_EQ(fake.received[0].summary, "ORVU ZEDUVOR");
  EXPECT_EQ(fake.received[0].body, "Ada: <b>hi</b> & bye");

  // One that reads markup in the body gets it escaped.
  fake.capabilities = {"body", "body-markup"};
  notify(h.s(), "Ada: <b>hi</b> & bye");
  ASSERT_TRUE(testing::waitFor([&] { return fake.received.size() == 2; }));
  // The same text now arrives escaped, which also shows that notify asks for the capabilities each
  // time and does not keep the first answer.
  EXPECT_EQ(fake.received[1].body, "Ada: &lt;b&gt;hi&lt;/b&gt; &amp; bye");

  // Without a server nothing is reported and nothing breaks.
  server.unregisterService("org.freedesktop.Notifications");
  notify(h.s(), "lost");
  // Gives a stray delivery time to arrive before the count is checked; it must still be 2.
  h.settle(10);
  EXPECT_EQ(fake.received.size(), 2u);
  QDBusConnection::disconnectFromBus("notifications");
}

}  // namespace
}  // namespace ui

#include "platform/fake/desktop_shell.h"
#include "shell_services_test.moc"
