/*
 * Drives the directory and the quick settings through a real workspace from the test harness:
 * widgets are found by object name and clicked, and the results are read from the rows, the
 * preferences and the dialogs. The fixture fills the stored lists and the account list after the
 * home page has been built, so it ends with a redraw. A redraw replaces the row widgets, which is
 * why the tests look a row up again after a change instead of keeping its pointer. The last test
 * checks the stored desk lists without any widgets.
 */
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/directory.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <atomic>
#include <thread>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/session/vault.h"
#include "client/internal/ui/account/account_devices.h"
#include "client/internal/ui/reception/incoming.h"
#include "platform/keychain.h"

namespace ui {
namespace {

// IDs of the table below.
constexpr const char* kFavoriteAndAccount = "111222333444";
// The IDs share groups of digits on purpose: "333444" occurs in the first three of the table but
// not in the last two, which the search test relies on.
constexpr const char* kAccountOnly = "222333444555";
constexpr const char* kSaved = "333444555666";
constexpr const char* kRecentOnly = "444555666777";
constexpr const char* kFavoriteOnly = "555666777888";

// Keeps the ID exactly as given, so a test can pass a grouped or damaged one and leave the parsing
// to the directory.
api::RemoteDevice accountDevice(const std::string& id, const std::string& name, bool online,
                                const std::string& platform) {
  api::RemoteDevice d;
  d.ZeduvorID = id;
  d.DeviceName = name;
  d.Online = online;
  d.Platform = platform;
  return d;
}

// The rows the directory shows now: (ID, title, second line).
struct shownRow {
  std::string id, title, line;
};
// Reads the rows in layout order, which is the order on screen. Separators and the "No matches"
// label are passed over by their object name; without a list the result is empty.
std::vector<shownRow> rows(QWidget* root) {
  std::vector<shownRow> out;
  QWidget* list = testing::find<QWidget>(root, "deviceList");
  if (!list) return out;
  for (QWidget* w : static_cast<kit::Layout*>(list->layout())->widgets()) {
    if (kit::Hidden(w) || w->objectName() != "deviceRow") continue;
    out.push_back({kit::Utf8(w->property("deviceID").toString()),
                   kit::Utf8(testing::find<QLabel>(w, "deviceTitle")->text()),
                   kit::Utf8(testing::find<QLabel>(w, "deviceLine")->text())});
  }
  return out;
}

// Gives nullptr when the device has no visible row. The result is good only until the next redraw.
QWidget* rowOf(QWidget* root, const std::string& id) {
  QWidget* list = testing::find<QWidget>(root, "deviceList");
  for (QWidget* w : static_cast<kit::Layout*>(list->layout())->widgets()) {
    if (!kit::Hidden(w) && w->property("deviceID").toString() == kit::Q(id)) return w;
  }
  return nullptr;
}

// A harness whose workspace has the table's devices.
struct fixture {
  // Sets up the sources so that they overlap: one device is in the account, the favourites and the
  // recent list at once, and this device's own ID is in the account and the recent list, where it
  // must be ignored.
  explicit fixture(testing::options o = {}) : h(std::move(o)) {
    appState& s = h.s();
    kit::Preferences& p = s.app->Prefs();
    // The lists are written newest first, as the stored form demands; saveDeskList keeps the order
    // it is given.
    saveDeskList(p, key::deskFavorites, {{kFavoriteOnly, 2000}, {kFavoriteAndAccount, 1000}});
    saveDeskList(p, key::deskRecent,
                 {{kRecentOnly, 1700000000}, {kFavoriteAndAccount, 900}, {s.workspace->id, 800}});
    // "9" does not parse and must vanish. The second and fourth entries are the same device, once
    // plain and once grouped, so they must end as a single record.
    s.account.list = {accountDevice("9", "broken ID", true, "linux"),
                      accountDevice(kFavoriteAndAccount, "Old name", false, "darwin"),
                      accountDevice(s.workspace->id, "This one", true, "linux"),
                      accountDevice("111 222 333 444", "Office Mac", true, "darwin"),
                      accountDevice(kAccountOnly, "Build box", false, "Plan9")};
    s.workspace->savedID = kSaved;
    // The page was drawn before these lists existed, so it has to be drawn again.
    call(s.workspace->refreshDevices);
  }
  appState& s() { return h.s(); }
  QWidget* home() { return h.s().workspace->home; }
  testing::harness h;
};

// Checks the merged records first and then the rows made from them, so a failure shows whether the
// merge or the drawing is at fault.
TEST(Directory, MergeOrderAndTitles) {
  fixture f;
  appState& s = f.s();
  std::string own = s.workspace->id;
  std::vector<addressRecord> records = devices(*s.workspace);
  std::vector<std::string> ids;
  for (auto& r : records) ids.push_back(r.id);
  // The account gives the first two, the saved device comes third, the favourites add only
  // 555666777888 since their other entry is already present, the recent list adds 444555666777,
  // and this device closes the list.
  EXPECT_EQ(ids, (std::vector<std::string>{kFavoriteAndAccount, kAccountOnly, kSaved, kFavoriteOnly,
                                           kRecentOnly, own}));
  EXPECT_TRUE(records[0].pinned);
  // The time comes from the recent list, although the record itself was created by the account.
  EXPECT_EQ(records[0].seen, 900);
  ASSERT_TRUE(records[0].account);
  EXPECT_EQ(records[0].account->DeviceName, "Office Mac")
      << "a later entry replaces an earlier one";
  EXPECT_TRUE(records.back().local);

  auto shown = rows(f.home());
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[0].title, "Office Mac");
  EXPECT_EQ(shown[0].line, "Online  ·  macOS  ·  111 222 333 444");
  EXPECT_EQ(shown[1].title, "Build box");
  // An unknown system name is shown as the service reported it.
  EXPECT_EQ(shown[1].line, "Offline  ·  Plan9  ·  222 333 444 555");
  EXPECT_EQ(shown[2].title, "Saved device");
  EXPECT_EQ(shown[3].title, "Favorite");
  EXPECT_EQ(shown[4].title.rfind("Last session  ·  ", 0), 0u) << shown[4].title;
  // Only the length of the date is compared, because the day depends on the local time zone:
  // 1700000000 is late in the evening of 14.11.23 in UTC.
  EXPECT_EQ(shown[4].title.size(), std::string("Last session  ·  14.11.23").size());
  EXPECT_EQ(shown[5].title, "This device  ·  Linux");
  EXPECT_EQ(shown[5].line, deviceid::Display(own));

