// The system's light or dark appearance through the desktop portal, on a private session bus
// with a stand-in portal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/look/theme.h"

namespace {

// The portal's Settings interface, answering the colour scheme it is told.
class fakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  // In the portal's numbering 1 prefers dark and 2 prefers light.
  uint scheme = 1;
 public slots:
  QDBusVariant Read(const QString& ns, const QString& key) {
    if (ns != "org.freedesktop.appearance" || key != "color-scheme")
      return QDBusVariant(QVariant());
    // Read answers with a variant inside a variant, so the number is wrapped once here and once
    // more by the return type.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(scheme))));
  }
};

// A session bus of the test's own: start runs dbus-daemon as a child and reads its address from a
// pipe, and the destructor stops the child.
struct privateBus {
  pid_t pid = -1;
  std::string address;
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[512];
    // The parent has closed its own write end by now, so if the daemon cannot be run the pipe ends
    // and read returns 0 instead of blocking.
    ssize_t n = ::read(fds[0], buf, sizeof(buf) - 1);
    ::close(fds[0]);
    // The child is still collected after a failed start, since pid is already set for the
    // destructor.
    if (n <= 0) return false;
    address.assign(buf, static_cast<size_t>(n));
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
      address.pop_back();
    return !address.empty();
  }
  ~privateBus() {
    // With pid still −1, kill would signal every process the user may signal, so nothing is sent
    // unless a child was made.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

TEST(Portal, SystemAppearanceFollowsThePortal) {
  privateBus bus;
  if (!bus.start()) GTEST_SKIP() << "no dbus-daemon";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  // The address is in the environment before the application is made, because Qt opens its session
  // bus connection once and keeps it.
  ui::testing::qtApp();
  // A second, named connection plays the portal's side, apart from the one the application uses.
  QDBusConnection portalSide =
      QDBusConnection::connectToBus(QString::fromStdString(bus.address), "portal");
  ASSERT_TRUE(portalSide.isConnected());
  fakePortal portal;
  ASSERT_TRUE(portalSide.registerObject("/org/freedesktop/portal/desktop", &portal,
                                        QDBusConnection::ExportAllSlots));
  // The name is claimed after the object is registered, so nobody can find the service without its
  // object.
  ASSERT_TRUE(portalSide.registerService("org.freedesktop.portal.Desktop"));

  ui::testing::options o;
  o.theme = "system";
  ui::testing::harness h(o);
  int notified = 0;
  h.app().AddSettingsListener([&] { ++notified; });
  EXPECT_EQ(h.app().SystemVariant(), kit::Variant::Light) << "light until the portal answers";
  h.app().WatchSystemAppearance();
  ASSERT_TRUE(ui::testing::waitFor([&] { return h.app().SystemVariant() == kit::Variant::Dark; },
                                   std::chrono::seconds(3)));
  EXPECT_EQ(ui::glassVariant(&h.app()), kit::Variant::Dark);
  EXPECT_GE(notified, 1);

  // The portal says the scheme changed: prefer light (2).
  QDBusMessage sig = QDBusMessage::createSignal(
      "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
  // The signal carries the value in one variant only, unlike the reply of Read, and the number
  // must be unsigned.
  sig << QString("org.freedesktop.appearance") << QString("color-scheme")
      << QVariant::fromValue(QDBusVariant(QVariant(2u)));
  ASSERT_TRUE(portalSide.send(sig));
  ASSERT_TRUE(ui::testing::waitFor([&] { return h.app().SystemVariant() == kit::Variant::Light; },
                                   std::chrono::seconds(3)));
  // An empty theme mode stays light whatever the system says.
  ui::installTheme(h.s(), "", "en");
  // The variant is set by hand here, with no help from the portal, to oppose the empty mode.
  h.app().SetSystemVariant(kit::Variant::Dark);
  EXPECT_EQ(ui::glassVariant(&h.app()), kit::Variant::Light);
  QDBusConnection::disconnectFromBus("portal");
}

}  // namespace

#include "portal_test.moc"
