/*
 * Builds the glass look of the pages: backdrop, panels, scrolling pages and the header brand, with
 * the layouts that size them. Each skinned part pairs a widget with a function that recolours it;
 * colours are picked when the part is built and change only when that function runs. These
 * functions watch their widgets through guarded pointers, so they do nothing once a widget has
 * gone, but they hold the app as a plain pointer, which must outlive them. The layouts answer
 * height questions with the same widths and gaps they use for placing, and the two must be changed
 * together.
 */
#include "client/internal/ui/look/glass.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "client/internal/ui/look/assets.h"
#include "client/internal/ui/look/theme.h"

namespace ui {

namespace {

// Rounds to the nearest whole unit, halves away from zero: 4.5 becomes 5.
int px(float v) { return static_cast<int>(std::lround(v)); }

QColor panelFill(kit::Variant v) {
  return v == kit::Variant::Light ? QColor(255, 255, 255) : QColor(40, 42, 48);
}
// The last number is the opacity out of 255, so both strokes are faint: 16 is about 6 %, 18 about
// 7 %.
QColor panelStroke(kit::Variant v) {
  return v == kit::Variant::Light ? QColor(49, 68, 112, 16) : QColor(255, 255, 255, 18);
}

}  // namespace

// The mode of the app's own theme decides, together with the system's variant; under another theme
// the system's variant stands alone. Without an app the answer is light.
kit::Variant glassVariant(kit::App* app) {
  kit::Variant system = app ? app->SystemVariant() : kit::Variant::Light;
  if (!app) return system;
  if (auto z = std::dynamic_pointer_cast<const zeduvorTheme>(app->CurrentTheme())) {
    return effectiveVariant(z->mode, system);
  }
  return system;
}

// Takes the colour from the current theme at the system's variant, not through glassVariant. The
// app must not be null here.
skinned glassBackdrop(kit::App* app) {
  auto* r = new kit::Rect(app->CurrentTheme()->Color("background", app->SystemVariant()));
  r->setObjectName("glassBackdrop");
  QPointer<kit::Rect> rp(r);
  return {r, [rp, app] {
            if (rp) rp->SetFill(app->CurrentTheme()->Color("background", app->SystemVariant()));
          }};
}

// Stacks a rounded rectangle with the padded content. The refresh recolours the rectangle only;
// content with colours of its own needs its own refresh.
skinned glassPanel(kit::App* app, QWidget* content, float radius, float padding) {
  kit::Variant v = glassVariant(app);
  auto* rect = new kit::Rect(panelFill(v), radius);
  rect->SetStroke(panelStroke(v), 1);
  rect->setObjectName("glassPanel");
  QWidget* inner = kit::Container(new panelInset(padding), {content});
  QWidget* stack = kit::Stack({rect, inner});
  QPointer<kit::Rect> rp(rect);
  return {stack, [rp, app] {
            if (!rp) return;
            kit::Variant v = glassVariant(app);
            rp->SetFill(panelFill(v));
            rp->SetStroke(panelStroke(v), 1);
          }};
}

// The scroll and the page layout are given no colours here, so the panel's refresh serves for the
// whole page.
skinned glassPage(kit::App* app, QWidget* content, float maxWidth, bool centered) {
  skinned panel = glassPanel(app, content, 14, 14);
  QWidget* page = kit::Container(new glassPageLayout(maxWidth, centered), {panel.object});
  return {kit::VScroll(page), panel.refresh};
}

skinned headerBrand(kit::App* app) {
  QSizeF min(90, 23.85);
  auto* logo = new kit::Image(brandLogo(), min);
  auto* dark = new kit::Image(logoOnDark(), min);
  logo->setObjectName("brandLogo");
  dark->setObjectName("brandLogoDark");
  // Serves both as the first choice and as the refresh. Both logos stay in the page, and a change
  // of variant only swaps which one is visible.
  auto choose = [app, lp = QPointer<kit::Image>(logo), dp = QPointer<kit::Image>(dark)] {
    if (!lp || !dp) return;
    bool light = glassVariant(app) == kit::Variant::Light;
    // Before the pictures have a parent only the other one is hidden: showing a widget without
    // a parent opens it as a window of its own. Once in the page, both follow the page.
    for (auto [image, on] : {std::pair{lp.data(), light}, std::pair{dp.data(), !light}}) {
      if (on && !image->parentWidget()) {
        // Clears the mark of an earlier explicit hide. Qt shows a child together with its parent
        // unless it was hidden explicitly, so without this a logo hidden by one call and chosen by
        // the next would stay hidden once placed.
        image->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
        continue;
      }
      image->setVisible(on);
    }
  };
  // Run before the logos are stacked, while they have no parent: the unsuitable one is hidden and
  // the other is left to appear with the page.
  choose();
  // One picture serves both variants, so the refresh leaves it out.
  auto* wordmark = new kit::Image(resource("zeduvor-wordmark.svg").data, min);
  wordmark->setObjectName("wordmark");
  // The brand reads left to right in every language.
  QWidget* grid = kit::Grid(2, {kit::Stack({logo, dark}), wordmark});
  grid->setLayoutDirection(Qt::LeftToRight);
  return {kit::Center(grid), choose};
}

QLabel* glassHeading(const std::string& text, const std::string& sizeName) {
  return kit::Label(text, {.bold = true, .size = sizeName});
}

QLabel* glassDetail(const std::string& text) {
  return kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
}

QWidget* verticalGap(float height) {
  // A transparent rectangle of no minimum width, so the gap never widens its column.
  auto* r = new kit::Rect(Qt::transparent, 0, QSize(0, px(height)));
  return r;
}

QWidget* inset(QWidget* object, float top, float bottom, float left, float right) {
  return kit::Inset(object, top, bottom, left, right);
}

QWidget* column(float gap, std::initializer_list<QWidget*> objects) {
  return kit::VBox(objects, gap);
}
QWidget* column(float gap, const std::vector<QWidget*>& objects) { return kit::VBox(objects, gap); }

// ---- panelInset ----

QSize panelInset::minimum(const std::vector<Item>& items) const {
  int w = 0, h = 0;
  for (auto& it : items) {
    w = std::max(w, it.min.width());
    h = std::max(h, it.min.height());
  }
  return {w + px(2 * padding), h + px(2 * padding)};
}

void panelInset::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  int p = px(padding);
  for (size_t i = 0; i < items.size(); ++i) {
    // Each item gets the same rectangle; a size smaller than the padding gives an empty one
    // instead of a negative one.
    out[i] = QRect(p, p, std::max(0, size.width() - 2 * p), std::max(0, size.height() - 2 * p));
  }
}

