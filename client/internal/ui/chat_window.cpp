/*
 * Runs the text chat of a session: it keeps the lines, shows them in a window built on demand, and
 * hands typed text to the attended chat core. An incoming line is passed to the UI thread and
 * reaches heard, which stores it and opens the window if none is open. The stored lines outlive
 * the window, so a reopened one shows the same conversation. Callbacks from the core and the
 * widgets hold weak references, so a late one finds no chat instead of a destroyed one. The part
 * at the end ties a chat to a screen view.
 */
#include "client/internal/ui/chat_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "client/internal/ui/live_session.h"
#include "client/internal/ui/os_integration.h"
#include "client/internal/ui/state.h"

namespace ui {

namespace {

// The chat window's frame: tells its chat when the user closes it.
class chatFrame final : public QWidget {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* e) override {
    // The hook is moved into a local first, so the running function does not depend on the frame's
    // member.
    if (auto f = std::move(onClose)) f();
    e->accept();
  }
};

void toBottom(QPointer<kit::Scroll> scroll) {
  if (!scroll) return;
  // After the layout has taken the new row.
  QTimer::singleShot(0, scroll, [scroll] {
    if (scroll) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  });
}

}  // namespace

std::string chatTitle(appState& s, const std::string& device) {
  return s.tr("Chat", "Sohbet") + " · " + device;
}

std::string hostChatTitle(appState& s) {
  return s.tr("Chat", "Sohbet") + " · " + s.tr("Remote session", "Uzak oturum");
}

std::shared_ptr<sessionChat> newSessionChat(appState& s, std::function<std::string()> title) {
  auto c = std::make_shared<sessionChat>(s);
  c->title = std::move(title);
  appState* sp = &s;
  c->notifier = [sp](const std::string& text) { notify(*sp, text); };
  // The chat holds the core and the core holds this callback; a strong reference here would keep
  // both alive for good.
  std::weak_ptr<sessionChat> w = c;
  c->core = attended::NewChat([w](std::string line) {
    // The weak reference is locked only when the task runs on the UI thread, so a line whose chat
    // has gone in the meantime is dropped.
    kit::DoOnMain([w, line = std::move(line)] {
      if (auto x = w.lock()) x->heard(line);
    });
  });
  return c;
}

// The line must be stored before show, because build makes its rows from the stored lines. With no
// window open, add raises unread to 1, and show sets it back to 0 and displays the line once. With
// a window open, add has already appended the row and nothing is announced.
void sessionChat::heard(const std::string& line) {
  add(line, false, false, QDateTime::currentDateTime());
  if (win) return;
  if (notifier) notifier((title ? title() : std::string()) + ": " + line);
  show();
}

void sessionChat::show() {
  unread = 0;
  mark();
  if (win) {
    win->show();
    win->raise();
    win->activateWindow();
    if (field) field->setFocus(Qt::OtherFocusReason);
    return;
  }
  QWidget* frame = build();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    // Half of the 420 by 520 size that build gives the frame, which centres it on the screen's
    // free area.
    frame->move(area.center() - QPoint(210, 260));
  }
  frame->show();
  frame->raise();
  frame->activateWindow();
  // build has just set field, so it needs no check here, unlike in the branch for an open window.
  field->setFocus(Qt::OtherFocusReason);
  toBottom(scroll);
}

