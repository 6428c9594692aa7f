// A menu-bar item for tests and the screens tool, outside the toolkit layer the program links.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QString>
#include <functional>

#include "client/internal/ui/kit/kit.h"

namespace kit {

// A tray for tests: available as told, records what is set, Click runs the activation.
class FakeTray : public Tray {
 public:
  explicit FakeTray(bool available) : available_(available) {}
  bool Available() override { return available_; }
  void SetIcon(const QIcon& icon) override { icon_ = icon; }
  void SetMenu(QMenu* menu) override { menu_ = menu; }
  void SetActivated(std::function<void()> f) override { activated_ = std::move(f); }
  void Show() override { shown_ = true; }
  QMenu* menu() const override { return menu_; }
  QIcon icon() const override { return icon_; }
  QRect geometry() const override { return {}; }
  void SetToolTip(const QString& text) override { toolTip_ = text; }
  QString toolTip() const { return toolTip_; }
  bool shown() const { return shown_; }
  void Click() {
    if (activated_) activated_();
  }

 private:
  bool available_;
  QIcon icon_;
  QPointer<QMenu> menu_;
  std::function<void()> activated_;
  QString toolTip_;
  bool shown_ = false;
};

}  // namespace kit
