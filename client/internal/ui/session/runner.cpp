// The session runner: the rules and texts both directions share, and the start of a run
// (the outgoing session in outgoing.cpp, the incoming request in incoming_request.cpp).
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>

#include "agent/attended/link/password.h"
#include "agent/attended/live/capture.h"
#include "base/scope.h"
#include "client/internal/config/config.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/session/extras/chat_window.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/session_access.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/session/vault.h"
#include "client/internal/ui/session/outgoing.h"
#include "client/internal/ui/reception/incoming_request.h"

namespace ui {

using namespace std::chrono_literals;

// The state is made on the first call and the same object comes back afterwards, so a caller can
// swap its clock or engine before the first run.
directWork& direct(appState& s) {
  if (!s.directWork) s.directWork = std::make_shared<directWork>();
  return *s.directWork;
}

// The remembered adapter wins when it is still present, otherwise the first network is taken.
// Without networks the result is a default Network, not an error, so the caller has to cope with
// it.
attended::Network usualNetwork(appState& s) {
  std::vector<attended::Network> nets = currentChecks().networks();
  for (const attended::Network& n : nets) {
    if (n.String() == s.directAdapter) return n;
  }
  return nets.empty() ? attended::Network{} : nets.front();
}

// The verifier matters only with both flags off: with viewOnly set and a verifier "v" the text is
// still "View only, with your approval".
std::string receptionRule(appState& s, bool passwordLogin, bool viewOnly,
                          const std::string& verifier) {
  if (passwordLogin && !viewOnly) return s.tr("Password or your approval");
  if (passwordLogin) return s.tr("View only, password or your approval");
  if (viewOnly) return s.tr("View only, with your approval");
  if (!verifier.empty()) return s.tr("Password and your approval");
  return s.tr("Each request needs your approval");
}

// The order decides: an end made here wins over whatever error came with it, and an application
// error is asked which side closed. No error at all, with nothing ended here, counts as the other
// side's orderly end.
std::string sessionEndReason(const base::Error& err, bool endedHere) {
  if (endedHere || base::Is(err, base::ErrCanceled)) return "ended on this computer";
  if (auto* app = base::As<quic::ApplicationError>(err)) {
    if (!app->remote) return "ended on this computer";
    return app->reason.empty() ? "ended by the other computer"
                               : "ended by the other computer: " + app->reason;
  }
  if (!err) return "ended by the other computer";
  if (attended::Lost(err)) return "connection lost: " + err.Message();
  return err.Message();
}

// An empty kind adds neither a word nor a second blank, and an empty peer is written as "unknown".
std::string sessionEndLine(std::string_view kind, bool sharing, std::string_view peer,
                           std::chrono::seconds lasted, std::string_view reason) {
  std::string line = "Direct ";
  if (!kind.empty()) line += std::string(kind) + " ";
  line += "session ended: ";
  line += sharing ? "sharing" : "viewing";
  line += ", peer " + (peer.empty() ? std::string("unknown") : std::string(peer));
  line += ", " + std::to_string(lasted.count()) + " s, " + std::string(reason);
  return line;
}

// "01234567" becomes "0123 4567", while the seven digits "1234567" give an empty string.
std::string codeGroups(const std::string& code) {
  if (code.size() != 8 || !std::all_of(code.begin(), code.end(), ::isdigit)) return {};
  return code.substr(0, 4) + " " + code.substr(4);
}

// The first matching error decides, and connected is looked at only after the named errors, so
// ErrBusy reads as a failed connection even on a connected run. peerReason counts only for a
// connected run whose link was not lost.
endVerdict classifyEnd(appState& s, const base::Error& err, bool receive, bool connected,
                       bool savedTried, bool addressGiven, std::string_view peerReason) {
  endVerdict v{s.tr("Could not connect"),
               s.tr("Zeduvorion closed. Check the connection and try again.")};
  auto is = [&](const base::Error& e) { return base::Is(err, e); };
  if (is(rendezvous::ErrUnavailable) || is(rendezvous::ErrKeyMismatch) || is(rendezvous::ErrBusy) || is(attended::ErrNoUDPPath) ||
      is(deviceid::ErrInvalidDesktopID) || is(attended::ErrNoNetwork) || is(attended::ErrNoResponse) ||
      is(attended::ErrWaitingPermissions)) {
    // Trying again by ID makes sense only when an address was given and nobody answered there.
    v.byID = is(attended::ErrNoResponse) && addressGiven;
    v.text = probeMessage(s, err, addressGiven);
    return v;
  }
  if (is(attended::ErrDeclined)) {
    v.text = s.tr("The request was declined or expired.");
    return v;
  }
  if (is(attended::ErrPasswordFailed)) {
    // Only the viewing side can have offered a saved password, so the receiving side gets the
    // general text even with savedTried set, and forget stays false.
    if (!receive && savedTried) {
      v.forget = true;
      v.text =
          s.tr("The saved password is no longer valid. Zeduvor again and enter the current one.");
    } else {
      v.text = s.tr(
          "Device password could not be verified. Check the password set on the sharing computer "
          "and reconnect.");
    }
    return v;
  }
  if (is(attended::ErrDesktopUnavailable)) {
    v.text = s.tr("Screen capture or control was unavailable.");
    if (receive) v.text += s.tr(" Open Settings → Permissions and choose Check again.");
    return v;
  }
  if (connected && !attended::Lost(err)) {
    v.title = s.tr("Session ended");
    v.text = s.tr("The session has ended.");
    // The host ended it because something it shared was withdrawn there.
    if (peerReason == attended::EndAccessWithdrawn)
      v.text = s.tr("The other computer stopped sharing its screen.");
    else if (peerReason == attended::EndViewOnly)
      v.text = s.tr("The other computer switched to view only.");
  } else if (connected) {
    v.title = s.tr("Zeduvorion lost");
  }
  return v;
}

std::string coordinatorInUse() {
  auto [address, key] = attended::ServerInUse();
  return address.empty() ? std::string("the built-in coordinator") : "own coordinator " + address;
}

// Repeated reports of the same state log one line, since the text is compared with the last one.
// The lock is released before the log is written.
void routeLog::state(const base::Error& e) {
  std::string text = e ? "not registered: " + e.Message() : "registered, waiting for requests";
  {
    std::lock_guard<std::mutex> l(mu_);
    if (text == state_) return;
    state_ = text;
  }
  desktoplog::Info("Internet route: " + text);
}

// Each incoming match is logged, but an outgoing one only while nothing has been logged here
// before; an incoming match sets the mark as well.
void routeLog::match(const base::Context& req, bool receive, const std::string& id) {
  if (!attended::ViaInternet(req)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!receive && matchLogged_) return;
    matchLogged_ = true;
  }
  if (receive) {
    std::string origin = attended::RequestOrigin(req);
    desktoplog::Info("Internet route: match, a request from " +
                     (origin.empty() ? std::string("an unknown address") : origin));
  } else {
    desktoplog::Info("Internet route: match with " + id + " through " + coordinatorInUse());
  }
}

