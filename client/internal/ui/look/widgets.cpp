/*
 * Builds small widgets that take their colours and icons from the application's theme. The link
 * and the separator pass followTheme a function that reads its colour again at each run, guarded
 * by a QPointer so it never touches a deleted widget. The accordion keeps no open flag: the
 * visibility of its content is the state. The icon mark stores a QIcon and draws it in paintEvent,
 * so a repaint is enough to refresh it.
 */
#include "client/internal/ui/look/widgets.h"

#include <QPainter>
#include <QPushButton>

namespace ui {

namespace {

// Without an application object the default theme's light variant supplies the colour, so a widget
// can still be built.
QColor themeColor(const char* name) {
  kit::App* app = kit::App::Current();
  return app ? app->Color(name) : kit::DefaultTheme()->Color(name, kit::Variant::Light);
}

// Runs f now and after every change of the application's settings, while w exists.
void followTheme(QWidget* w, std::function<void()> f) {
  // This first run styles the widget even when there is no application to connect to.
  f();
  if (kit::App* app = kit::App::Current()) QObject::connect(app, &kit::App::settingsChanged, w, f);
}

QString linkStyle() {
  QColor c = themeColor("hyperlink");
  return QString(
             "QPushButton { color: rgba(%1, %2, %3, %4); background: transparent; border: none; "
             "padding: 2px 4px; }"
             "QPushButton:hover { text-decoration: underline; }")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(c.alpha());
}

}  // namespace

QPushButton* hyperlink(const std::string& text, std::function<void()> action) {
  QPushButton* b = kit::Button(text, QIcon(), std::move(action), kit::Importance::Low);
  b->setCursor(Qt::PointingHandCursor);
  b->setProperty("hyperlink", true);
  QPointer<QPushButton> bp(b);
  followTheme(b, [bp] {
    if (bp) bp->setStyleSheet(linkStyle());
  });
  return b;
}

QWidget* separator() {
  auto* line = new kit::Rect(themeColor("separator"), 0, QSize(0, 1));
  line->setObjectName("separator");
  QPointer<kit::Rect> lp(line);
  followTheme(line, [lp] {
    if (lp) lp->SetFill(themeColor("separator"));
  });
  return line;
}

QWidget* accordion(const std::string& title, QWidget* content) {
  kit::App* app = kit::App::Current();
  auto icon = [app](bool open) {
    return app ? app->CurrentTheme()->Icon(open ? "menuExpand" : "arrowForward") : QIcon();
  };
  QPushButton* head = kit::Button(title, icon(false), nullptr, kit::Importance::Low);
  head->setObjectName("accordionHead");
  head->setStyleSheet("text-align: left;");
  content->hide();
  QPointer<QPushButton> hp(head);
  QPointer<QWidget> cp(content);
  kit::SetAction(head, [hp, cp, icon] {
    if (!cp || !hp) return;
    // Hidden content means this click opens it: open becomes true, the content is shown and the
    // icon turns to menuExpand. The next click finds it visible and reverses both.
    bool open = kit::Hidden(cp);
    cp->setVisible(open);
    hp->setIcon(icon(open));
    // Layouts cache size hints, so each ancestor up to the window is told to measure again;
    // otherwise the changed height could go unnoticed further up.
    for (QWidget* w = cp->parentWidget(); w; w = w->parentWidget()) {
      if (w->layout()) w->layout()->invalidate();
      w->updateGeometry();
    }
  });
  QWidget* box = kit::VBox({head, content});
  box->setObjectName("accordion");
  return box;
}

iconMark::iconMark(QIcon icon, int side) {
  setFixedSize(side, side);
  setIcon(std::move(icon));
  // The tint is asked for as it paints: a change of the appearance only needs a repaint.
  if (kit::App* app = kit::App::Current())
    QObject::connect(app, &kit::App::settingsChanged, this, [this] { update(); });
}

void iconMark::setIcon(QIcon icon) {
  icon_ = std::move(icon);
  setProperty("icon", icon_);
  update();
}

void iconMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  icon_.paint(&p, rect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}

}  // namespace ui
