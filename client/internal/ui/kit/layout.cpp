// Layouts written as a minimum-size rule and a placement rule, and the containers built on them.
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "client/internal/ui/kit/kit.h"

namespace kit {

namespace {

// Works out how much room widgets need and where they go. For each question Qt asks, the base
// class gathers the children that are not hidden, with their minimums from MinSize, and passes
// them to the subclass's minimum, heightAtWidth or place. The minimum size and the last height for
// a width are kept until invalidate drops them. Subclasses place from 0,0 and left to right;
// setGeometry then shifts and mirrors the result. The functions further down wrap a layout and its
// children in a plain widget, and Scroll shows such content in a scrolling area.
int units(float v) { return static_cast<int>(std::lround(v)); }

int themePadding(const QWidget* w) { return units(ThemeOf(w)->Size("padding")); }

}  // namespace

// Qt also marks a widget that was simply never shown as hidden. Only an explicit hide counts here,
// so fresh children still get room when sizes are worked out before the first show.
bool Hidden(const QWidget* w) {
  return w && w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

void ShowInParent(QWidget* w) {
  if (!w) return;
  QWidget* parent = w->parentWidget();
  // The call is skipped only when the parent is not visible yet and w is not marked hidden: Qt
  // then shows w along with its parent. Without a parent, w opens as a window.
  if (!parent || parent->isVisible() || w->isHidden()) w->show();
}

// The smallest size a layout may give w, and 0 by 0 for a null or hidden one. Containers nest
// through this: a child with a Layout answers from its own children.
QSize MinSize(const QWidget* w) {
  if (!w || Hidden(w)) return {0, 0};
  if (auto* l = dynamic_cast<const Layout*>(w->layout())) {
    QSize min = w->minimumSize();
    QSize s = l->minimumSize();
    // A minimum set on the widget replaces the computed one, even when it is smaller; 0 means none
    // was set. A layout needing 120x40 in a widget with a minimum of 80x0 gives 80x40.
    if (min.width() > 0) s.setWidth(min.width());
    if (min.height() > 0) s.setHeight(min.height());
    return s.boundedTo(w->maximumSize());
  }
  QSize hint = w->sizeHint();
  QSize minHint = w->minimumSizeHint();
  QSize min = w->minimumSize();
  QSizePolicy sp = w->sizePolicy();
  QSize s(0, 0);
  if (sp.horizontalPolicy() != QSizePolicy::Ignored) {
    // A policy that may shrink goes down to the minimum hint. Fixed and Minimum lack the shrink
    // flag, so their size hint is the floor.
    s.setWidth((sp.horizontalPolicy() & QSizePolicy::ShrinkFlag)
                   ? minHint.width()
                   : std::max(hint.width(), minHint.width()));
  }
  if (sp.verticalPolicy() != QSizePolicy::Ignored) {
    s.setHeight((sp.verticalPolicy() & QSizePolicy::ShrinkFlag)
                    ? minHint.height()
                    : std::max(hint.height(), minHint.height()));
  }
  if (min.width() > 0) s.setWidth(min.width());
  if (min.height() > 0) s.setHeight(min.height());
  s = s.boundedTo(w->maximumSize());
  // A widget without a hint reports -1, which would otherwise be subtracted from the sums of the
  // layouts.
  return s.expandedTo(QSize(0, 0));
}

int Layout::Item::heightAt(int width) const {
  // The minimum height stays the floor. A wrapping label with a minimum of 20 that needs 54 at
  // this width gets 54; one that needs 15 gets 20.
  if (widget->hasHeightForWidth())
    return std::max(min.height(), widget->heightForWidth(std::max(0, width)));
  return min.height();
}

Layout::Layout(QWidget* parent) : QLayout(parent) {
  // The size and placement rules take no account of Qt's margins and spacing, so the style's
  // defaults are cleared; gaps come from the subclasses.
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
  setSizeConstraint(QLayout::SetDefaultConstraint);
}

Layout::~Layout() {
  // Only the layout items are owned here. The widgets in them belong to their parent widget.
  for (QLayoutItem* it : items_) delete it;
}

void Layout::addItem(QLayoutItem* item) { items_.push_back(item); }
int Layout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* Layout::itemAt(int i) const { return i >= 0 && i < count() ? items_[i] : nullptr; }
// The caller becomes the owner of the returned item, and the items after it move down by one.
QLayoutItem* Layout::takeAt(int i) {
  if (i < 0 || i >= count()) return nullptr;
  QLayoutItem* it = items_[i];
  items_.erase(items_.begin() + i);
  return it;
}

std::vector<QWidget*> Layout::widgets() const {
  std::vector<QWidget*> out;
  for (QLayoutItem* it : items_) {
    if (QWidget* w = it->widget()) out.push_back(w);
  }
  return out;
}

// Hidden children drop out here, so they take neither room nor a gap in any layout. Positions in
// this list therefore need not match those of itemAt.
std::vector<Layout::Item> Layout::visibleItems() const {
  std::vector<Item> out;
  for (QLayoutItem* it : items_) {
    QWidget* w = it->widget();
    if (!w || Hidden(w)) continue;
    out.push_back({w, MinSize(w)});
  }
  return out;
}

QSize Layout::minimumSize() const {
  if (!min_) min_ = minimum(visibleItems());
  return *min_;
}

void Layout::invalidate() {
  // Both values rest on the children's sizes and visibility, so they must go together. The base
  // call then asks for a new layout pass.
  min_.reset();
  hfw_.reset();
  QLayout::invalidate();
}
QSize Layout::sizeHint() const { return minimumSize(); }

bool Layout::hasHeightForWidth() const {
  for (QLayoutItem* it : items_) {
    QWidget* w = it->widget();
    if (w && !Hidden(w) && w->hasHeightForWidth()) return true;
  }
  return false;
}

int Layout::heightForWidth(int width) const {
  // One width is remembered at a time; asking for another replaces it.
  if (!hfw_ || hfw_->first != width)
    hfw_ = std::make_pair(width, heightAtWidth(width, visibleItems()));
  return hfw_->second;
}

// Used by a layout whose height does not depend on its width: the minimum height answers for any
// width.
int Layout::heightAtWidth(int, const std::vector<Item>& items) const {
  return minimum(items).height();
}

void Layout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  auto items = visibleItems();
  // Entry i belongs to item i, and place has to fill each one: an entry left alone stays an empty
  // rectangle.
  std::vector<QRect> rects(items.size());
  place(r.size(), items, rects);
  Qt::LayoutDirection dir = parentWidget() ? parentWidget()->layoutDirection() : Qt::LeftToRight;
  for (size_t i = 0; i < items.size(); ++i) {
    QRect rr = rects[i].translated(r.topLeft());
    // Mirrors the rectangle within r for right-to-left. In an area 200 wide at 0, a child at x 0
    // and 50 wide moves to x 150.
    items[i].widget->setGeometry(QStyle::visualRect(dir, r, rr));
  }
}

// ---- stack ----

QSize StackLayout::minimum(const std::vector<Item>& items) const {
  QSize s(0, 0);
  for (auto& it : items) s = s.expandedTo(it.min);
  return s;
}

void StackLayout::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  // All items get the whole area and lie over each other. Container adds them in order, so later
  // ones are painted on top.
  for (size_t i = 0; i < items.size(); ++i) out[i] = QRect(QPoint(0, 0), size);
}

