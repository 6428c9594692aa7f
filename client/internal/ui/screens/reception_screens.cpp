// Reception's pictures for `make screens`: the Access page with both passwords set and the
// local lock open, its error line, the missing-permission dialog and the internet offer.
#include <QLineEdit>
#include <QPushButton>

#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/reception/internet_consent.h"
#include "client/internal/ui/settings/access_page.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/workspace/desktop_workspace.h"

namespace ui {

namespace {

void storedPasswords(appState& s) {
  kit::Preferences& p = s.app->Prefs();
  // Stand-in stored values: the page only tells whether each one is set.
  p.SetString(key::desktopZeduvorionSCRAMv1, "screens-verifier");
  p.SetString(key::workspaceLocalCheckV1, "screens-local-value");
  // Written last, because grantFor is given the preferences and should find both values above
  // already stored.
  p.SetString(key::desktopPasswordLoginV1, grantFor(p));
}

QWidget* find(appState& s, const char* name) {
  // Finds the first match anywhere in the window, or null when there is no window.
  return s.window ? s.window->findChild<QWidget*>(name) : nullptr;
}

screen accessSet{"access-page-set",
                 [](appState& s) {
                   // Stored before the page opens, so that the page is built with both passwords
                   // set.
                   storedPasswords(s);
                   openSettingsPage(s, settingsPage::access);
                   // The head is looked up within the local lock only: `accordionHead` is not a
                   // unique name, and a search of the whole window could open another section.
                   if (QWidget* lock = find(s, "localLock"))
                     if (auto* head = lock->findChild<QPushButton*>("accordionHead")) head->click();
                 },
                 1500};

screen accessLocalOnly{"access-page-local-only",
                       [](appState& s) {
                         // Only the local value is stored, so the desktop password counts as not
                         // set.
                         s.app->Prefs().SetString(key::workspaceLocalCheckV1,
                                                  "screens-local-value");
                         openSettingsPage(s, settingsPage::access);
                         // The fields are searched for inside the device panel, so that same-named
                         // ones elsewhere stay untouched. The two texts differ, so the save is
                         // refused and the error line appears.
                         if (QWidget* panel = find(s, "devicePanel")) {
                           if (auto* b = panel->findChild<QLineEdit*>("newPassword"))
                             b->setText("short");
                           if (auto* c = panel->findChild<QLineEdit*>("confirmPassword"))
                             c->setText("shorter");
                           if (auto* save = panel->findChild<QPushButton*>("savePassword"))
                             save->click();
                         }
                       },
                       1300};

screen missingPermission{"dialog-missing-permission", [](appState& s) {
                           // Replaced before the tab opens, so that this computer's real
                           // permissions are not read. A default Access stands for nothing
                           // granted.
                           receptionSeams(s).readAccess = [] { return attended::Access{}; };
                           showRemoteTab(s);
                           showMissingPermission(s);
                         }};

screen internetOffer{"dialog-internet-offer", [](appState& s) {
                       receptionSeams(s).readAccess = [] { return attended::Access{true, true}; };
                       showRemoteTab(s);
                       // Reads the replaced access, with both values true, before the offer is
                       // made.
                       refreshAccess(s, true);
                       // A fresh state may have no workspace, or one without an id. An id already
                       // there is kept.
                       if (s.workspace && s.workspace->id.empty()) s.workspace->id = "123456789012";
                       offerInternetReception(s);
                     }};

}  // namespace

}  // namespace ui
