#include "client/internal/ui/session/extras/chat_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "agent/attended/extras/tool_records.h"
#include "client/internal/i18n/i18n.h"

#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/app/state.h"

namespace ui {

namespace {

// The chat window's frame: tells its chat when the user closes it.
class chatFrame final : public QWidget {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (auto f = std::move(onClose)) f();
    e->accept();
  }
};

// The kinds of the view's blocks (QTextBlock::userState).
enum chatBlock { ownBlock = 0, peerBlock = 1, noteBlock = 2, droppedBlock = 3 };

void toBottom(QPointer<QPlainTextEdit> box) {
  if (!box) return;
  // After the view has laid out the new block.
  QTimer::singleShot(0, box, [box] {
    if (box) box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
  });
}

}  // namespace

std::string chatTitle(appState& s, const std::string& device) {
  return s.tr("Chat") + " · " + device;
}

std::string hostChatTitle(appState& s, const std::string& peer) {
  // The peer as this computer knows it, its address; "Remote session" when it is not known.
  if (peer.empty()) return s.tr("Chat") + " · " + s.tr("Remote session");
  return s.tr("Chat") + " · " + i18n::Isolate(s.ui.T.Locale, peer);
}

std::shared_ptr<sessionChat> newSessionChat(appState& s, std::function<std::string()> title) {
  auto c = std::make_shared<sessionChat>(s);
  c->title = std::move(title);
  appState* sp = &s;
  c->notifier = [sp](const std::string& text) { notify(*sp, text); };
  std::weak_ptr<sessionChat> w = c;
  c->core = attended::NewChat([w](std::string line) {
    kit::DoOnMain([w, line = std::move(line)] {
      if (auto x = w.lock()) x->heard(line);
    });
  });
  return c;
}

void sessionChat::heard(const std::string& line) {
  base::TimePoint now = clock->Now();
  if (filled == base::TimePoint{}) filled = now;
  double passed = std::chrono::duration<double>(now - filled).count();
  allowance = std::min<double>(chatRate, allowance + chatRate * std::max(passed, 0.0));
  filled = now;
  if (allowance < 1) {
    // Too many at once: left out, and counted in a note a moment later.
    held++;
    if (!flushing) {
      flushing = true;
      std::weak_ptr<sessionChat> w = weak_from_this();
      QTimer::singleShot(1000, QCoreApplication::instance(), [w] {
        if (auto x = w.lock()) {
          x->flushing = false;
          x->flushHeld();
        }
      });
    }
    return;
  }
  allowance -= 1;
  flushHeld();
  // Control and direction characters of the peer's text would bend what is shown around them.
  std::string text = attended::visibleLine(line);
  add(text, false, false, QDateTime::currentDateTime());
  if (win) return;
  if (notifier) notifier((title ? title() : std::string()) + ": " + text);
  show();
}

void sessionChat::flushHeld() {
  if (held == 0) return;
  std::string f = state.tr("%d messages of the other side were left out: they arrived too fast.");
  std::string text = i18n::Fill(f, {(long long)held});
  held = 0;
  add(text, false, true, QDateTime::currentDateTime());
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
    frame->move(area.center() - QPoint(210, 260));
  }
  frame->show();
  frame->raise();
  frame->activateWindow();
  field->setFocus(Qt::OtherFocusReason);
  toBottom(box);
}

