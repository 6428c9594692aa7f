/*
 * Drives the access settings, the reception monitor, its status texts and the internet offer
 * through a harness window, with permissions, networks, clock and listener starts replaced by
 * fakes. A test changes a field of fakes, calls refreshAccess, monitorTick or a button, and then
 * reads the recorded runs and stops, the badge, the open dialogs and the stored preferences. The
 * two fixtures add helpers for the Access page and for a workspace ready to be offered internet
 * reception. The fakes are captured by pointer, so they are declared before the harness and
 * outlive it.
 */
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/reception/internet_consent.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/access_page.h"
#include "client/internal/ui/settings/own_server.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "agent/attended/link/internet.h"
#include "agent/attended/link/password.h"
#include "agent/internal/rendezvous/rendezvous.h"
#include "base/crypto.h"
#include "base/json.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

// loadID hands this out and runDesktop expects it back, which shows that the stored ID reaches the
// listener unchanged.
const std::string kID = "123456789012";

// The parse result is dereferenced without a check, so callers must pass a valid address with its
// prefix length.
attended::Network net(const char* text) { return *attended::Network::parse(text); }

// Permissions, networks and the engine calls of a decision, as a test sets them.
struct fakes {
  // The order is screen, then input. Both are granted at the start, so a test only takes away what
  // it is about.
  attended::Access access{true, true};
  std::vector<attended::Network> nets{net("10.1.2.3/24")};
  // Counts the input probes, which should happen only when control turns from missing to granted.
  int inputChecks = 0;
  systemChecks checks;
  base::FakeClock clock;
  bool idFails = false;
  // What decisions started: runs (network text, or "" for internet only) and stops.
  std::vector<std::string> runs;
  // Listener stops and reporter stops are counted apart, because a refresh may replace one kind by
  // the other.
  int runStops = 0, reporters = 0, reporterStops = 0;
  std::function<void()> report;  // the last pending reporter's callback

  // The lambdas return the current fields and not copies, so a test can change access or nets
  // midway and the next read sees it. They capture this, so the object must stay where it is.
  fakes() {
    checks.read = [this] { return access; };
    checks.networks = [this] { return nets; };
    checks.inputWorks = [this] {
      ++inputChecks;
      return true;
    };
    checks.screenWorks = [] { return true; };
    checks.localNetwork = [] { return attended::networkAllowed; };
    checks.openSettings = [](const std::string&) { return base::Error(); };
    setSystemChecks(&checks);
  }
  // The installed pointer leads into this object and has to be withdrawn before checks is
  // destroyed.
  ~fakes() { setSystemChecks(nullptr); }

  // The returned hook keeps this pointer as well, so the harness that uses it must go before the
  // fakes do.
  testing::options options(std::function<void(kit::Preferences&)> prefs = nullptr) {
    testing::options o;
    // prefs runs against the harness's store and lets a test set stored values up front; null
    // leaves the store fresh.
    o.prefs = std::move(prefs);
    o.install = [this](appState& s) {
      receptionWork& w = receptionSeams(s);
      w.clock = &clock;
      w.loadID = [this]() -> base::Result<std::string> {
        // Fails on request, to reach the status for an ID that cannot be read.
        if (idFails) return {{}, base::NewError("unreadable ID")};
        return {kID, {}};
      };
      w.runDesktop = [this](appState& s, const attended::Network& n, const std::string& id,
                            const std::string&, bool receive) {
        EXPECT_TRUE(receive);
        EXPECT_EQ(id, kID);
        // An empty network means a run for internet requests only and is recorded as an empty
        // text, so tests can tell it from no run at all.
        runs.push_back(n.empty() ? "" : n.String());
        // A set stopListener is what marks a listener as running. A test clears it by hand to act
        // out one that ended by itself.
        receptionSeams(s).stopListener = [this] { ++runStops; };
      };
      w.reportPending = [this](const attended::Network&, std::string_view,
                               std::function<void()> r) -> base::Result<std::function<void()>> {
        ++reporters;
        // Kept so that a test can play a lookup by another device. It stays callable after the
        // reporter is stopped, which is how late lookups are tried.
        report = std::move(r);
        return {[this] { ++reporterStops; }, {}};
      };
    };
    return o;
  }
};

// A missing badge reads as empty text, which fails the comparison in the test instead of crashing
// it.
std::string badge(appState& s) {
  QLabel* b = testing::shownBadge(s);
  return b ? kit::Utf8(b->text()) : "";
}
kit::Importance badgeImportance(appState& s) {
  QLabel* b = testing::shownBadge(s);
  // Medium is expected by no test here, so a missing badge cannot pass for a real importance.
  return b ? kit::ImportanceOf(b) : kit::Importance::Medium;
}

// Looks in the last open overlay. The result is null when none is open, so callers check the
// number of dialogs before they click.
QPushButton* dialogButton(QWidget* window, const char* name) {
  auto panels = kit::Overlays(window);
  return panels.empty() ? nullptr : testing::find<QPushButton>(panels.back(), name);
}
std::string dialogText(QWidget* window) {
  auto panels = kit::Overlays(window);
  if (panels.empty()) return "";
  auto* l = testing::find<QLabel>(panels.back(), "dialogText");
  return l ? kit::Utf8(l->text()) : "";
}

// ---- local passwords ----

TEST(LocalPasswords, GrantFollowsBothStoredValues) {
  testing::harness h;
  kit::Preferences& p = h.s().app->Prefs();
  EXPECT_EQ(grantFor(p), "") << "no verifier: no grant";
  EXPECT_FALSE(passwordLoginEnabled(p));
  // The grant only hashes the stored text, so any string will do for a verifier in this test.
  p.SetString(key::desktopZeduvorionSCRAMv1, "verifier-1");
  std::string g1 = grantFor(p);
  // 32 digest bytes are 256 bits, which take 43 base64 characters of 6 bits when no padding is
  // added.
  EXPECT_EQ(g1.size(), 43u);
  // SHA-256 over verifier, a zero byte and the (empty) local value, unpadded base64.
  std::string data = std::string("verifier-1") + '\0';
  // The expected value is built here by hand, so a change of the grant's format, which would end
  // password login for existing stores, shows up.
  base::Sha256Digest d = base::Sha256(std::string_view(data));
  EXPECT_EQ(g1, base::Base64Encode(base::ByteView(d.data(), d.size()), base::Base64Kind::RawStd));
  p.SetString(key::desktopPasswordLoginV1, g1);
  EXPECT_TRUE(passwordLoginEnabled(p));

  // The changes run in order on one store: the third and fourth rows need the local value that the
  // second row set.
  struct change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"verifier replaced by other means",
       [&] { p.SetString(key::desktopZeduvorionSCRAMv1, "verifier-2"); }},
      {"local value set", [&] { p.SetString(key::workspaceLocalCheckV1, "local-1"); }},
      {"local value changed", [&] { p.SetString(key::workspaceLocalCheckV1, "local-2"); }},
      {"local value removed", [&] { p.Remove(key::workspaceLocalCheckV1); }},
  };
  for (const change& c : changes) {
    // Granted anew for each row, so that a refusal afterwards comes from that row's change and not
    // from an earlier one.
    p.SetString(key::desktopPasswordLoginV1, grantFor(p));
    ASSERT_TRUE(passwordLoginEnabled(p)) << c.what;
    std::string before = grantFor(p);
    c.apply();
    EXPECT_NE(grantFor(p), before) << c.what;
    // No change touches the stored grant itself. Login goes off because the grant computed from
    // the new values no longer equals it.
    EXPECT_FALSE(passwordLoginEnabled(p)) << c.what;
  }
  p.Remove(key::desktopZeduvorionSCRAMv1);
  EXPECT_EQ(grantFor(p), "");
  // Without a verifier the computed grant is empty as well, so plain equality would let this pair
  // match; it has to be refused all the same.
  p.SetString(key::desktopPasswordLoginV1, "");
  EXPECT_FALSE(passwordLoginEnabled(p)) << "an empty grant never matches";
}

