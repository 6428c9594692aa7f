// Dialogs drawn as overlays inside their window: a dimmed window with a panel in the middle.
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "client/internal/ui/kit/kit.h"

namespace kit {

namespace {

// Builds dialogs as child widgets laid over a whole window instead of as windows of their own. The
// Show functions have title, content and buttons framed in a panel, then open an overlay that
// adopts the panel, centres it and takes the keyboard focus. Actions that close a dialog are wired
// after that, because they need the overlay that holds their buttons. Nothing here blocks: an
// answer comes later, through a callback. A closing overlay drops its object name at once but is
// deleted later, so the name is what marks a dialog as open.
constexpr const char* kOverlayName = "kit-overlay";
constexpr const char* kPanelName = "kit-dialog";

// The window owns the overlay as its Qt parent and may destroy it first, so callbacks hold it in a
// QPointer and test that before use.
class overlay : public QWidget {
 public:
  overlay(QWidget* window, QWidget* panel, QSize size)
      : QWidget(window), panel_(panel), size_(size) {
    setObjectName(kOverlayName);
    // The keyboard focus goes back where it was when the dialog has gone.
    QWidget* had = QApplication::focusWidget();
    // Focus in another window is not recorded, so closing this dialog never pulls it from there.
    if (had && had->window() == window) before_ = had;
    panel->setParent(this);
    window->installEventFilter(this);
    setGeometry(window->rect());
    place();
    show();
    raise();
    panel->setFocus();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // Overlays() searches by this name; without clearing it, the dialog would still count as open
    // until the deferred deletion.
    setObjectName(QString());
    hide();
    // Deletion waits for the event loop because close() is often called from a click on one of the
    // overlay's own buttons.
    deleteLater();
    if (before_ && before_->isVisible() && before_->isEnabled()) before_->setFocus();
  }
  bool closed() const { return closed_; }

  // What Return (or keypad Enter) and Escape do; empty: nothing. A focused button of the
  // dialog takes Return itself.
  std::function<void()> accept, cancel;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == parentWidget() && e->type() == QEvent::Resize) {
      setGeometry(parentWidget()->rect());
      place();
    }
    // The event is only observed; the window still has to handle its own resize.
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 77));
  }
  void resizeEvent(QResizeEvent*) override { place(); }
  // The dialog owns the keyboard while it is open: Return accepts, Escape cancels, and no key
  // goes on to the window behind (its own key handlers would act on what lies under the dialog).
  void keyPressEvent(QKeyEvent* e) override {
    // Accepted before any test, so that even ignored keys stop here and do not travel up to the
    // window.
    e->accept();
    if (closed_ || e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
      return;
    switch (e->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter: {
        auto* b = qobject_cast<QPushButton*>(QApplication::focusWidget());
        if (b && isAncestorOf(b)) {
          // A disabled focused button still swallows Return, so accept does not run in its place.
          if (b->isEnabled()) b->click();
          return;
        }
        // Runs a copy, which stays valid even if the call replaces the member.
        if (auto f = accept) f();
        return;
      }
      case Qt::Key_Escape:
        if (auto f = cancel) f();
        return;
      default:
        return;
    }
  }
  void keyReleaseEvent(QKeyEvent* e) override { e->accept(); }
  bool event(QEvent* e) override {
    // Return and Escape reach the dialog even where the window binds them to a shortcut.
    if (e->type() == QEvent::ShortcutOverride) {
      auto* k = static_cast<QKeyEvent*>(e);
      if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter || k->key() == Qt::Key_Escape) {
        e->accept();
        return true;
      }
    }
    return QWidget::event(e);
  }
  // Tab moves between the dialog's own controls only.
  bool focusNextPrevChild(bool next) override {
    QWidget* at = QApplication::focusWidget();
    if (!at || !isAncestorOf(at)) {
      // Focus is outside the dialog, so Tab brings it back to the panel first.
      panel_->setFocus(Qt::TabFocusReason);
      return true;
    }
    QWidget* w = at;
    // Walks the window's focus ring until it is back at the start, or for 1000 steps at most. The
    // panel is skipped: it accepts focus but is no control.
    for (int guard = 0; guard < 1000; ++guard) {
      w = next ? w->nextInFocusChain() : w->previousInFocusChain();
      if (!w || w == at) break;
      if (w != panel_ && isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled() &&
          (w->focusPolicy() & Qt::TabFocus)) {
        w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
      }
    }
    // With no other control to go to, focus stays put; true tells Qt the Tab is dealt with.
    return true;
  }
  // The window behind is out of reach while the dialog is open.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }

 private:
  void place() {
    QSize min = MinSize(panel_);
    int w = size_.width() > 0 ? size_.width() : min.width();
    // The window's limit wins over the panel's minimum. A requested 380 in a window 300 wide
    // becomes 292, leaving 4 on each side.
    w = std::min(std::max(w, min.width()), std::max(0, width() - 8));
    int h = size_.height() > 0 ? std::max(size_.height(), min.height()) : min.height();
    // Wrapped text grows taller as it narrows, so the height is worked out from the final width.
    if (panel_->hasHeightForWidth()) h = std::max(h, panel_->heightForWidth(w));
    h = std::min(h, std::max(0, height() - 8));
    panel_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
  }
  QWidget* panel_;
  QSize size_;
  bool closed_ = false;
  QPointer<QWidget> before_;
};

