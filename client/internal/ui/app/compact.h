// The operator mode's compact shell: the header over the content (appFrame), the theme of header
// controls (control), the workspace's dock and identity card, and the line icons.
#pragma once

#include <QImage>
#include <QLabel>
#include <string>

#include "base/error.h"
#include "client/internal/ui/look/assets.h"
#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// One line icon as an SVG resource in the colour ("#" and six hex digits), named
// "<name>-<colour without #>.svg". An unknown name gives a resource without data.
staticResource lineIcon(const std::string& name, const std::string& color);
// The line icon as a toolkit icon and as a picture of a minimum size.
QIcon lineIconIcon(const std::string& name, const std::string& color);
// The line icon in a tint asked each time it is drawn.
QIcon lineIconIcon(const std::string& name, kit::Tint tint);
kit::Image* lineIconImage(const std::string& name, const std::string& color, QSizeF min);

// The object inside a compactTheme of these values (ink: an invalid colour for none).
kit::ThemeScope* control(appState& s, QWidget* object, float text, float padding, float radius,
                         QColor ink);

// Builds the compact header and the frame, and sets the window's content.
void buildCompactShell(appState& s, QWidget* brand, std::function<void()> brandRefresh,
                       QPushButton* more);

// The frame over [chrome, content].
class appFrame : public kit::Layout {
 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

// The header-row layout over [left group, actions, quick access] used until the quick-access
// part provides its own: left group at the leading edge, actions at the trailing edge, the
// quick-access button (when there is one) centred between them when it fits.
class headerRow : public kit::Layout {
 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

// The workspace's dock: five large buttons.
skinned dock(desktopWorkspace& w);
// Recolours the workspace's status dot by importance.
void updateIndicator(desktopWorkspace& w, kit::Importance importance);
QColor indicatorColor(kit::Importance importance);
// The home page's card with this device's ID.
QWidget* identityCard(desktopWorkspace& w, const base::Error& idError, QLabel* status,
                      const std::string& reach);
// The card's backdrop for a pixel size w × h shown S units wide (non-premultiplied ARGB).
QImage identityBackdrop(int w, int h, double S);

}  // namespace ui