TEST(LocalPasswords, CheckValueLengthsAndMatching) {
  // 11 characters are too few; 12 two-byte letters are accepted (24 bytes).
  EXPECT_TRUE(base::Is(newLocalCheck("abcdefghijk").err, ErrInvalidLength));
  // One byte above the limit of 512.
  EXPECT_TRUE(base::Is(newLocalCheck(std::string(513, 'a')).err, ErrInvalidLength));
  // 12 characters made of 4-byte letters within 512 bytes; invalid bytes count one each.
  EXPECT_TRUE(base::Is(newLocalCheck(std::string(11, '\xff')).err, ErrInvalidLength));
  const std::string letters = "çğışöüÇĞİŞÖÜ";
  auto [value, err] = newLocalCheck(letters);
  ASSERT_FALSE(err) << err.Message();
  // 48 bytes in groups of three give 16 groups of four characters, so 64 in all and no padding
  // even in principle.
  EXPECT_EQ(value.size(), 64u);
  auto [raw, derr] = base::Base64Decode(value, base::Base64Kind::RawStd);
  ASSERT_FALSE(derr);
  EXPECT_EQ(raw.size(), 48u);
  EXPECT_TRUE(matchesLock(value, letters));
  EXPECT_FALSE(matchesLock(value, letters + "x"));
  EXPECT_FALSE(matchesLock(value, ""));
  // Two values for one password differ, so they can be compared only with matchesLock and never as
  // text.
  EXPECT_NE(newLocalCheck(letters).value, value) << "a fresh salt each time";

  // Values of 47, 48 and 49 bytes: only 48 can match (the key of 48 is the real one).
  for (size_t n : {47u, 48u, 49u}) {
    base::Bytes b = raw;
    // 47 drops the last byte and 49 adds a zero, while 48 leaves the value as it was. The rest is
    // the same, so only the length decides.
    b.resize(n, 0);
    std::string stored = base::Base64Encode(b, base::Base64Kind::RawStd);
    EXPECT_EQ(matchesLock(stored, letters), n == 48) << n;
  }
  EXPECT_FALSE(matchesLock(value + "=", letters)) << "padded text does not decode";
  // The upper limit holds when a password is checked too, not only when one is set.
  EXPECT_FALSE(matchesLock(value, std::string(513, 'a'))) << "over 512 bytes";
}

// ---- the Access page ----

struct accessPageFixture {
  // Members are built in this order and destroyed in reverse, so the harness is gone before the
  // fakes its hooks point to.
  fakes f;
  testing::harness h{f.options()};
  appState& s() { return h.s(); }
  kit::Preferences& p() { return h.s().app->Prefs(); }
  // Both panels use the same object names for their entries and buttons, so every lookup has to
  // start from the right panel.
  QWidget* panel(bool device) {
    return testing::find<QWidget>(h.window(), device ? "devicePanel" : "localPanel");
  }
  void open() {
    openSettingsPage(s(), settingsPage::access);
    // Lets pending events run, so the page is complete before a test looks for its widgets.
    h.settle();
  }
  void type(bool device, const char* entry, const std::string& text) {
    auto* e = testing::find<QLineEdit>(panel(device), entry);
    // A fatal assertion inside a helper leaves only the helper. The test goes on, with the failure
    // recorded.
    ASSERT_TRUE(e) << entry;
    e->setText(kit::Q(text));
  }
  std::string status(bool device) {
    auto* l = testing::find<QLabel>(panel(device), "passwordStatus");
    // A missing label gives a marker text, so it cannot be mistaken for an empty status.
    return l ? kit::Utf8(l->text()) : "<none>";
  }
  std::string error(bool device) {
    auto* l = testing::find<QLabel>(panel(device), "passwordError");
    // A hidden label counts as no error, whatever text it still holds.
    return l && !kit::Hidden(l) ? kit::Utf8(l->text()) : "";
  }
  bool shown(bool device, const char* name) {
    auto* w = testing::find<QWidget>(panel(device), name);
    // Missing and hidden are the same here, so a test does not depend on whether the page builds
    // an entry only when it is needed.
    return w && !kit::Hidden(w);
  }
  void press(bool device, const char* button) {
    auto* b = testing::find<QPushButton>(panel(device), button);
    ASSERT_TRUE(b) << button;
    b->click();
    h.settle();
  }
  // The information dialog of a successful action: its text, and closed.
  std::string takeInformation() {
    auto panels = kit::Overlays(h.window());
    if (panels.empty()) return "";
    std::string text;
    // All labels are joined, so a test can search for a sentence without knowing which label holds
    // it.
    for (QLabel* l : panels.back()->findChildren<QLabel*>()) text += kit::Utf8(l->text()) + "|";
    // Closed as part of reading it, so that the next step starts without an open overlay.
    if (auto* ok = testing::find<QPushButton>(panels.back(), "confirm")) ok->click();
    h.settle();
    return text;
  }
  std::string stored(const char* k) { return p().String(k); }
};

TEST(AccessPage, DevicePasswordSaveChangeAndRemove) {
  accessPageFixture a;
  a.open();
  EXPECT_EQ(a.status(true), "Device password · Off");
  // With no password stored, the entries and buttons that act on an existing one stay away.
  EXPECT_FALSE(a.shown(true, "currentPassword"));
  EXPECT_FALSE(a.shown(true, "useWorkspacePassword"));
  EXPECT_FALSE(a.shown(true, "workspacePassword"));
  EXPECT_FALSE(a.shown(true, "removePassword"));
  EXPECT_FALSE(a.shown(true, "requireApproval"));
  EXPECT_EQ(devicePasswordLabel(a.s()), "Set device password");

  // Mismatch, then too short: nothing stored, the entries keep their text on a mismatch.
  a.type(true, "newPassword", "correct horse battery");
  a.type(true, "confirmPassword", "correct horse batterx");
  a.press(true, "savePassword");
  EXPECT_EQ(a.error(true), "Passwords do not match.");
  // A mismatch may be one typing slip, so the first entry is kept for correction.
  EXPECT_EQ(kit::Utf8(testing::find<QLineEdit>(a.panel(true), "newPassword")->text()),
            "correct horse battery");
  a.type(true, "newPassword", "abcdefghijk");
  a.type(true, "confirmPassword", "abcdefghijk");
  a.press(true, "savePassword");
  EXPECT_EQ(a.error(true), "Use at least 12 characters and at most 512 bytes.");
  EXPECT_EQ(a.stored(key::desktopZeduvorionSCRAMv1), "");
  // A refusal appears in the panel's error label; the information dialog is kept for success.
  EXPECT_TRUE(kit::Overlays(a.h.window()).empty());

  // Saved: verifier and grant stored, password login on.
  a.type(true, "newPassword", "correct horse battery");
  a.type(true, "confirmPassword", "correct horse battery");
  a.press(true, "savePassword");
  EXPECT_NE(a.takeInformation().find("Password login is on. No per-session approval is required."),
            std::string::npos);
  // Kept so that later steps can tell an untouched verifier from one made anew for the same
  // password.
  std::string v1 = a.stored(key::desktopZeduvorionSCRAMv1);
  EXPECT_TRUE(attended::MatchesZeduvorionPassword(v1, "correct horse battery"));
  EXPECT_TRUE(passwordLoginEnabled(a.p()));
  EXPECT_EQ(a.status(true), "Device password · No approval needed");
  EXPECT_EQ(devicePasswordLabel(a.s()), "Device password · On");
  EXPECT_TRUE(a.shown(true, "currentPassword"));
  EXPECT_TRUE(a.shown(true, "requireApproval"));
  EXPECT_TRUE(a.shown(true, "removePassword"));

  // "Require approval again": the grant goes, the verifier stays.
  a.press(true, "requireApproval");
  EXPECT_EQ(a.stored(key::desktopPasswordLoginV1), "");
  // Password login hangs on the grant alone, so approval can be required again without setting a
  // new password.
  EXPECT_EQ(a.stored(key::desktopZeduvorionSCRAMv1), v1);
  EXPECT_EQ(a.status(true), "Device password · Approval required");
  EXPECT_EQ(devicePasswordLabel(a.s()), "Password + approval");
  EXPECT_FALSE(a.shown(true, "requireApproval"));

  // A wrong current password: emptied, nothing changes.
  a.type(true, "currentPassword", "wrong password here");
  a.press(true, "savePassword");
  EXPECT_EQ(a.error(true), "Incorrect current password.");
  // Emptied, so that the rejected text is not tried again by accident.
  EXPECT_EQ(kit::Utf8(testing::find<QLineEdit>(a.panel(true), "currentPassword")->text()), "");
  EXPECT_EQ(a.stored(key::desktopZeduvorionSCRAMv1), v1);
  // A failed attempt must not bring back the grant that was removed just before.
  EXPECT_EQ(a.stored(key::desktopPasswordLoginV1), "");

  // Both new entries empty and the right current password: a fresh verifier of the same
  // password, and password login on again.
  a.type(true, "currentPassword", "correct horse battery");
  a.press(true, "savePassword");
  a.takeInformation();
  std::string v2 = a.stored(key::desktopZeduvorionSCRAMv1);
  // The texts differ although the password is the same, so a fresh one was really stored. Since
  // the grant covers the verifier, it had to be made again as well.
  EXPECT_NE(v2, v1);
  EXPECT_TRUE(attended::MatchesZeduvorionPassword(v2, "correct horse battery"));
  EXPECT_TRUE(passwordLoginEnabled(a.p()));

  // Removed: verifier and grant gone.
  a.type(true, "currentPassword", "correct horse battery");
  a.press(true, "removePassword");
  EXPECT_NE(a.takeInformation().find("Device password settings updated."), std::string::npos);
  // Both keys have to go: a verifier left behind would still accept the password, and a grant left
  // behind would have nothing to match.
  EXPECT_EQ(a.stored(key::desktopZeduvorionSCRAMv1), "");
  EXPECT_EQ(a.stored(key::desktopPasswordLoginV1), "");
  EXPECT_EQ(a.status(true), "Device password · Off");
}

