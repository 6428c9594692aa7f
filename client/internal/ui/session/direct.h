// Direct sessions: the session runner (both directions), the request and password pages, and
// the connect page of the remote tab.
//
//   runDesktop(s, network, id, address, receive)    // UI thread; returns at once
//
// An outgoing run is an outgoingSession (outgoing.h) in the device's session window: it tells
// the window what happens there through typed signals and, once admitted, the window runs the
// screen view; a lost password session is reconnected for up to 300 s. An incoming run is an
// incomingRequest (incoming_request.h): it listens for requests through the engine; the first
// request takes the main window's content pane with the request page, and an admitted
// session is shared with ShareWith. Both show the same request page (request_page.h).
#pragma once

#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/attended/link/internet.h"
#include "agent/attended/live/screen_session.h"
#include "base/clock.h"
#include "base/context.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// The engine entries the runner and the connect page call; tests replace them.
struct directEngine {
  std::function<base::Error(const attended::Network&, const base::Context&, std::string_view id,
                            std::string_view address, const attended::WaitCallback&,
                            const attended::Session&, const attended::PasswordCallback&)>
      zeduvor = attended::ZeduvorDirect;
  std::function<base::Error(const attended::Network&, const base::Context&, std::string_view id,
                            const attended::Ready&, const attended::Confirm&,
                            const attended::Session&, std::string_view verifier, bool login,
                            std::string_view profile, const attended::Report&)>
      receive = attended::ReceiveDirect;
  std::function<base::Error(const attended::Network&, const base::Context&, std::string_view id,
                            std::string_view address)>
      probe = attended::ProbeDirect;
  // The host's half of an admitted session (viewOnly, picture mode, the offered extras).
  std::function<base::Error(const base::Context&, attended::SessionStream&, bool,
                            const attended::PictureMode&, const attended::Extras*)>
      share = attended::ShareWith;
};

// The runner's facilities: the engine, the clock of the reconnection timer, and the options of
// the screen views it makes.
struct directWork {
  directEngine engine;
  base::Clock* clock = &base::SystemClock();
  std::function<void(class screenView&)> viewMade;  // tests: after newScreenView
  bool rasterCanvas = false;                          // tests: no OpenGL canvas
  // The connect page's running test of a device; empty while none runs.
  std::function<void()> probeStop;
};
directWork& direct(appState& s);

// ---- the session runner ----

void runDesktop(appState& s, const attended::Network& network, const std::string& id,
                const std::string& address, bool receive);

// The network whose own address is directAdapter, else the first, else the empty network.
attended::Network usualNetwork(appState& s);

// "Password or your approval" ... "Each request needs your approval".
std::string receptionRule(appState& s, bool passwordLogin, bool viewOnly,
                          const std::string& verifier);

// The end of a run: title, text, whether "Zeduvor by ID only" is offered and whether the
// saved password is to be forgotten.
struct endVerdict {
  std::string title, text;
  bool byID = false;
  bool forget = false;
};
// peerReason: the reason text of the peer's close of the session's connection ("" if none).
endVerdict classifyEnd(appState& s, const base::Error& err, bool receive, bool connected,
                       bool savedTried, bool addressGiven, std::string_view peerReason = {});

// Why a session ended, for the desktop log: "ended on this computer" when this side ended it
// (endedHere, or its own close), "ended by the other computer" (with the peer's reason when it
// gave one), "connection lost: <cause>" when the link broke, else the error's text.
std::string sessionEndReason(const base::Error& err, bool endedHere);
// The desktop log's line for a session's end: kind ("password", "approved" or "" for a
// session this computer asked for), sharing or viewing, the peer, how long it lasted, why.
std::string sessionEndLine(std::string_view kind, bool sharing, std::string_view peer,
                           std::chrono::seconds lasted, std::string_view reason);

// The ID entry's text grouped as typed: digits and blanks become groups of three digits
// ("123 456 7"), with the cursor after the same digit; any other text (a pasted invitation,
// dashes, more than 12 digits) is left as it is. The cursor counts characters (digits and
// blanks are one byte each).
std::pair<std::string, int> groupedEntry(const std::string& text, int cursor);
// Groups an ID entry's digits as the user types them.
void groupAsTyped(QLineEdit* entry);

// The confirmation-code line: "1234 5678" for 8 digits, else "".
std::string codeGroups(const std::string& code);

// The coordinator the internet route uses, as the log names it.
std::string coordinatorInUse();

// The internet route in the log: each change of the registration's state and each request
// that came that way (an outgoing run logs its match once). Safe from any thread.
class routeLog {
 public:
  void state(const base::Error& e);
  // receive: a request to this computer (logged with its origin); else a match with id.
  void match(const base::Context& req, bool receive, const std::string& id);

 private:
  std::mutex mu_;
  std::string state_;
  bool matchLogged_ = false;
};

// Runs a session's body and logs its end once: kind, sharing or viewing, the peer, how long
// and why. When the connection went first, its cause is why; peerEnd (if given) receives the
// reason the peer gave when it closed the connection. run is the run's context (its end
// means the session was ended on this computer).
base::Error loggedSession(const base::Context& run, attended::SessionStream& stream,
                          std::string_view kind, bool sharing, const std::string& peer,
                          std::string* peerEnd, const std::function<base::Error()>& body);

// ---- the connect page ----

std::string probeMessage(appState& s, const base::Error& err, bool addressGiven);
// Ends the connect page's running test, if one runs (then true).
bool cancelProbe(appState& s);
void beginProbe(appState& s, std::function<base::Error(const base::Context&)> probe,
                std::function<void(base::Error)> done);
QWidget* buildDirectView(appState& s);

}  // namespace ui
