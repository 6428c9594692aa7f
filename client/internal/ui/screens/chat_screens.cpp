// The chat window's pictures for `make screens`: a conversation, and the same after the
// session's end.
#include <QDateTime>

#include "client/internal/ui/session/extras/chat_window.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/screens/screen_cover.h"
#include "client/internal/ui/app/state.h"

namespace ui {

namespace {

void conversation(appState& s, bool over) {
  auto c = newSessionChat(s, [&s] { return chatTitle(s, "Studio PC"); });
  // A fixed start keeps the picture the same on each run. The offsets of 40, 75 and 130 seconds
  // give 9:05:40, 9:06:15 and 9:07:10, so the messages fall in three different minutes.
  QDateTime at(QDate(2026, 12, 27), QTime(9, 5));
  c->add("Hi, I am connected. Can you see my screen?", true, false, at);
  c->add("Yes. Open the report folder and I will show you the file.", false, false, at.addSecs(40));
  c->add("One moment…", true, false, at.addSecs(75));
  c->add("مرحبًا، الملف جاهز — 2 MB", false, false, at.addSecs(130));
  QWidget* w = c->build();
  if (over) c->ended();
  // Makes the chat a plain child instead of a window of its own. Changing the parent hides a
  // widget, so show() has to come last.
  w->setWindowFlags(Qt::Widget);
  w->setParent(s.window);
  coverWindow(s.window, w, c);
  w->show();
}

screen chat{"chat-window", [](appState& s) { conversation(s, false); }};
screen chatEnded{"chat-window-ended", [](appState& s) { conversation(s, true); }};

}  // namespace

}  // namespace ui
