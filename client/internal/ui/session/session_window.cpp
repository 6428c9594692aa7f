/*
 * Opens, fills and closes the windows of remote sessions, at most one open window for a device ID.
 * sessionWith makes the record and its window, show swaps the page in the pane, ended puts up the
 * final page, and close takes it all down. The sessions list shares ownership of the record, while
 * the callbacks in the window and its buttons hold it weakly and do nothing once it is gone.
 * Closing by the user and closing by code both go through close.
 */
#include "client/internal/ui/session/session_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/window.h"

namespace ui {

const char* phaseText(sessionPhase p) {
  switch (p) {
    case sessionPhase::connecting:
      return "connecting";
    case sessionPhase::waiting:
      return "waiting for approval";
    case sessionPhase::password:
      return "password needed";
    case sessionPhase::connected:
      return "connected";
    case sessionPhase::none:
      return "none";
  }
  return "none";
}

QSize sessionWindowSize(platform::WorkArea area) {
  if (area.width > 0 && area.height > 0) {
    // A width of 1000 gives 936, and 1920 gives the cap of 1180. The floor wins on a tiny area:
    // 300 gives 360, which is wider than the area.
    int w = std::min(1180, std::max(360, static_cast<int>(area.width) - 64));
    int h = std::min(720, std::max(320, static_cast<int>(area.height) - 76));
    return {w, h};
  }
  return {1180, 720};
}

platform::WorkArea desktopWorkArea() {
  platform::WorkArea a = platform::SystemDesktopShell().VisibleDesktop();
  if (a.width > 0 && a.height > 0) return a;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect g = screen->availableGeometry();
    return {static_cast<float>(g.width()), static_cast<float>(g.height())};
  }
  return {};
}

std::shared_ptr<sessionWindow> sessionWith(appState& s, const std::string& id) {
  for (const auto& w : s.sessions) {
    if (w && w->id == id) return w;
  }
  auto w = std::make_shared<sessionWindow>();
  w->state = &s;
  w->id = id;
  QWidget* pane = kit::Stack({});
  pane->setObjectName("sessionPane");
  w->pane = pane;

  auto* win = new mainWindow;
  win->setObjectName("sessionWindow");
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->setWindowTitle(kit::Q(deviceLabel(s, id)));
  win->SetContent(pane);
  win->resize(sessionWindowSize(desktopWorkArea()));
  std::weak_ptr<sessionWindow> weak = w;
  win->SetCloseIntercept([weak] {
    if (auto w = weak.lock()) w->close();
  });
  w->win = win;
  // The available area need not start at 0, so its origin is added. An area 1920 wide at x 0 and a
  // window of 1180 put the left edge at 370.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect a = screen->availableGeometry();
    win->move(a.x() + (a.width() - win->width()) / 2, a.y() + (a.height() - win->height()) / 2);
  }
  win->show();
  s.sessions.push_back(w);
  return w;
}

void sessionWindow::show(QWidget* page, std::function<void()> redraw) {
  refresh = std::move(redraw);
  // With the pane gone nothing would take over the page, so it is deleted here.
  if (!pane) {
    if (page) page->deleteLater();
    return;
  }
  QLayout* layout = pane->layout();
  while (QLayoutItem* it = layout->takeAt(0)) {
    if (QWidget* old = it->widget()) {
      // The page may be the one already showing and is then kept. An old page is deleted later
      // rather than at once, because this call can come from one of its own buttons.
      if (old != page) {
        old->hide();
        old->deleteLater();
      }
    }
    // takeAt hands over the layout item, which must be deleted apart from its widget.
    delete it;
  }
  if (page) {
    layout->addWidget(page);
    page->show();
  }
  pane->updateGeometry();
  pane->update();
}

void sessionWindow::close() {
  if (closed) return;
  // Set before any callback runs, so that a cancel or closer that calls close again returns at
  // once.
  closed = true;
  if (auto c = std::move(cancel)) {
    cancel = nullptr;
    c();
  }
  // Moved out first, so that a closer can change closeWith without upsetting the loop.
  auto closers = std::move(closeWith);
  closeWith.clear();
  for (auto& f : closers) call(f);
  auto self = weak_from_this().lock();  // alive to the end, whoever held it
  if (state) {
    auto& list = state->sessions;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [this](const std::shared_ptr<sessionWindow>& w) {
                                return w.get() == this;
                              }),
               list.end());
  }
  if (auto* w = dynamic_cast<mainWindow*>(win.data())) {
    // The intercept leads back to this method, so it is taken off before the window itself is
    // closed.
    w->SetCloseIntercept(nullptr);
    w->close();
  } else if (win) {
    win->close();
  }
  // The dock entry goes only when a background icon exists, the background window is not shown and
  // no session is left. The erase above must come first, or this session would still count.
  if (state && state->background.icon && !state->background.shown && state->sessions.empty() &&
      !state->closingRemoteWindow)
    platform::SystemDesktopShell().ShowInDock(false);
  (void)self;
}

void sessionWindow::ended(const std::string& title, const std::string& text,
                          std::function<void()> again, std::function<void()> byID) {
  phase = sessionPhase::none;
  detail = text;
  if (!state) return;
  appState& s = *state;
  std::vector<QWidget*> rows;
  QLabel* heading = glassHeading(title, "headingText");
  heading->setObjectName("endTitle");
  rows.push_back(heading);
  QLabel* body = kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
  body->setObjectName("endText");
  rows.push_back(body);
  auto theme = s.app->CurrentTheme();
  QPushButton* retry = kit::Button(s.tr("Zeduvor again"), theme->Icon("viewRefresh"),
                                   std::move(again), kit::Importance::High);
  retry->setObjectName("zeduvorAgain");
  rows.push_back(retry);
  if (byID) {
    QPushButton* b =
        kit::Button(s.tr("Zeduvor by ID only"), theme->Icon("search"), std::move(byID));
    b->setObjectName("zeduvorByID");
    rows.push_back(b);
  }
  std::weak_ptr<sessionWindow> weak = weak_from_this();
  QPushButton* closeButton = kit::Button(s.tr("Close"), QIcon(), [weak] {
    if (auto w = weak.lock()) w->close();
  });
  closeButton->setObjectName("closeSession");
  rows.push_back(closeButton);
  skinned page = glassPage(s.app, kit::VBox(rows, 8), 410, true);
  show(page.object, page.refresh);
  // The end page belongs in a normal window, even if the session ran in full screen.
  if (win && win->isFullScreen()) win->showNormal();
}

}  // namespace ui