// Items are asked at the width they will really get, so that wrapped text is measured correctly:
// at 300 with a padding of 14 they are asked at 272, and 28 is added.
int panelInset::heightAtWidth(int width, const std::vector<Item>& items) const {
  int p = px(padding), h = 0;
  for (auto& it : items) h = std::max(h, it.heightAt(std::max(0, width - 2 * p)));
  return h + 2 * p;
}

// ---- glassPageLayout ----

int glassPageLayout::objectWidth(int W) const {
  return static_cast<int>(std::min<float>(maxWidth, static_cast<float>(std::max(0, W - 20))));
}

QSize glassPageLayout::minimum(const std::vector<Item>& items) const {
  int h = 0;
  for (auto& it : items) h = std::max(h, it.min.height());
  // The width is fixed and does not look at the items; it leaves them 310 between the margins.
  return {330, h + 20};
}

void glassPageLayout::place(QSize size, const std::vector<Item>& items,
                            std::vector<QRect>& out) const {
  int W = size.width(), H = size.height();
  int w = objectWidth(W);
  for (size_t i = 0; i < items.size(); ++i) {
    int h = items[i].heightAt(w);
    int x = (W - w) / 2;
    // Centring never goes above the top margin: a panel of 400 in a page of 600 starts at 100,
    // while one of 500 in a page of 400 starts at 10 and runs on below.
    int y = centered ? std::max(10, (H - h) / 2) : 10;
    out[i] = QRect(x, y, w, h);
  }
}

