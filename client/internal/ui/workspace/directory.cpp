/*
 * Draws the home page's quick settings and its device directory. The account's list, the saved
 * device and the two stored desk lists are merged into records keyed by 12-digit ID, which are
 * then titled, filtered by the search and turned into rows. Pinning, naming and forgetting do not
 * patch a row: they change the stored data and then call the workspace's refreshDevices, which
 * builds the rows again. Row actions hold the workspace by plain pointer, being its descendants,
 * while the dialogs, which can outlast it, go through a QPointer or the app state.
 */
#include "client/internal/ui/workspace/directory.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <map>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/config/product.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/account/codes.h"
#include "client/internal/ui/session/vault.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/look/widgets.h"
#include "client/internal/ui/workspace/workspace_layout.h"

namespace ui {

namespace {

// The last number is the alpha: the "off" track is slightly transparent, so the card shows through
// it.
const QColor kTrackOn(29, 115, 226, 255);
const QColor kTrackOff(175, 188, 202, 205);
const QColor kOnline(16, 150, 108, 255);
constexpr const char* kFavoriteStar = "#e59b18";

// The switch of a quick-settings row, drawn from its check.
class switchView : public QWidget {
 public:
  // The switch takes no mouse events of its own; the button that shares its row handles the click.
  explicit switchView(QCheckBox* check) : check_(check) {
    setFixedSize(31, 18);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName("switch");
  }
  // Once the check has been deleted the QPointer is null and the switch paints as off.
  bool on() const { return check_ && check_->isChecked(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(on() ? kTrackOn : kTrackOff);
    QRectF r(rect());
    // With the fixed height of 18 this gives 9, so the track ends are full half circles.
    double radius = std::min(10.0, r.height() / 2);
    p.drawRoundedRect(r, radius, radius);
    // The knob: a white circle 2 inside the part of the track left free by 13 on the far side.
    bool right = on() != (layoutDirection() == Qt::RightToLeft);
    // At a width of 31 the cell is 18 wide, from 13 to 31 on the right or from 0 to 18 on the
    // left. Cut by 2 on each side it leaves a knob 14 across, centred at x = 22 or x = 9. In a
    // right-to-left layout "on" is the left position.
    QRectF cell =
        right ? QRectF(13, 0, width() - 13, height()) : QRectF(0, 0, width() - 13, height());
    cell.adjust(2, 2, -2, -2);
    double d = std::min(cell.width(), cell.height());
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(cell.center().x() - d / 2, cell.center().y() - d / 2, d, d));
  }

