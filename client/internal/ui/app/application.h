// The interface of one process: the application state and the parts of the interface that
// work on it (shell, account, reception, the session runner and its windows, settings, agents,
// the background service pages, the menu-bar item, the start-up animation). It sets the parts
// up in the order they depend on each other, and ends what they started.
//
//   ui::application a(app, {.operatorOnly = config::OperatorOnly(), .version = version});
//   a.state().window = window;  // launch (run.cpp) builds the window and shows the interface
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/internal/ui/app/events.h"
#include "client/internal/ui/app/state.h"

namespace ui {

class application {
 public:
  struct options {
    bool operatorOnly = true;
    std::string version;
    // Ends the toolkit's event loop (QCoreApplication::quit when empty); called on each
    // appEvents::quitRequested.
    std::function<void()> quitLoop;
  };
  application(kit::App& app, options o);
  // Finishes, when that has not happened yet.
  ~application();
  application(const application&) = delete;
  application& operator=(const application&) = delete;

  appState& state() { return *s_; }
  appEvents& events() { return events_; }
  // Ends what the parts started: the second-start socket, their own work, the unattended
  // tasks, then the window. A second call does nothing.
  void finish();

 private:
  // Declared first: the broadcasts outlive the state whose parts listen to them.
  appEvents events_;
  std::unique_ptr<appState> s_;
  bool finished_ = false;
};

}  // namespace ui
