// The chat of one session: the window with the conversation and an input field, the Chat
// button with its unread count, a notification for a line that arrives while the window is
// closed, and notes when the session ends or comes back. The viewer's chat survives an
// automatic reconnection (the runner hands it to the next screen view).
//
// The conversation is one plain-text view with one block per line, so a line costs the same
// however long the conversation is; the last chatHistory lines are kept (older ones go, and a
// note at the top says so). The peer's lines beyond chatRate a second are left out and a note
// counts them. What the peer wrote is shown with its control and direction characters
// written visibly.
//
// Everything runs on the UI thread; the engine's chat task only posts received lines here.
#pragma once

#include <QDateTime>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/attended/extras/chat.h"
#include "base/clock.h"
#include "client/internal/ui/kit/kit.h"

namespace ui {

struct appState;
class screenView;

inline constexpr size_t chatHistory = 1000;  // lines kept, oldest dropped first
inline constexpr int chatRate = 20;          // the peer's lines shown a second (and at once)

struct chatLine {
  std::string text;
  bool mine = false;
  bool note = false;
  QDateTime at;
};

class sessionChat : public std::enable_shared_from_this<sessionChat> {
 public:
  explicit sessionChat(appState& s) : state(s) {}

  appState& state;
  std::shared_ptr<attended::Chat> core;
  std::function<std::string()> title;
  QPointer<QPushButton> button;
  std::deque<chatLine> lines;  // at most chatHistory
  size_t dropped = 0;           // older lines no longer kept
  int unread = 0;
  bool over = false;
  bool joined = false;  // the peer opened the chat stream (the host's button shows from then)
  // The rate of the peer's lines: a bucket of chatRate lines, refilled at chatRate a second.
  base::Clock* clock = &base::SystemClock();
  double allowance = chatRate;
  base::TimePoint filled{};
  int held = 0;  // the peer's lines left out since the last note about them
  bool flushing = false;
  QPointer<QWidget> win;
  QPointer<QPlainTextEdit> box;  // the conversation, one block per line
  QPointer<QLineEdit> field;
  QPointer<QPushButton> send;
  // Sends a system notification (the desktop's; tests record it).
  std::function<void(const std::string& text)> notifier;

  void heard(const std::string& line);
  void show();
  // Makes the window with the stored lines (not shown); show uses it.
  QWidget* build();
  void write();
  void add(const std::string& text, bool mine, bool note, const QDateTime& at);
  // Appends one line to the open view.
  void row(const chatLine& l);
  // Adds the note about the peer's lines left out, when there are any.
  void flushHeld();
  void mark();
  void ended();
  void resumed();
  // The host's Chat button for its status page: hidden until the peer joined.
  QPushButton* hostButton();
};

// A chat with its engine endpoint; heard lines are posted to the UI thread.
std::shared_ptr<sessionChat> newSessionChat(appState& s, std::function<std::string()> title);

// The titles: "Chat · <device>" on the viewer's side, "Chat · <the peer's address>" on the
// host's ("Chat · Remote session" when the address is not known).
std::string chatTitle(appState& s, const std::string& device);
std::string hostChatTitle(appState& s, const std::string& peer = "");

// Attaches the chat to a new screen view (its hooks only).
void attachChatPart(screenView& v);

}  // namespace ui