 private:
  QPointer<QCheckBox> check_;
};

// Goes through QString so that letters outside ASCII are lowered too.
std::string lower(const std::string& text) { return kit::Utf8(kit::Q(text).toLower()); }

std::string trimmed(const std::string& text) { return kit::Utf8(kit::Q(text).trimmed()); }

// The date is in the computer's local time zone, so 1700000000 gives "14.11.23" in UTC but
// "15.11.23" a few hours further east. The text has 8 characters and fits the buffer.
std::string shortDate(int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d.%m.%y", &tm);
  return buf;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// An empty colour keeps the icon that link() made. The icon's name becomes the object name, by
// which a row's buttons can be found.
QPushButton* iconLink(appState& s, const std::string& icon, const std::string& color,
                      std::function<void()> action) {
  QPushButton* b = link(s, "", icon, std::move(action));
  if (!color.empty()) b->setIcon(lineIconIcon(icon, color));
  b->setObjectName(QString::fromStdString(icon));
  return b;
}

// Acts on the record as it was when the row was drawn, which holds because the change ends in a
// redraw. The redraw retires the row whose star is being clicked; r stays valid, since the row is
// deleted only later.
void toggleFavorite(desktopWorkspace& w, const addressRecord& r) {
  kit::Preferences& p = w.state->app->Prefs();
  std::vector<deskRecord> favorites = readDeskList(p, key::deskFavorites);
  if (r.pinned) {
    // Unpinning also loses the device's own name, because saveDeskList removes the names of
    // favourites that left the list.
    std::erase_if(favorites, [&](const deskRecord& d) { return d.id == r.id; });
  } else {
    favorites = rememberDesk(favorites, r.id, now());
  }
  saveDeskList(p, key::deskFavorites, favorites);
  call(w.refreshDevices);
}

// The form is filled before the connection starts, so the action finds the chosen device in it.
// The saved device goes through its own action instead of having its ID typed into the entry;
// false means a real connection, not a test.
void zeduvorTo(desktopWorkspace& w, const addressRecord& r) {
  if (r.saved && w.useSaved) {
    w.useSaved();
  } else if (w.entry) {
    w.entry->setText(QString::fromStdString(r.id));
  }
  call(w.zeduvor, false);
}

// One row of the directory.
QWidget* deviceRow(desktopWorkspace& w, const addressRecord& r, const std::string& title) {
  appState& s = *w.state;
  toneSet t = tones(s);
  // The row sits in the directory on the home page, a descendant of the workspace.
  desktopWorkspace* wp = &w;

  // A bold title cut with an ellipsis when the row is too narrow for it.
  auto* titleLabel = new kit::ElidedLabel(kit::Q(title), kit::ElidedLabel::Minimum::label);
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  titleLabel->setObjectName("deviceTitle");
  std::string grouped = deviceid::Display(r.id);
  std::string second = grouped;
  QColor secondColor = t.secondary;
  // Only account devices have a status and a system to show, such as "Online  ·  macOS  ·  111 222
  // 333 444". The other rows show the grouped ID alone.
  if (r.account) {
    second = (r.account->Online ? s.tr("Online") : s.tr("Offline")) + "  ·  " +
             systemName(r.account->Platform) + "  ·  " + grouped;
    if (r.account->Online) secondColor = kOnline;
  }
  QLabel* secondLine = labelText(second, secondColor, false, 11);
  secondLine->setObjectName("deviceLine");
  QWidget* text =
      inset(column(0, {control(s, titleLabel, 12, 0, 0, t.primary), secondLine}), 0, 0, 5, 0);

  QWidget* badge = kit::Center(
      kit::Stack({surface(r.local ? QColor(56, 134, 236, 25) : QColor(60, 131, 244, 25), 9),
                  inset(symbol("screen", r.local ? "#0aaa86" : "#217de9", 16), 8, 8, 8, 8)}));

  std::vector<QWidget*> actions;
  // A copy for the button actions, which run long after the reference r has gone.
  std::string id = r.id;
  if (r.local) {
    // Made without an action first, because the action needs the pointer to this very button to
    // change its text.
    QPushButton* copy = link(s, s.tr("Copy ID"), "copy", nullptr);
    copy->setObjectName("copyID");
    appState* sp = &s;
    // The button owns its action.
    kit::SetAction(copy, [sp, copy, id] {
      // The clipboard gets the plain 12 digits, not the grouped form the row shows.
      QGuiApplication::clipboard()->setText(QString::fromStdString(id));
      copy->setText(QString::fromStdString(sp->tr("Copied")));
    });
    actions.push_back(copy);
  } else {
    // The key shows only while a password is saved for the device, so it disappears with the
    // redraw after forgetting.
    if (passwordSaved(s, id)) {
      actions.push_back(
          iconLink(s, "key", "", [wp, id, title] { askForget(*wp, id, title); }));
    }
    actions.push_back(iconLink(s, "pencil", "", [wp, id] { nameFavorite(*wp, id); }));
    // The whole record is captured by value, as toggleFavorite decides by its pinned flag.
    actions.push_back(iconLink(s, "star", r.pinned ? kFavoriteStar : "",
                               [wp, r] { toggleFavorite(*wp, r); }));
    QPushButton* go = link(s, s.tr("Zeduvor"), "arrow", [wp, r] { zeduvorTo(*wp, r); });
    go->setObjectName("zeduvor");
    iconAfterText(go);
    actions.push_back(go);
  }
  QWidget* actionBox = kit::Center(control(s, kit::HBox(actions), 11, 5, 6, t.secondary));
  QWidget* row = inset(kit::Border(nullptr, nullptr, badge, actionBox, text), 4, 4, 1, 2);
  row->setObjectName("deviceRow");
  // The plain ID is kept on the row, since the visible line may hold other text around a grouped
  // ID.
  row->setProperty("deviceID", QString::fromStdString(r.id));
  return row;
}

}  // namespace

// Compares in lower case but returns an unknown name in its original spelling, so "Plan9" stays
// "Plan9" and an empty name stays empty.
std::string systemName(const std::string& platform) {
  std::string p = lower(platform);
  if (p == "linux") return "Linux";
  if (p == "macos" || p == "darwin") return "macOS";
  if (p == "windows") return "Windows";
  return platform;
}

// Counts code points rather than UTF-8 bytes or UTF-16 units, so a cut cannot split a character in
// the middle of its encoding. A name of exactly 36 is returned unchanged.
std::string cutName(const std::string& name) {
  QString q = kit::Q(name);
  auto ucs = q.toUcs4();
  if (ucs.size() <= kDeviceNameMax) return name;
  ucs.resize(kDeviceNameMax);
  return kit::Utf8(QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs.data()), ucs.size()));
}