TEST(AccessPage, LocalLockAndTheWorkspacePasswordAsDevicePassword) {
  accessPageFixture a;
  a.open();
  // Searched within localLock, so that another accordion head on the page is not taken instead.
  auto* lock = testing::find<QPushButton>(testing::find<QWidget>(a.h.window(), "localLock"),
                                          "accordionHead");
  ASSERT_TRUE(lock);
  EXPECT_EQ(kit::Utf8(lock->text()), "Local approval lock · Off");
  EXPECT_TRUE(kit::Hidden(a.panel(false))) << "the accordion starts closed";
  // The panel can be read and filled while the accordion is closed, as the steps below do.
  EXPECT_EQ(a.status(false), "Local workspace password · Off");

  a.type(false, "newPassword", "local lock password");
  a.type(false, "confirmPassword", "local lock password");
  a.press(false, "savePassword");
  EXPECT_NE(a.takeInformation().find("Local password settings updated."), std::string::npos);
  std::string local = a.stored(key::workspaceLocalCheckV1);
  EXPECT_TRUE(matchesLock(local, "local lock password"));
  EXPECT_EQ(a.status(false), "Local workspace password · On");
  // Looked up again because the page may have rebuilt its widgets after the save, which would
  // leave the first pointer dangling.
  lock = testing::find<QPushButton>(testing::find<QWidget>(a.h.window(), "localLock"),
                                    "accordionHead");
  EXPECT_EQ(kit::Utf8(lock->text()), "Local approval lock · On");

  // The device panel now explains the workspace password and offers it for remote access.
  auto* note = testing::find<QLabel>(a.panel(true), "passwordNote");
  // rfind from position 0 can match only at the start, so this compares the beginning of the text
  // and leaves the rest open.
  EXPECT_EQ(kit::Utf8(note->text()).rfind("Your workspace password only unlocks approvals", 0), 0u);
  EXPECT_TRUE(a.shown(true, "useWorkspacePassword"));
  EXPECT_TRUE(a.shown(true, "workspacePassword"));
  auto* use = testing::find<QCheckBox>(a.panel(true), "useWorkspacePassword");
  // Ticking the box replaces the two entries for a new password by the single one for the
  // workspace password.
  use->click();
  EXPECT_FALSE(a.shown(true, "newPassword"));
  EXPECT_FALSE(a.shown(true, "confirmPassword"));
  EXPECT_EQ(
      kit::Utf8(testing::find<QLineEdit>(a.panel(true), "workspacePassword")->placeholderText()),
      "Enter your workspace password to enable remote access");
  a.type(true, "workspacePassword", "not the lock password");
  a.press(true, "savePassword");
  EXPECT_EQ(a.error(true), "Enter the local workspace password to authorize setup.");
  // A wrong workspace password stops before anything is stored.
  EXPECT_EQ(a.stored(key::desktopZeduvorionSCRAMv1), "");
  a.type(true, "workspacePassword", "local lock password");
  a.press(true, "savePassword");
  a.takeInformation();
  // The device verifier is made from the typed workspace password, so that password now works
  // remotely too.
  EXPECT_TRUE(attended::MatchesZeduvorionPassword(a.stored(key::desktopZeduvorionSCRAMv1),
                                                  "local lock password"));
  EXPECT_TRUE(passwordLoginEnabled(a.p()));
  EXPECT_EQ(a.status(true), "Device password · No approval needed");

  // Changing the local password turns password login off.
  a.type(false, "currentPassword", "local lock password");
  a.type(false, "newPassword", "another lock password");
  a.type(false, "confirmPassword", "another lock password");
  a.press(false, "savePassword");
  a.takeInformation();
  // The grant covers the local value as well, so the new lock value alone would already make the
  // old grant invalid.
  EXPECT_FALSE(passwordLoginEnabled(a.p()));
  // The grant is also removed from the store and not just left without a match.
  EXPECT_EQ(a.stored(key::desktopPasswordLoginV1), "");
  EXPECT_EQ(a.status(true), "Device password · Approval required");

  // Removing the local password needs it, and leaves the device password.
  a.type(false, "currentPassword", "local lock password");
  a.press(false, "removePassword");
  EXPECT_EQ(a.error(false), "Incorrect current password.");
  a.type(false, "currentPassword", "another lock password");
  a.press(false, "removePassword");
  a.takeInformation();
  EXPECT_EQ(a.stored(key::workspaceLocalCheckV1), "");
  // The two passwords are independent once set: removing the lock keeps the device verifier.
  EXPECT_NE(a.stored(key::desktopZeduvorionSCRAMv1), "");
}

TEST(AccessPage, TickedBoxAfterTheStateChangedRefuses) {
  accessPageFixture a;
  auto [local, err] = newLocalCheck("local lock password");
  ASSERT_FALSE(err);
  // Stored before the page opens, so that the page offers the workspace password in the device
  // panel.
  a.p().SetString(key::workspaceLocalCheckV1, local);
  a.open();
  testing::find<QCheckBox>(a.panel(true), "useWorkspacePassword")->click();
  a.type(true, "workspacePassword", "local lock password");
  // Meanwhile a device password was stored elsewhere.
  a.p().SetString(key::desktopZeduvorionSCRAMv1, "set-elsewhere");
  // The page was built while no device password existed. Saving now would overwrite the one stored
  // since, so the save has to compare the state again and refuse.
  a.press(true, "savePassword");
  EXPECT_EQ(a.error(true), "Access settings changed. Reopen Access.");
  EXPECT_EQ(kit::Utf8(testing::find<QLineEdit>(a.panel(true), "workspacePassword")->text()), "");
  EXPECT_EQ(a.stored(key::desktopZeduvorionSCRAMv1), "set-elsewhere");
  // No grant either, otherwise the password set elsewhere would be switched on for login without
  // approval.
  EXPECT_EQ(a.stored(key::desktopPasswordLoginV1), "");
}

// ---- reception ----

