#include "client/internal/ui/service/uninstall.h"

#include <QPushButton>
#include <mutex>

#include "client/internal/service/service.h"

namespace ui {

namespace {

std::mutex mu;
uninstaller& installed() {
  static uninstaller u;
  return u;
}

base::Error runUninstall(bool removeApplications) {
  uninstaller u;
  {
    std::lock_guard<std::mutex> l(mu);
    u = installed();
  }
  if (u) return u(removeApplications);
  return service::Default().Uninstall(removeApplications);
}

}  // namespace

void setUninstaller(uninstaller u) {
  std::lock_guard<std::mutex> l(mu);
  installed() = std::move(u);
}

void confirmUninstall(appState& s) {
  if (s.operatorOnly || !s.window) return;
  appState* sp = &s;
  kit::ShowConfirm(s.window, std::string(s.ui.T.S("Uninstall ORVU ZEDUVOR")),
                   std::string(s.ui.UninstallMessage()), s.tr("Uninstall"),
                   std::string(s.ui.T.S("Cancel")), [sp](bool yes) {
                     if (!yes) return;
                     base::Error err = runUninstall(true);
                     if (err) {
                       kit::ShowInformation(sp->window, sp->tr("Error"), err.Message(),
                                            std::string(sp->ui.T.S("OK")));
                       return;
                     }
                     Q_EMIT sp->events->quitRequested();
                   });
}

}  // namespace ui