// Builds the list anew on each call from the app state and the preferences. One device found in
// several sources gives one record with several marks, placed where it was first met.
std::vector<addressRecord> devices(desktopWorkspace& w) {
  appState& s = *w.state;
  std::vector<addressRecord> out;
  // Maps an ID to its index in out. An index stays right when push_back moves the records, where a
  // pointer would not.
  std::map<std::string, size_t> at;
  // Finds the record of an ID or appends an empty one. The reference holds only until the next
  // append, so the callers below use it at once.
  auto record = [&](const std::string& id) -> addressRecord& {
    auto it = at.find(id);
    if (it != at.end()) return out[it->second];
    at[id] = out.size();
    out.push_back({id});
    return out.back();
  };
  for (const api::RemoteDevice& d : s.account.list) {
    // Parsing brings "111 222 333 444" and "111222333444" to the same key. An entry that does not
    // parse is left out, and of two entries for one device the later one replaces the earlier.
    auto [id, err] = deviceid::Parse(d.ZeduvorID);
    if (err || id == w.id) continue;
    record(id).account = d;
  }
  // The saved device may already be in the list from the account; then it only gains the mark and
  // keeps its place.
  if (!w.savedID.empty() && w.savedID != w.id) record(w.savedID).saved = true;
  kit::Preferences& p = s.app->Prefs();
  for (const deskRecord& r : readDeskList(p, key::deskFavorites)) {
    if (r.id != w.id) record(r.id).pinned = true;
  }
  for (const deskRecord& r : readDeskList(p, key::deskRecent)) {
    if (r.id == w.id) continue;
    addressRecord& a = record(r.id);
    // The list is stored newest first, so the first time met is the one to keep. Zero can stand
    // for "none" because readDeskList skips times that are not positive.
    if (a.seen == 0) a.seen = r.at;
  }
  // The loops above left out this device's ID, so it is appended directly without a second record.
  // With no ID loaded there is no such row.
  if (!w.id.empty()) {
    // This device is always the last record.
    out.push_back({w.id});
    out.back().local = true;
  }
  return out;
}

// Takes the first title that applies: the name given here, the account's name, then what the
// device is known for, and at last its ID. Names of blanks only count as missing. The directory's
// search matches against this title.
std::string deviceTitle(desktopWorkspace& w, const addressRecord& r) {
  appState& s = *w.state;
  if (r.local) return s.tr("This device") + "  ·  " + systemName(std::string(config::OS));
  std::string name = trimmed(s.app->Prefs().String(deskNameKey(r.id)));
  if (!name.empty()) return cutName(name);
  if (r.account && !trimmed(r.account->DeviceName).empty())
    return cutName(trimmed(r.account->DeviceName));
  if (r.saved) return s.tr("Saved device");
  if (r.pinned) return s.tr("Favorite");
  if (r.seen > 0) return s.tr("Last session") + "  ·  " + shortDate(r.seen);
  return deviceid::Display(r.id);
}

// ---- quick settings ----