  // A stored name wins over the account's, cut to 36 code points.
  s.app->Prefs().SetString(deskNameKey(kFavoriteAndAccount), std::string(40, 'x') + "é");
  // The name was put straight into the preferences, past the cut made by the dialog, so the 36
  // characters seen here come from the cut in deviceTitle.
  call(s.workspace->refreshDevices);
  EXPECT_EQ(rows(f.home())[0].title, std::string(36, 'x'));
  // The favourite's star is drawn in the favourite colour.
  EXPECT_EQ(lineIcon("star", "#e59b18").Name(), "star-e59b18.svg");
}

// Covers matching by title in any letter case with blanks around it, by digits typed in groups,
// and by digits shared by several devices.
TEST(Directory, Search) {
  fixture f;
  auto* search = testing::find<QLineEdit>(f.home(), "deviceSearch");
  struct row {
    const char* query;
    std::vector<std::string> ids;
  } table[] = {
      {"office", {kFavoriteAndAccount}},
      {"  BUILD ", {kAccountOnly}},
      {"666 777 8", {kFavoriteOnly}},  // digits typed with a blank
      {"333444", {kFavoriteAndAccount, kAccountOnly, kSaved}},
  };
  for (const row& r : table) {
    // Setting the text emits textChanged, which redraws at once, so the rows can be read on the
    // next line.
    search->setText(r.query);
    std::vector<std::string> got;
    for (auto& s : rows(f.home())) got.push_back(s.id);
    EXPECT_EQ(got, r.ids) << r.query;
  }
  // No match leaves no rows but one label; clearing the entry must bring back all six devices.
  search->setText("nothing like it");
  EXPECT_TRUE(rows(f.home()).empty());
  EXPECT_TRUE(testing::find<QLabel>(f.home(), "noMatches"));
  search->clear();
  EXPECT_EQ(rows(f.home()).size(), 6u);
}

// Renames a device the way a user does, through the pencil and the dialog. A failed ASSERT in here
// leaves only this helper, not the test that called it.
void renameTo(testing::harness& h, const std::string& id, const std::string& name) {
  QWidget* row = rowOf(h.s().workspace->home, id);
  ASSERT_TRUE(row) << id;
  testing::find<QPushButton>(row, "pencil")->click();
  auto overlays = kit::Overlays(h.window());
  // Exactly one dialog is expected, so one left open by an earlier step would be noticed here.
  ASSERT_EQ(overlays.size(), 1u);
  auto* entry = testing::find<QLineEdit>(overlays[0], "deviceName");
  ASSERT_TRUE(entry);
  entry->setText(kit::Q(name));
  testing::find<QPushButton>(overlays[0], "confirm")->click();
  h.settle();
}

// Follows the link between names and favourites in order: naming pins, clearing a name keeps the
// pin, and unpinning drops the name. The steps build on each other's stored state.
TEST(Directory, RenameAndPin) {
  fixture f;
  appState& s = f.s();
  kit::Preferences& p = s.app->Prefs();
  // Reads the preferences again on each call, so the checks see what was stored and not what is
  // drawn.
  auto favorites = [&] {
    std::vector<std::string> out;
    for (auto& r : readDeskList(p, key::deskFavorites)) out.push_back(r.id);
    return out;
  };
  auto pinned = [&](const std::string& id) {
    auto f = favorites();
    return std::find(f.begin(), f.end(), id) != f.end();
  };
  // Naming a device that was no favourite makes it the newest one.
  renameTo(f.h, kRecentOnly, "  Living room  ");
  // The blanks around the typed name are trimmed before it is stored.
  EXPECT_EQ(p.String(deskNameKey(kRecentOnly)), "Living room");
  EXPECT_EQ(favorites().front(), kRecentOnly);
  EXPECT_EQ(testing::find<QLabel>(rowOf(f.home(), kRecentOnly), "deviceTitle")->text(),
            "Living room");
  // 40 characters store their first 36.
  renameTo(f.h, kFavoriteOnly, std::string(40, 'n'));
  EXPECT_EQ(p.String(deskNameKey(kFavoriteOnly)), std::string(36, 'n'));
  // An empty name removes the name and keeps the favourite.
  renameTo(f.h, kFavoriteOnly, "   ");
  EXPECT_FALSE(p.Has(deskNameKey(kFavoriteOnly)));
  EXPECT_TRUE(pinned(kFavoriteOnly));
  // Cancel changes nothing.
  testing::find<QPushButton>(rowOf(f.home(), kRecentOnly), "pencil")->click();
  auto overlays = kit::Overlays(f.h.window());
  testing::find<QLineEdit>(overlays[0], "deviceName")->setText("Other");
  testing::find<QPushButton>(overlays[0], "dismiss")->click();
  // The text typed before cancelling must not reach the preferences.
  EXPECT_EQ(p.String(deskNameKey(kRecentOnly)), "Living room");
  // Unpinning a named favourite drops its name too.
  testing::find<QPushButton>(rowOf(f.home(), kRecentOnly), "star")->click();
  f.h.settle();
  // The name goes through saveDeskList, which removes the names of favourites missing from the new
  // list. The row itself stays, as the device is still in the recent list, so its star can be
  // clicked again below.
  EXPECT_FALSE(p.Has(deskNameKey(kRecentOnly)));
  EXPECT_FALSE(pinned(kRecentOnly));
  // Pinning again puts it first.
  testing::find<QPushButton>(rowOf(f.home(), kRecentOnly), "star")->click();
  EXPECT_EQ(favorites().front(), kRecentOnly);
}

// A keychain that tells which thread removed what.
class removalsKeychain final : public platform::Keychain {
 public:
  // Takes the ID of the UI thread, which for these tests is the thread that runs them.
  explicit removalsKeychain(std::thread::id ui) : ui_(ui) {}
  std::optional<std::string> Load(const std::string& a) override { return inner_.Load(a); }
  bool Save(const std::string& a, const std::string& v) override { return inner_.Save(a, v); }
  void Remove(const std::string& a) override {
    // Counts removals of the one device under test only, so other removals cannot disturb the
    // count.
    if (a == kFavoriteOnly) ++removed;
    offUI = std::this_thread::get_id() != ui_;
    inner_.Remove(a);
  }
  // Both are atomic because Remove runs on a background thread while the test reads them on the UI
  // thread.
  std::atomic<int> removed{0};
  std::atomic<bool> offUI{false};