TEST(Reception, Describe) {
  testing::harness h;
  appState& s = h.s();
  // Compared with the default name, as this test has chosen no server of its own.
  const std::string host = rendezvous::DefaultHost();
  base::Error claimed = rendezvous::ErrClaimed;
  base::Error down = rendezvous::ErrUnavailable;
  struct row {
    bool local, internet, online;
    base::Error problem;
    std::string text;
    kit::Importance imp;
    // Whether the status takes the admission rule line. It is false where no request can arrive.
    bool rule;
  } rows[] = {
      {true, true, true, {}, "Ready · local network and internet", kit::Importance::Success, true},
      {false, true, true, {}, "Ready for internet requests", kit::Importance::Success, true},
      {false, true, false, claimed,
       "Internet ID unavailable. Check this profile or change your ID.", kit::Importance::Warning,
       false},
      {true, true, false, claimed,
       "Ready on this network · internet ID is in use elsewhere. Change your ID in Settings.",
       kit::Importance::Success, true},
      {false, true, false, down, "Cannot reach " + host + ". Retrying…", kit::Importance::Warning,
       false},
      {false, true, false, {}, "Starting…", kit::Importance::Low, false},
      {true, true, false, down, "Ready on this network · waiting for " + host,
       kit::Importance::Success, true},
      {true,
       true,
       false,
       {},
       "Ready on this network · connecting to " + host + "…",
       kit::Importance::Success,
       true},
      {true, false, false, {}, "Ready on this network", kit::Importance::Success, true},
      // A coordinator whose key changed is not one that is down.
      {false, true, false, rendezvous::ErrKeyMismatch,
       "The coordinator's key has changed, so internet requests cannot arrive. Check the server "
       "and its key in Settings → Access.",
       kit::Importance::Warning, false},
      {true, true, false, rendezvous::ErrKeyMismatch,
       "Ready on this network · the coordinator's key has changed. Check the server and its key "
       "in Settings → Access.",
       kit::Importance::Warning, true},
  };
  for (const row& r : rows) {
    // Each of the 11 states runs with and without a rule, so an empty rule is shown to add no line
    // break.
    for (std::string rule : {"", "Password or your approval"}) {
      // Filled by position, so the order must follow the fields of reception.
      reception rc{r.local, r.internet, r.online, r.problem, rule};
      auto [text, imp] = rc.describe(s);
      std::string want = r.text + (r.rule && !rule.empty() ? "\n" + rule : "");
      EXPECT_EQ(text, want);
      EXPECT_EQ(imp, r.imp) << r.text;
    }
  }
}

TEST(Reception, GuideNetworkKeyAndUndecided) {
  fakes f;
  testing::harness h(f.options());
  appState& s = h.s();
  // The guide is empty only when the screen is granted together with either control or view only.
  struct row {
    bool screen, control, viewOnly;
    bool empty;
  } rows[] = {
      {true, true, false, true},   {true, false, true, true},   {true, false, false, false},
      {false, true, false, false}, {false, false, true, false}, {false, false, false, false},
  };
  // One X11 session gives the picture and the input alike: the guide is the step's sentence.
  for (const row& r : rows) {
    std::string g = missingPermissionGuide(s, r.screen, r.control, r.viewOnly);
    EXPECT_EQ(g.empty(), r.empty) << r.screen << r.control << r.viewOnly;
    // An empty guide has no step to compare with.
    if (r.empty) continue;
    EXPECT_EQ(g, macAccessStep(s, r.screen, r.control, r.viewOnly).text);
  }

  f.nets = {};
  // Without a network the key is empty, which still differs from any address, so a network that
  // appears later counts as a change.
  EXPECT_EQ(networkKey(), "");
  f.nets = {net("192.168.1.20/24"), net("10.0.0.5/8")};
  // Addresses in order, without their prefix lengths. The monitor compares this text to notice a
  // change of network.
  EXPECT_EQ(networkKey(), "192.168.1.20 10.0.0.5");

  kit::Preferences& p = s.app->Prefs();
  EXPECT_TRUE(internetUndecided(p));
  p.SetBool(key::pauseIncoming, true);
  EXPECT_FALSE(internetUndecided(p)) << "paused";
  // The pause is lifted again, so the next checks depend on internetIncoming alone.
  p.SetBool(key::pauseIncoming, false);
  p.SetBool(key::internetIncoming, false);
  EXPECT_FALSE(internetUndecided(p)) << "stored false is a decision";
  p.SetBool(key::internetIncoming, true);
  EXPECT_FALSE(internetUndecided(p));
  // Only removing the key brings back the undecided state; neither stored value does.
  p.Remove(key::internetIncoming);
  EXPECT_TRUE(internetUndecided(p));
}

TEST(Reception, RefreshAccessDecisions) {
  // Each row sets permissions, preferences, networks and adapter, and names the badge and the
  // starts that follow. An entry of "" in runs means a listener for internet requests only.
  struct row {
    const char* what;
    attended::Access access;
    bool viewOnly, paused, internet;
    std::vector<attended::Network> nets;
    std::string adapter;
    bool idFails;
    std::string status;
    kit::Importance imp;
    std::vector<std::string> runs;
    int reporters;
  };
  const std::string host = rendezvous::DefaultHost();
  // The rows also fix which reason wins: a pause hides missing permissions, and a missing network
  // hides a missing screen permission. A preferred adapter that is gone falls back to the first
  // network.
  std::vector<row> rows = {
      {"granted",
       {true, true},
       false,
       false,
       false,
       {net("10.1.2.3/24")},
       "",
       false,
       "Starting…",
       kit::Importance::Low,
       {"10.1.2.3"},
       0},
      {"screen missing",
       {false, true},
       false,
       false,
       false,
       {net("10.1.2.3/24")},
       "",
       false,
       "Screen access needed",
       kit::Importance::Warning,
       {},
       1},
      {"input missing",
       {true, false},
       false,
       false,
       false,
       {net("10.1.2.3/24")},
       "",
       false,
       "Input access needed",
       kit::Importance::Warning,
       {},
       1},
      {"input missing, view only",
       {true, false},
       true,
       false,
       false,
       {net("10.1.2.3/24")},
       "",
       false,
       "Starting…",
       kit::Importance::Low,
       {"10.1.2.3"},
       0},
      {"paused",
       {true, true},
       false,
       true,
       true,
       {net("10.1.2.3/24")},
       "",
       false,
       "Requests paused",
       kit::Importance::Low,
       {},
       0},
      {"paused and missing",
       {false, false},
       false,
       true,
       false,
       {net("10.1.2.3/24")},
       "",
       false,
       "Requests paused",
       kit::Importance::Low,
       {},
       0},
      {"no network",
       {true, true},
       false,
       false,
       false,
       {},
       "",
       false,
       "No local network. For internet requests, open Settings → Access.",
       kit::Importance::Warning,
       {},
       0},
      {"no network, internet on",
       {true, true},
       false,
       false,
       true,
       {},
       "",
       false,
       "Connecting to " + host + "…",
       kit::Importance::Low,
       {""},
       0},
      {"no network, internet on, screen missing",
       {false, true},
       false,
       false,
       true,
       {},
       "",
       false,
       "No local network. For internet requests, open Settings → Access.",
       kit::Importance::Warning,
       {},
       0},
      {"preferred adapter",
       {true, true},
       false,
       false,
       false,
       {net("10.1.2.3/24"), net("192.168.7.9/24")},
       "192.168.7.9",
       false,
       "Starting…",
       kit::Importance::Low,
       {"192.168.7.9"},
       0},
      {"preferred adapter gone",
       {true, true},
       false,
       false,
       false,
       {net("10.1.2.3/24"), net("192.168.7.9/24")},
       "172.16.0.1",
       false,
       "Starting…",
       kit::Importance::Low,
       {"10.1.2.3"},
       0},
      {"unreadable ID",
       {true, true},
       false,
       false,
       false,
       {net("10.1.2.3/24")},
       "",
       true,
       "Check your ID",
       kit::Importance::Warning,
       {},
       0},
  };
  for (const row& r : rows) {
    // New fakes and a new window for each row, so no listener or remembered state carries over.
    fakes f;
    f.access = r.access;
    f.nets = r.nets;
    f.idFails = r.idFails;
    testing::harness h(f.options([&r](kit::Preferences& p) {
      p.SetBool(key::viewOnly, r.viewOnly);
      p.SetBool(key::pauseIncoming, r.paused);
      p.SetBool(key::internetIncoming, r.internet);
    }));
    // Showing the tab can already start reception, so what it recorded is cleared before the
    // refresh under test.
    appState& s = h.s();
    showRemoteTab(s);
    h.settle();
    // Set only after the window is up and used by the forced refresh below.
    s.directAdapter = r.adapter;
    f.runs.clear();
    f.reporters = 0;
    // Forced, so the decision is carried out even if the monitor sees no change since the tab
    // opened.
    refreshAccess(s, true);
    EXPECT_EQ(badge(s), r.status) << r.what;
    EXPECT_EQ(badgeImportance(s), r.imp) << r.what;
    EXPECT_EQ(f.runs, r.runs) << r.what;
    EXPECT_EQ(f.reporters, r.reporters) << r.what;
    // The addresses are remembered in every outcome. Otherwise the next tick would see a change
    // and restart for nothing.
    EXPECT_EQ(s.accessMonitor.adapters, networkKey()) << r.what;
    // Forced again: the previous listener or reporter is stopped first.
    int stopsBefore = f.runStops + f.reporterStops;
    refreshAccess(s, true);
    // Exactly one stop where something was running. "screen missing" has no listener but one
    // reporter, so one stop; "paused" has neither, so none.
    EXPECT_EQ(f.runStops + f.reporterStops, stopsBefore + (r.runs.size() + r.reporters > 0 ? 1 : 0))
        << r.what;
  }
}

