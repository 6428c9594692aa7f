// The one application state of the interface, alive for the whole process, and the companion
// records every page builder works with.
//
// Fields are touched on the UI thread only. The application object (application.h) owns the
// state and its broadcasts (events.h: reception status, access, theme, language, quit); the
// parts call each other through their headers and keep their own work in their own records
// (accountWork, directWork, receptionWork, osWork). The function values left here belong to
// what holds them: the stop and redraw of the page shown, a session window's redraw and
// cancel, the stop of a running loop or request, and the workspace's own actions.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/attended/permissions.h"
#include "client/internal/api/api.h"
#include "client/internal/config/config.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/ui/app/events.h"
#include "client/internal/ui/kit/kit.h"

class QAction;
class QLabel;
class QLineEdit;

namespace instance {
class Primary;
}

namespace ui {

struct appState;
class passwordVault;

// A page and the stop function of its background work (none when it has none).
struct page {
  QWidget* object = nullptr;
  std::function<void()> stop;
};

// A builder's object and the action that re-skins it for the variant then in force.
struct skinned {
  QWidget* object = nullptr;
  std::function<void()> refresh;
};

// Menu-bar item and window visibility (background mode).
struct background {
  bool icon = false;     // the menu-bar item exists: closing the window hides it
  bool shown = false;    // the main window is shown
  bool session = false;  // shown only for an incoming request while in the background
  QPointer<QAction> status;
  QPointer<QMenu> menu;
};

// Where a session window's session stands (sessionPhase.String gives the text).
enum class sessionPhase { connecting = 0, waiting = 1, password = 2, connected = 3, none = 4 };
const char* phaseText(sessionPhase p);

// What a lost password session keeps for its reconnection.
struct lostSession {
  std::string secret;         // the password the lost session was admitted with
  uint32_t screen = 0;        // the remote display that was shown
  base::TimePoint until{};    // the end of the reconnection window (loss + 300 s)
  std::shared_ptr<void> chat;  // the lost session's chat, handed to the next view (none yet)
};

// One open session window, one per remote device ID (session_window.h); listed in
// appState::sessions in opening order. Fields are the UI thread's.
class sessionWindow : public std::enable_shared_from_this<sessionWindow> {
 public:
  virtual ~sessionWindow() = default;
  // Ends the window and its session: cancels the active run, closes the view's terminal
  // windows, leaves appState::sessions and closes the toolkit window. A second call does
  // nothing.
  virtual void close();
  // Shows one page in the window, with its redraw action (or none).
  void show(QWidget* page, std::function<void()> redraw);
  // The end page: title, text, "Zeduvor again" (required) and "Zeduvor by ID only" (none: no
  // button), then "Close".
  void ended(const std::string& title, const std::string& text, std::function<void()> again,
             std::function<void()> byID);

  appState* state = nullptr;
  std::string id;
  QPointer<QWidget> win;
  QPointer<QWidget> pane;
  // The redraw action of the page shown (the shell calls it when the theme changes).
  std::function<void()> refresh;
  // Cancels the window's active run; empty when none runs.
  std::function<void()> cancel;
  bool closed = false;
  std::shared_ptr<class screenView> view;
  sessionPhase phase = sessionPhase::connecting;
  std::string detail;
  std::optional<lostSession> lost;
  // Windows opened from the session (terminals) that close with it.
  std::vector<std::function<void()>> closeWith;
};

// The running agent-link listener.
class agentListener {
 public:
  virtual ~agentListener() = default;
  virtual void Close() = 0;
};

// One entry of a desk list (favourites, recent sessions, discovered devices, invitations): a
// device ID in its 12-digit form and a time in Unix seconds.
struct deskRecord {
  std::string id;
  int64_t at = 0;
  bool operator==(const deskRecord&) const = default;
};

// What the access monitor knows of this computer's permissions (the reception part runs it;
// the permission pages read and write it).
// A dialog of the access monitor (reception/incoming.h), owned by the dialog that shows it.
class monitorDialog;

struct accessMonitorState {
  attended::Access last;  // the last read
  bool known = false;     // a read has happened
  bool reopen = false;    // a granted permission needs a restart of the process
  attended::NetworkAccess network = attended::networkUnknown;
  // A fresh-process check runs; the earliest time of the next one; on the desktop portal's
  // grant, the profile as the last one read it (see checkFreshAccess).
  bool freshCheck = false;
  base::TimePoint nextFresh{};
  std::string freshGrantStore;
  // A missing-permission dialog is open.
  bool notice = false;
  // The reception monitor (incoming.h): the networkKey at the last listener restart, its open
  // dialogs and when the missing-permission dialog last showed.
  std::string adapters;
  // A listener that ended without a request is started again after retryDelay (1 s, doubling
  // to 30 s; back to 1 s once one is ready).
  base::Duration retryDelay{};
  QPointer<monitorDialog> noticeDialog, internetPrompt;
  base::TimePoint lastNotice{};
  bool noticeShown = false;
  // The end of a Wayland session while it was shared: the reason shown with the reception
  // status until the next Wayland session starts (noteAt: the sessions started when it was
  // made).
  std::string waylandNote;
  uint64_t waylandNoteAt = 0;
};

// The remote page's workspace (workspace/desktop_workspace.h), a widget of the content pane.
class desktopWorkspace;

// The account's devices, held while signed in (the account part keeps it).
struct accountDevices {
  std::vector<api::RemoteDevice> list;  // in the service's order; empty until the first load
  base::TimePoint loaded{};             // the last load or started refresh; zero: none
  std::function<void()> stop;           // ends the report loop; set exactly while one runs
};

// This computer's pending request to be signed in by another computer's approval.
struct linkRequest {
  std::string code;         // the 8-character code once the service gave it
  base::TimePoint until{};  // 600 seconds after the request was made
  std::function<void()> cancel;
  bool runs(base::TimePoint now) const { return now < until; }
};

// The interface's state (see the top of this file); operatorOnly picks the shell's kind of
// window: the compact header of the operator mode, or the full mode's tab bar.
struct appState {
  // ---- set once by the application object and launch ----
  kit::App* app = nullptr;
  // The application object's broadcasts (events.h).
  appEvents* events = nullptr;
  QPointer<QWidget> window;
  api::Client api;
  i18n::UI ui;
  config::Desktop desktop;
  std::string version;
  bool nativeWindow = false;
  bool operatorOnly = true;  // OperatorOnly() at start