QWidget* sessionChat::build() {
  auto* frame = new chatFrame;
  frame->setAttribute(Qt::WA_DeleteOnClose);
  frame->setObjectName("chatWindow");
  frame->setWindowTitle(kit::Q(title ? title() : std::string()));
  std::weak_ptr<sessionChat> w = weak_from_this();
  frame->onClose = [w] {
    auto x = w.lock();
    if (!x) return;
    x->win = nullptr;
    x->box = nullptr;
    x->field = nullptr;
    x->send = nullptr;
  };
  box = new QPlainTextEdit;
  box->setObjectName("chatLines");
  box->setReadOnly(true);
  box->setUndoRedoEnabled(false);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box->setFrameShape(QFrame::NoFrame);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  {
    // Header and text of each line are isolated, so no line has a direction of its own outside
    // them: lines follow the window's, right-aligned in a right-to-left language.
    QTextOption o = box->document()->defaultTextOption();
    bool rtl = box->layoutDirection() == Qt::RightToLeft;
    o.setTextDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    o.setAlignment(rtl ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeft | Qt::AlignAbsolute);
    box->document()->setDefaultTextOption(o);
  }
  box->setContextMenuPolicy(Qt::DefaultContextMenu);
  {
    QPalette p = box->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    box->setPalette(p);
    box->viewport()->setAutoFillBackground(false);
  }
  // Block 0 is the note about dropped lines, hidden while nothing was dropped.
  {
    QTextCursor c(box->document());
    QTextCharFormat f;
    f.setFontItalic(true);
    if (state.app) f.setForeground(state.app->Color("placeholder"));
    c.insertText(kit::Q(state.tr("Earlier messages are no longer shown.")), f);
    QTextBlock b = box->document()->firstBlock();
    b.setUserState(droppedBlock);
    b.setVisible(dropped > 0);
  }
  for (const chatLine& l : lines) row(l);
  field = kit::Entry(state.tr("Write a message"));
  field->setObjectName("chatField");
  QObject::connect(field, &QLineEdit::returnPressed, frame, [w] {
    if (auto x = w.lock()) x->write();
  });
  send = kit::Button(
      state.tr("Send"), state.app->CurrentTheme()->Icon("mailSend"),
      [w] {
        if (auto x = w.lock()) x->write();
      },
      kit::Importance::High);
  send->setObjectName("chatSend");
  if (over) {
    field->setEnabled(false);
    send->setEnabled(false);
  }
  QWidget* bottom = kit::Padded(kit::Border(nullptr, nullptr, nullptr, send, field));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(kit::Padded(box), 1);
  layout->addWidget(bottom);
  frame->setAutoFillBackground(true);
  frame->resize(420, 520);
  win = frame;
  return frame;
}

void sessionChat::write() {
  if (!win || !field || over) return;
  std::string text = kit::Utf8(field->text());
  size_t a = text.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return;
  size_t b = text.find_last_not_of(" \t\r\n\f\v");
  text = text.substr(a, b - a + 1);
  if (core->Send(text)) {
    std::string f = state.tr("A message can have up to %d bytes of text.");
    size_t at = f.find("%d");
    if (at != std::string::npos) f.replace(at, 2, std::to_string(attended::chatLineMax));
    kit::ShowInformation(win, state.tr("Chat"), f, state.tr("OK"));
    return;
  }
  field->clear();
  add(text, true, false, QDateTime::currentDateTime());
}

void sessionChat::add(const std::string& text, bool mine, bool note, const QDateTime& at) {
  lines.push_back({text, mine, note, at});
  bool drop = lines.size() > chatHistory;
  if (drop) {
    lines.pop_front();
    dropped++;
  }
  if (win && box) {
    QTextDocument* doc = box->document();
    if (drop) {
      // The oldest line is block 1; its block goes with the separator after it.
      QTextBlock oldest = doc->findBlockByNumber(1);
      if (oldest.isValid() && oldest.next().isValid()) {
        QTextCursor c(doc);
        c.setPosition(oldest.position());
        c.setPosition(oldest.next().position(), QTextCursor::KeepAnchor);
        c.removeSelectedText();
      }
      QTextBlock first = doc->firstBlock();
      if (!first.isVisible()) {
        first.setVisible(true);
        doc->markContentsDirty(first.position(), first.length());
      }
    }
    row(lines.back());
    toBottom(box);
    return;
  }
  if (!mine && !note) {
    unread++;
    mark();
  }
}