QWidget* sessionChat::build() {
  auto* frame = new chatFrame;
  frame->setAttribute(Qt::WA_DeleteOnClose);
  frame->setObjectName("chatWindow");
  frame->setWindowTitle(kit::Q(title ? title() : std::string()));
  std::weak_ptr<sessionChat> w = weak_from_this();
  // WA_DeleteOnClose deletes the frame only after the close event, so the pointers are cleared at
  // once. From then on the chat counts as closed, and the next show builds a new frame.
  frame->onClose = [w] {
    auto x = w.lock();
    if (!x) return;
    x->win = nullptr;
    x->box = nullptr;
    x->scroll = nullptr;
    x->field = nullptr;
    x->send = nullptr;
  };
  std::vector<QWidget*> rows;
  // Each row gets its stored time, so messages keep their original hour when the window is
  // reopened.
  for (const chatLine& l : lines) rows.push_back(row(l.text, l.mine, l.note, l.at));
  box = kit::VBox(rows);
  box->setObjectName("chatLines");
  scroll = kit::VScroll(kit::Border(box, nullptr, nullptr, nullptr, nullptr));
  scroll->setFrameShape(QFrame::NoFrame);
  field = kit::Entry(state.tr("Write a message", "Bir ileti yazın"));
  field->setObjectName("chatField");
  QObject::connect(field, &QLineEdit::returnPressed, frame, [w] {
    if (auto x = w.lock()) x->write();
  });
  send = kit::Button(
      state.tr("Send", "Gönder"), state.app->CurrentTheme()->Icon("mailSend"),
      [w] {
        if (auto x = w.lock()) x->write();
      },
      kit::Importance::High);
  send->setObjectName("chatSend");
  // A window opened after the session's end still shows the conversation, but nothing can be typed
  // or sent.
  if (over) {
    field->setEnabled(false);
    send->setEnabled(false);
  }
  QWidget* bottom = kit::Padded(kit::Border(nullptr, nullptr, nullptr, send, field));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(kit::Padded(scroll), 1);
  layout->addWidget(bottom);
  frame->setAutoFillBackground(true);
  frame->resize(420, 520);
  win = frame;
  return frame;
}

void sessionChat::write() {
  if (!win || !field || over) return;
  std::string text = kit::Utf8(field->text());
  // Trims white space at both ends and sends nothing if only white space was typed. For "  hi " a
  // is 2 and b is 3, so substr(2, 2) leaves "hi".
  size_t a = text.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return;
  size_t b = text.find_last_not_of(" \t\r\n\f\v");
  text = text.substr(a, b - a + 1);
  // A refused message returns before the field is cleared, so the text stays there for editing and
  // no line is added to the conversation.
  if (core->Send(text)) {
    std::string f = state.tr("A message can have up to %d bytes of text.",
                             "Bir ileti en çok %d bayt metin içerebilir.");
    size_t at = f.find("%d");
    if (at != std::string::npos) f.replace(at, 2, std::to_string(attended::chatLineMax));
    kit::ShowInformation(win, state.tr("Chat", "Sohbet"), f, state.tr("OK", "Tamam"));
    return;
  }
  field->clear();
  add(text, true, false, QDateTime::currentDateTime());
}

void sessionChat::add(const std::string& text, bool mine, bool note, const QDateTime& at) {
  lines.push_back({text, mine, note, at});
  if (win && box) {
    box->layout()->addWidget(row(text, mine, note, at));
    box->updateGeometry();
    toBottom(scroll);
    return;
  }
  // Only lines from the other side that arrive without a window count as unread; own messages and
  // notes do not.
  if (!mine && !note) {
    unread++;
    mark();
  }
}

QWidget* sessionChat::row(const std::string& text, bool mine, bool note, const QDateTime& at) {
  if (note) {
    QLabel* l = kit::Label(
        text, {.importance = kit::Importance::Low, .wrap = true, .align = Qt::AlignCenter});
    QFont f = l->font();
    f.setItalic(true);
    l->setFont(f);
    l->setObjectName("chatNote");
    return l;
  }
  std::string who = mine ? state.tr("You", "Siz") : state.tr("Other side", "Karşı taraf");
  QLabel* head = kit::Label(
      who + "  ·  " + kit::Utf8(at.toString("HH:mm")),
      {.importance = mine ? kit::Importance::Medium : kit::Importance::High, .bold = true});
  head->setObjectName("chatHead");
  QLabel* body = kit::Label(text, {.wrap = true});
  body->setObjectName("chatText");
  body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QWidget* r = kit::VBox({head, body}, 2);
  r->setObjectName("chatMessage");
  return r;
}