int StackLayout::heightAtWidth(int width, const std::vector<Item>& items) const {
  int h = 0;
  for (auto& it : items) h = std::max(h, it.heightAt(width));
  return h;
}

// ---- box ----

int BoxLayout::gap() const { return gap_ < 0 ? themePadding(parentWidget()) : units(gap_); }

QSize BoxLayout::minimum(const std::vector<Item>& items) const {
  // A negative gap stands for the theme's padding, which is looked up at each call and so follows
  // the theme.
  int g = gap();
  int along = 0, across = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    along += vertical_ ? items[i].min.height() : items[i].min.width();
    across = std::max(across, vertical_ ? items[i].min.width() : items[i].min.height());
    // Gaps lie between items only: heights 30, 40 and 50 with a gap of 8 come to 136.
    if (i > 0) along += g;
  }
  return vertical_ ? QSize(across, along) : QSize(along, across);
}

void BoxLayout::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  int g = gap();
  int pos = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (vertical_) {
      // Items are packed from the start and room left over stays empty. Heights 20 and 54 with a
      // gap of 8 put the second item at 28 and a third at 90.
      int h = items[i].heightAt(size.width());
      out[i] = QRect(0, pos, size.width(), h);
      pos += h + g;
    } else {
      int w = items[i].min.width();
      out[i] = QRect(pos, 0, w, size.height());
      pos += w + g;
    }
  }
}

