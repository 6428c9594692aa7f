// The glass frame: rounded panels over the window backdrop, the page frame, the header brand,
// the full mode's toolbar and shell layouts, and the small builders of every page.
#pragma once

#include <QLabel>
#include <string>

#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// The variant to paint with: the installed zeduvorTheme's mode decides (empty → light), any
// other theme follows the system.
kit::Variant glassVariant(kit::App* app);

// A rectangle in the theme's "background" colour.
skinned glassBackdrop(kit::App* app);
// A rounded panel (stroke 1, radius) around the content, inset by padding.
skinned glassPanel(kit::App* app, QWidget* content, float radius, float padding);
// A whole page: the content in a panel of radius 14 and padding 14, at most maxWidth wide,
// centred horizontally (and vertically when centered), in a vertical-only scroll.
skinned glassPage(kit::App* app, QWidget* content, float maxWidth, bool centered);
// The header's logo and wordmark.
skinned headerBrand(kit::App* app);

// Bold text in a theme size ("headingText" or "subHeadingText").
QLabel* glassHeading(const std::string& text, const std::string& sizeName);
// Low-importance, leading-aligned, word-wrapped text.
QLabel* glassDetail(const std::string& text);
// A transparent rectangle 0 wide and height high.
QWidget* verticalGap(float height);
QWidget* inset(QWidget* object, float top, float bottom, float left, float right);
// A vertical box with this gap between items.
QWidget* column(float gap, std::initializer_list<QWidget*> objects);
QWidget* column(float gap, const std::vector<QWidget*>& objects);

// Every object gets the same inset area.
class panelInset : public kit::Layout {
 public:
  explicit panelInset(float padding) : padding(padding) {}
  float padding;

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
  int heightAtWidth(int width, const std::vector<Item>& items) const override;
};

// Each object alone in the page: at most maxWidth wide, centred.
class glassPageLayout : public kit::Layout {
 public:
  glassPageLayout(float maxWidth, bool centered) : maxWidth(maxWidth), centered(centered) {}
  float maxWidth;
  bool centered;
  int objectWidth(int W) const;

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
  int heightAtWidth(int width, const std::vector<Item>& items) const override;
};

// The full mode's toolbar over exactly [brand, tab strip, actions]; tabs is the tab group.
class glassToolbarLayout : public kit::Layout {
 public:
  explicit glassToolbarLayout(QWidget* tabs) : tabs(tabs) {}
  QPointer<QWidget> tabs;
  bool fits(int W) const;
  int height(int W) const;

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

// The full mode's shell over exactly [chrome, content].
class glassShellLayout : public kit::Layout {
 public:
  glassShellLayout(QWidget* toolbar, glassToolbarLayout* toolbarLayout)
      : toolbar(toolbar), toolbarLayout(toolbarLayout) {}
  QPointer<QWidget> toolbar;
  glassToolbarLayout* toolbarLayout;

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

}  // namespace ui