 private:
  std::thread::id ui_;
  platform::MemoryKeychain inner_;
};

// Goes through the forget dialog twice, first cancelled and then confirmed, with a keychain that
// records the thread of the removal.
TEST(Directory, ForgetSavedPassword) {
  auto store = std::make_shared<removalsKeychain>(std::this_thread::get_id());
  (void)store->Save(kFavoriteOnly, "the saved device password");
  // The ID has to be in the stored list of saved passwords for the key button to appear, and the
  // vault is replaced so that the removal reaches the counting keychain.
  fixture f({.prefs = [](kit::Preferences& p) { p.SetStringList(key::savedPasswords, {kFavoriteOnly}); },
             .install = [&](appState& s) { s.vault = std::make_shared<keychain>(store); }});
  // A reference, so the later checks read the current count and not a copy of it.
  const std::atomic<int>& forgotten = store->removed;
  QWidget* row = rowOf(f.home(), kFavoriteOnly);
  ASSERT_TRUE(testing::find<QPushButton>(row, "key"));
  // A device without a saved password has no key button.
  EXPECT_FALSE(testing::find<QPushButton>(rowOf(f.home(), kRecentOnly), "key"));
  testing::find<QPushButton>(row, "key")->click();
  auto overlays = kit::Overlays(f.h.window());
  ASSERT_EQ(overlays.size(), 1u);
  // Cancel first: nothing.
  testing::find<QPushButton>(overlays[0], "dismiss")->click();
  f.h.settle();
  EXPECT_EQ(forgotten, 0);
  testing::find<QPushButton>(rowOf(f.home(), kFavoriteOnly), "key")->click();
  testing::find<QPushButton>(kit::Overlays(f.h.window())[0], "confirm")->click();
  QElapsedTimer t;
  t.start();
  // The removal and the redraw after it happen in the background, so the loop runs until the key
  // button is gone, for 5 seconds at most. The row is looked up on each pass because the redraw
  // replaces it.
  while (testing::find<QPushButton>(rowOf(f.home(), kFavoriteOnly), "key") && t.elapsed() < 5000)
    f.h.settle();
  // One in all: the cancelled dialog removed nothing and the confirmed one removed the password
  // once.
  EXPECT_EQ(forgotten, 1);
  EXPECT_TRUE(store->offUI) << "the keychain is left on a task of its own";
  EXPECT_FALSE(store->Load(kFavoriteOnly).has_value());
  EXPECT_FALSE(testing::find<QPushButton>(rowOf(f.home(), kFavoriteOnly), "key"))
      << "the list was refreshed";
}

// Checks the buttons that leave the directory: connecting from a row, copying this device's ID and
// adding a device while signed out.
TEST(Directory, ZeduvorAddDeviceAndCopy) {
  std::vector<std::string> connected;
  int usedSaved = 0;
  fixture f;
  // The connect page's actions, taken over once the page is built.
  appState& st = f.s();
  // The rows look this function up in the workspace when they are clicked, so replacing it after
  // the page was built takes effect.
  st.workspace->zeduvor = [&st, &connected](bool test) {
    EXPECT_FALSE(test);
    // Records what the entry holds at the moment of the call, which proves that the form is filled
    // before the connection starts.
    connected.push_back(kit::Utf8(st.workspace->entry->text()));
  };
  st.workspace->useSaved = [&st, &usedSaved] {
    ++usedSaved;
    st.workspace->entry->setText(kSaved);
  };
  call(f.s().workspace->refreshDevices);
  testing::find<QPushButton>(rowOf(f.home(), kRecentOnly), "zeduvor")->click();
  testing::find<QPushButton>(rowOf(f.home(), kSaved), "zeduvor")->click();
  // The first ID was typed into the entry by the row, the second by the saved device's own action.
  EXPECT_EQ(connected, (std::vector<std::string>{kRecentOnly, kSaved}));
  EXPECT_EQ(usedSaved, 1) << "the saved device fills the address through its own action";

  // This device: Copy ID puts the plain 12 digits on the clipboard.
  std::string own = f.s().workspace->id;
  QPushButton* copy = testing::find<QPushButton>(rowOf(f.home(), own), "copyID");
  ASSERT_TRUE(copy);
  // This device offers only the copy button; it can be neither renamed nor pinned from its row.
  EXPECT_FALSE(testing::find<QPushButton>(rowOf(f.home(), own), "pencil"));
  copy->click();
  EXPECT_EQ(kit::Utf8(QGuiApplication::clipboard()->text()), own);
  EXPECT_EQ(copy->text(), "Copied");

  // "Add device" while signed out shows the favourites.
  ASSERT_TRUE(f.s().desktop.Token.empty());
  testing::find<QPushButton>(f.home(), "addDevice")->click();
  f.h.settle();
  ASSERT_TRUE(f.s().workspace);
  EXPECT_EQ(f.s().workspace->section, deskSection::favorites);
  // The dialog for adding to the account must stay closed when nobody is signed in.
  EXPECT_FALSE(kit::OverlayShown(f.h.window()));
}

// Known systems are matched in any letter case; unknown and empty names come back unchanged.
TEST(Directory, SystemNames) {
  struct row {
    const char* in;
    const char* out;
  } rows[] = {{"linux", "Linux"},     {"LINUX", "Linux"},
              {"darwin", "macOS"},    {"Darwin", "macOS"},
              {"macos", "macOS"},     {"macOS", "macOS"},
              {"Windows", "Windows"}, {"windows", "Windows"},
              {"Plan9", "Plan9"},     {"", ""}};
  for (const row& r : rows) EXPECT_EQ(systemName(r.in), r.out) << r.in;
}

// ---- quick settings ----

QCheckBox* checkOf(QWidget* home, const char* key) {
  // The check box is never visible, but it stays a child of its row and can be found by name.
  return testing::find<QCheckBox>(home, (std::string("check-") + key).c_str());
}
// Clicks the row's button, as a user would, instead of setting the check box directly.
void tap(QWidget* home, const char* key) {
  testing::find<QPushButton>(home, (std::string("quick-") + key).c_str())->click();
}

// Checks the five switches of an empty profile and then which of them restart listening for
// incoming requests.
TEST(QuickSettings, FreshProfileAndRelisten) {
  testing::harness h;
  // A reference to the running counter, so each later read gives the present number.
  const int& listened = receptionSeams(h.s()).listens;
  QWidget* home = h.s().workspace->home;
  struct row {
    const char* key;
    // The expected state of the switch, not of the preference: the two inverted rows are on
    // because their preferences are not set.
    bool on;
  } fresh[] = {{key::pauseIncoming, true},
               {key::viewOnly, false},
               {key::startFullScreen, false},
               {key::hideMeter, true},
               {key::soundRequest, false}};
  for (const row& r : fresh) {
    ASSERT_TRUE(checkOf(home, r.key)) << r.key;
    EXPECT_EQ(checkOf(home, r.key)->isChecked(), r.on) << r.key;
  }
  kit::Preferences& p = h.s().app->Prefs();
  // Opening the workspace may already have started listening, so the checks count from here.
  int before = listened;
  tap(home, key::pauseIncoming);
  EXPECT_FALSE(checkOf(home, key::pauseIncoming)->isChecked());
  EXPECT_TRUE(p.Bool(key::pauseIncoming, false)) << "Accept requests off pauses them";
  EXPECT_EQ(listened, before + 1);
  tap(home, key::viewOnly);
  EXPECT_TRUE(p.Bool(key::viewOnly, false));
  EXPECT_EQ(listened, before + 2);
  tap(home, key::hideMeter);
  // This row is inverted as well: switching the meter off stores true.
  EXPECT_TRUE(p.Bool(key::hideMeter, false));
  tap(home, key::startFullScreen);
  tap(home, key::soundRequest);
  EXPECT_TRUE(p.Bool(key::startFullScreen, false));
  EXPECT_TRUE(p.Bool(key::soundRequest, false));
  EXPECT_EQ(listened, before + 2) << "the session-window rows do not restart listening";
}

TEST(QuickSettings, SandboxedViewOnly) {
  testing::harness h;
  h.shell().sandboxed = true;
  // The flag was set after the harness had built its first page, so the tab is shown again to
  // build the switches anew. The home pointer is taken only after that.
  showRemoteTab(h.s());
  h.settle();
  QWidget* home = h.s().workspace->home;
  QCheckBox* viewOnly = checkOf(home, key::viewOnly);
  ASSERT_TRUE(viewOnly);
  EXPECT_TRUE(viewOnly->isChecked());
  EXPECT_FALSE(viewOnly->isEnabled());
  tap(home, key::viewOnly);
  EXPECT_TRUE(viewOnly->isChecked()) << "a tap changes nothing";
  // The forced value is only shown. Nothing is written, so the user's own choice is not replaced
  // by it.
  EXPECT_FALSE(h.s().app->Prefs().Has(key::viewOnly));
}

// ---- desk lists ----

TEST(DeskLists, ReadRememberSave) {
  testing::harness h;
  kit::Preferences& p = h.s().app->Prefs();
  // Only the first string is good. The others fail in turn by a grouped ID, a time of zero, a
  // negative time, a missing separator, an ID that starts with zero, and a time with a letter in
  // it.
  std::vector<std::string> stored = {
      "111222333444|1700000000", "111 222 333 445|5", "111222333446|0",
      "111222333447|-3",         "111222333448",      "011222333449|5",
      "111222333450|12x"};
  // Adds 33 good records, which with the first string makes 34, two more than a list may hold.
  for (int i = 0; i < 33; ++i)
    stored.push_back(std::to_string(200000000000 + i) + "|" + std::to_string(i + 1));
  p.SetStringList(key::deskRecent, stored);
  std::vector<deskRecord> read = readDeskList(p, key::deskRecent);
  ASSERT_EQ(read.size(), 32u) << "damaged strings are skipped, 32 at most";
  EXPECT_EQ(read[0], (deskRecord{"111222333444", 1700000000}));
  // The record right after the first good one is the first of the loop, so the six damaged strings
  // between them left no gaps. The order is the stored one; reading does not sort by time.
  EXPECT_EQ(read[1].id, "200000000000");
  EXPECT_EQ(p.StringList(key::deskRecent).size(), stored.size()) << "kept until the next save";

  std::vector<deskRecord> full = rememberDesk(read, "999888777666", 7);
  EXPECT_EQ(full.size(), 32u);
  EXPECT_EQ(full[0].id, "999888777666");
  // The new device takes the front, the others move down by one, and the old last record,
  // read[31], falls off.
  EXPECT_EQ(full[31], read[30]);
  std::vector<deskRecord> moved = rememberDesk(read, read[5].id, 9);
  EXPECT_EQ(moved.size(), 32u);
  EXPECT_EQ(moved[0], (deskRecord{read[5].id, 9}));
  // Moving the record at 5 to the front shifts 0 to 4 down by one and leaves those from 6 on in
  // place.
  EXPECT_EQ(moved[6], read[6]);
  // An ID that does not parse gives the list back unchanged.
  EXPECT_EQ(rememberDesk(read, "12345", 9), read);

  // Saving the favourites drops the names of the devices that left them; recent leaves names.
  saveDeskList(p, key::deskFavorites, {{"111222333444", 1}, {"222333444555", 2}});
  p.SetString(deskNameKey("111222333444"), "kept");
  p.SetString(deskNameKey("222333444555"), "dropped");
  saveDeskList(p, key::deskRecent, {});
  EXPECT_TRUE(p.Has(deskNameKey("222333444555")));
  // 222333444555 was in the stored favourites and is not in the new ones, so its name goes; the
  // device that stays keeps its name although its time changed.
  saveDeskList(p, key::deskFavorites, {{"111222333444", 3}});
  EXPECT_TRUE(p.Has(deskNameKey("111222333444")));
  EXPECT_FALSE(p.Has(deskNameKey("222333444555")));
  EXPECT_EQ(p.StringList(key::deskFavorites), (std::vector<std::string>{"111222333444|3"}));
}

}  // namespace
}  // namespace ui
