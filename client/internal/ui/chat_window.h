// The chat of one session: the window with the conversation and an input field, the Chat
// button with its unread count, a notification for a line that arrives while the window is
// closed, and notes when the session ends or comes back. The viewer's chat survives an
// automatic reconnection (the runner hands it to the next screen view).
//
// Everything runs on the UI thread; the engine's chat task only posts received lines here.
#pragma once

#include <QDateTime>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/attended/extras/chat.h"
#include "client/internal/ui/kit/kit.h"

namespace ui {

struct appState;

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
  std::vector<chatLine> lines;
  int unread = 0;
  bool over = false;
  bool joined = false;  // the peer opened the chat stream (the host's button shows from then)
  QPointer<QWidget> win, box;
  QPointer<kit::Scroll> scroll;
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
  QWidget* row(const std::string& text, bool mine, bool note, const QDateTime& at);
  void mark();
  void ended();
  void resumed();
  // The host's Chat button for its status page: hidden until the peer joined.
  QPushButton* hostButton();
};

// A chat with its engine endpoint; heard lines are posted to the UI thread.
std::shared_ptr<sessionChat> newSessionChat(appState& s, std::function<std::string()> title);

// The titles: "Chat · <device>" on the viewer's side, "Chat · Remote session" on the host's.
std::string chatTitle(appState& s, const std::string& device);
std::string hostChatTitle(appState& s);

}  // namespace ui
