#include "client/internal/ui/app/application.h"

#include <QCoreApplication>

#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/agents/agent_access.h"
#include "client/internal/ui/app/palette.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/service/service_start.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/vault.h"
#include "client/internal/ui/settings/wayland_grant.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/workspace/workspace_wake.h"

namespace ui {

application::application(kit::App& app, options o) : s_(std::make_unique<appState>()) {
  appState& s = *s_;
  s.app = &app;
  s.events = &events_;
  s.operatorOnly = o.operatorOnly;
  s.version = std::move(o.version);
  std::function<void()> quitLoop =
      o.quitLoop ? std::move(o.quitLoop) : [] { QCoreApplication::quit(); };
  QObject::connect(&events_, &appEvents::quitRequested, &events_, quitLoop);

  // The saved device passwords, which the session runner reads.
  setUpVault(s);
  // The desktop portal's stored grant, before any session shares a Wayland desktop.
  setUpWaylandGrant(s);
  // The account, the agent tools and the service pages, which use all of the above.
  setUpAccount(s);
  setUpOsIntegration(s);
}

application::~application() { finish(); }

void application::finish() {
  if (finished_) return;
  finished_ = true;
  appState& s = *s_;
  s.instance.reset();
  // The parts' own work: the account's tasks, then the service watchdog.
  stopAccountWork(s);
  stopAgentWatchdog(s);
  for (auto& t : s.tasks) {
    if (t.joinable()) t.join();
  }
  s.tasks.clear();
  delete s.window.data();
}

}  // namespace ui