QWidget* quickSettings(desktopWorkspace& w) {
  // Each row pairs a hidden check box, which holds the value and stores it, with a painted switch
  // and a button that covers the row's label and icon.
  appState& s = *w.state;
  appState* sp = &s;
  toneSet t = tones(s);
  QPushButton* all = link(s, s.tr("All"), "chevron", [sp] { showSettingsTab(*sp); });
  all->setObjectName("allSettings");
  iconAfterText(all);
  QWidget* header = kit::Border(nullptr, nullptr, nullptr, control(s, all, 11, 4, 6, t.accent),
                                labelText(s.tr("Quick settings"), t.primary, true, 13));
  struct rowSpec {
    std::string label;
    const char* key;
    const char* icon;
    bool inverted;
    bool restart;
  };
  // An inverted row shows the opposite of its preference: "Accept requests" is on while
  // pauseIncoming is false. The last flag marks the settings that need incoming reception
  // restarted after a change.
  const rowSpec rows[] = {
      {s.tr("Accept requests"), key::pauseIncoming, "inbound", true, true},
      {s.tr("View only"), key::viewOnly, "eye", false, true},
      {s.tr("Start full screen"), key::startFullScreen, "expand", false, false},
      {s.tr("Show FPS and usage"), key::hideMeter, "meter", true, false},
      {s.tr("Request sound"), key::soundRequest, "bell", false, false},
  };
  std::vector<QWidget*> items = {header};
  for (const rowSpec& r : rows) {
    QCheckBox* check = desktopToggle(s, r.label, r.key, r.inverted, r.restart);
    auto* sw = new switchView(check);
    // The check, the switch and the button all end up in the same row.
    QPushButton* b = link(s, r.label, r.icon, [check, sw] {
      // setChecked would also change a disabled check box, so a locked setting has to be stopped
      // here.
      if (!check->isEnabled()) return;
      check->setChecked(!check->isChecked());
      // The switch is not connected to the check's signals and has to be told to repaint.
      sw->update();
    });
    b->setObjectName(QString("quick-") + r.key);
    QWidget* cell = kit::Center(sw);
    // Reserves the switch's full size, so the layout cannot squeeze the cell around it.
    cell->setMinimumSize(31, 18);
    QWidget* back = kit::Border(nullptr, nullptr, nullptr, inset(cell, 0, 0, 0, 4), nullptr);
    QWidget* row = kit::Stack({back, control(s, b, 12, 6, 8, t.primary)});
    // The check holds the state; it is never shown.
    check->setParent(row);
    check->hide();
    check->setObjectName(QString("check-") + r.key);
    items.push_back(row);
  }
  QWidget* card = sheet(s, inset(kit::VBox(items), 12, 12, 16, 14));
  card->setObjectName("quickSettings");
  return card;
}

// ---- directory ----

namespace {

// The "My devices" card: a sheet over the header, the search and the list it redraws.
class deviceDirectory : public QWidget {
 public:
  explicit deviceDirectory(desktopWorkspace& w) : w_(w) {
    appState& s = *w.state;
    appState* sp = &s;
    toneSet t = tones(s);
    // The card sits on the home page, a descendant of the workspace.
    desktopWorkspace* wp = &w;
    QPushButton* add = link(s, s.tr("Add device"), "plus", [sp, wp] {
      // Signed in, the device is added to the account; signed out, there is no account to add to
      // and the favourites section opens instead.
      if (!sp->desktop.Token.empty()) {
        addDevice(*sp);
      } else {
        wp->showSection(deskSection::favorites);
      }
    });
    add->setObjectName("addDevice");
    QWidget* header = kit::Border(nullptr, nullptr, nullptr, control(s, add, 11, 4, 6, t.accent),
                                  labelText(s.tr("My devices"), t.primary, true, 13));
    search_ = kit::Entry(s.tr("Search by name or ID"));
    search_->setObjectName("deviceSearch");
    list_ = kit::VBox({});
    list_->setObjectName("deviceList");
    scroller_ = kit::VScroll(list_);
    scroller_->setMinimumSize(160, 111);
    // Typing goes through the workspace's refreshDevices, the same path as any other redraw. The
    // scroller then returns to the top, because the old position may lie beyond a shortened list.
    QObject::connect(search_, &QLineEdit::textChanged, this, [this](const QString&) {
      call(w_.refreshDevices);
      scroller_->ScrollToTop();
    });

    // The same sheet as every card of the home page.
    QWidget* top = column(8, {header, control(s, search_, 12, 6, 8, QColor())});
    setLayout(new kit::StackLayout);
    layout()->addWidget(sheetBack(s));
    layout()->addWidget(
        inset(kit::Border(top, nullptr, nullptr, nullptr, scroller_), 12, 12, 16, 16));
    setObjectName("directory");
  }