TEST(Reception, TicksRestartOnlyOnChange) {
  fakes f;
  // View only makes the input permission irrelevant, so changes of it below must not disturb the
  // listener.
  testing::harness h(f.options([](kit::Preferences& p) { p.SetBool(key::viewOnly, true); }));
  appState& s = h.s();
  showRemoteTab(s);
  h.settle();
  f.runs.clear();
  // The count starts from a listener begun here, not from those of the tab opening.
  listenWhileOpen(s);
  ASSERT_EQ(f.runs.size(), 1u);
  // A baseline, because earlier starts have already caused stops.
  int stops = f.runStops;
  // Unchanged ticks restart nothing.
  for (int i = 0; i < 3; ++i) monitorTick(s);
  EXPECT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runStops, stops);
  // Control granted while view only is on: usable before and after, so nothing restarts; it
  // was granted before too here, so take it away first (still usable: view only).
  f.access = {true, false};
  // Control is lost, but sharing stays usable with view only, and what matters is whether it is
  // usable.
  monitorTick(s);
  EXPECT_EQ(f.runs.size(), 1u);
  f.access = {true, true};
  monitorTick(s);
  EXPECT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runStops, stops);
  // A changed address restarts the listener.
  f.nets = {net("10.1.2.4/24")};
  monitorTick(s);
  // Fatal, because back() below needs an entry.
  ASSERT_EQ(f.runs.size(), 2u);
  EXPECT_EQ(f.runs.back(), "10.1.2.4");
  // The old listener is stopped exactly once before the one on the new address starts.
  EXPECT_EQ(f.runStops, stops + 1);
  monitorTick(s);
  EXPECT_EQ(f.runs.size(), 2u);
  // Losing screen recording stops it.
  f.access = {false, true};
  monitorTick(s);
  // One stop for the address and one for the lost screen permission, with no new start after the
  // second.
  EXPECT_EQ(f.runStops, stops + 2);
  EXPECT_EQ(f.runs.size(), 2u);
  EXPECT_EQ(badge(s), "Screen access needed");
  EXPECT_EQ(f.reporters, 1) << "the pending reporter answers lookups meanwhile";
  // Unticking "Receive requests while open" pauses at once.
  openSettingsPage(s, settingsPage::access);
  h.settle();
  f.access = {true, true};
  // Permission comes back first, so that a running listener exists for the click to stop.
  refreshAccess(s, true);
  auto* receive = testing::find<QCheckBox>(h.window(), "receiveRequests");
  ASSERT_TRUE(receive);
  EXPECT_TRUE(receive->isChecked());
  // The sum is used so that the check holds whichever of the two was running.
  int all = f.runStops + f.reporterStops;
  receive->click();
  EXPECT_TRUE(s.app->Prefs().Bool(key::pauseIncoming));
  // The click itself has to act, since no tick runs between it and this check.
  EXPECT_EQ(f.runStops + f.reporterStops, all + 1);
  EXPECT_EQ(badge(s), "Requests paused");
}

TEST(Reception, AListenerThatEndedIsStartedAgainWithBackOff) {
  fakes f;
  std::vector<base::Duration> delays;
  std::function<void()> due;
  int cancelled = 0;
  testing::options o = f.options();
  // The usual hook is kept and run first, and only the timer is replaced on top of it.
  auto install = o.install;
  o.install = [&, install](appState& s) {
    install(s);
    receptionSeams(s).after = [&](base::Duration d, std::function<void()> fn) {
      // Nothing waits: the delay is noted and the callback kept, so the test decides when the
      // pause is over.
      delays.push_back(d);
      due = std::move(fn);
      // Stands for the cancel action of a pending retry and counts its calls.
      return std::function<void()>([&] { ++cancelled; });
    };
  };
  testing::harness h(o);
  appState& s = h.s();
  showRemoteTab(s);
  h.settle();
  ASSERT_FALSE(f.runs.empty());
  // Each listener ends at once (the runner clears its stop and asks for a retry).
  auto failed = [&] {
    // The stop is cleared first, so the retry finds no listener running, as after one that ended
    // by itself.
    receptionSeams(s).stopListener = nullptr;
    retryReception(s);
  };
  // Taken after the window is up, so only the restarts of the loop are counted.
  size_t runs = f.runs.size();
  for (int i = 0; i < 7; ++i) {
    failed();
    ASSERT_TRUE(due);
    // Taken out before the call, so that a new retry scheduled during it does not overwrite the
    // function being run.
    auto fire = std::move(due);
    fire();
    EXPECT_EQ(f.runs.size(), runs + size_t(i) + 1) << "started again after the pause";
  }
  using std::chrono::seconds;
  // The pause doubles from 1 to 16 seconds. The next step would be 32 and is held at 30, where it
  // stays.
  EXPECT_EQ(delays, (std::vector<base::Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                 seconds(16), seconds(30), seconds(30)}));
  // A ready listener starts the pauses over.
  s.accessMonitor.retryDelay = {};
  // With the delay reset, the next failure starts at one second again and not at 30.
  failed();
  EXPECT_EQ(delays.back(), base::Duration(seconds(1)));
  // A network change meanwhile starts it at once and drops the pending retry.
  int before = cancelled;
  f.nets = {net("10.1.2.9/24")};
  // The retry from the failure above is still pending here. Were it not cancelled, it would
  // restart the new listener later on.
  monitorTick(s);
  EXPECT_EQ(f.runs.back(), "10.1.2.9");
  EXPECT_EQ(cancelled, before + 1);
}

TEST(Reception, ConfirmInputOnlyWhenControlBecomesGranted) {
  fakes f;
  // Starts without control, so that a change to granted can be observed.
  f.access = {true, false};
  testing::harness h(f.options());
  appState& s = h.s();
  refreshAccess(s, true);
  refreshAccess(s, false);
  h.settle();
  // Missing control is no reason to probe the input, forced or not.
  EXPECT_EQ(f.inputChecks, 0);
  f.access = {true, true};
  // Not forced: the change from missing to granted has to be enough.
  refreshAccess(s, false);
  // Polled, because the probe may run only after refreshAccess has returned.
  EXPECT_TRUE(testing::waitFor([&] { return f.inputChecks == 1; }));
  refreshAccess(s, true);
  h.settle();
  EXPECT_EQ(f.inputChecks, 1) << "still granted: no second check";
}