void sessionChat::row(const chatLine& l) {
  if (!box) return;
  QTextCursor c(box->document());
  c.movePosition(QTextCursor::End);
  QString text = kit::Q(l.text);
  text.replace(QChar('\n'), QChar(QChar::LineSeparator));
  c.insertBlock();
  QTextCharFormat plain;
  const QString lineBreak(QChar(QChar::LineSeparator));
  // Header and text each read in their own direction, whatever the window's: an English
  // message in an Arabic window keeps its question mark at its end. (The peer's own isolates
  // are written out, so it cannot close these.)
  auto isolated = [](const QString& t) { return QString(QChar(0x2068)) + t + QChar(0x2069); };
  text = isolated(text);
  if (l.note) {
    QTextCharFormat f;
    f.setFontItalic(true);
    if (state.app) f.setForeground(state.app->Color("placeholder"));
    c.insertText(lineBreak + text, f);
    c.block().setUserState(noteBlock);
    return;
  }
  std::string who = l.mine ? state.tr("You") : state.tr("Other side");
  QTextCharFormat head;
  head.setFontWeight(QFont::Bold);
  if (!l.mine && state.app) head.setForeground(state.app->Color("primary"));
  // A blank line above each message, the header, then the text on its own lines.
  c.insertText(lineBreak, plain);
  c.insertText(isolated(kit::Q(who + "  ·  " + kit::Utf8(l.at.toString("HH:mm")))), head);
  c.insertText(lineBreak + text, plain);
  c.block().setUserState(l.mine ? ownBlock : peerBlock);
}

void sessionChat::mark() {
  if (!button) return;
  std::string t = state.tr("Chat");
  if (unread > 0) t += " (" + std::to_string(unread) + ")";
  button->setText(kit::Q(t));
  button->updateGeometry();
}

void sessionChat::ended() {
  if (over) return;
  over = true;
  if (!lines.empty())
    add(state.tr("The session has ended."), false, true, QDateTime::currentDateTime());
  if (win) {
    if (field) {
      field->clearFocus();
      field->setEnabled(false);
    }
    if (send) send->setEnabled(false);
  }
}

void sessionChat::resumed() {
  if (!over) return;
  over = false;
  if (!lines.empty()) add(state.tr("Zeduvored again."), false, true, QDateTime::currentDateTime());
  if (win) {
    if (field) field->setEnabled(true);
    if (send) send->setEnabled(true);
  }
}

QPushButton* sessionChat::hostButton() {
  std::weak_ptr<sessionChat> w = weak_from_this();
  QPushButton* b =
      kit::Button(state.tr("Chat"), state.app->CurrentTheme()->Icon("mailCompose"), [w] {
        if (auto x = w.lock()) x->show();
      });
  b->setObjectName("hostChat");
  button = b;
  mark();
  if (!joined) b->hide();
  return b;
}

// ---- the viewer's chat, as a part of the screen view ----

void attachChatPart(screenView& v) {
  screenView* view = &v;
  std::weak_ptr<screenView> w = v.weak_from_this();
  v.chat = newSessionChat(v.state, [w, s = &v.state] {
    auto x = w.lock();
    return chatTitle(*s, x ? x->name() : std::string());
  });
  v.entries.push_back({6, [view, w] {
                         std::shared_ptr<sessionChat> c = view->chat;
                         appState& s = view->state;
                         // A chat handed over from a lost session takes this view's name.
                         c->title = [w, sp = &s] {
                           auto x = w.lock();
                           return chatTitle(*sp, x ? x->name() : std::string());
                         };
                         std::weak_ptr<sessionChat> cw = c;
                         QPushButton* b = kit::Button(
                             s.tr("Chat"), s.app->CurrentTheme()->Icon("mailCompose"), [cw] {
                               if (auto x = cw.lock()) x->show();
                             });
                         b->setObjectName("sessionChat");
                         b->hide();
                         c->button = b;
                         c->mark();
                         return b;
                       }});
  v.greeted.push_back([view](const attended::Hello& h) {
    if (view->chat && view->chat->button) view->chat->button->setVisible(h.Chat > 0);
  });
  v.services.push_back([view](attended::ViewerOptions& o) {
    if (view->chat) o.Chat = view->chat->core;
  });
  v.ended.push_back([view] {
    if (view->chat) view->chat->ended();
  });
}

}  // namespace ui
