// Pictures of the remote tab's boards, its ID dialog, the identity change and the wake-on-LAN
// status for `make screens`.
#include <QLineEdit>
#include <QPushButton>
#include <ctime>

#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/settings/settings.h"

namespace ui {

namespace {

// Remembered devices (one named, one of them this device) in both stored lists.
void remembered(appState& s) {
  kit::Preferences& p = s.app->Prefs();
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Times are Unix seconds counted back from now, so the ages look the same whenever the pictures
  // are made: here two minutes and two hours.
  saveDeskList(p, key::deskFavorites, {{"481516234200", now - 120}, {"700100200300", now - 7200}});
  // One day, one hour and about four and a half days old (400000 / 86400 = 4.6), deliberately not
  // in order of time. 481516234200 is in both lists, so its stored name can show in either.
  saveDeskList(p, key::deskRecent,
               {{"555666777888", now - 86400},
                {"481516234200", now - 3600},
                {"912345678901", now - 400000}});
  p.SetString(deskNameKey("481516234200"), "Studio desktop");
  showRemoteTab(s);
}

// Clicks the button with this object name. Without a window or such a button nothing happens, and
// the picture then shows the page as it stands.
void pressIn(appState& s, const char* name) {
  if (!s.window) return;
  if (auto* b = s.window->findChild<QPushButton*>(name)) b->click();
}

// The last number is the picture's height, which the screens tool passes on to its harness;
// screens without it take the default.
screen news{"remote-news", [](appState& s) { openWorkspace(s, deskSection::news); }, 900};
screen favorites{"remote-favorites",
                 [](appState& s) {
                   remembered(s);
                   openWorkspace(s, deskSection::favorites);
                 },
                 900};
screen recent{"remote-recent",
              [](appState& s) {
                remembered(s);
                openWorkspace(s, deskSection::recent);
              },
              900};
// Nothing is remembered first, unlike in the picture above, so the section has no devices to list.
screen recentEmpty{"remote-recent-empty", [](appState& s) { openWorkspace(s, deskSection::recent); }};
screen discovered{"remote-discovered", [](appState& s) {
                    // Filled before the section opens, so that it is built with the device already
                    // found. The time is now, which makes the entry fresh.
                    s.foundDesktops = {{"481516234200", static_cast<int64_t>(std::time(nullptr))}};
                    openWorkspace(s, deskSection::discovered);
                  }};
screen invitations{"remote-invitations",
                   [](appState& s) {
                     s.invitations = {{"700100200300", static_cast<int64_t>(std::time(nullptr))}};
                     openWorkspace(s, deskSection::invitations);
                   },
                   900};
screen targetDialog{"remote-dialog-target", [](appState& s) {
                      // Letters and a slash cannot form a device ID, so the check puts up its
                      // dialog, which is what the picture is for. The workspace pointer may be
                      // null and is tested first.
                      if (s.workspace) validTarget(*s.workspace, "ORVU ZEDUVOR /123");
                    }};
screen changeID{"identity-change-confirm", [](appState& s) {
                  openSettingsPage(s, settingsPage::identity);
                  pressIn(s, "changeID");
                }};
screen wakeStatus{"wake-status", [](appState& s) {
                    openSettingsPage(s, settingsPage::wakeOnLan);
                    if (!s.window) return;
                    // The address has to be in the field before wakeSend is clicked. Its first
                    // octet, 01, has the group bit set, so it is a multicast address and not that
                    // of a single network card.
                    if (auto* e = s.window->findChild<QLineEdit*>("wakeMAC"))
                      e->setText("01:00:5e:00:00:fb");
                    pressIn(s, "wakeSend");
                  }};

}  // namespace

}  // namespace ui