TEST(Reception, MissingPermissionDialogAtMostOnceAMinute) {
  fakes f;
  // Missing permissions make the monitor start the pending reporter, whose callback the test
  // needs.
  f.access = {false, false};
  testing::harness h(f.options());
  appState& s = h.s();
  showRemoteTab(s);
  h.settle();
  refreshAccess(s, true);
  ASSERT_TRUE(f.report);
  auto lookup = [&] {
    // Plays one lookup of this computer's ID by another device.
    f.report();
    h.settle();
  };
  lookup();
  ASSERT_EQ(kit::Overlays(h.window()).size(), 1u);
  // Only the beginning is fixed; the rest depends on which permissions are missing.
  EXPECT_EQ(dialogText(h.window())
                .rfind("A device on this network checked your ID. No screen was shared. ", 0),
            0u);
  EXPECT_TRUE(s.accessMonitor.notice);
  lookup();
  // A second lookup adds no dialog on top of the open one.
  EXPECT_EQ(kit::Overlays(h.window()).size(), 1u) << "not while it is open";
  dialogButton(h.window(), "dismiss")->click();
  h.settle();
  EXPECT_FALSE(s.accessMonitor.notice);
  EXPECT_TRUE(kit::Overlays(h.window()).empty());
  // 59 seconds are still within the pause, and the one second added below reaches exactly 60,
  // which is enough.
  f.clock.Advance(59s);
  lookup();
  EXPECT_TRUE(kit::Overlays(h.window()).empty()) << "within a minute";
  f.clock.Advance(1s);
  lookup();
  ASSERT_EQ(kit::Overlays(h.window()).size(), 1u);
  // "Show permissions" opens the Permissions page.
  dialogButton(h.window(), "confirm")->click();
  h.settle();
  EXPECT_TRUE(testing::find<QWidget>(h.window(), "systemAccess"));
  // A stopped reporter's late lookups show nothing.
  auto late = f.report;
  // Two minutes rule out the once-a-minute limit as the reason for the silence that follows.
  f.clock.Advance(120s);
  f.access = {true, true};
  // With the permissions back, the refresh replaces the reporter by a listener, and the kept
  // callback belongs to a stopped one.
  refreshAccess(s, true);
  late();
  h.settle();
  EXPECT_TRUE(kit::Overlays(h.window()).empty());
}

TEST(Reception, AMonitorDialogGoneWithItsWindowAnswersNo) {
  fakes f;
  f.access = {false, false};
  testing::harness h(f.options());
  appState& s = h.s();
  showRemoteTab(s);
  h.settle();
  refreshAccess(s, true);
  ASSERT_TRUE(f.report);
  f.report();
  h.settle();
  ASSERT_EQ(kit::Overlays(h.window()).size(), 1u);
  ASSERT_TRUE(s.accessMonitor.noticeDialog);
  // Deleted and not clicked, as happens when the window goes away under the dialog.
  delete kit::Overlays(h.window()).front();
  h.settle();
  // The monitor's pointer has to become null with the widget, or the next lookup would work on a
  // destroyed dialog.
  EXPECT_FALSE(s.accessMonitor.noticeDialog);
  EXPECT_FALSE(s.accessMonitor.notice) << "answered no, so the next lookup may ask again";
  EXPECT_FALSE(testing::find<QWidget>(h.window(), "systemAccess")) << "no is not Show";
}

// ---- settings fields ----

TEST(SettingsFields, FreshStoreSandboxAndPicture) {
  fakes f;
  testing::harness h(f.options());
  appState& s = h.s();
  // Built without a parent, so the test deletes both boxes itself at the end.
  QWidget* access = accessFields(s);
  QWidget* display = displayFields(s);
  struct row {
    QWidget* root;
    const char* name;
    bool checked;
  } rows[] = {
      {access, "receiveRequests", true}, {access, "internetRequests", false},
      {access, "viewOnly", false},       {display, "showMeter", true},
      {display, "fullScreen", false},    {display, "playStartup", true},
  };
  for (const row& r : rows) {
    auto* c = testing::find<QCheckBox>(r.root, r.name);
    ASSERT_TRUE(c) << r.name;
    EXPECT_EQ(c->isChecked(), r.checked) << r.name;
  }
  // A value written while building would count as a decision. For internetIncoming it would end
  // the undecided state and with it the one-time offer.
  for (const char* k : {key::pauseIncoming, key::internetIncoming, key::viewOnly, key::hideMeter,
                        key::startFullScreen, key::playStartup})
    EXPECT_FALSE(s.app->Prefs().Has(k)) << "building writes nothing: " << k;
  auto* internet = testing::find<QCheckBox>(access, "internetRequests");
  EXPECT_EQ(kit::Utf8(internet->text()),
            "Accept internet requests via " + rendezvous::DefaultHost());

  // The picture selector and its data-saver line.
  auto* select = testing::find<QComboBox>(display, "pictureSelector");
  auto* saver = testing::find<QLabel>(display, "saverNote");
  EXPECT_EQ(select->currentIndex(), 0);
  EXPECT_TRUE(kit::Hidden(saver));
  f.runs.clear();
  // Qt does not emit activated when the index is set from code, so the signal is sent by hand to
  // act as a user's choice.
  select->setCurrentIndex(3);
  emit select->activated(3);
  EXPECT_EQ(s.app->Prefs().String(key::sharePicture), "saver");
  // Shows that the mode was already stored when the note's handler read it.
  EXPECT_FALSE(kit::Hidden(saver));
  EXPECT_EQ(f.runs.size(), 1u) << "reception restarts with the new mode";
  select->setCurrentIndex(0);
  // Automatic is stored as an empty mode, not as its label.
  emit select->activated(0);
  EXPECT_EQ(s.app->Prefs().String(key::sharePicture), "");
  EXPECT_TRUE(kit::Hidden(saver));
  s.app->Prefs().SetString(key::sharePicture, "detail");
  QComboBox* again = pictureSelector(s);
  // The stored mode is turned back into its position: "detail" is the third row, so index 2.
  EXPECT_EQ(again->currentIndex(), 2);
  delete again;
  s.app->Prefs().SetString(key::sharePicture, "unknown");
  again = pictureSelector(s);
  // A mode that is not in the table falls back to Automatic.
  EXPECT_EQ(again->currentIndex(), 0);
  delete again;
  delete access;
  delete display;

  // Sandboxed: "View only" ticked and disabled even when stored false; nothing written.
  h.shell().sandboxed = true;
  // A stored false must not win over the sandbox.
  s.app->Prefs().SetBool(key::viewOnly, false);
  QWidget* boxed = accessFields(s);
  auto* view = testing::find<QCheckBox>(boxed, "viewOnly");
  EXPECT_TRUE(view->isChecked());
  EXPECT_FALSE(view->isEnabled());
  // Qt ignores a click on a disabled button, so the stored value stays as it was.
  view->click();
  EXPECT_FALSE(s.app->Prefs().Bool(key::viewOnly));
  delete boxed;
}

// ---- internet offer ----

struct offerFixture {
  fakes f;
  testing::harness h;
  // f is declared before h, so its options exist when the harness is built.
  explicit offerFixture(std::function<void(kit::Preferences&)> prefs = nullptr)
      : h(f.options(std::move(prefs))) {
    showRemoteTab(h.s());
    h.settle();
    // The offer is held back while the workspace has no ID, so one is set by hand.
    h.s().workspace->id = kID;
  }
  appState& s() { return h.s(); }
  size_t dialogs() { return kit::Overlays(h.window()).size(); }
};

