// The menu-bar item on a system tray.
#include <QMenu>
#include <QSystemTrayIcon>

#include "client/internal/ui/kit/kit.h"

namespace kit {

namespace {

class systemTray final : public Tray {
 public:
  systemTray() {
    QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_,
                     [this](QSystemTrayIcon::ActivationReason r) {
                       // Only a plain click runs the callback; a double click or a request for the
                       // context menu does not. The callback is looked up at click time, so
                       // SetActivated() may be called before or after Show(), or again later.
                       if (r == QSystemTrayIcon::Trigger && activated_) activated_();
                     });
  }
  bool Available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  void SetIcon(const QIcon& icon) override { icon_.setIcon(icon); }
  void SetMenu(QMenu* menu) override {
    menu_ = menu;
    icon_.setContextMenu(menu);
  }
  void SetActivated(std::function<void()> f) override { activated_ = std::move(f); }
  void Show() override { icon_.show(); }
  QMenu* menu() const override { return menu_; }
  QIcon icon() const override { return icon_.icon(); }
  QRect geometry() const override { return icon_.geometry(); }
  void SetToolTip(const QString& text) override { icon_.setToolTip(text); }

 private:
  QSystemTrayIcon icon_;
  // QSystemTrayIcon does not own its context menu. The guarded pointer turns null when the menu is
  // deleted elsewhere, so menu() never returns a dangling pointer.
  QPointer<QMenu> menu_;
  std::function<void()> activated_;
};

}  // namespace

std::unique_ptr<Tray> NewSystemTray() { return std::make_unique<systemTray>(); }

}  // namespace kit
