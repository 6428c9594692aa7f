// Reception while the window is open: the access monitor that re-decides every 2 s whether and
// how this computer receives requests, the reception status (menu-bar label, status dot,
// incoming badge) and the missing-permission dialog. Runs on the UI thread.
#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/attended/link/networks.h"
#include "agent/attended/permissions.h"
#include "base/clock.h"
#include "base/result.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/kit/kit.h"
#include "platform/linux/wayland_session.h"

namespace ui {

// The host run whose request or admitted session holds the host pane (incoming_request.cpp).
// A page change or a reception restart never ends its admitted session.
class hostRun {
 public:
  virtual ~hostRun() = default;
  // The run holds the pane now.
  virtual bool holding() const = 0;
  // The mode it shares in.
  virtual bool sharesViewOnly() const = 0;
  // Shows its pane again (false when there is none to show).
  virtual bool resumePane() = 0;
  // Stops it with a reason shown on the remote tab and, through the connection's close, on
  // the viewer (peerReason: attended::EndViewOnly, ...).
  virtual void endWith(const std::string& reason, std::string_view peerReason) = 0;
};

// The monitor's seams and what the last decision started: the engine calls of a decision and
// the clock of the dialog's spacing.
struct receptionWork {
  std::function<void(appState&, const attended::Network&, const std::string& id,
                     const std::string& address, bool receive)>
      runDesktop;  // empty: the session runner's
  std::function<base::Result<std::function<void()>>(const attended::Network&, std::string_view id,
                                                    std::function<void()> report)>
      reportPending;                                  // empty: the engine's
  std::function<base::Result<std::string>()> loadID;  // empty: the profile's device ID
  base::Clock* clock = &base::SystemClock();
  // The monitor's timer period; 0: no timer (tests drive the tick with monitorTick).
  int tickMilliseconds = 2000;
  // Runs f once after a delay on the UI thread, returning its cancel (empty: a Qt timer).
  std::function<std::function<void()>(base::Duration, std::function<void()>)> after;
  // listenWhileOpen calls so far (tests).
  int listens = 0;
  // The stop of the listener or pending reporter the last decision started; empty while none
  // runs (and once a request took the pane).
  std::function<void()> stopListener;
  // The host run that took the pane last (hostRun::holding tells whether it still does).
  std::weak_ptr<hostRun> host;
  // A replacement permission reader (empty: the system's).
  std::function<attended::Access()> readAccess;
  // The monitor's own stops, each empty while there is nothing to stop: its timer, the
  // pending restart of a listener that ended (retryReception), its watch of the Wayland
  // sessions.
  std::function<void()> tickStop, retryStop, waylandUnwatch;
};
receptionWork& receptionSeams(appState& s);

// A listener or pending reporter of the last decision runs.
bool listening(appState& s);
// Stops it (nothing when none runs).
void stopIncoming(appState& s);
// A host run holds the pane; the mode it shares in; its pane shown again (false when none is
// held); its end with a reason (see hostRun).
bool hosting(appState& s);
bool hostingViewOnly(appState& s);
bool resumeHosting(appState& s);
void endHosting(appState& s, const std::string& reason, std::string_view peerReason);

// The permissions now: the monitor's replacement reader, else the engine's.
attended::Access readAccess(appState& s);
// Starts the monitor when none runs, then decides at once.
void listenWhileOpen(appState& s);
// The reception decision (forced, or only when the permissions changed).
void refreshAccess(appState& s, bool force);
// One tick of the monitor.
void monitorTick(appState& s);
// After a listener ended without a request: the decision again after the back-off delay
// (1 s, doubling up to 30 s; a ready listener resets it).
void retryReception(appState& s);
// Hides the monitor's dialogs and stops its timer.
void stopAccessMonitor(appState& s);
// Shows a reception status in the menu-bar item and, through appEvents::incomingStatusChanged,
// in the status dot and the incoming badges; the reason a Wayland session ended goes with it
// until the next one starts.
void incomingState(appState& s, const std::string& text, kit::Importance importance);
// Has a badge show each reception status from now on, for as long as it lives.
void followIncoming(appState& s, QLabel* badge);
// The shared Wayland session ended (the portal or the compositor closed it, or its service
// left): a session that shares it ends with the reason, reception is decided again and the
// reason stays with its status.
void waylandSessionEnded(appState& s, platform::WaylandEnd why);
// This computer's own addresses on its local networks, joined with blanks.
std::string networkKey();
// The permission advice ("" when nothing is missing).
std::string missingPermissionGuide(appState& s, bool screen, bool control, bool viewOnly);
// The dialog shown when a device looks this ID up while permissions are missing.
void showMissingPermission(appState& s);

// An open dialog of the monitor: the text of the dialog, which owns it, between its "dismiss"
// and "confirm" buttons. The answer comes once: from a button, from dismiss() (no), or from the
// dialog's going with its window (no).
class monitorDialog : public QWidget {
 public:
  monitorDialog(const std::string& text, std::function<void(bool)> answer);
  ~monitorDialog() override;
  void finish(bool yes);
  void dismiss() { finish(false); }

 private:
  friend monitorDialog* openMonitorDialog(appState&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, QSize,
                                          std::function<void(bool)>);
  std::function<void()> close_;
  std::function<void(bool)> answer_;
  bool done_ = false;
};
// Shows a monitor dialog on the window: title, the two buttons' labels, the text and the size.
monitorDialog* openMonitorDialog(appState& s, const std::string& title, const std::string& confirm,
                                 const std::string& dismiss, const std::string& text, QSize size,
                                 std::function<void(bool)> answer);

}  // namespace ui
