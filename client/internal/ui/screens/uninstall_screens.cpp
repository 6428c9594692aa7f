// The uninstall question over the device page, and its failure's dialog, for `make screens`.
#include <QPushButton>

#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/service/uninstall.h"

namespace ui {

namespace {

// The question over the device page, and the failure's dialog.
screen question{"dialog-uninstall",
                [](appState& s) {
                  showDeviceTab(s);
                  confirmUninstall(s);
                },
                720, true};
screen failure{"dialog-uninstall-failed",
               [](appState& s) {
                 setUninstaller([](bool) {
                   return base::NewError("could not remove /opt/orvu-zeduvor: permission denied");
                 });
                 showDeviceTab(s);
                 confirmUninstall(s);
                 auto overlays = kit::Overlays(s.window);
                 if (!overlays.empty()) {
                   if (auto* b = overlays.back()->findChild<QPushButton*>("confirm")) b->click();
                 }
                 setUninstaller(nullptr);
               },
               720, true};

}  // namespace

}  // namespace ui
