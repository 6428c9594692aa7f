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
  kit::ShowConfirm(s.window, std::string(s.ui.UninstallTitle()),
                   std::string(s.ui.UninstallMessage()), s.tr("Uninstall", "Kaldır"),
                   std::string(s.ui.Cancel()), [sp](bool yes) {
                     if (!yes) return;
                     base::Error err = runUninstall(true);
                     if (err) {
                       kit::ShowInformation(sp->window, sp->tr("Error", "Hata"), err.Message(),
                                            std::string(sp->ui.OK()));
                       return;
                     }
                     Q_EMIT sp->events->quitRequested();
                   });
}

}  // namespace ui