int BoxLayout::heightAtWidth(int width, const std::vector<Item>& items) const {
  int g = gap();
  int h = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (vertical_) {
      h += items[i].heightAt(width) + (i > 0 ? g : 0);
    } else {
      // In a row each item keeps its minimum width, as in place, so the width offered to the row
      // does not matter.
      h = std::max(h, items[i].heightAt(items[i].min.width()));
    }
  }
  return h;
}

// ---- grid ----

QSize GridLayout::minimum(const std::vector<Item>& items) const {
  // Without this, zero rows would give a negative height of one padding.
  if (items.empty()) return {0, 0};
  int pad = themePadding(parentWidget());
  QSize cell(0, 0);
  for (auto& it : items) cell = cell.expandedTo(it.min);
  // Rounds up, so a part-filled last row counts: 7 items in 3 columns make (7 + 2) / 3 = 3 rows.
  // Cells of 50x20 with a padding of 4 then need 158x68. columns_ must be at least 1.
  int rows = (static_cast<int>(items.size()) + columns_ - 1) / columns_;
  return {cell.width() * columns_ + pad * (columns_ - 1), cell.height() * rows + pad * (rows - 1)};
}

void GridLayout::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  if (items.empty()) return;
  int pad = themePadding(parentWidget());
  int rows = (static_cast<int>(items.size()) + columns_ - 1) / columns_;
  double cw = (size.width() - pad * (columns_ - 1)) / static_cast<double>(columns_);
  double ch = (size.height() - pad * (rows - 1)) / static_cast<double>(rows);
  for (size_t i = 0; i < items.size(); ++i) {
    int col = static_cast<int>(i) % columns_, row = static_cast<int>(i) / columns_;
    // The edges are rounded, not the widths, so errors do not add up. With 3 columns in 100 and a
    // padding of 4, cw is 30.67 and the columns span 0-31, 35-65 and 69-100, ending exactly at the
    // edge.
    int x0 = static_cast<int>(std::lround(col * (cw + pad)));
    int x1 = static_cast<int>(std::lround(col * (cw + pad) + cw));
    int y0 = static_cast<int>(std::lround(row * (ch + pad)));
    int y1 = static_cast<int>(std::lround(row * (ch + pad) + ch));
    out[i] = QRect(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
  }
}

// ---- border ----

QSize BorderLayout::minimum(const std::vector<Item>& items) const {
  int pad = themePadding(parentWidget());
  QSize top(0, 0), bottom(0, 0), left(0, 0), right(0, 0), center(0, 0);
  bool hasTop = false, hasBottom = false, hasLeft = false, hasRight = false, hasCenter = false;
  for (auto& it : items) {
    // Roles are told by pointer. An edge that is null or hidden never matches an item, and so adds
    // no size and no padding.
    if (it.widget == top_)
      top = it.min, hasTop = true;
    else if (it.widget == bottom_)
      bottom = it.min, hasBottom = true;
    else if (it.widget == left_)
      left = it.min, hasLeft = true;
    else if (it.widget == right_)
      right = it.min, hasRight = true;
    else
      center = center.expandedTo(it.min), hasCenter = true;
  }
  int midW = center.width() + left.width() + right.width();
  int midCount = hasLeft + hasRight + hasCenter;
  // The middle row has one padding fewer than its parts: left 40 and centre 100 with a padding of
  // 4 need 144.
  if (midCount > 1) midW += pad * (midCount - 1);
  int midH = std::max({left.height(), right.height(), center.height()});
  int w = std::max({top.width(), bottom.width(), midW});
  int h = midH + top.height() + bottom.height() + (hasTop ? pad : 0) + (hasBottom ? pad : 0);
  // With an empty middle row one padding goes. Top 30 and bottom 20 with a padding of 4 need 54,
  // with one gap between them; a top alone needs just 30.
  if (midCount == 0) h -= (hasTop && hasBottom) ? pad : (hasTop || hasBottom) ? pad : 0;
  return {w, h};
}