void sessionChat::mark() {
  // A chat can exist without a button, for example before hostButton is called. With unread at 2
  // the English text is "Chat (2)", and at 0 it is the bare word.
  if (!button) return;
  std::string t = state.tr("Chat", "Sohbet");
  if (unread > 0) t += " (" + std::to_string(unread) + ")";
  button->setText(kit::Q(t));
  button->updateGeometry();
}

// The over flag makes a second call do nothing, so the closing note appears once. A chat without
// any lines gets no note and stays empty.
void sessionChat::ended() {
  if (over) return;
  over = true;
  if (!lines.empty())
    add(state.tr("The session has ended.", "Oturum sona erdi."), false, true,
        QDateTime::currentDateTime());
  if (win) {
    if (field) {
      field->clearFocus();
      field->setEnabled(false);
    }
    if (send) send->setEnabled(false);
  }
}

// Undoes ended and acts only after it, so a first connection adds no note about being connected
// again.
void sessionChat::resumed() {
  if (!over) return;
  over = false;
  if (!lines.empty())
    add(state.tr("Zeduvored again.", "Yeniden bağlandı."), false, true,
        QDateTime::currentDateTime());
  if (win) {
    if (field) field->setEnabled(true);
    if (send) send->setEnabled(true);
  }
}

QPushButton* sessionChat::hostButton() {
  std::weak_ptr<sessionChat> w = weak_from_this();
  QPushButton* b =
      kit::Button(state.tr("Chat", "Sohbet"), state.app->CurrentTheme()->Icon("mailCompose"), [w] {
        if (auto x = w.lock()) x->show();
      });
  b->setObjectName("hostChat");
  // The button is remembered before mark runs, so lines that came in earlier show in its count at
  // once.
  button = b;
  mark();
  if (!joined) b->hide();
  return b;
}

// ---- the viewer's chat, as a part of the screen view ----

namespace {

screenViewPart chatPart{
    "chat", [](screenView& v) {
      screenView* view = &v;
      // The title function is stored in the chat, which can pass to another view, so it must not
      // rely on this view being alive. The hooks stored in the view itself use the plain pointer.
      std::weak_ptr<screenView> w = v.weak_from_this();
      v.chat = newSessionChat(v.state, [w, s = &v.state] {
        auto x = w.lock();
        return chatTitle(*s, x ? x->name() : std::string());
      });
      v.entries.push_back({6, [view, w] {
                             // Reads the chat when the button is built, not when the part is set
                             // up, so a chat that has replaced the one made above gets the button.
                             std::shared_ptr<sessionChat> c = view->chat;
                             appState& s = view->state;
                             // A chat handed over from a lost session takes this view's name.
                             c->title = [w, sp = &s] {
                               auto x = w.lock();
                               return chatTitle(*sp, x ? x->name() : std::string());
                             };
                             std::weak_ptr<sessionChat> cw = c;
                             QPushButton* b =
                                 kit::Button(s.tr("Chat", "Sohbet"),
                                             s.app->CurrentTheme()->Icon("mailCompose"), [cw] {
                                               if (auto x = cw.lock()) x->show();
                                             });
                             b->setObjectName("sessionChat");
                             // Stays hidden until the greeting arrives: a Hello with Chat at 0
                             // keeps it hidden, and 1 or more shows it.
                             b->hide();
                             c->button = b;
                             c->mark();
                             return b;
                           }});
      v.greeted.push_back([view](const attended::Hello& h) {
        if (view->chat && view->chat->button) view->chat->button->setVisible(h.Chat > 0);
      });
      v.services.push_back([view](attended::ViewerOptions& o) {
        // The viewer gets the core of the chat the view holds at that moment, so what it receives
        // lands in the same lines the button opens.
        if (view->chat) o.Chat = view->chat->core;
      });
      v.ended.push_back([view] {
        if (view->chat) view->chat->ended();
      });
    }};

}  // namespace

}  // namespace ui