// The panel: title, content, buttons.
QWidget* makePanel(const std::string& title, QWidget* content, std::vector<QPushButton*> buttons) {
  auto t = ThemeOf(nullptr);
  Variant v = App::Current() ? App::Current()->SystemVariant() : Variant::Light;
  auto* back = new Rect(t->Color("overlayBackground", v), 10);
  back->SetStroke(t->Color("separator", v), 1);
  auto* heading = Label(title, {.bold = true, .size = "subHeadingText"});
  std::vector<QWidget*> row(buttons.begin(), buttons.end());
  // Title at the top, buttons at the bottom, the content between.
  auto* body = Border(heading, Center(HBox(row, 8)), nullptr, nullptr, Inset(content, 6, 6, 0, 0));
  // Later items of a Stack lie on top, so the background comes first.
  auto* panel = Stack({back, Inset(body, 16, 14, 18, 18)});
  panel->setObjectName(kPanelName);
  panel->setFocusPolicy(Qt::StrongFocus);
  return panel;
}

overlay* open(QWidget* window, QWidget* panel, QSize size) {
  return new overlay(window->window(), panel, size);
}

}  // namespace

void ShowCustomConfirm(QWidget* window, const std::string& title, const std::string& confirm,
                       const std::string& dismiss, QWidget* content,
                       std::function<void(bool)> answer, QSize size) {
  auto* no = Button(dismiss, QIcon(), nullptr);
  auto* yes = Button(confirm, QIcon(), nullptr, Importance::High);
  no->setObjectName("dismiss");
  yes->setObjectName("confirm");
  QWidget* panel = makePanel(title, content, {no, yes});
  overlay* o = open(window, panel, size);
  QPointer<overlay> op(o);
  // Both buttons, Return and Escape end here. The closed() test keeps a second click before the
  // deletion from answering twice, and closing first lets the answer open another dialog. If the
  // window is destroyed first, no answer is given.
  auto finish = [op, answer](bool ok) {
    if (!op || op->closed()) return;
    op->close();
    if (answer) answer(ok);
  };
  SetAction(no, [finish] { finish(false); });
  SetAction(yes, [finish] { finish(true); });
  o->accept = [yes = QPointer<QPushButton>(yes), finish] {
    // Return obeys the button's state: while confirm is disabled it does nothing.
    if (yes && yes->isEnabled()) finish(true);
  };
  o->cancel = [finish] { finish(false); };
  // Comes after open(), whose constructor puts the focus on the panel.
  yes->setFocus();
}

void ShowConfirm(QWidget* window, const std::string& title, const std::string& message,
                 const std::string& yes, const std::string& no, std::function<void(bool)> answer) {
  // Width 380 is a request; height 0 means the height comes from the wrapped message.
  ShowCustomConfirm(window, title, yes, no, Label(message, {.wrap = true}), std::move(answer),
                    QSize(380, 0));
}

void ShowInformation(QWidget* window, const std::string& title, const std::string& message,
                     const std::string& ok) {
  auto* b = Button(ok, QIcon(), nullptr, Importance::High);
  b->setObjectName("confirm");
  QWidget* panel = makePanel(title, Label(message, {.wrap = true}), {b});
  overlay* o = open(window, panel, QSize(380, 0));
  QPointer<overlay> op(o);
  SetAction(b, [op] {
    if (op) op->close();
  });
  o->accept = o->cancel = [op] {
    if (op) op->close();
  };
  b->setFocus();
}

std::function<void()> ShowDialog(QWidget* window, const std::string& title, QWidget* content,
                                 const std::vector<QPushButton*>& buttons, QSize size,
                                 std::function<void()> escape) {
  QWidget* panel = makePanel(title, content, buttons);
  QPointer<overlay> op(open(window, panel, size));
  // Only cancel is set. Accept stays empty, so Return does nothing unless a button has the focus,
  // and Escape closes the dialog only if the given function does so.
  op->cancel = std::move(escape);
  return [op] {
    if (op) op->close();
  };
}

bool OverlayShown(QWidget* window) { return !Overlays(window).empty(); }

std::vector<QWidget*> Overlays(QWidget* window) {
  std::vector<QWidget*> out;
  if (!window) return out;
  // Overlays are direct children of the top-level window, so any widget inside it may be passed
  // in.
  for (QWidget* o :
       window->window()->findChildren<QWidget*>(kOverlayName, Qt::FindDirectChildrenOnly)) {
    if (QWidget* p = o->findChild<QWidget*>(kPanelName, Qt::FindDirectChildrenOnly))
      out.push_back(p);
  }
  return out;
}

}  // namespace kit