void BorderLayout::place(QSize size, const std::vector<Item>& items,
                         std::vector<QRect>& out) const {
  int pad = themePadding(parentWidget());
  int topH = 0, bottomH = 0, leftW = 0, rightW = 0;
  for (auto& it : items) {
    if (it.widget == top_)
      topH = it.min.height() + pad;
    else if (it.widget == bottom_)
      bottomH = it.min.height() + pad;
    else if (it.widget == left_)
      leftW = it.min.width() + pad;
    else if (it.widget == right_)
      rightW = it.min.width() + pad;
  }
  // The middle row gets what the edges leave. In 200x150, with top 30, bottom 20, left 40 and a
  // padding of 4, it starts at y 34 and is 92 high, and the centre starts at x 44 and is 156 wide.
  int midH = std::max(0, size.height() - topH - bottomH);
  for (size_t i = 0; i < items.size(); ++i) {
    auto& it = items[i];
    if (it.widget == top_)
      out[i] = QRect(0, 0, size.width(), it.min.height());
    else if (it.widget == bottom_)
      out[i] = QRect(0, size.height() - it.min.height(), size.width(), it.min.height());
    else if (it.widget == left_)
      out[i] = QRect(0, topH, it.min.width(), midH);
    else if (it.widget == right_)
      out[i] = QRect(size.width() - it.min.width(), topH, it.min.width(), midH);
    else
      out[i] = QRect(leftW, topH, std::max(0, size.width() - leftW - rightW), midH);
  }
}

int BorderLayout::heightAtWidth(int width, const std::vector<Item>& items) const {
  int pad = themePadding(parentWidget());
  int topH = 0, bottomH = 0, leftW = 0, rightW = 0;
  // The first pass collects the side widths, because the centre's height in the second depends on
  // the width they leave it.
  for (auto& it : items) {
    if (it.widget == top_)
      topH = it.heightAt(width) + pad;
    else if (it.widget == bottom_)
      bottomH = it.heightAt(width) + pad;
    else if (it.widget == left_)
      leftW = it.min.width() + pad;
    else if (it.widget == right_)
      rightW = it.min.width() + pad;
  }
  int mid = 0;
  for (auto& it : items) {
    if (it.widget == top_ || it.widget == bottom_) continue;
    if (it.widget == left_ || it.widget == right_) {
      mid = std::max(mid, it.heightAt(it.min.width()));
    } else {
      mid = std::max(mid, it.heightAt(std::max(0, width - leftW - rightW)));
    }
  }
  return std::max(minimum(items).height(), topH + bottomH + mid);
}

// ---- centre ----

QSize CenterLayout::minimum(const std::vector<Item>& items) const {
  QSize s(0, 0);
  for (auto& it : items) s = s.expandedTo(it.min);
  return s;
}

void CenterLayout::place(QSize size, const std::vector<Item>& items,
                         std::vector<QRect>& out) const {
  for (size_t i = 0; i < items.size(); ++i) {
    QSize m = items[i].min;
    // The child keeps its minimum size: 40x20 in 100x60 lands at 30,20. One larger than the area
    // gets a negative offset and overhangs both sides.
    out[i] = QRect((size.width() - m.width()) / 2, (size.height() - m.height()) / 2, m.width(),
                   m.height());
  }
}

// ---- inset ----

QSize InsetLayout::minimum(const std::vector<Item>& items) const {
  QSize s(0, 0);
  for (auto& it : items) s = s.expandedTo(it.min);
  // Opposite insets are added before rounding, here and in place, so that both agree: 2.5 and 2.5
  // make 5, while rounding each would make 6.
  return {s.width() + units(left_ + right_), s.height() + units(top_ + bottom_)};
}

void InsetLayout::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  for (size_t i = 0; i < items.size(); ++i) {
    out[i] = QRect(units(left_), units(top_), std::max(0, size.width() - units(left_ + right_)),
                   std::max(0, size.height() - units(top_ + bottom_)));
  }
}