int glassPageLayout::heightAtWidth(int width, const std::vector<Item>& items) const {
  int h = 0;
  for (auto& it : items) h = std::max(h, it.heightAt(objectWidth(width)));
  return h + 20;
}

// ---- glassToolbarLayout ----

namespace {
QSize minOf(const QWidget* w) { return kit::MinSize(w); }
}  // namespace

// Tells whether brand, tabs and actions fit on one line with two gaps of 8. Widths of 120, 300 and
// 100 need 536; one unit less moves the tabs to a second line.
bool glassToolbarLayout::fits(int W) const {
  auto ws = widgets();
  if (ws.size() < 3) return true;
  return minOf(ws[0]).width() + minOf(tabs).width() + minOf(ws[2]).width() + 16 <= W;
}

// One line is as high as its tallest part; two lines add a gap of 8 and the tabs. With a brand of
// 24, actions of 32 and tabs of 40, that is 40 or 80.
int glassToolbarLayout::height(int W) const {
  auto ws = widgets();
  if (ws.size() < 3) return 0;
  int h = std::max(minOf(ws[0]).height(), minOf(ws[2]).height());
  int strip = minOf(ws[1]).height();
  return fits(W) ? std::max(h, strip) : h + 8 + strip;
}

QSize glassToolbarLayout::minimum(const std::vector<Item>&) const {
  auto ws = widgets();
  if (ws.size() < 3) return {0, 0};
  // The tabs are left out because they can move below. This width is too small for one line, so
  // the height is that of two.
  int w = minOf(ws[0]).width() + minOf(ws[2]).width() + 8;
  return {w, height(w)};
}

void glassToolbarLayout::place(QSize size, const std::vector<Item>& items,
                               std::vector<QRect>& out) const {
  auto ws = widgets();
  if (ws.size() < 3) return;
  int W = size.width();
  QSize brand = minOf(ws[0]), strip = minOf(ws[1]), actions = minOf(ws[2]);
  int h = std::max(brand.height(), actions.height());
  bool one = fits(W);
  int row = one ? std::max(h, strip.height()) : h;
  for (size_t i = 0; i < items.size(); ++i) {
    // Items are matched by widget, so their order need not be that of the widgets list.
    QWidget* w = items[i].widget;
    if (w == ws[0]) {
      out[i] = QRect(0, (row - brand.height()) / 2, brand.width(), brand.height());
    } else if (w == ws[2]) {
      out[i] = QRect(W - actions.width(), (row - actions.height()) / 2, actions.width(),
                     actions.height());
    } else if (w == ws[1]) {
      if (one) {
        // On one line the tabs take all that is left: with a brand of 120 and actions of 100, a
        // width of 600 gives them 364 from x = 128. On two lines they get the full width.
        out[i] = QRect(brand.width() + 8, (row - strip.height()) / 2,
                       std::max(0, W - brand.width() - actions.width() - 16), strip.height());
      } else {
        out[i] = QRect(0, row + 8, W, strip.height());
      }
    }
  }
}

// ---- glassShellLayout ----

QSize glassShellLayout::minimum(const std::vector<Item>&) const {
  auto ws = widgets();
  if (ws.size() < 2) return {0, 0};
  QSize content = minOf(ws[1]);
  // A hidden toolbar takes no room, here as in place, so the content alone sets the minimum.
  if (kit::Hidden(ws[0])) return content;
  QSize chrome = minOf(ws[0]);
  return {std::max(chrome.width(), content.width()), content.height() + chrome.height()};
}

void glassShellLayout::place(QSize size, const std::vector<Item>& items,
                             std::vector<QRect>& out) const {
  auto ws = widgets();
  if (ws.size() < 2) return;
  int W = size.width(), H = size.height();
  int top = 0;
  // The toolbar is measured 36 narrower than the window, and 36 is added to its height. A toolbar
  // that needs 536 for one line thus breaks in a window narrower than 572. When hidden, the
  // content starts at the very top.
  if (!kit::Hidden(ws[0])) top = toolbarLayout->height(W - 36) + 36;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].widget == ws[0])
      out[i] = QRect(0, 0, W, top);
    else
      out[i] = QRect(0, top, W, std::max(0, H - top));
  }
}

}  // namespace ui
