// Pictures of the workspace, the settings pages, the permission page and the palette for
// `make screens`.
#include <QLineEdit>
#include <QPushButton>
#include <ctime>

#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/app/palette.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/workspace/workspace.h"

namespace ui {

namespace {

// A few remembered devices, one of them named, and the remote tab built again over them.
void someDevices(appState& s) {
  kit::Preferences& p = s.app->Prefs();
  // Unix seconds, as the stored lists hold them; the entries below are dated back from this
  // moment.
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  saveDeskList(p, key::deskFavorites, {{"481516234200", now}, {"700100200300", now - 60}});
  saveDeskList(p, key::deskRecent, {{"555666777888", now - 86400}, {"481516234200", now - 3600}});
  // The name is stored under the device's ID, apart from the lists, so one write serves the
  // favorite and the recent entry alike.
  p.SetString(deskNameKey("481516234200"), "Studio desktop");
  showRemoteTab(s);
}

// Nothing to do: the picture is the interface as the harness opens it.
screen home{"home", [](appState&) {}, 1000};
screen homeDevices{"home-devices", someDevices, 1000};
screen homeFavorites{"home-section-favorites",
                     [](appState& s) { openWorkspace(s, deskSection::favorites); }};

screen settingsList{"settings-list", [](appState& s) { openSettingsPage(s, settingsPage::list); },
                    900};
// The argument keeps its two digits so that it can go into the variable's name and the picture's
// name. The page number comes from pasting a 1 before it and taking 100 away: 08 gives 108 - 100 =
// 8. Written as plain numbers, 08 and 09 would not compile, since a leading 0 means octal in C++.
#define SETTINGS_SCREEN(n)                                                                   \
  screen settings##n {                                                                       \
    "settings-" #n,                                                                          \
        [](appState& s) { openSettingsPage(s, static_cast<settingsPage>(1##n - 100)); }, 900 \
  }
// The numbers are cast to settingsPage, so they follow the order of that enum. A page added to it
// or moved in it changes which page a picture shows, without any compile error, and a page after
// 15 needs a line of its own here.
SETTINGS_SCREEN(00);
SETTINGS_SCREEN(01);
SETTINGS_SCREEN(02);
SETTINGS_SCREEN(03);
SETTINGS_SCREEN(04);
SETTINGS_SCREEN(05);
SETTINGS_SCREEN(06);
SETTINGS_SCREEN(07);
SETTINGS_SCREEN(08);
SETTINGS_SCREEN(09);
SETTINGS_SCREEN(10);
SETTINGS_SCREEN(11);
SETTINGS_SCREEN(12);
SETTINGS_SCREEN(13);
SETTINGS_SCREEN(14);
SETTINGS_SCREEN(15);
#undef SETTINGS_SCREEN

// The search is typed while the permissions page is open. setText() emits textChanged as typing
// does, so the field's listeners run before the picture is taken.
screen settingsSearch{"settings-search", [](appState& s) {
                        openSettingsPage(s, settingsPage::permissions);
                        if (s.window) {
                          if (auto* f = s.window->findChild<QLineEdit*>("settingsSearch"))
                            f->setText("security");
                        }
                      }};

// The permission page in each of its states.
void permissionState(appState& s, attended::Access a, bool viewOnly, bool reopen, bool asked) {
  // The preferences are stored before the page opens, so that it is built with them. When asked is
  // false the setup key is left as it is and not cleared, which relies on the picture starting
  // from fresh preferences.
  s.app->Prefs().SetBool(key::viewOnly, viewOnly);
  if (asked) s.app->Prefs().SetBool(key::macSetupScreenV1, true);
  openSettingsPage(s, settingsPage::permissions);
  // Set after the page has opened, so that the given state has the last word over what was read
  // while it was being built. The monitor's fields come before the signal: a directly connected
  // slot runs inside the emit and may look at them.
  s.accessMonitor.reopen = reopen;
  s.accessMonitor.last = a;
  Q_EMIT s.events->accessChanged(a);
}
// The access pair is screen first, then control, so {false, false} grants neither and {true,
// false} lets the screen be seen but not controlled.
screen permScreen{"permissions-screen-off",
                  [](appState& s) {
                    permissionState(s, {false, false}, false, false, false);
                  },
                  900};
screen permAsked{"permissions-screen-asked",
                 [](appState& s) {
                   permissionState(s, {false, false}, false, false, true);
                 },
                 900};
screen permKeyboard{"permissions-keyboard-off",
                    [](appState& s) {
                      permissionState(s, {true, false}, false, false, false);
                    },
                    900};
// The same access as in the keyboard picture; only the view-only preference differs, which shows
// how the page treats missing control when it is not wanted.
screen permViewOnly{"permissions-view-only",
                    [](appState& s) {
                      permissionState(s, {true, false}, true, false, false);
                    },
                    900};
screen permReady{"permissions-ready",
                 [](appState& s) {
                   permissionState(s, {true, true}, false, false, false);
                 },
                 900};
// Both rights are granted, yet the monitor's reopen flag is set, which sets this picture apart
// from the ready one.
screen permReopen{"permissions-reopen",
                  [](appState& s) {
                    permissionState(s, {true, true}, false, true, false);
                  },
                  900};

// The permission page on a Wayland session shared through the desktop portal, in each state
// of its grant.
void portalState(appState& s, platform::PortalGrantState grant, attended::Access a, bool asked) {
  // Static because setSystemChecks() is given its address and the page goes on using it after this
  // function returns. The portal pictures share this one object, and each call overwrites what the
  // last one left.
  static systemChecks checks;
  // Drops any replaced checks first, so that the copy below starts from the real ones and not from
  // an earlier picture's answers. The fields not replaced here keep their real behaviour.
  setSystemChecks(nullptr);
  checks = currentChecks();
  checks.read = [a] { return a; };
  // What is granted works: no check of the drawing machine's own desktop asks for a reopen.
  checks.screenWorks = [a] { return a.Screen; };
  checks.inputWorks = [a] { return a.Control; };
  checks.path = [] { return sharingPath::portal; };
  checks.portalGrant = [grant] { return grant; };
  // No request is pending, so the page shows the settled grant and not a wait for the user's
  // answer.
  checks.portalAsking = [] { return false; };
  setSystemChecks(&checks);
  // The real checks come back when the page's window goes with its interface.
  QObject::connect(s.window, &QObject::destroyed, [] { setSystemChecks(nullptr); });
  // This marks the accessibility step as asked; permissionState() below marks the screen step.
  // Both are needed for a page on which everything has been asked for.
  if (asked) s.app->Prefs().SetBool(key::macSetupAccessibilityV1, true);
  permissionState(s, a, false, false, asked);
}
screen permPortalNotAsked{
    "permissions-wayland-not-asked",
    [](appState& s) {
      portalState(s, platform::PortalGrantState::notAsked, {false, false}, false);
    },
    900};
screen permPortalRefused{
    "permissions-wayland-refused",
    [](appState& s) {
      portalState(s, platform::PortalGrantState::refused, {false, false}, true);
    },
    900};
screen permPortalScreenOnly{
    "permissions-wayland-screen-only",
    [](appState& s) {
      portalState(s, platform::PortalGrantState::granted, {true, false}, true);
    },
    900};
// asked stays false here: with both rights granted there is nothing left to ask for.
screen permPortalReady{"permissions-wayland-ready",
                       [](appState& s) {
                         portalState(s, platform::PortalGrantState::granted, {true, true}, false);
                       },
                       900};

screen palette{"palette", [](appState& s) { quickAccess(s); }};
screen paletteFiltered{"palette-filtered", [](appState& s) {
                         quickAccess(s);
                         // quickAccess() has to come first, because the search field exists only
                         // once the palette is open. If it is not found, the picture shows the
                         // palette unfiltered.
                         if (s.window) {
                           if (auto* f = s.window->findChild<QLineEdit*>("quickSearch"))
                             f->setText("fav");
                         }
                       }};
screen paletteNone{"palette-no-matches", [](appState& s) {
                     quickAccess(s);
                     if (s.window) {
                       // A text chosen to match no entry, so that the palette shows its empty
                       // result.
                       if (auto* f = s.window->findChild<QLineEdit*>("quickSearch"))
                         f->setText("printer queue");
                     }
                   }};

// Clicks the first button of this name that is not hidden within the window. Several can share a
// name, as with one pencil for each favorite, and a hidden one would open nothing useful.
// isVisibleTo() asks whether the button would show if the window did, so it also works while the
// window itself is not on the screen.
void press(appState& s, const char* name) {
  if (!s.window) return;
  for (QPushButton* b : s.window->findChildren<QPushButton*>(name)) {
    if (b->isVisibleTo(s.window)) {
      b->click();
      // Stops after one click: the click may rebuild the page and delete the other buttons in the
      // list.
      return;
    }
  }
}
// The devices come first, since without a favorite there would be no pencil to press.
screen rename{"dialog-name-favorite", [](appState& s) {
                someDevices(s);
                press(s, "pencil");
              }};
screen fontNoticeDialog{"dialog-font-notice", [](appState& s) {
                          openSettingsPage(s, settingsPage::about);
                          press(s, "fontNotice");
                        }};
screen clearHistory{"dialog-clear-history", [](appState& s) {
                      openSettingsPage(s, settingsPage::privacy);
                      press(s, "clearHistory");
                    }};

}  // namespace

}  // namespace ui
