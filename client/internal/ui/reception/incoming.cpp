// The access monitor: re-decides every 2 s whether and how this computer receives requests,
// and tells the user which permission is missing when another device looks this ID up.
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "agent/attended/deviceid/deviceid.h"
#include "agent/attended/link/discovery.h"
#include "agent/internal/rendezvous/rendezvous.h"
#include "client/internal/config/config.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/reception/internet_consent.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/own_server.h"
#include "client/internal/ui/settings/request_access.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/workspace/desktop_workspace.h"

namespace ui {

using namespace std::chrono_literals;

// Creates the shared state on first use. The queries below test the pointer themselves, so asking
// them creates nothing.
receptionWork& receptionSeams(appState& s) {
  if (!s.receptionWork) s.receptionWork = std::make_shared<receptionWork>();
  return *s.receptionWork;
}

// The stored stop function is itself the sign that a listener runs, so whoever starts one must
// store it and whoever stops it must clear it.
bool listening(appState& s) { return s.receptionWork && s.receptionWork->stopListener; }

void stopIncoming(appState& s) {
  if (!s.receptionWork) return;
  // The function is moved out and the field cleared before the call, so code that it reaches sees
  // no listener and cannot stop it twice.
  if (auto stop = std::move(s.receptionWork->stopListener)) {
    s.receptionWork->stopListener = nullptr;
    stop();
  }
}

bool hosting(appState& s) {
  if (!s.receptionWork) return false;
  // The host is held weakly: once its pane is gone, lock gives null and the answer is no.
  auto h = s.receptionWork->host.lock();
  return h && h->holding();
}

// Also false when there is no host at all, so refreshAccess asks hosting first.
bool hostingViewOnly(appState& s) {
  if (!s.receptionWork) return false;
  auto h = s.receptionWork->host.lock();
  return h && h->sharesViewOnly();
}

bool resumeHosting(appState& s) {
  if (!s.receptionWork) return false;
  auto h = s.receptionWork->host.lock();
  return h && h->resumePane();
}

// reason is the translated text for this computer's user, while peerReason is one of the attended
// constants for the other side. The locked pointer keeps the host alive until endWith returns.
void endHosting(appState& s, const std::string& reason, std::string_view peerReason) {
  if (!s.receptionWork) return;
  if (auto h = s.receptionWork->host.lock()) h->endWith(reason, peerReason);
}

monitorDialog::monitorDialog(const std::string& text, std::function<void(bool)> answer)
    : answer_(std::move(answer)) {
  QLabel* content = kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
  content->setObjectName("dialogText");
  content->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  setLayout(new kit::BoxLayout(true, -1));
  layout()->addWidget(content);
}

monitorDialog::~monitorDialog() {
  // Gone with its window: counts as no, and there is nothing left to close.
  close_ = nullptr;
  finish(false);
}

// Runs the answer at most once. done_ is set first because closing may destroy the dialog, whose
// destructor calls finish(false). After a click on confirm that inner call returns at once, and
// the answer still gets true.
void monitorDialog::finish(bool yes) {
  if (done_) return;
  done_ = true;
  auto c = std::move(close_);
  auto a = std::move(answer_);
  close_ = nullptr;
  answer_ = nullptr;
  // Closing may delete this dialog: only the moved-out answer runs after it.
  if (c) c();
  if (a) a(yes);
}

// The returned pointer serves to reach the dialog while it is open. The answer also runs when the
// dialog is destroyed, so it is the place to clear a stored copy, as showMissingPermission does.
monitorDialog* openMonitorDialog(appState& s, const std::string& title, const std::string& confirm,
                                 const std::string& dismiss, const std::string& text, QSize size,
                                 std::function<void(bool)> answer) {
  // The buttons start without actions because ShowDialog needs them before the dialog can be
  // closed; the actions follow once close_ is set.
  QPushButton* no = kit::Button(dismiss, QIcon(), nullptr);
  QPushButton* yes = kit::Button(confirm, QIcon(), nullptr, kit::Importance::High);
  no->setObjectName("dismiss");
  yes->setObjectName("confirm");
  auto* d = new monitorDialog(text, std::move(answer));
  d->close_ = kit::ShowDialog(s.window, title, d, {no, yes}, size);
  // The buttons belong to the same dialog.
  kit::SetAction(no, [d] { d->finish(false); });
  kit::SetAction(yes, [d] { d->finish(true); });
  yes->setFocus();
  return d;
}

// An installed reader comes first, then the system check. With neither, a default Access is
// returned.
attended::Access readAccess(appState& s) {
  if (s.receptionWork && s.receptionWork->readAccess) return s.receptionWork->readAccess();
  const systemChecks& c = currentChecks();
  return c.read ? c.read() : attended::Access{};
}

// Joins the networks with single spaces into one string that can be compared. A new order counts
// as a change too, and no network gives an empty string.
std::string networkKey() {
  std::string out;
  for (const attended::Network& n : currentChecks().networks()) {
    if (!out.empty()) out += ' ';
    out += n.String();
  }
  return out;
}

void incomingState(appState& s, const std::string& status, kit::Importance importance) {
  accessMonitorState& m = s.accessMonitor;
  // The note lasts until another Wayland session starts: the count stored with it then no longer
  // matches.
  if (!m.waylandNote.empty() && m.waylandNoteAt != platform::WaylandSessionsStarted())
    m.waylandNote.clear();
  std::string text = status;
  // waylandSessionEnded may pass the note itself as the status, and then it is not added a second
  // time. The tray gets the status alone.
  if (!m.waylandNote.empty() && text != m.waylandNote) text += "\n" + m.waylandNote;
  trayState(s, status);
  Q_EMIT s.events->incomingStatusChanged(kit::Q(text), importance);
}

void followIncoming(appState& s, QLabel* badge) {
  QObject::connect(s.events, &appEvents::incomingStatusChanged, badge,
                   [badge](const QString& text, kit::Importance importance) {
                     badge->setText(text);
                     kit::SetImportance(badge, importance);
                     // The text may gain a second line with the Wayland note, so the layout has to
                     // ask for the size again.
                     badge->updateGeometry();
                   });
}

// Empty means that nothing is missing. With the screen on and control off, view only gives an
// empty text, while full control gives the step for the keyboard and mouse.
std::string missingPermissionGuide(appState& s, bool screen, bool control, bool viewOnly) {
  if (screen && (viewOnly || control)) return {};
  // One X11 session gives the picture and the keyboard and mouse alike: one sentence says it.
  return macAccessStep(s, screen, control, viewOnly).text;
}

namespace {

// Cleared before the call, like the listener, so that a cancelled retry is not cancelled again.
void cancelRetry(appState& s) {
  if (auto c = std::move(receptionSeams(s).retryStop)) {
    receptionSeams(s).retryStop = nullptr;
    c();
  }
}

// Stops what the last decision started.
void stopStarted(appState& s) {
  cancelRetry(s);
  stopIncoming(s);
}

// The pointer is cleared before dismiss, so nothing that runs during the closing finds the old
// dialog.
void hideNotice(appState& s) {
  accessMonitorState& m = s.accessMonitor;
  if (monitorDialog* d = m.noticeDialog) {
    m.noticeDialog = nullptr;
    d->dismiss();
  }
  m.notice = false;
}

int canvasWidth(appState& s) { return s.window ? s.window->width() : 0; }

}  // namespace

void showMissingPermission(appState& s) {
  accessMonitorState& m = s.accessMonitor;
  base::Clock& clock = *receptionSeams(s).clock;
  if (m.noticeDialog || m.notice) return;
  // At most one notice a minute. noticeShown lets the first one through, when lastNotice holds no
  // real time yet.
  if (m.noticeShown && clock.Now() - m.lastNotice < 60s) return;
  if (s.app->Prefs().Bool(key::pauseIncoming) || s.closingRemoteWindow || !s.window) return;
  // Access is read again, since it may have been granted after the listener that reports the
  // lookup was started.
  attended::Access a = readAccess(s);
  std::string guide = missingPermissionGuide(s, a.Screen, a.Control, viewOnlySharing(s));
  if (guide.empty()) return;
  std::string title = s.tr("Screen sharing needs permission");
  appState* sp = &s;
  // A window 400 wide gives 376, and one 1000 wide gives the limit of 460. Below 24 the result is
  // negative, and the size passed on is raised to 0.
  int width = std::min(canvasWidth(s) - 24, 460);
  m.noticeDialog = openMonitorDialog(
      s, title, s.tr("Show permissions"), s.tr("Later"),
      s.tr("A device on this network checked your ID. No screen was shared. ") + guide,
      QSize(std::max(0, width), 260), [sp](bool show) {
        // Runs for yes, no and a destroyed window alike, so the next notice is not blocked by this
        // one. lastNotice stays, so the minute still counts.
        sp->accessMonitor.noticeDialog = nullptr;
        sp->accessMonitor.notice = false;
        if (show) openSettingsPage(*sp, settingsPage::permissions);
      });
  m.notice = true;
  m.lastNotice = clock.Now();
  m.noticeShown = true;
  notify(s, title);
}

// Publishes changed access, settles what happens to a running session, stops what the last
// decision started, and then shows the first obstacle or starts receiving. force repeats the
// decision when access is unchanged, for example after a network change or for a retry.
void refreshAccess(appState& s, bool force) {
  accessMonitorState& m = s.accessMonitor;
  kit::Preferences& prefs = s.app->Prefs();
  attended::Access a = readAccess(s);
  if (!force && a.Screen == m.last.Screen && a.Control == m.last.Control) return;
  bool viewOnly = viewOnlySharing(s);
  attended::Access old = m.last;
  bool wasKnown = m.known;
  // Only a change from off to on counts. The first reading has nothing to compare with, so it
  // confirms nothing. This needs the old value, hence its place before m.last is set.
  if (s.nativeWindow && wasKnown && a.Control && !old.Control) confirmInput(s);
  // Stored before the signal goes out, so a receiver that looks at the monitor sees the new
  // access.
  m.last = a;
  m.known = true;
  Q_EMIT s.events->accessChanged(a);
  bool usable = a.CanShare(viewOnly);
  // Sharing was possible before and still is, so the running listener is left alone.
  if (!force && wasKnown && old.CanShare(viewOnly) && usable) return;

  // A request or an admitted session holds the host pane: its run is the listener, and no
  // restart ends it. Only a change that takes away what it shares stops it, with the reason.
  if (hosting(s)) {
    if (!usable) {
      endHosting(s,
                 s.tr("Screen or input access was taken away on this computer, so the "
                      "session ended."),
                 attended::EndAccessWithdrawn);
    } else if (viewOnly && !hostingViewOnly(s)) {
      endHosting(s,
                 s.tr("View only was switched on, so the session with keyboard and mouse "
                      "control ended."),
                 attended::EndViewOnly);
    }
    return;
  }

  // From here on the old listener and any retry are gone, so each return below leaves a status on
  // show and only what was started anew.
  stopStarted(s);
  // Stored even when requests are paused, or every tick would force another decision. A hosted
  // session returns earlier, so a network change during it is still noticed by the first tick
  // afterwards.
  m.adapters = networkKey();
  if (prefs.Bool(key::pauseIncoming)) {
    incomingState(s, s.tr("Requests paused"), kit::Importance::Low);
    return;
  }
  if (s.closingRemoteWindow) {
    incomingState(s, s.tr("Session unavailable"), kit::Importance::Warning);
    return;
  }
  if (usable) {
    hideNotice(s);
  } else {
    incomingState(s, !a.Screen ? s.tr("Screen access needed") : s.tr("Input access needed"),
                  kit::Importance::Warning);
    // With a native window the work goes on without access: a listener can still report that
    // another device looked up the ID.
    if (!s.nativeWindow) return;
  }
  receptionWork& w = receptionSeams(s);
  auto [id, idErr] = w.loadID ? w.loadID() : deviceid::Load(config::Dir());
  if (idErr) {
    incomingState(s, s.tr("Check your ID"), kit::Importance::Warning);
    return;
  }
  std::vector<attended::Network> nets = currentChecks().networks();
  std::optional<attended::Network> net;
  // The adapter the user is on is preferred. If it is no longer among the networks the first one
  // is taken, and with no network net stays empty.
  for (const attended::Network& n : nets) {
    if (n.String() == s.directAdapter) {
      net = n;
      break;
    }
  }
  if (!net && !nets.empty()) net = nets.front();
  auto run = [&](const attended::Network& n) {
    if (w.runDesktop) {
      w.runDesktop(s, n, id, s.directAddress, true);
    } else {
      runDesktop(s, n, id, s.directAddress, true);
    }
  };
  if (net) {
    if (usable) {
      incomingState(s, s.tr("Starting…"), kit::Importance::Low);
      if (s.nativeWindow) run(*net);
      return;
    }
    auto [ctx, cancel] = base::WithCancel(base::Background());
    appState* sp = &s;
    // The report is handed to the main thread, and the context is tested there, so one that was
    // queued before the listener stopped opens no notice.
    std::function<void()> report = [sp, ctx = ctx] {
      kit::DoOnMain([sp, ctx] {
        if (!ctx.IsDone()) showMissingPermission(*sp);
      });
    };
    auto [stop, err] = w.reportPending ? w.reportPending(*net, id, report)
                                       : attended::ReportPending(*net, id, report);
    // stopListener stays empty here, so listening says no. The status about the missing access
    // remains on show.
    if (err) {
      cancel();
      return;
    }
    // Cancelling first silences reports already on their way; then the listener itself is stopped.
    w.stopListener = [cancel = cancel, stop = stop] {
      cancel();
      if (stop) stop();
    };
    return;
  }
  // The internet is used only when there is no local network, and only if the user switched it on.
  // The empty Network passed to run says that no adapter is chosen.
  if (prefs.Bool(key::internetIncoming) && usable && s.nativeWindow) {
    incomingState(s, serverText(withHost(s.tr("Zeduvoring to %s…"), rendezvous::DefaultHost())),
                  kit::Importance::Low);
    run(attended::Network{});
    return;
  }
  incomingState(s, s.tr("No local network. For internet requests, open Settings → Access."),
                kit::Importance::Warning);
}

void waylandSessionEnded(appState& s, platform::WaylandEnd why) {
  accessMonitorState& m = s.accessMonitor;
  switch (why) {
    case platform::WaylandEnd::portalClosed:
      m.waylandNote = s.tr(
          "The desktop stopped the screen sharing. It starts again with the next "
          "request.");
      break;
    case platform::WaylandEnd::compositorClosed:
      m.waylandNote = s.tr(
          "The compositor closed its remote-desktop session. A new one starts "
          "with the next request.");
      break;
    case platform::WaylandEnd::serviceGone:
      m.waylandNote = s.tr(
          "The desktop's screen-sharing service stopped. Sharing starts again "
          "once it is back.");
      break;
  }
  // Notes how many sessions had started by now; incomingState drops the note when that number
  // changes.
  m.waylandNoteAt = platform::WaylandSessionsStarted();
  // Without its stream the session cannot go on: it ends with the reason.
  if (hosting(s)) {
    endHosting(s, m.waylandNote, attended::EndAccessWithdrawn);
    // The host may still hold its session after being told to end. Then only the note is shown,
    // and no new decision is made over it.
    if (hosting(s)) {
      incomingState(s, m.waylandNote, kit::Importance::Warning);
      return;
    }
  }
  // Forced, because the permissions themselves may be the same as before.
  refreshAccess(s, true);
}

// A changed network list forces a new decision; otherwise only changed access leads to one. The
// other steps follow it, so they work with the access just read.
void monitorTick(appState& s) {
  refreshAccess(s, networkKey() != s.accessMonitor.adapters);
  checkFreshAccess(s);
  startMacPermissionSetup(s);
  offerInternetReception(s);
}

void retryReception(appState& s) {
  accessMonitorState& m = s.accessMonitor;
  cancelRetry(s);
  // The wait doubles from 1 s up to 30 s: 1, 2, 4, 8, 16, 30, 30. Each call stores the delay for
  // the next one, so a reset has to come from elsewhere.
  base::Duration delay = m.retryDelay > base::Duration{} ? m.retryDelay : base::Duration(1s);
  m.retryDelay = std::min<base::Duration>(delay * 2, 30s);
  appState* sp = &s;
  // Shared by the retry and its stop function: whichever comes first sets it to false, so the
  // retry runs at most once.
  auto alive = std::make_shared<bool>(true);
  std::function<void()> again = [sp, alive] {
    if (!*alive) return;
    *alive = false;
    // The retry has fired, so its stop function is dropped before refreshAccess would call it.
    receptionSeams(*sp).retryStop = nullptr;
    // Only when nothing else was started meanwhile (a page, a network change, a request).
    if (listening(*sp) || hosting(*sp)) return;
    refreshAccess(*sp, true);
  };
  receptionWork& w = receptionSeams(s);
  if (w.after) {
    auto stop = w.after(delay, again);
    w.retryStop = [alive, stop] {
      *alive = false;
      if (stop) stop();
    };
    return;
  }
  // The window owns the timer and may delete it first, which is why the stop function holds a
  // QPointer.
  auto* timer = new QTimer(s.window);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [again, timer] {
    // Deleted later because this runs inside the timer's own signal.
    timer->deleteLater();
    again();
  });
  timer->start(int(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
  QPointer<QTimer> tp(timer);
  w.retryStop = [alive, tp] {
    *alive = false;
    if (tp) {
      tp->stop();
      tp->deleteLater();
    }
  };
}

// May be called again and again: the Wayland watch and the tick are set up once, as long as their
// stop functions are stored, while the decision is made anew each time.
void listenWhileOpen(appState& s) {
  receptionWork& w = receptionSeams(s);
  ++w.listens;
  if (s.nativeWindow && !w.waylandUnwatch) {
    auto alive = std::make_shared<bool>(true);
    appState* sp = &s;
    // The callback moves to the main thread and tests alive there, so an event still queued when
    // the watch ends is ignored.
    int id = platform::WatchWaylandSessions([sp, alive](platform::WaylandEnd why) {
      kit::DoOnMain([sp, alive, why] {
        if (*alive) waylandSessionEnded(*sp, why);
      });
    });
    w.waylandUnwatch = [alive, id] {
      *alive = false;
      platform::UnwatchWaylandSessions(id);
    };
  }
  // An interval of 0 or less leaves the regular tick off.
  if (s.nativeWindow && !w.tickStop && w.tickMilliseconds > 0) {
    auto* timer = new QTimer(s.window);
    timer->setInterval(w.tickMilliseconds);
    auto alive = std::make_shared<bool>(true);
    appState* sp = &s;
    QObject::connect(timer, &QTimer::timeout, timer, [sp, alive] {
      if (*alive) monitorTick(*sp);
    });
    timer->start();
    QPointer<QTimer> tp(timer);
    w.tickStop = [tp, alive] {
      *alive = false;
      if (tp) {
        tp->stop();
        tp->deleteLater();
      }
    };
  }
  refreshAccess(s, true);
}

// Ends the dialogs, the retry, the Wayland watch and the tick, but not a running listener, which
// stopIncoming handles. The cleared stop functions let listenWhileOpen set everything up again.
void stopAccessMonitor(appState& s) {
  accessMonitorState& m = s.accessMonitor;
  if (monitorDialog* d = m.internetPrompt) {
    m.internetPrompt = nullptr;
    d->dismiss();
  }
  hideNotice(s);
  cancelRetry(s);
  receptionWork& w = receptionSeams(s);
  if (auto u = std::move(w.waylandUnwatch)) {
    w.waylandUnwatch = nullptr;
    u();
  }
  if (auto c = std::move(w.tickStop)) {
    w.tickStop = nullptr;
    c();
  }
}

}  // namespace ui
