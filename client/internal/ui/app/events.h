// The interface's broadcasts: what several parts of the interface follow at once. The
// application object owns the one instance (appState::events); a listener connects with its
// own widget as the receiver, so that the connection goes with the widget.
//
//   QObject::connect(s.events, &appEvents::themeChanged, badge, [badge] { ... });
#pragma once

#include <QObject>
#include <QString>

#include "agent/attended/permissions.h"
#include "client/internal/ui/kit/kit.h"

namespace ui {

class appEvents : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 Q_SIGNALS:
  // The reception status changed: the text shown with it (with a Wayland note when one holds)
  // and its importance.
  void incomingStatusChanged(const QString& text, kit::Importance importance);
  // The access monitor read new screen and input permissions.
  void accessChanged(attended::Access access);
  // The theme in force changed (the settings record, or the desktop's light or dark look):
  // every drawn object re-skins.
  void themeChanged();
  // The interface language changed; the window's shell is built again after this.
  void languageChanged();
  // The interface asks the toolkit's event loop to end.
  void quitRequested();
};

}  // namespace ui