TEST(InternetOffer, OncePerStoreAndOnlyToTheUndecided) {
  {
    // In a scope of its own, so that this window is gone before the rows below open theirs.
    offerFixture o;
    offerInternetReception(o.s());
    ASSERT_EQ(o.dialogs(), 1u);
    // Already set while the dialog is open, before any answer.
    EXPECT_TRUE(o.s().app->Prefs().Bool(key::internetReceptionOfferedV1));
    std::string text = dialogText(o.h.window());
    EXPECT_NE(text.find("While the app is open, " + rendezvous::DefaultHost() + " matches"),
              std::string::npos);
    EXPECT_NE(text.find("\n\nEach session requires your approval.\nChange this later"),
              std::string::npos);
    // "Keep local": nothing switched, never asked again.
    dialogButton(o.h.window(), "dismiss")->click();
    o.h.settle();
    // A no stores nothing, so the preference is still undecided and it is the mark alone that
    // prevents a second dialog.
    EXPECT_FALSE(o.s().app->Prefs().Has(key::internetIncoming));
    // The pointer is cleared too, so it cannot be what holds back the second call.
    EXPECT_FALSE(o.s().accessMonitor.internetPrompt);
    offerInternetReception(o.s());
    EXPECT_EQ(o.dialogs(), 0u);
  }
  // Each row is enough by itself to suppress the offer: a stored answer of either kind, a pause or
  // an earlier offer.
  struct row {
    const char* what;
    std::function<void(kit::Preferences&)> prefs;
  } never[] = {
      {"stored true", [](kit::Preferences& p) { p.SetBool(key::internetIncoming, true); }},
      {"stored false", [](kit::Preferences& p) { p.SetBool(key::internetIncoming, false); }},
      {"paused", [](kit::Preferences& p) { p.SetBool(key::pauseIncoming, true); }},
      {"offered before",
       [](kit::Preferences& p) { p.SetBool(key::internetReceptionOfferedV1, true); }},
  };
  for (const row& r : never) {
    offerFixture o(r.prefs);
    offerInternetReception(o.s());
    EXPECT_EQ(o.dialogs(), 0u) << r.what;
  }
}

TEST(InternetOffer, WaitsForOtherDialogsAndUsablePermissions) {
  offerFixture o;
  appState& s = o.s();
  // A dialog that has nothing to do with the monitor has to hold the offer back as well.
  kit::ShowInformation(s.window, "Other", "A dialog of its own", "OK");
  offerInternetReception(s);
  EXPECT_EQ(o.dialogs(), 1u) << "waits while any dialog is open";
  // Waiting must not use up the one offer, so the mark stays unset.
  EXPECT_FALSE(s.app->Prefs().Has(key::internetReceptionOfferedV1));
  dialogButton(o.h.window(), "confirm")->click();
  o.h.settle();
  // Set by hand without a dialog, so the flag alone is what holds the offer back.
  s.accessMonitor.notice = true;
  offerInternetReception(s);
  EXPECT_EQ(o.dialogs(), 0u) << "waits for the permission dialog";
  s.accessMonitor.notice = false;
  o.f.access = {true, false};
  // The offer reads the permissions the monitor remembered, so a refresh has to pass the change on
  // first.
  refreshAccess(s, true);
  offerInternetReception(s);
  EXPECT_EQ(o.dialogs(), 0u) << "sharing not usable";
  o.f.access = {true, true};
  refreshAccess(s, true);
  // The monitor's tick gives it its turn; "Allow requests" switches on and decides at once.
  o.f.runs.clear();
  // Nothing else calls the offer here: the tick both checks the conditions and shows it.
  monitorTick(s);
  ASSERT_EQ(o.dialogs(), 1u);
  dialogButton(o.h.window(), "confirm")->click();
  o.h.settle();
  EXPECT_TRUE(s.app->Prefs().Bool(key::internetIncoming));
  // One decision follows from the answer itself, without a further tick.
  EXPECT_EQ(o.f.runs.size(), 1u) << "reception restarted with the coordinator";
}

TEST(InternetOffer, ChangesWhileOpenCancelTheYes) {
  // Each change happens while the dialog is open, so the user's yes belongs to a state that no
  // longer holds.
  struct row {
    const char* what;
    std::function<void(offerFixture&)> meanwhile;
  } rows[] = {
      {"device password changed",
       [](offerFixture& o) {
         // The grant computed from the new verifier differs, while password login is off before
         // and after. Only the comparison of grants catches it.
         o.s().app->Prefs().SetString(key::desktopZeduvorionSCRAMv1, "another-verifier");
       }},
      {"password login switched on",
       [](offerFixture& o) {
         kit::Preferences& p = o.s().app->Prefs();
         // The opposite case: the computed grant stays the same and only password login turns on,
         // which would make the sentence about approval untrue.
         p.SetString(key::desktopPasswordLoginV1, grantFor(p));
       }},
      {"permission lost",
       [](offerFixture& o) {
         // No refresh follows, so this is caught only because the answer reads the permissions
         // afresh.
         o.f.access = {false, true};
       }},
      {"decided elsewhere",
       [](offerFixture& o) { o.s().app->Prefs().SetBool(key::internetIncoming, false); }},
  };
  for (const row& r : rows) {
    // A verifier without a stored grant: password login starts off but can be switched on by a
    // row.
    offerFixture o(
        [](kit::Preferences& p) { p.SetString(key::desktopZeduvorionSCRAMv1, "verifier"); });
    refreshAccess(o.s(), true);
    offerInternetReception(o.s());
    ASSERT_EQ(o.dialogs(), 1u) << r.what;
    r.meanwhile(o);
    // Cleared after the change, so that what is counted can only come from the answer.
    o.f.runs.clear();
    dialogButton(o.h.window(), "confirm")->click();
    o.h.settle();
    // Bool and not Has, because the last row stores false itself.
    EXPECT_FALSE(o.s().app->Prefs().Bool(key::internetIncoming)) << r.what;
    EXPECT_TRUE(o.f.runs.empty()) << r.what;
  }
  // A pane change hides it, which answers no; it is not asked again.
  offerFixture o;
  offerInternetReception(o.s());
  ASSERT_EQ(o.dialogs(), 1u);
  // Leaving the pane closes the dialog without a button, which must still reach the callback as a
  // no.
  openSettingsPage(o.s(), settingsPage::zeduvorion);
  o.h.settle();
  EXPECT_EQ(o.dialogs(), 0u);
  EXPECT_FALSE(o.s().accessMonitor.internetPrompt);
  EXPECT_FALSE(o.s().app->Prefs().Has(key::internetIncoming));
  showRemoteTab(o.s());
  o.h.settle();
  // Given again after the return to the tab, so that an empty ID cannot explain why no dialog
  // appears; the stored mark does.
  o.s().workspace->id = kID;
  offerInternetReception(o.s());
  EXPECT_EQ(o.dialogs(), 0u);
}

TEST(InternetOffer, ThePasswordSentenceFollowsPasswordLogin) {
  offerFixture o([](kit::Preferences& p) {
    // The verifier has to be stored first, because grantFor reads it for the grant in the next
    // statement.
    p.SetString(key::desktopZeduvorionSCRAMv1, "verifier");
    p.SetString(key::desktopPasswordLoginV1, [&] { return grantFor(p); }());
  });
  offerInternetReception(o.s());
  // With login on, the dialog has to say that internet requests need no approval either.
  EXPECT_NE(dialogText(o.h.window())
                .find("Your existing device password will also allow internet access without "
                      "further approval."),
            std::string::npos);
  // Permissions read again when the user answers: still usable, so the yes holds.
  dialogButton(o.h.window(), "confirm")->click();
  o.h.settle();
  // Login and grant are unchanged since the dialog opened, so the yes is carried out even with
  // password login on.
  EXPECT_TRUE(o.s().app->Prefs().Bool(key::internetIncoming));
}

// ---- own coordinator ----