// The caller gets the body's own error back, while the logged reason may be the connection's cause
// instead. The time comes from the steady clock, so setting the system clock does not change it,
// and it is cut to whole seconds.
base::Error loggedSession(const base::Context& run, attended::SessionStream& stream,
                          std::string_view kind, bool sharing, const std::string& peer,
                          std::string* peerEnd, const std::function<base::Error()>& body) {
  auto started = std::chrono::steady_clock::now();
  base::Error err = body();
  auto lasted = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - started);
  // When the connection went first, its cause is why (a lost link ends the session's
  // context, and the session says only that it was cancelled).
  base::Error why = err;
  // Once the run itself is done the connection is not asked, and the line says that it ended on
  // this computer. peerEnd is written only when the connection had already ended, and otherwise
  // keeps the caller's value.
  if (auto* c = dynamic_cast<attended::connected*>(&stream); c && !run.IsDone()) {
    if (auto conn = c->connection(); conn && conn->Context().IsDone()) {
      why = conn->Context().Cause();
      if (peerEnd) *peerEnd = attended::PeerEndReason(why);
    }
  }
  desktoplog::Info(sessionEndLine(kind, sharing, peer, lasted, sessionEndReason(why, run.IsDone())));
  return err;
}

// The address serves the outgoing direction only; a receiving run ignores it.
void runDesktop(appState& s, const attended::Network& network, const std::string& id,
                const std::string& address, bool receive) {
  if (receive)
    startIncoming(s, network, id);
  else
    openOutgoing(s, network, id, address);
}

}  // namespace ui
