// The outgoing session: one call of the engine to another computer, owned by its session
// window (the window's widget is its parent). It runs the engine on a task and tells the window
// what happens through its signals, each emitted on the UI thread from one posted step:
//
//   phase       waiting (with the confirmation code), password, connected (the window sets
//               connecting itself when it starts the run or sends an answer)
//   progress    a line for the connecting page ("Using the saved password…")
//   passwordAsked / questionClosed   the password question and the end of its request
//   admitted    the screen view, made on the task; the window builds it in this one UI step
//               while the task already runs the session's stream
//   ended       the engine returned; the run's error, for the end page or the reconnection
//
// The only blocking hand-off is the password answer: the engine's task waits in the password
// callback until answer() (or the request's or the run's end).
//
//   auto* o = new outgoingSession(s, network, id, address, lost, window);
//   connect(o, &outgoingSession::admitted, window, [...](auto view) { ... });
//   o->start();
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "agent/attended/link/internet.h"
#include "base/context.h"
#include "base/clock.h"
#include "base/error.h"
#include "client/internal/ui/app/state.h"

namespace ui {

class screenView;

class outgoingSession : public QObject {
  Q_OBJECT
 public:
  // lost: what the lost password session this one reconnects keeps (none: a new session).
  outgoingSession(appState& s, attended::Network network, std::string id, std::string address,
                  std::optional<lostSession> lost, QObject* parent);
  // Ends the run (the task drops what it still posts).
  ~outgoingSession() override;

  // Starts the engine's call on a task (UI thread, once).
  void start();
  // Ends the run; the peer reads no reason.
  void cancel();
  // The answer to the open password question: the password and whether to keep it once the
  // session is admitted. False (nothing sent) when the question's request or the run ended.
  bool answer(const std::string& password, bool save);
  // The long edge the first wish asks for (the window's size at the start); 0: the host's.
  void setFirstEdge(int edge);
  // After the run ended: runs then on the UI thread at the view clock's time at, unless the
  // run is cancelled first.
  void after(base::TimePoint at, std::function<void()> then);

  const std::string& id() const;
  const std::string& address() const;
  const attended::Network& network() const;
  // What the run knows at its end: whether a session was admitted, whether the saved password
  // was tried, the password the last request was answered with and the reason the host gave
  // when it closed the session's connection.
  bool wasConnected() const;
  bool triedSaved() const;
  std::string lastSecret() const;
  std::string peerReason() const;

 signals:
  void phase(ui::sessionPhase phase, const std::string& code);
  void progress(const std::string& text);
  void passwordAsked(const std::string& code, bool mayBeAccepted);
  void questionClosed();
  void admitted(std::shared_ptr<ui::screenView> view);
  void ended(const base::Error& err);

 private:
  struct core;
  std::shared_ptr<core> core_;
};

// Opens (or raises) the device's session window and starts an outgoing session in it, unless
// one runs there already. The window shows the session's pages, builds its screen view on
// admission and, when a password session's link is lost, reconnects for up to 300 s.
void openOutgoing(appState& s, const attended::Network& network, const std::string& id,
                  const std::string& address);

}  // namespace ui
