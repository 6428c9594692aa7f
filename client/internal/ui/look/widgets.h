// Small widgets that several pages share and the toolkit layer has no word for: a hyperlink,
// a separator line, an accordion and an icon mark. Each follows the theme when the settings
// change.
#pragma once

#include <QIcon>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

#include "client/internal/ui/kit/kit.h"

namespace ui {

// A flat button in the theme's "hyperlink" colour with a pointing-hand cursor.
QPushButton* hyperlink(const std::string& text, std::function<void()> action);
// A horizontal line one unit high in the theme's "separator" colour.
QWidget* separator();
// An accordion of one item: a header button with the title that shows or hides the content
// (closed at first).
QWidget* accordion(const std::string& title, QWidget* content);

// An icon drawn at a fixed size each time the widget paints, so that a themed tint
// (kit::TintedIcon) follows a switch between light and dark, where a label's pixmap keeps the
// colour it was made in. The icon is also its "icon" property.
class iconMark final : public QWidget {
 public:
  iconMark(QIcon icon, int side);
  void setIcon(QIcon icon);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QIcon icon_;
};

}  // namespace ui
