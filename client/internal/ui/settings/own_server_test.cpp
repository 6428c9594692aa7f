// The own-coordinator panel against a coordinator server on loopback.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "agent/attended/link/internet.h"
#include "agent/internal/rendezvous/rendezvous.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/own_server.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/testing/harness.h"
#include "tests/coordinator/coordinator.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

// A coordinator server runs on a free loopback port with a certificate made on the spot, and the
// panel under test is built against the harness's state. The choice of server is shared by the
// whole process, so it is reset to the default both before and after a test. The tests count in
// changed how often the panel reported a new choice.
struct panelFixture {
  int listened = 0, changed = 0;
  testing::harness h;
  QWidget* panel = nullptr;
  std::unique_ptr<coordinator::Server> server;
  std::string address;

  panelFixture() {
    // Clears a choice left by an earlier test before the panel is built, because the panel shows
    // the server in use.
    EXPECT_FALSE(attended::UseServer("", ""));
    coordinator::Options o;
    // Port 0 lets the system pick a free port; the real one is read back from the server once it
    // has started.
    o.listen = quic::Addr::FromIP("127.0.0.1", 0).value;
    quic::CertOptions co;
    co.ips = {"127.0.0.1"};
    auto now = std::chrono::system_clock::now();
    // The validity runs from an hour ago to an hour ahead, so the certificate is valid at the time
    // of the check.
    co.notBefore = now - 1h;
    co.notAfter = now + 1h;
    o.certificate = quic::MakeCertificate(co).value;
    auto [srv, err] = coordinator::Server::Start(o);
    EXPECT_FALSE(err) << err.Message();
    server = std::move(srv);
    address = "127.0.0.1:" + std::to_string(server->Addr().Port());
    build();
  }
  ~panelFixture() {
    // The panel goes first, while the harness whose state it was given still exists; members are
    // destroyed after this body.
    delete panel;
    (void)attended::UseServer("", "");
  }
  void build() {
    // Deleting the null pointer of the first call does nothing; a later call replaces the panel
    // while the changed count runs on.
    delete panel;
    panel = ownServerPanel(h.s(), [this] { ++changed; });
  }
  void fill(const std::string& a, const std::string& k) {
    testing::find<QLineEdit>(panel, "ownServerAddress")->setText(kit::Q(a));
    testing::find<QLineEdit>(panel, "ownServerKey")->setText(kit::Q(k));
  }
  QPushButton* button(const char* name) { return testing::find<QPushButton>(panel, name); }
  std::string status() {
    return kit::Utf8(testing::find<QLabel>(panel, "ownServerStatus")->text());
  }
  // Presses "Check and use" and waits for its result on the UI thread.
  void check() {
    // The click runs its handler before it returns, so the disabled button can be seen on the next
    // line. This holds just for input that starts a check; a blank address does not, and is
    // therefore clicked directly in the test.
    button("checkServer")->click();
    EXPECT_FALSE(button("checkServer")->isEnabled()) << "one check at a time";
    QElapsedTimer t;
    t.start();
    while (!button("checkServer")->isEnabled() && t.elapsed() < 15000) h.settle();
    EXPECT_TRUE(button("checkServer")->isEnabled());
  }
  kit::Preferences& prefs() { return h.s().app->Prefs(); }
};

TEST(OwnServerPanel, FailuresStoreNothing) {
  panelFixture f;
  const std::string host = rendezvous::DefaultHost();
  EXPECT_EQ(f.status(), "In use: " + host);
  EXPECT_FALSE(f.button("useDefaultServer")->isEnabled()) << "the default is in use";
  EXPECT_EQ(kit::Utf8(f.button("useDefaultServer")->text()), "Use " + host);

  // Two blanks count as no address: the answer is there right after the click, without a wait.
  f.fill("  ", "");
  f.button("checkServer")->click();
  EXPECT_EQ(f.status(), "Enter the address of your server.");
  EXPECT_TRUE(f.button("checkServer")->isEnabled()) << "no check started";

  // The first row gives no key, so the certificate has to be trusted, and it is not. 32 times A
  // passes as a key but belongs to another server, while 31 times A and a 1 has the same length
  // and is refused as no key at all. The last address has two ports.
  struct row {
    std::string address, key, starts;
  } rows[] = {
      {f.address, "", "The server has no certificate that this device trusts."},
      {f.address, std::string(32, 'A'), "The key does not belong to this server."},
      {f.address, "ABCD-EFGH", "This is not a server key."},
      {f.address, std::string(31, 'A') + "1", "This is not a server key."},
      {"host:80:90", "", "The address is not valid."},
  };
  for (const row& r : rows) {
    f.fill(r.address, r.key);
    f.check();
    // Searching backwards from position 0 can match just at the start, so this compares the
    // beginning of the status and leaves the rest of the sentence open.
    EXPECT_EQ(f.status().rfind(r.starts, 0), 0u) << r.starts;
    // The status still names the server in use, and the fields show it again.
    EXPECT_NE(f.status().find("\nIn use: " + host), std::string::npos) << f.status();
    EXPECT_EQ(kit::Utf8(testing::find<QLineEdit>(f.panel, "ownServerAddress")->text()), "");
    EXPECT_EQ(kit::Utf8(testing::find<QLineEdit>(f.panel, "ownServerKey")->text()), "");
    EXPECT_EQ(attended::ServerInUse().first, "");
    EXPECT_FALSE(f.prefs().Has(key::ownServer));
    EXPECT_FALSE(f.prefs().Has(key::ownServerKey));
  }
  EXPECT_EQ(f.changed, 0);
  // Nothing answering.
  std::string pin = f.server->Pin();
  // The key was read before the stop, so address and key are both right and the missing answer is
  // what fails.
  f.server->Stop();
  f.fill(f.address, pin);
  f.check();
  EXPECT_EQ(f.status().rfind("The server does not answer.", 0), 0u);
  EXPECT_FALSE(f.prefs().Has(key::ownServer));
}