int InsetLayout::heightAtWidth(int width, const std::vector<Item>& items) const {
  int h = 0;
  // The child is measured at the width it will really have, inside the insets; the vertical insets
  // are added afterwards.
  int inner = std::max(0, width - units(left_ + right_));
  for (auto& it : items) h = std::max(h, it.heightAt(inner));
  return h + units(top_ + bottom_);
}

// ---- containers ----

QWidget* Container(Layout* layout, const std::vector<QWidget*>& children) {
  auto* w = new QWidget;
  // The widget takes over the layout, and addWidget then makes it the parent of each child. Null
  // children are skipped, so optional parts can be passed as they are.
  w->setLayout(layout);
  for (QWidget* c : children) {
    if (c) layout->addWidget(c);
  }
  return w;
}

QWidget* Container(Layout* layout, std::initializer_list<QWidget*> children) {
  return Container(layout, std::vector<QWidget*>(children));
}

QWidget* Stack(std::initializer_list<QWidget*> c) { return Container(new StackLayout, c); }
QWidget* VBox(std::initializer_list<QWidget*> c, float gap) {
  return Container(new BoxLayout(true, gap), c);
}
QWidget* VBox(const std::vector<QWidget*>& c, float gap) {
  return Container(new BoxLayout(true, gap), c);
}
QWidget* HBox(std::initializer_list<QWidget*> c, float gap) {
  return Container(new BoxLayout(false, gap), c);
}
QWidget* HBox(const std::vector<QWidget*>& c, float gap) {
  return Container(new BoxLayout(false, gap), c);
}
QWidget* Grid(int columns, std::initializer_list<QWidget*> c) {
  return Container(new GridLayout(columns), c);
}
QWidget* Grid(int columns, const std::vector<QWidget*>& c) {
  return Container(new GridLayout(columns), c);
}
QWidget* Border(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* center) {
  // The edges are passed twice: to the layout so it knows their roles, and to the container so
  // they become its children.
  return Container(new BorderLayout(top, bottom, left, right), {top, bottom, left, right, center});
}
QWidget* Center(QWidget* child) { return Container(new CenterLayout, {child}); }
QWidget* Inset(QWidget* child, float top, float bottom, float left, float right) {
  return Container(new InsetLayout(top, bottom, left, right), {child});
}
QWidget* Padded(QWidget* child) {
  // This padding is read once, at creation, unlike the gaps of boxes and grids.
  float p = ThemeOf(nullptr)->Size("padding");
  return Inset(child, p, p, p, p);
}

// ---- scroll ----

Scroll::Scroll(QWidget* content, bool vertical) : vertical_(vertical) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  // Only the scrolling direction has a bar; across it, the resizable content follows the viewport.
  setHorizontalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  if (!content) return;
  App* app = App::Current();
  if (app && app->StyleSheetsHeld()) {
    // Taking the content in works out its size, which styles all of it: that waits for the
    // style sheets, so that it is styled once.
    pending_ = content;
    // Gives the waiting content an owner, so it is deleted with this Scroll even if it is never
    // placed.
    content->setParent(viewport());
    app->WhenReleased(this, App::Held::Placement, [this] {
      QWidget* c = pending_;
      pending_.clear();
      // pending_ can be empty by the time this runs; there is then nothing to place.
      if (!c) return;
      place(c);
      updateGeometry();  // sizes worked out around it without its content go
    });
    return;
  }
  place(content);
}

void Scroll::place(QWidget* content) {
  setWidget(content);
  content->setAutoFillBackground(false);  // setWidget switches it on
}

QSize Scroll::minimumSizeHint() const {
  // Across the scrolling direction the content's minimum counts, along it just 32: content of
  // 240x900 in a vertical Scroll asks for 240x32. Content still waiting counts as 0.
  QSize c = MinSize(widget());
  return vertical_ ? QSize(c.width(), 32) : QSize(32, c.height());
}

QSize Scroll::sizeHint() const { return minimumSizeHint(); }

void Scroll::ScrollToTop() { verticalScrollBar()->setValue(0); }

Scroll* VScroll(QWidget* content) { return new Scroll(content, true); }
Scroll* HScroll(QWidget* content) { return new Scroll(content, false); }

}  // namespace kit