  // Lists the records that match the search again.
  void refresh() {
    QLayout* layout = list_->layout();
    // takeAt hands over the layout item but not its widget, so both are disposed of. The widget
    // goes by deleteLater, as the redraw may come from a click on a button inside that very row;
    // it is hidden first so that it does not show until then.
    while (QLayoutItem* it = layout->takeAt(0)) {
      if (QWidget* old = it->widget()) {
        old->hide();
        old->deleteLater();
      }
      delete it;
    }
    // The helper is named with its namespace because QWidget::lower() hides it inside this class.
    std::string query = ui::lower(trimmed(kit::Utf8(search_->text())));
    std::string digits = query;
    // Allows an ID to be typed in groups: "666 777 8" becomes "6667778" and is found in
    // 555666777888.
    std::erase(digits, ' ');
    int shown = 0;
    for (const addressRecord& r : devices(w_)) {
      std::string title = deviceTitle(w_, r);
      bool match = query.empty() || ui::lower(title).find(query) != std::string::npos ||
                   (!digits.empty() && r.id.find(digits) != std::string::npos);
      if (!match) continue;
      // The count is tested before it is raised, so separators stand only between shown rows and
      // not above the first.
      if (shown++ > 0) layout->addWidget(separator());
      layout->addWidget(deviceRow(w_, r, title));
    }
    if (shown == 0) {
      QLabel* none = glassDetail(w_.state->tr("No matches"));
      none->setObjectName("noMatches");
      layout->addWidget(none);
    }
    // The rows were swapped by hand, so the cached sizes of the list and of the scroller around it
    // have to be worked out again.
    layout->invalidate();
    list_->updateGeometry();
    scroller_->updateGeometry();
  }

 private:
  desktopWorkspace& w_;
  QLineEdit* search_ = nullptr;
  QWidget* list_ = nullptr;
  kit::Scroll* scroller_ = nullptr;
};

}  // namespace

QWidget* directory(desktopWorkspace& w) {
  auto* card = new deviceDirectory(w);
  // The workspace drops the redraw before its widgets go.
  w.refreshDevices = [card] { card->refresh(); };
  // Fills the list directly, so the card already has its rows when the caller places it.
  card->refresh();
  return card;
}

void nameFavorite(desktopWorkspace& w, const std::string& id) {
  appState& s = *w.state;
  appState* sp = &s;
  // The dialog lives on the window and may be answered after the workspace went.
  QPointer<desktopWorkspace> wp(&w);
  QLineEdit* entry = kit::Entry(s.tr("Device name"));
  entry->setObjectName("deviceName");
  // Starts from the name stored here only; a device known by its account name alone opens with an
  // empty entry.
  entry->setText(kit::Q(s.app->Prefs().String(deskNameKey(id))));
  QWidget* content = kit::VBox({kit::Label(deviceid::Display(id)), entry});
  QPointer<QLineEdit> ep(entry);
  kit::ShowCustomConfirm(
      s.window, s.tr("Name this favorite"), s.tr("Save"), s.tr("Cancel"), content,
      [sp, wp, ep, id](bool save) {
        if (!save) return;
        std::string name = ep ? trimmed(kit::Utf8(ep->text())) : std::string();
        kit::Preferences& p = sp->app->Prefs();
        if (!name.empty()) {
          // Naming makes the device the newest favourite, or moves it to the front if it already
          // was one. In a full list of 32 this pushes out the last favourite, and saveDeskList
          // then removes that device's name.
          saveDeskList(p, key::deskFavorites,
                       rememberDesk(readDeskList(p, key::deskFavorites), id, now()));
          p.SetString(deskNameKey(id), cutName(name));
        } else {
          // Clears the name but leaves the list of favourites as it is; the title falls back to
          // the next choice in deviceTitle.
          p.Remove(deskNameKey(id));
        }
        // The name is stored even when the workspace has gone; only the redraw is left out.
        if (wp) call(wp->refreshDevices);
      },
      QSize(316, 175));
  entry->setFocus();
}

// Neither callback holds the workspace. The password is removed on a background task, and the
// redraw is then posted to the UI thread, where the workspace of that moment is looked up, if
// there is one.
void askForget(desktopWorkspace& w, const std::string& id, const std::string& shown) {
  appState& s = *w.state;
  appState* sp = &s;
  kit::ShowConfirm(
      s.window, s.tr("Forget the saved password?"),
      shown + "\n" + s.tr("The next connection asks for it again."), s.tr("Forget"), s.tr("Cancel"),
      [sp, id](bool forget) {
        if (!forget) return;
        // The keychain is left on a task of its own.
        work(*sp).start([sp, id](const base::Context& life) {
          forgetPassword(*sp, life, id);
          onMain(*sp, [](appState& s) {
            if (s.workspace) call(s.workspace->refreshDevices);
          });
        });
      });
}

}  // namespace ui
