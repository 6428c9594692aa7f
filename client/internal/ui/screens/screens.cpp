// The shell's own pictures for `make screens`.
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/look/theme.h"
#include "client/internal/ui/workspace/workspace.h"

namespace ui {

namespace {

// The remote tab as the window opens on it.
screen remote{"shell-remote", [](appState&) {}};

// The dock's favourites section selected.
screen favorites{"shell-favorites", [](appState& s) { openWorkspace(s, deskSection::favorites); }};

// An empty page (sign-in and the pages still to come), with no tab active.
screen signIn{"shell-sign-in", [](appState& s) { showLogin(s); }};

// The first close of the window in background mode.
screen firstClose{"dialog-first-close", [](appState& s) { closeWindow(s); }};

// The identity card's information dialog.
screen workspaceInfo{"dialog-workspace-info", [](appState& s) {
                       if (s.window) {
                         if (auto* b = s.window->findChild<QPushButton*>("info")) b->click();
                       }
                     }};

// The full mode's shell: the glass toolbar with its tabs, on the sign-in page and on a tab.
screen fullSignIn{"full-sign-in", [](appState&) {}, 720, true};
screen fullStatus{"full-status", [](appState& s) { showStatusTab(s); }, 720, true};

// The language and appearance fields on a settings-width page.
screen preferenceFieldsPage{"settings-preference-fields", [](appState& s) {
                              skinned p = glassPage(s.app, preferenceFields(s, false), 930, false);
                              s.refreshBrand = p.refresh;
                              setContentPane(s, p.object);
                            }};

}  // namespace

}  // namespace ui
