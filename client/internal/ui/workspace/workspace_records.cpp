// The boards of the workspace sections 2 to 5 (Favorites, Recent sessions, Discovered,
// Invitations): their head cards, the empty-list card and one card per desk record; and the
// recent-sessions hook of the session view.
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <ctime>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/workspace/directory.h"
#include "client/internal/ui/workspace/home.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/workspace/workspace.h"

namespace ui {

// Keeps the lists of devices and builds the board for the section on show. A viewed desktop enters
// the recent list here unless the user has turned that off. recordCards reads the list of the
// section through listOf, puts the head cards first and then adds a card for each record. Most
// list actions store a changed list and then call showSection, so the change becomes visible.
// Favorites and recent sessions live in the preferences, discovered devices and invitations in the
// application state.
void rememberDesktop(appState& s, const std::string& id, int64_t at) {
  kit::Preferences& p = s.app->Prefs();
  if (p.Bool(key::noRecent)) return;
  saveDeskList(p, key::deskRecent, rememberDesk(readDeskList(p, key::deskRecent), id, at));
}

// Formats a time in seconds since the epoch in the local time zone. A value that cannot be
// converted gives an empty string.
std::string deskTime(int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  // A four-digit year gives 17 characters, well within the 32.
  char out[32];
  std::strftime(out, sizeof out, "%d.%m.%Y  %H:%M", &local);
  return out;
}

namespace {

// How long a device that answered an ID check stays on the Discovered board.
constexpr int64_t kDiscoveredFor = 300;

QLabel* muted(const std::string& text) {
  QLabel* l = kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
  // Without this, Qt guesses the format, and a device name that contains markup would be rendered
  // and not shown as written.
  l->setTextFormat(Qt::PlainText);
  return l;
}

QIcon icon(appState& s, const char* name) { return s.app->CurrentTheme()->Icon(name); }

// A section's list as read now and the way it is stored.
struct deskList {
  std::vector<deskRecord> records;
  std::function<void(const std::vector<deskRecord>&)> save;
};

// Pairs a section's records with the function that replaces the whole list in the same place. The
// save functions capture the state and not the local preferences reference, since they run after
// this call has ended.
deskList listOf(appState& s, deskSection section) {
  appState* sp = &s;
  kit::Preferences& p = s.app->Prefs();
  switch (section) {
    case deskSection::favorites:
      return {readDeskList(p, key::deskFavorites), [sp](const std::vector<deskRecord>& l) {
                saveDeskList(sp->app->Prefs(), key::deskFavorites, l);
              }};
    case deskSection::recent:
      return {readDeskList(p, key::deskRecent), [sp](const std::vector<deskRecord>& l) {
                saveDeskList(sp->app->Prefs(), key::deskRecent, l);
              }};
    case deskSection::discovered: {
      int64_t now = deskNow(s);
      std::vector<deskRecord> fresh;
      for (const deskRecord& r : s.foundDesktops) {
        // The limit itself is out: with now at 1000, a record from 701 is 299 seconds old and
        // stays, one from 700 is dropped. Since the board works on this shortened list, saving it
        // also removes the expired records from the state.
        if (now - r.at < kDiscoveredFor) fresh.push_back(r);
      }
      return {fresh, [sp](const std::vector<deskRecord>& l) { sp->foundDesktops = l; }};
    }
    default:
      return {s.invitations, [sp](const std::vector<deskRecord>& l) { sp->invitations = l; }};
  }
}

}  // namespace

std::vector<boardCard> recordCards(desktopWorkspace& w) {
  appState& s = *w.state;
  appState* sp = &s;
  // The cards go on the board of a page inside the workspace: their actions hold it plainly.
  desktopWorkspace* wp = &w;
  // A copy, so an action returns to the section its card was built for, whatever the workspace
  // shows by then.
  const deskSection section = w.section;
  std::vector<boardCard> cards;
  // Relies on the order of the enum. Without this check, listOf would answer the overview and the
  // news with the invitations through its default case.
  if (section < deskSection::favorites || section > deskSection::invitations) return cards;
  deskList list = listOf(s, section);
  auto save = list.save;

  // The entry of the Favorites and Invitations heads, and the add action over a text.
  QLineEdit* entry = kit::Entry(s.tr("12-digit remote ID"));
  entry->setObjectName("boardEntry");
  // Carries over what was typed in the connection field, so an ID entered there can be added
  // without typing it again.
  if (w.entry) entry->setText(w.entry->text());
  // Reads the list again at the click and adds to that, not to the list as it was when the board
  // was built. A text that gives no valid target leaves the list and the page as they are.
  auto add = [wp, save, section](const std::string& text) {
    auto id = validTarget(*wp, text);
    if (!id) return;
    save(rememberDesk(listOf(*wp->state, section).records, *id, deskNow(*wp->state)));
    wp->showSection(section);
  };
  // Only the Favorites and Invitations heads keep the entry, on the same card as their button.
  auto addTyped = [entry, add] { add(kit::Utf8(entry->text())); };

  switch (section) {
    case deskSection::favorites: {
      // Enter in the field does the same as the button; with the entry as context, the connection
      // ends when the entry is destroyed.
      QObject::connect(entry, &QLineEdit::returnPressed, entry, addTyped);
      QPushButton* b = kit::Button(s.tr("Add to favorites"), icon(s, "contentAdd"), addTyped);
      b->setObjectName("addFavorite");
      cards.push_back({icon(s, "folderOpen"), s.tr("Address book"), kit::VBox({entry, b})});
      break;
    }
    case deskSection::recent: {
      // No card takes the entry in this section, so nothing else would delete it. addTyped still
      // holds the pointer and must not be used here.
      delete entry;
      // The label and the key are opposites: rememberDesktop stores nothing while noRecent is set.
      QCheckBox* keep = desktopToggle(s, s.tr("Keep recent sessions"), key::noRecent, true, false);
      keep->setObjectName("keepRecent");
      std::vector<QWidget*> body{muted(s.tr("Only desktops you have viewed appear here.")), keep};
      if (!list.records.empty()) {
        QPushButton* clear =
            kit::Button(s.tr("Clear history"), QIcon(), [wp, sp] {
              // The question outlives the page: it may be answered after the workspace went.
              clearRecent(*sp, [w = QPointer<desktopWorkspace>(wp)] {
                if (w) w->showSection(deskSection::recent);
              });
            });
        clear->setObjectName("clearHistory");
        body.push_back(clear);
      }
      cards.push_back({icon(s, "history"), s.tr("Recent sessions"), kit::VBox(body)});
      break;
    }
    case deskSection::discovered: {
      delete entry;
      QPushButton* check = kit::Button(s.tr("Check ID"), QIcon(), [wp] {
        wp->focusAddress();
        call(wp->zeduvor, true);
      });
      check->setObjectName("checkID");
      cards.push_back(
          {icon(s, "search"), s.tr("Discover by ID"),
           kit::VBox({muted(s.tr("Lists devices that answered a direct test in the last five "
                                 "minutes. Enter an ID on the connection screen.")),
                      check})});
      break;
    }
    default: {
      // This field takes an invitation, so the text carried over from the connection field is
      // removed and the placeholder shows.
      entry->clear();
      entry->setPlaceholderText(kit::Q(s.tr("Paste an invitation")));
      QObject::connect(entry, &QLineEdit::returnPressed, entry, addTyped);
      QPushButton* copy = kit::Button(s.tr("Copy invitation"), icon(s, "contentCopy"), nullptr);
      copy->setObjectName("copyInvitation");
      copy->setEnabled(!w.id.empty());
      // The action copies the ID as it was when the card was built, the same one that decided
      // whether the button is enabled.
      std::string own = w.id;
      // The button owns its action.
      kit::SetAction(copy, [copy, sp, own] {
        if (QClipboard* c = QGuiApplication::clipboard()) c->setText(kit::Q(invitationText(own)));
        copy->setText(kit::Q(sp->tr("Copied")));
      });
      cards.push_back({icon(s, "mailSend"), s.tr("Invite someone"),
                       kit::VBox({muted(s.tr("The invitation shares your ID only. It does not "
                                             "include the password.")),
                                  copy})});
      QPushButton* open = kit::Button(s.tr("Add invitation"), QIcon(), addTyped);
      open->setObjectName("addInvitation");
      cards.push_back(
          {icon(s, "mailAttachment"), s.tr("Open an invitation"), kit::VBox({entry, open})});
      break;
    }
  }

  // Invitations need no such card, as their two head cards are there even when the list is empty.
  if (list.records.empty() && section != deskSection::invitations) {
    QPushButton* start =
        kit::Button(s.tr("New connection"), QIcon(), [sp] { newDeskZeduvorion(*sp); });
    start->setObjectName("emptyNewConnection");
    QWidget* body = kit::VBox({muted(s.tr("No devices in this list yet.")), start});
    body->setObjectName("emptyCard");
    cards.push_back({icon(s, "computer"), sectionName(s, section), body});
  }

  kit::Preferences& p = s.app->Prefs();
  for (size_t i = 0; i < list.records.size(); i++) {
    const deskRecord& r = list.records[i];
    if (r.id == w.id) continue;  // this device; the others keep their index
    // The actions below need their own copy, because r points into a list that ends with this
    // function.
    std::string id = r.id;
    std::vector<QWidget*> body;
    // A device without a stored name gets no name line.
    if (std::string name = p.String(deskNameKey(id)); !name.empty()) {
      QLabel* n = muted(cutName(name));
      n->setObjectName("deskName");
      body.push_back(n);
    }
    // Makes the action for both buttons: each puts the ID into the connection field, if there is
    // one, and focuses it. With connect set, the call follows last, when the field already holds
    // the ID.
    auto use = [wp, id](bool connect) {
      return [wp, id, connect] {
        if (wp->entry) wp->entry->setText(kit::Q(id));
        wp->focusAddress();
        if (connect) call(wp->zeduvor, false);
      };
    };
    QPushButton* useID = kit::Button(s.tr("Use ID"), QIcon(), use(false));
    useID->setObjectName("useID");
    QPushButton* go = kit::Button(s.tr("Zeduvor"), icon(s, "arrowForward"), use(true));
    go->setObjectName("zeduvorRecord");
    QLabel* when = muted(deskTime(r.at));
    when->setObjectName("deskTime");
    std::vector<QWidget*> lines{when, kit::Grid(2, {useID, go})};
    // A card on the Favorites board is in that list already, so the button is left out there.
    if (section != deskSection::favorites) {
      QPushButton* fav =
          kit::Button(s.tr("Add to favorites"), QIcon(), [wp, sp, id] {
            kit::Preferences& p = sp->app->Prefs();
            saveDeskList(p, key::deskFavorites,
                         rememberDesk(readDeskList(p, key::deskFavorites), id, deskNow(*sp)));
            wp->showSection(deskSection::favorites);
          });
      fav->setObjectName("recordFavorite");
      lines.push_back(fav);
    }
    body.push_back(kit::VBox(lines));
    QWidget* content = kit::VBox(body);
    content->setObjectName("recordCard");
    content->setProperty("deviceID", kit::Q(id));
    // A copy of the list the board shows, so index i still means this record at the click, even
    // though the card of this device was skipped.
    std::vector<deskRecord> records = list.records;
    QPushButton* remove = kit::Button(
        "", icon(s, "delete"),
        [wp, save, records, i, section] {
          // Removes by position and not by ID: of three records with i = 1, the first and the
          // third are saved.
          std::vector<deskRecord> rest;
          for (size_t j = 0; j < records.size(); j++) {
            if (j != i) rest.push_back(records[j]);
          }
          save(rest);
          wp->showSection(section);
        },
        kit::Importance::Low);
    remove->setObjectName("deleteRecord");
    remove->setProperty("deviceID", kit::Q(id));
    // An ID of another length is not passed to the formatter and leaves the card without a title.
    cards.push_back({icon(s, "desktop"), id.size() == 12 ? deviceid::Display(id) : std::string(),
                     content, remove});
  }
  return cards;
}

}  // namespace ui