  // ---- background mode ----
  struct background background;
  bool closingRemoteWindow = false;
  std::string pendingShortcutDevice;

  // ---- shell ----
  // The page shown: the stop of its background work and its redraw, set by whichever page the
  // shell shows (values of the page, not hooks of a part).
  std::function<void()> stopPane;
  QPointer<QWidget> shellRoot, shellChrome, contentStack;
  std::function<void()> refreshBrand;
  bool authenticated = false;
  bool connectionProfileReady = false;
  QPointer<QPushButton> remoteTab, deviceTab, statusTab, settingsTab, signInBtn, signOutBtn,
      homeButton, compactBack;

  // ---- account and enrolment ----
  accountDevices account;
  std::shared_ptr<linkRequest> pendingLink;
  base::Duration retryActivation{};  // the delay of the last automatic setup retry
  // Raised by forgetAccount and by each completed sign-in: account work started under an
  // older value drops its result.
  uint64_t accountGeneration = 0;
  // The account part's workers, clock and system facilities (account_work.h).
  std::shared_ptr<struct accountWork> accountWork;

  // ---- remote session interface ----
  std::vector<std::shared_ptr<sessionWindow>> sessions;
  // The workspace while the content pane shows it (the pane owns it).
  QPointer<desktopWorkspace> workspace;
  // The store of saved device passwords (vault.h); none: nothing is saved.
  std::shared_ptr<passwordVault> vault;
  // The connect page's typed ID, the first-build marker of the saved peer, and a notice left
  // for the next build of the page (shown once).
  std::string directTarget, directNotice;
  bool directLoaded = false;
  // The session runner's engine, clock and options (direct.h).
  std::shared_ptr<struct directWork> directWork;
  // The reception monitor's seams (incoming.h).
  std::shared_ptr<struct receptionWork> receptionWork;

  // ---- agent link ----
  std::shared_ptr<agentListener> agents;

  // ---- background service (full mode) ----
  bool agentRunning = false;    // the service is known to run
  std::string agentStartError;  // the last start failure as shown; empty when none
  // The service pages' facilities, clock and watchdog (service_start.h).
  std::shared_ptr<struct osWork> osWork;

  // Unattended tasks (sign-out requests and the like), joined when the interface ends.
  std::vector<std::jthread> tasks;

  // ---- the second-start socket of this interface ----
  std::shared_ptr<instance::Primary> instance;

  // ---- workspace and settings ----
  // Desk lists kept in memory for the life of the process, newest first.
  std::vector<deskRecord> foundDesktops, invitations;
  // The connect page's chosen local network (this computer's own address on it) and the typed
  // address of the other computer; the Zeduvorion settings page changes them too.
  std::string directAdapter, directAddress;
  accessMonitorState accessMonitor;

  // The text of the current language.
  std::string tr(std::string_view english) const { return std::string(ui.T.S(english)); }
};

// Calls a function value when it is set.
template <class F, class... A>
void call(const F& f, A&&... a) {
  if (f) f(std::forward<A>(a)...);
}

}  // namespace ui