TEST(OwnServerPanel, RightKeyIsUsedAndTheDefaultComesBack) {
  panelFixture f;
  const std::string host = rendezvous::DefaultHost();
  // The blanks around both values must be gone in the status, in the server in use and in the
  // preferences.
  f.fill("  " + f.address + " ", " " + f.server->Pin() + "  ");
  f.check();
  EXPECT_EQ(f.status(), "In use: " + f.address);
  EXPECT_EQ(attended::ServerInUse().first, f.address);
  EXPECT_EQ(f.prefs().String(key::ownServer), f.address) << "trimmed";
  EXPECT_EQ(f.prefs().String(key::ownServerKey), f.server->Pin());
  EXPECT_TRUE(f.button("useDefaultServer")->isEnabled());
  EXPECT_EQ(f.changed, 1);
  // A refused check of another key leaves this server in use, in the status and the fields.
  f.fill(f.address, std::string(32, 'A'));
  // The address is the one already in use and just the key is wrong, so the failed check must
  // neither drop the server nor replace its stored key.
  f.check();
  EXPECT_EQ(f.status(), "The key does not belong to this server. Copy the key that the server "
                        "shows when it starts.\nIn use: " + f.address);
  EXPECT_EQ(kit::Utf8(testing::find<QLineEdit>(f.panel, "ownServerAddress")->text()), f.address);
  EXPECT_EQ(kit::Utf8(testing::find<QLineEdit>(f.panel, "ownServerKey")->text()), f.server->Pin());
  EXPECT_EQ(attended::ServerInUse().first, f.address);
  EXPECT_EQ(f.changed, 1);
  // Texts that name the coordinator now name the own server.
  reception r{.local = true, .internet = true};
  EXPECT_EQ(r.describe(f.h.s()).first, "Ready on this network · connecting to " + f.address + "…");
  // The fields are built here without a parent, so the test deletes them itself.
  QWidget* fields = accessFields(f.h.s());
  EXPECT_EQ(kit::Utf8(testing::find<QCheckBox>(fields, "internetRequests")->text()),
            "Accept internet requests via " + f.address);
  delete fields;
  // A panel built now shows the stored values.
  f.build();
  EXPECT_EQ(kit::Utf8(testing::find<QLineEdit>(f.panel, "ownServerAddress")->text()), f.address);
  // After a restart the saved choice is used again.
  ASSERT_FALSE(attended::UseServer("", ""));
  // The reset above changed the running choice and left the preferences alone, which is the state
  // of a new process before it loads them.
  useSavedServer(f.prefs());
  EXPECT_EQ(attended::ServerInUse().first, f.address);

  // Going back to the default needs no server to answer, so the results are expected directly
  // after the click.
  f.button("useDefaultServer")->click();
  EXPECT_EQ(attended::ServerInUse().first, "");
  EXPECT_FALSE(f.prefs().Has(key::ownServer));
  EXPECT_FALSE(f.prefs().Has(key::ownServerKey));
  EXPECT_EQ(kit::Utf8(testing::find<QLineEdit>(f.panel, "ownServerAddress")->text()), "");
  EXPECT_FALSE(f.button("useDefaultServer")->isEnabled());
  EXPECT_EQ(f.status(), "In use: " + host);
  EXPECT_EQ(f.changed, 2);
  useSavedServer(f.prefs());
  EXPECT_EQ(attended::ServerInUse().first, "") << "after a restart: the default";
}

// A check whose settings page is gone before it answers still uses and saves the server;
// nothing of the page is touched.
TEST(OwnServerPanel, ACheckOutlivesItsPage) {
  panelFixture f;
  openSettingsPage(f.h.s(), settingsPage::zeduvorion);
  f.h.settle();
  QWidget* page = testing::find<QWidget>(f.h.window(), "settingsBody");
  ASSERT_TRUE(page);
  // This is the panel inside the real settings page, not the fixture's own, so the lookups start
  // from the page.
  QWidget* panel = testing::find<QWidget>(page, "ownServerPanel");
  ASSERT_TRUE(panel);
  testing::find<QLineEdit>(panel, "ownServerAddress")->setText(kit::Q(f.address));
  testing::find<QLineEdit>(panel, "ownServerKey")->setText(kit::Q(f.server->Pin()));
  testing::find<QPushButton>(panel, "checkServer")->click();
  // There is no settle between the click and this switch, so the answer is handled after the page
  // has gone. The pointers page and panel must not be used from here on.
  openSettingsPage(f.h.s(), settingsPage::about);
  f.h.settle();
  EXPECT_EQ(testing::shownSettingsPage(f.h.window()), static_cast<int>(settingsPage::about));
  // The button that showed the end of a check is gone with its page, so the saved preference is
  // polled instead.
  EXPECT_TRUE(testing::waitFor([&] { return f.prefs().String(key::ownServer) == f.address; },
                               std::chrono::seconds(15)));
  EXPECT_EQ(attended::ServerInUse().first, f.address);
  EXPECT_EQ(f.changed, 0) << "the fixture's own panel was not pressed";
}

}  // namespace
}  // namespace ui
