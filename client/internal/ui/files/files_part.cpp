// The file manager as a part of the screen view (its Files command opens one window per
// session).
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>

#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/state.h"

namespace ui {

namespace {

// Gives the screen view its action for opening the file manager. The first call makes a window on
// the view's remote connection and centres it; later calls raise the same window. Items passed
// along are handed to that window in both cases.
void centre(QWidget* w) {
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

}  // namespace

void attachFilesPart(screenView& v) {
  auto holder = std::make_shared<QPointer<filesWindow>>();
  screenView* view = &v;
  v.openFiles = [view, holder](const std::vector<std::string>& items) {
    if (*holder) {
      (*holder)->raise();
      (*holder)->activateWindow();
      if (!items.empty()) (*holder)->receive(items);
      return;
    }
    // Without a connection there is nothing to list, so no window is made.
    if (!view->remote) return;
    filesWindow* w = newFilesWindow(view->state, view->live,
                                    std::make_shared<sessionFiles>(*view->remote), view->name());
    *holder = w;
    // Clears the holder, so the next call makes a new window.
    w->closed = [holder] { *holder = nullptr; };
    centre(w);
    w->show();
    w->raise();
    w->activateWindow();
    if (!items.empty()) w->receive(items);
  };
}

}  // namespace ui