TEST(OwnCoordinator, TextsAndSavedChoice) {
  testing::harness h;
  appState& s = h.s();
  const std::string host = rendezvous::DefaultHost();
  // Whether a key was entered changes the meaning of one error: a key mismatch without a key is
  // about the certificate, with one about the key.
  struct row {
    base::Error err;
    std::string key;
    std::string starts;
  } rows[] = {
      {rendezvous::ErrInvalidAddress, "", "The address is not valid."},
      {rendezvous::ErrInvalidAddress, "KEY", "The address is not valid."},
      {rendezvous::ErrKeyMismatch, "", "The server has no certificate that this device trusts."},
      {rendezvous::ErrKeyMismatch, "KEY", "The key does not belong to this server."},
      {rendezvous::ErrInvalidKey, "KEY", "This is not a server key."},
      {rendezvous::ErrUnavailable, "", "The server does not answer."},
      {base::NewError("anything else"), "KEY", "The server does not answer."},
  };
  for (const row& r : rows)
    EXPECT_EQ(ownServerProblem(s, r.err, r.key).rfind(r.starts, 0), 0u) << r.err.Message();

  // Empty values select the default server, so the next comparison starts from a known choice.
  ASSERT_FALSE(attended::UseServer("", ""));
  EXPECT_EQ(serverText("via " + host + " and " + host + "."), "via " + host + " and " + host + ".");
  ASSERT_FALSE(attended::UseServer("10.0.0.5:7000", ""));
  // Both occurrences of the default name are replaced, unlike withHost, which fills only the first
  // placeholder.
  EXPECT_EQ(serverText("via " + host + " and " + host + "."),
            "via 10.0.0.5:7000 and 10.0.0.5:7000.");
  EXPECT_EQ(serverText("no host here"), "no host here");

  kit::Preferences& p = s.app->Prefs();
  p.SetString(key::ownServer, "192.0.2.7:9000");
  p.SetString(key::ownServerKey, "");
  useSavedServer(p);
  // An empty stored key is accepted and leaves the address usable by itself.
  EXPECT_EQ(attended::ServerInUse().first, "192.0.2.7:9000");
  p.SetString(key::ownServer, "host:1:2:bad");
  useSavedServer(p);
  // The address chosen before must not stay in use when the stored one turns out to be invalid.
  EXPECT_EQ(attended::ServerInUse().first, "") << "a value that no longer parses: the default";
  EXPECT_EQ(p.String(key::ownServer), "host:1:2:bad") << "kept until the user changes it";
  p.Remove(key::ownServer);
  // Also leaves the default in use for whatever runs afterwards in this process.
  useSavedServer(p);
  EXPECT_EQ(attended::ServerInUse().first, "");
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

TEST(Reception, StatusReachesMenuBarDotAndBadge) {
  // The tray is requested here because its tooltip is one of the places that show the status.
  testing::harness h({.trayAvailable = true});
  appState& s = h.s();
  showRemoteTab(s);
  h.settle();
  ASSERT_TRUE(s.workspace && s.workspace->indicator);
  // 75 characters are over the limit of 70 for the menu and the tooltip, while the badge shows the
  // full text.
  std::string longText(75, 'r');
  incomingState(s, longText, kit::Importance::Warning);
  std::string cut = std::string(70, 'r') + "…";
  EXPECT_EQ(kit::Utf8(s.background.status->text()), cut);
  EXPECT_EQ(kit::Utf8(h.tray()->toolTip()), cut);
  EXPECT_EQ(badge(s), longText);
  EXPECT_EQ(badgeImportance(s), kit::Importance::Warning);
  incomingState(s, "Ready on this network", kit::Importance::Success);
  // A text within the limit is shown without an ellipsis and replaces the earlier one.
  EXPECT_EQ(kit::Utf8(h.tray()->toolTip()), "Ready on this network");
  // The dot takes its colour from the importance, so it changes even where the text would not be
  // read.
  EXPECT_EQ(s.workspace->indicator->fill(), indicatorColor(kit::Importance::Success));
  incomingState(s, "Screen access needed", kit::Importance::Warning);
  EXPECT_EQ(s.workspace->indicator->fill(), indicatorColor(kit::Importance::Warning));
}

// The shared Wayland session ended: reception is decided again, a session that held the host
// pane ends with the reason, and the reason stays with the status.
TEST(Reception, AWaylandSessionThatEndsRestartsReceptionWithItsReason) {
  fakes f;
  testing::harness h(f.options());
  appState& s = h.s();
  showRemoteTab(s);
  h.settle();
  // A listener has to be running, since the first case expects it to be stopped.
  listenWhileOpen(s);
  ASSERT_FALSE(f.runs.empty());
  // The session that holds the host pane, as the test has it.
  struct heldRun : hostRun {
    // Decides whether this run counts as holding the pane. The callback below clears it, as the
    // real end of a session would.
    bool held = false;
    std::function<void(const std::string&, std::string_view)> ended;
    bool holding() const override { return held; }
    bool sharesViewOnly() const override { return true; }  // no view-only switch ends it
    bool resumePane() override { return held; }
    void endWith(const std::string& reason, std::string_view peer) override {
      // Without a callback the call changes nothing, and the run goes on holding the pane; the
      // last part of the test relies on that.
      if (ended) ended(reason, peer);
    }
  };
  // The order of the cases matters: serviceGone leaves no listener running, so a case after it
  // would find nothing to stop.
  struct c {
    platform::WaylandEnd why;
    attended::Access after;  // what the permissions read then
    bool hosting;            // a session held the host pane
    std::string status, note;
  } cases[] = {
      {platform::WaylandEnd::portalClosed,
       {true, true},
       false,
       "Starting…",
       "The desktop stopped the screen sharing. It starts again with the next request."},
      {platform::WaylandEnd::compositorClosed,
       {true, true},
       true,
       "Starting…",
       "The compositor closed its remote-desktop session. A new one starts with the next "
       "request."},
      {platform::WaylandEnd::serviceGone,
       {false, false},
       false,
       "Screen access needed",
       "The desktop's screen-sharing service stopped. Sharing starts again once it is back."},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.note);
    // Set before the end is reported, because the permissions are read again while it is handled.
    f.access = k.after;
    size_t runs = f.runs.size();
    int stops = f.runStops;
    auto run = std::make_shared<heldRun>();
    run->held = k.hosting;
    std::string endedWith, peerReason;
    // A plain pointer is captured, since a shared one stored inside the run itself would keep it
    // alive for ever.
    run->ended = [&, r = run.get()](const std::string& reason, std::string_view peer) {
      endedWith = reason;
      peerReason = std::string(peer);
      r->held = false;
    };
    receptionSeams(s).host = run;
    waylandSessionEnded(s, k.why);
    // endWith is called only for a run that holds the pane; otherwise the text stays empty.
    EXPECT_EQ(endedWith, k.hosting ? k.note : "");
    if (k.hosting) {
      // The other side gets this fixed reason, while the user's sentence stays on this computer.
      EXPECT_EQ(peerReason, attended::EndAccessWithdrawn);
    }
    // The listener is stopped and, while sharing is usable, started again.
    EXPECT_EQ(f.runStops, stops + 1);
    // A new start only while the screen may still be captured. After serviceGone the permission is
    // missing, so the count stays the same.
    EXPECT_EQ(f.runs.size(), runs + (k.after.Screen ? 1 : 0));
    EXPECT_EQ(badge(s), k.status + "\n" + k.note);
    // Released before the next status, so that no session stands in for the listener's own line.
    receptionSeams(s).host.reset();
    // The reason stays with the statuses that follow.
    incomingState(s, "Ready on this network", kit::Importance::Success);
    EXPECT_EQ(badge(s), "Ready on this network\n" + k.note);
  }
  // A session that still holds the pane after its end shows the reason alone.
  auto run = std::make_shared<heldRun>();
  // No ended callback is set this time, so the run still holds the pane after endWith.
  run->held = true;
  receptionSeams(s).host = run;
  size_t runs = f.runs.size();
  waylandSessionEnded(s, platform::WaylandEnd::portalClosed);
  EXPECT_EQ(f.runs.size(), runs);
  // The listener's status is left out here, because the session in the pane is still the one being
  // shown.
  EXPECT_EQ(badge(s),
            "The desktop stopped the screen sharing. It starts again with the next "
            "request.");
  receptionSeams(s).host.reset();
}

}  // namespace
}  // namespace ui
