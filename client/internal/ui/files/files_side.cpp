// One pane of the file manager: a folder of one computer, its sorted rows, the choice and the
// changes.
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTextOption>
#include <QVBoxLayout>
#include <algorithm>
#include <thread>

#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/look/widgets.h"

namespace ui {

namespace {

// Shows one computer's folder as a pane and acts on what is chosen in it. Opening a path starts a
// task that lists the folder, ranks the names and orders the rows; the UI thread then takes the
// result over, unless a newer listing has begun. A new listing, another sort order and a switch of
// hidden files all end in place, which resets the model and trims the choice. The choice is a set
// of names, so it survives reordering. The list reports mouse input to the pane, and the delegate
// paints from the pane's state.
constexpr int rowHeight = 30;
// Bounds a listing and also a change; moving several items to the trash shares this one limit.
constexpr auto listTimeout = std::chrono::seconds(60);
constexpr auto findPause = std::chrono::seconds(1);

// A column head: a flat button whose text starts at the leading edge.
class head final : public QPushButton {
 public:
  head() { setFlat(true); }

 protected:
  // Draws the button's bevel with the text removed, then the text itself, because the style would
  // centre it. Six pixels stay free at both ends, and longer text is elided.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QStyleOptionButton o;
    initStyleOption(&o);
    o.text.clear();
    style()->drawControl(QStyle::CE_PushButtonBevel, &o, &p, this);
    QRect r = rect().adjusted(6, 0, -6, 0);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(r, int(Qt::AlignLeading | Qt::AlignVCenter) | Qt::TextSingleLine,
               fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
  }
};

// In the theme's foreground as it is when drawn (it follows a switch of light and dark).
QIcon icon(const fileSide*, std::string_view name) { return kit::TintedIcon(name, "foreground"); }

// The sort keys of a listing's names: the collator of the language, case ignored, runs of
// digits compared as numbers. Long listings are shared among a few threads, each with a
// collator of its own.
std::vector<std::string> sortKeys(const std::string& language,
                                  const std::vector<attended::Entry>& entries) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(language, status);
  // An unknown language tag falls back to English, and so does a language without a collator
  // below.
  if (U_FAILURE(status) || loc.isBogus()) {
    status = U_ZERO_ERROR;
    loc = icu::Locale::getEnglish();
  }
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(loc, status));
  if (U_FAILURE(status) || !c) {
    status = U_ZERO_ERROR;
    c.reset(icu::Collator::createInstance(icu::Locale::getEnglish(), status));
  }
  std::vector<std::string> keys(entries.size());
  if (!c) {
    // Without a collator the raw names serve as keys, so the order is by bytes but the listing
    // still works.
    for (size_t i = 0; i < entries.size(); i++) keys[i] = entries[i].Name;
    return keys;
  }
  // Secondary strength ignores case but not accents: "a" and "A" get the same key, "a" and "á"
  // different ones.
  c->setStrength(icu::Collator::SECONDARY);
  // Makes "file2" come before "file10".
  c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  // Fills the keys of one range. Threads can share the vector without a lock, because their ranges
  // do not overlap and its size is already fixed.
  auto make = [&](icu::Collator& col, size_t from, size_t to) {
    std::vector<uint8_t> buf(256);
    icu::UnicodeString u;
    for (size_t i = from; i < to; i++) {
      u = icu::UnicodeString::fromUTF8(entries[i].Name);
      int32_t n = col.getSortKey(u, buf.data(), int32_t(buf.size()));
      // A result longer than the buffer is the size needed, and the key is then incomplete, so it
      // is made again in a larger buffer that later names reuse.
      if (n > int32_t(buf.size())) {
        buf.resize(size_t(n));
        n = col.getSortKey(u, buf.data(), int32_t(buf.size()));
      }
      // The key ends in a zero byte, left out.
      keys[i].assign(reinterpret_cast<const char*>(buf.data()), n > 0 ? size_t(n - 1) : 0);
    }
  };
  constexpr size_t perThread = 25000;
  // One part per 25,000 names, up to half the hardware threads and at most four. 60,000 names on
  // eight threads give two parts; an unknown thread count of 0 gives one.
  size_t parts =
      std::clamp<size_t>(entries.size() / perThread, 1,
                         std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4));
  std::vector<std::unique_ptr<icu::Collator>> copies;
  std::vector<std::thread> helpers;
  // Rounded up, so no name is left over at the end: 50,001 names in two parts make steps of
  // 25,001.
  size_t step = (entries.size() + parts - 1) / parts;
  for (size_t k = 1; k < parts; k++) {
    copies.emplace_back(c->clone());
    if (!copies.back()) {
      copies.pop_back();
      break;
    }
    size_t from = std::min(entries.size(), k * step), to = std::min(entries.size(), from + step);
    helpers.emplace_back([&make, col = copies.back().get(), from, to] { make(*col, from, to); });
  }
  // What no helper took is made here.
  make(*c, 0, helpers.empty() ? entries.size() : std::min(entries.size(), step));
  // The helpers use this function's locals, so they must finish before it returns.
  for (auto& t : helpers) t.join();
  return keys;
}

// Each entry's place in the collator's order of the names; names with the same key share it.
std::vector<uint32_t> nameRanks(const std::vector<std::string>& keys) {
  // The keys' first eight bytes as a number settle most comparisons without reaching the keys.
  struct head {
    uint64_t first;
    uint32_t index;
  };
  std::vector<head> byKey(keys.size());
  for (uint32_t i = 0; i < keys.size(); i++) {
    uint64_t first = 0;
    const std::string& k = keys[i];
    // The first byte lands in the highest place and short keys are filled with zeros, so comparing
    // numbers agrees with comparing bytes: the key "ab" becomes 0x6162000000000000.
    for (size_t b = 0; b < 8; b++) first = (first << 8) | (b < k.size() ? uint8_t(k[b]) : 0);
    byKey[i] = {first, i};
  }
  auto same = [&](const head& a, const head& b) {
    return a.first == b.first && keys[a.index] == keys[b.index];
  };
  std::sort(byKey.begin(), byKey.end(), [&](const head& a, const head& b) {
    if (a.first != b.first) return a.first < b.first;
    // Equal numbers do not prove equal keys, as the difference may lie beyond the eighth byte, so
    // the whole keys decide.
    return keys[a.index] < keys[b.index];
  });
  std::vector<uint32_t> ranks(keys.size());
  uint32_t rank = 0;
  for (size_t k = 0; k < byKey.size(); k++) {
    // The rank grows only where the key changes: sorted keys k, k, m get the ranks 0, 0, 1.
    if (k > 0 && !same(byKey[k], byKey[k - 1])) rank++;
    ranks[byKey[k].index] = rank;
  }
  return ranks;
}

// The shown entries in display order: folders first in both directions; sizes and times tied
// are ordered by name; the order within folders and within files reversed for descending.
std::vector<uint32_t> rowOrder(const std::vector<attended::Entry>& es,
                               const std::vector<uint32_t>& ranks, fileOrder o, bool rev,
                               bool hidden) {
  // Compact records sort much faster than entries reached through their indexes.
  struct row {
    int64_t value;
    uint32_t rank, index;
    bool dir;
  };
  std::vector<row> rows;
  rows.reserve(es.size());
  for (uint32_t i = 0; i < es.size(); i++) {
    const attended::Entry& e = es[i];
    if (!hidden && e.Hidden) continue;
    // When sorting by name the value is the same for all rows, which leaves the decision to the
    // rank.
    int64_t v = o == bySize ? e.Size : o == byChanged ? e.Modified : 0;
    // Ranks are indexed by the entry's place in the listing, not by its row, so skipping hidden
    // entries does not shift them.
    rows.push_back({v, ranks[i], i, e.Dir});
  }
  // Stable, so entries equal in value and rank keep the order of the listing in both directions.
  std::stable_sort(rows.begin(), rows.end(), [rev](const row& x, const row& y) {
    // Decided before the direction is looked at, which keeps folders on top when the order is
    // reversed.
    if (x.dir != y.dir) return x.dir;
    int c = 0;
    if (x.value != y.value) {
      c = x.value < y.value ? -1 : 1;
    } else if (x.rank != y.rank) {
      c = x.rank < y.rank ? -1 : 1;
    }
    // Equal rows must compare false in both directions, or the sort would have no valid order.
    // Files b and a of 5 bytes and c of 9 give a, b, c ascending and c, b, a descending.
    return rev ? c > 0 : c < 0;
  });
  std::vector<uint32_t> out(rows.size());
  for (size_t k = 0; k < rows.size(); k++) out[k] = rows[k].index;
  return out;
}

}  // namespace

// ---- columns ----

fileColumns::widths fileColumns::of(int width) {
  // Below 430 pixels the time column is dropped: 400 gives 312, 88 and 0, while 600 gives 374, 88
  // and 138. The heads and the painted rows both take their widths from here, which keeps them in
  // line.
  if (width < 430) return {width - 88, 88, 0};
  return {width - 88 - 138, 88, 138};
}

// The width is fixed and not taken from the heads, so a long translated title cannot widen the
// pane.
QSize fileColumns::minimum(const std::vector<Item>& items) const {
  int h = 0;
  for (const auto& i : items) h = std::max(h, i.min.height());
  return {210, h};
}

void fileColumns::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  widths w = of(size.width());
  int ws[3] = {w.name, w.size, w.changed};
  out.resize(items.size());
  int x = 0;
  for (size_t i = 0; i < items.size(); i++) {
    // A head without a column is moved out of sight with no size; this happens to the time head in
    // a narrow pane.
    if (i >= 3 || ws[i] <= 0) {
      out[i] = QRect(-1000, 0, 0, 0);
      continue;
    }
    out[i] = QRect(x, 0, ws[i], size.height());
    x += ws[i];
  }
}

// ---- model, rows and list ----

int fileModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: rows exist only under the invalid root index.
  return parent.isValid() ? 0 : side_->count();
}

QVariant fileModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= side_->count()) return {};
  return oneLine(side_->entry(index.row()).Name);
}

// Redraws without a reset, so the scroll position stays; this is enough when just the choice has
// changed.
void fileModel::repaint() {
  if (side_->list) side_->list->viewport()->update();
}

QSize fileRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {210, rowHeight};
}

// Rendering an icon for each painted row would be slow, so the pixmaps are cached. The result is
// to be used at once, since a later call may clear the cache.
const QPixmap& fileRowDelegate::rowIcon(const std::string& name, const QColor& tint,
                                        qreal ratio) const {
  constexpr int size = 18;
  // Colour and pixel ratio are part of the key, so a change of theme or a move to another screen
  // gets a fresh pixmap.
  std::string key = name + '/' + std::to_string(tint.rgba()) + '/' + std::to_string(ratio);
  auto it = icons_.find(key);
  if (it != icons_.end()) return it->second;
  if (icons_.size() > 64) icons_.clear();  // the theme changed a few times
  // At a ratio of 2 the pixmap has 36 by 36 pixels; setting the ratio afterwards makes it draw as
  // 18 by 18.
  QPixmap pm(QSize(size, size) * ratio);
  pm.fill(Qt::transparent);
  {
    QPainter ip(&pm);
    kit::ThemeIcon(name, tint).paint(&ip, QRect(QPoint(0, 0), pm.size()));
  }
  pm.setDevicePixelRatio(ratio);
  return icons_.emplace(std::move(key), std::move(pm)).first->second;
}

void fileRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                            const QModelIndex& i) const {
  int row = i.row();
  // Guards against an index from before the rows became fewer.
  if (row < 0 || row >= side_->count()) return;
  // A plain count that orders no other memory, so relaxed is enough.
  painted.fetch_add(1, std::memory_order_relaxed);
  const attended::Entry& e = side_->entry(row);
  kit::App* app = side_->w->state.app;
  QRect r = o.rect;
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (side_->chosen.count(e.Name)) {
    // The inactive pane shows its choice in a weaker colour, so it is visible which pane the keys
    // act on.
    QColor fill =
        app ? app->Color(side_->isActive() ? "selection" : "hover") : QColor(0, 0, 255, 60);
    QPainterPath path;
    path.addRoundedRect(QRectF(r).adjusted(1, 1, -1, -1), 5, 5);
    p->fillPath(path, fill);
  }
  bool rtl = o.direction == Qt::RightToLeft;
  // Columns are computed from left to right and mirrored within the row when needed: in a row of
  // 600, the size column at 374 with width 88 moves to 138.
  auto place = [&](int x, int w) {
    QRect c(r.left() + x, r.top(), w, r.height());
    return rtl ? QStyle::visualRect(Qt::RightToLeft, r, c) : c;
  };
  fileColumns::widths w = fileColumns::of(r.width());
  QColor fg = o.palette.color(QPalette::WindowText);
  QColor low = app ? app->Color("placeholder") : fg;
  int pad = 6, iconSize = 18;
  QRect nameCol = place(0, w.name);
  QRect iconRect =
      QStyle::alignedRect(o.direction, Qt::AlignLeading | Qt::AlignVCenter,
                          QSize(iconSize, iconSize), nameCol.adjusted(pad, 0, -pad, 0));
  QColor tint = app ? app->Color("foreground") : QColor();
  p->drawPixmap(iconRect, rowIcon(fileIcon(e), tint, p->device()->devicePixelRatioF()));
  QRect text = nameCol.adjusted(pad + iconSize + pad, 0, -pad, 0);
  // In a right-to-left row the icon sits at the right end, so the 30 pixels for it and its margins
  // are taken from that side.
  if (rtl) text = nameCol.adjusted(pad, 0, -(pad + iconSize + pad), 0);
  p->setFont(o.font);
  p->setPen(fg);
  QString name = o.fontMetrics.elidedText(oneLine(e.Name), Qt::ElideRight, text.width());
  p->drawText(text, int(Qt::AlignLeading | Qt::AlignVCenter) | Qt::TextSingleLine, name);
  p->setPen(low);
  std::string loc = side_->w->locale();
  // Sizes and times read left to right in every language.
  QTextOption numbers(Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft) |
                      Qt::AlignVCenter);
  numbers.setTextDirection(Qt::LeftToRight);
  numbers.setWrapMode(QTextOption::NoWrap);
  // Folders show no size.
  if (!e.Dir && w.size > 0) {
    p->drawText(QRectF(place(w.name, w.size).adjusted(pad, 0, -pad, 0)),
                kit::Q(fileSize(e.Size, loc)), numbers);
  }
  if (w.changed > 0) {
    p->drawText(QRectF(place(w.name + w.size, w.changed).adjusted(pad, 0, -pad, 0)),
                kit::Q(fileTime(e.Modified, loc)), numbers);
  }
  p->restore();
}

fileList::fileList(fileSide* side) : side_(side) {
  setObjectName("fileList");
  setUniformItemSizes(true);
  // The view's own selection is off because the choice is kept by name in the pane and drawn by
  // the delegate; two selections would drift apart.
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Focus stays with the window, which handles the keys for whichever pane is active.
  setFocusPolicy(Qt::NoFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(false);
  viewport()->setAutoFillBackground(false);
  setStyleSheet("QListView { background: transparent; }");
}

// Chooses on press, so that a drag or a menu already acts on the row under the pointer. A press
// below the rows goes to ground instead.
void fileList::mousePressEvent(QMouseEvent* e) {
  side_->touched();
  int idx = indexAt(e->position().toPoint()).row();
  pressed_ = idx;
  dragging_ = false;
  start_ = e->position().toPoint();
  if (idx < 0) {
    side_->ground(e->button() == Qt::RightButton, e->globalPosition().toPoint());
    return;
  }
  Qt::KeyboardModifiers mods = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
  // A plain press on a chosen row leaves the choice alone, or several chosen files could not be
  // dragged together; the release narrows it if no drag followed.
  if (!side_->chosen.count(side_->entry(idx).Name) || mods) side_->choose(idx, mods);
  if (e->button() == Qt::RightButton) {
    QMenu* m = side_->menu();
    m->popup(e->globalPosition().toPoint());
  }
}

void fileList::mouseMoveEvent(QMouseEvent* e) {
  if (pressed_ < 0 || !(e->buttons() & Qt::LeftButton)) return;
  // Small movements during a click must not start a drag.
  if (!dragging_ &&
      (e->position().toPoint() - start_).manhattanLength() < QApplication::startDragDistance()) {
    return;
  }
  dragging_ = true;
  QPoint at = mapTo(side_->w, e->position().toPoint());
  fileSide* o = side_->w->other(side_);
  // The other pane is outlined just while the pointer is over it, showing that a release there
  // will copy.
  o->setStroke(o->contains(at));
}

void fileList::mouseReleaseEvent(QMouseEvent* e) {
  int idx = pressed_;
  pressed_ = -1;
  if (dragging_) {
    dragging_ = false;
    QPoint at = mapTo(side_->w, e->position().toPoint());
    fileSide* o = side_->w->other(side_);
    o->setStroke(false);
    // A drag released anywhere else ends without an effect.
    if (o->contains(at)) side_->w->transfer(side_);
    return;
  }
  // A click without a drag reduces the choice to its row. With a modifier this is skipped, as it
  // would undo the toggle or range made on press.
  if (idx >= 0 && e->button() == Qt::LeftButton &&
      !(e->modifiers() &
        (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
    side_->choose(idx, Qt::NoModifier);
  }
}

void fileList::mouseDoubleClickEvent(QMouseEvent* e) {
  int idx = indexAt(e->position().toPoint()).row();
  if (idx < 0 || e->button() != Qt::LeftButton) return;
  // Leaves exactly one item chosen, which openChosen requires.
  side_->choose(idx, Qt::NoModifier);
  side_->openChosen();
}

// The press has already opened the menu; accepting the event keeps it from reaching a parent.
void fileList::contextMenuEvent(QContextMenuEvent* e) { e->accept(); }

void fileList::keyPressEvent(QKeyEvent* e) {
  // The window gets the key first, and the list's own handling runs only for what it does not use.
  if (!side_->w->typedKey(e)) QListView::keyPressEvent(e);
}

// ---- the pane ----

std::string fileSide::T(std::string_view english) const { return w->T(english); }

bool fileSide::isActive() const { return w->active == this; }

fileSide::fileSide(filesWindow* window, std::string t, attended::Storage* st, bool isFar)
    : w(window), title(std::move(t)), storage(st), far(isFar) {
  kit::App* app = w->state.app;
  places = kit::Button("", icon(this, "home"), [this] { showPlaces(); });
  places->setObjectName("places");
  upward = kit::Button("", icon(this, "arrowUp"), [this] { up(); });
  upward->setObjectName("up");
  earlier = kit::Button("", icon(this, "arrowBack"), [this] { goBack(); });
  earlier->setObjectName("back");
  actions = kit::Button(T("Actions"), icon(this, "arrowDropDown"), [this] {
    QMenu* m = menu();
    m->popup(actions->mapToGlobal(QPoint(0, actions->height() + 2)));
  });
  actions->setObjectName("actions");
  // The reversed direction puts the arrow behind the text instead of before it.
  actions->setLayoutDirection(actions->layoutDirection() == Qt::RightToLeft ? Qt::LeftToRight
                                                                            : Qt::RightToLeft);
  copy = far ? kit::Button(
                   T("Copy to this computer"), icon(this, "download"),
                   [this] { w->transfer(this); }, kit::Importance::High)
             : kit::Button(
                   T("Send"), icon(this, "upload"), [this] { w->transfer(this); },
                   kit::Importance::High);
  copy->setObjectName("copy");
  path = kit::Entry("");
  path->setObjectName("path");
  QObject::connect(path, &QLineEdit::returnPressed, path, [this] {
    w->activate(this);
    std::string typedPath(base::TrimSpace(kit::Utf8(path->text())));
    open(typedPath, true);
    // Gives the focus back to the window, so the next keys move through the list rather than edit
    // the path.
    w->setFocus();
  });
  for (int i = 0; i < 3; i++) {
    heads[i] = new head;
    kit::SetImportance(heads[i], kit::Importance::Low);
    // A head's index is also its fileOrder value, so the heads, their titles in refreshHeads and
    // the enum must keep the same order.
    QObject::connect(heads[i], &QPushButton::clicked, heads[i],
                     [this, i] { sortBy(fileOrder(i)); });
    heads[i]->setObjectName(i == 0 ? "headName" : i == 1 ? "headSize" : "headChanged");
  }
  list = new fileList(this);
  model = new fileModel(this);
  rows = new fileRowDelegate(this);
  list->setModel(model);
  list->setItemDelegate(rows);
  model->setParent(list);
  rows->setParent(list);
  auto* line = new kit::ElidedLabel;
  status = line;
  status->setObjectName("status");
  auto* hd = new kit::ElidedLabel;
  heading = hd;
  heading->setText(oneLine(title));
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  frame = new kit::Rect(Qt::transparent, 6);
  frame->setObjectName("frame");

  auto* headIcon = new iconMark(icon(this, far ? "computer" : "home"), 20);
  auto* headRow = new QWidget;
  auto* hr = new QHBoxLayout(headRow);
  hr->setContentsMargins(0, 0, 0, 0);
  hr->addWidget(headIcon);
  hr->addWidget(heading, 1);
  hr->addWidget(actions);
  auto* navRow = new QWidget;
  auto* nr = new QHBoxLayout(navRow);
  nr->setContentsMargins(0, 0, 0, 0);
  nr->addWidget(earlier);
  nr->addWidget(upward);
  nr->addWidget(places);
  nr->addWidget(path, 1);
  QWidget* headsRow = kit::Container(new fileColumns, {heads[0], heads[1], heads[2]});
  auto* bottom = new QWidget;
  auto* br = new QHBoxLayout(bottom);
  br->setContentsMargins(0, 0, 0, 0);
  br->addWidget(status, 1);
  br->addWidget(copy);
  auto* content = new QWidget;
  auto* cl = new QVBoxLayout(content);
  int pad = app ? int(app->Size("padding")) * 2 : 8;
  cl->setContentsMargins(pad, pad, pad, pad);
  cl->addWidget(headRow);
  cl->addWidget(navRow);
  cl->addWidget(headsRow);
  cl->addWidget(list, 1);
  cl->addWidget(bottom);
  root = kit::Stack({frame, content});
  root->setObjectName(far ? "farSide" : "nearSide");
  root->setMinimumWidth(260);
  // These touch the heads, the buttons and the status line, so they come after everything has been
  // made.
  refreshHeads();
  refreshActions();
}

// Cancels a listing still under way, whose result nobody will take.
fileSide::~fileSide() {
  if (stop) stop();
}

void fileSide::setStroke(bool on) {
  QColor want = on && w->state.app ? w->state.app->Color("primary") : QColor(Qt::transparent);
  if (on && !w->state.app) want = QColor(41, 111, 246);
  // This is called for each mouse move of a drag, so an unchanged colour skips the repaint.
  if (frame->stroke() == want) return;
  frame->SetStroke(want, 2);
}

// Takes a point in the window's coordinates, which lets a drag that began in one pane be tested
// against the other.
bool fileSide::contains(QPoint at) const {
  QRect r(root->mapTo(w, QPoint(0, 0)), root->size());
  return r.contains(at);
}

void fileSide::touched() {
  // Takes the focus out of the path field first, or the keys would keep going into it after a
  // click on the list.
  if (path && path->hasFocus()) w->setFocus();
  w->activate(this);
}

void fileSide::busy() {
  status->setText(kit::Q(T("Loading…")));
  kit::SetImportance(status, kit::Importance::Medium);
}

void fileSide::fail(const base::Error& err) {
  status->setText(kit::Q(fileProblemText(w->state.ui.T, err)));
  kit::SetImportance(status, kit::Importance::Danger);
  // Puts the path of the folder still shown back, since the field may hold a typed path that could
  // not be opened.
  if (!folder.Path.empty()) path->setText(oneLine(folder.Path));
}

void fileSide::ended() {
  // Set first: open on the far side and refreshActions look at it, so later refreshes do not
  // enable these buttons again.
  isEnded = true;
  fail(attended::ErrSessionEnded);
  for (auto* b : {places.data(), upward.data(), earlier.data(), actions.data(), copy.data()}) {
    if (b) b->setEnabled(false);
  }
}

// Opens the place of the given kind, or the first one listed if no place has that kind. The far
// pane asks under the session's context and the near one under the window's own, so the near side
// does not depend on the session.
void fileSide::start(const std::string& kind) {
  busy();
  QPointer<filesWindow> self(w);
  base::Context ctx = far ? w->live : w->own();
  attended::Storage* st = storage;
  w->spawn([self, this, ctx, st, kind] {
    auto [list, err] = st->Places(ctx);
    kit::DoOnMain([self, this, list, err, kind] {
      if (!self) return;
      // The far side's end has its own message, which a late answer must not replace.
      if (far && w->live.IsDone()) return;
      if (err || list.empty()) {
        fail(err);
        return;
      }
      std::string p = list.front().Path;
      for (const auto& pl : list) {
        if (pl.Kind == kind) p = pl.Path;
      }
      open(p, false);
    });
  });
}

// Replaces the folder shown once the listing succeeds; until then, and after a failure, the old
// one stays. With remember set, the folder being left goes onto the back list.
void fileSide::open(const std::string& where, bool remember) {
  if (where.empty()) return;
  if (far && (w->live.IsDone() || isEnded)) return;
  // One listing at a time: the earlier one is cancelled, so a slow folder cannot hold up the next.
  if (stop) stop();
  auto [ctx, cancel] = base::WithTimeout(far ? w->live : w->own(), listTimeout);
  stop = cancel;
  busy();
  // Numbers the listing, because a cancelled one may still deliver a result.
  uint64_t n = ++listing_;
  QPointer<filesWindow> self(w);
  attended::Storage* st = storage;
  std::string language = w->locale();
  // The listing's task also puts the rows in the order of the moment.
  fileOrder o = order;
  bool rev = down, all = hidden;
  w->spawn([self, this, ctx, cancel, st, where, remember, n, language, o, rev, all] {
    auto result = std::make_shared<base::Result<attended::Folder>>(st->List(ctx, where));
    auto ranked = std::make_shared<std::vector<uint32_t>>();
    auto rows = std::make_shared<std::vector<uint32_t>>();
    if (!result->err) {
      const auto& es = result->value.Entries;
      *ranked = nameRanks(sortKeys(language, es));
      *rows = rowOrder(es, *ranked, o, rev, all);
    }
    kit::DoOnMain([self, this, ctx, cancel, result, ranked, rows, remember, n, o, rev, all] {
      if (!self) return;
      // Drops a result that was overtaken or cancelled. A timeout is a different error and goes on
      // to be shown below.
      if (n != listing_ || base::Is(ctx.Err(), base::ErrCanceled)) {
        cancel();
        return;
      }
      if (result->err) {
        fail(result->err);
        cancel();
        return;
      }
      // Compares with the path the listing returned, which may be written differently from the one
      // asked for.
      bool same = result->value.Path == folder.Path;
      if (remember && !same && !folder.Path.empty()) back.push_back(folder.Path);
      folder = std::move(result->value);
      ranks = std::move(*ranked);
      path->setText(oneLine(folder.Path));
      // Reloading the same folder keeps the choice and the cursor; place then removes names that
      // are gone.
      if (!same) {
        chosen.clear();
        cursor = anchor = -1;
      }
      // If the order or the hidden setting changed while the folder was being listed, the prepared
      // rows are outdated and are made again from the ranks.
      if (o == order && rev == down && all == hidden) {
        shown = std::move(*rows);
        place();
      } else {
        arrange();
      }
      if (!same) list->scrollToTop();
      if (ready) {
        // Runs once. It is moved out before the call, so the function may set another one for the
        // next listing.
        auto f = std::move(ready);
        ready = nullptr;
        f();
      }
      // Ends the context, whose timer would otherwise run on until the timeout.
      cancel();
    });
  });
}

// At the top there is no parent, and open ignores the empty path.
void fileSide::up() { open(folder.Parent, true); }

void fileSide::goBack() {
  if (back.empty()) return;
  std::string p = back.back();
  back.pop_back();
  // Not remembered, or going back would add the folder just left and the button would swing
  // between two folders.
  open(p, false);
}

void fileSide::reload() { open(folder.Path, false); }

// Sorting again reuses the ranks made by the listing, so changing the order needs no new sort
// keys.
void fileSide::arrange() {
  if (ranks.size() != folder.Entries.size())
    ranks = nameRanks(sortKeys(w->locale(), folder.Entries));
  shown = rowOrder(folder.Entries, ranks, order, down, hidden);
  place();
}

void fileSide::place() {
  const auto& es = folder.Entries;
  if (!chosen.empty()) {
    // Names no longer shown leave the choice, so that a copy or a removal cannot act on an item
    // the user does not see.
    std::unordered_set<std::string> keep;
    for (uint32_t i : shown) {
      if (chosen.count(es[i].Name)) keep.insert(es[i].Name);
    }
    chosen = std::move(keep);
  }
  // With five rows left, a cursor at 7 moves to 4; with none it becomes -1, which means no cursor.
  cursor = std::min(cursor, count() - 1);
  // The reset would send the list to the top, so the position is saved and put back.
  int scroll = list->verticalScrollBar()->value();
  model->reset();
  list->verticalScrollBar()->setValue(scroll);
  refreshActions();
}

void fileSide::refreshList() { model->repaint(); }

// A second click on the same head turns the direction round; another head starts ascending.
void fileSide::sortBy(fileOrder o) {
  if (o == order) {
    down = !down;
  } else {
    down = false;
  }
  order = o;
  refreshHeads();
  arrange();
}

void fileSide::refreshHeads() {
  std::string names[3] = {T("Name"), T("Size"), T("Changed")};
  for (int i = 0; i < 3; i++) {
    std::string t = names[i];
    if (i == int(order)) t += down ? "  ↓" : "  ↑";
    heads[i]->setText(kit::Q(t));
  }
}

void fileSide::refreshActions() {
  bool liveNow = !w->live.IsDone();
  // A copy involves both computers, so it needs the live session even when it starts from the near
  // pane.
  copy->setEnabled(liveNow && !chosen.empty() && !isEnded);
  upward->setEnabled(!folder.Parent.empty() && !isEnded);
  earlier->setEnabled(!back.empty() && !isEnded);
  // Before the first listing there is nothing to count, and a loading or error text stays.
  if (folder.Path.empty()) return;
  kit::SetImportance(status, kit::Importance::Low);
  if (chosen.empty()) {
    status->setText(kit::Q(i18n::Plural(w->state.ui.T, "%d items", (long long)count())));
    return;
  }
  int64_t total = 0;
  for (uint32_t i : shown) {
    if (chosen.count(folder.Entries[i].Name)) total += folder.Entries[i].Size;
  }
  std::string t = i18n::Fill(T("%d selected"), {(long long)chosen.size()});
  // The size is left out when the chosen entries add up to zero.
  if (total > 0) t += "  ·  " + i18n::Isolate(w->locale(), fileSize(total, w->locale()));
  status->setText(kit::Q(t));
}

void fileSide::showPlaces() {
  QPointer<filesWindow> self(w);
  base::Context ctx = far ? w->live : w->own();
  attended::Storage* st = storage;
  w->spawn([self, this, ctx, st] {
    auto [list, err] = st->Places(ctx);
    kit::DoOnMain([self, this, list, err] {
      if (!self) return;
      if (err) {
        fail(err);
        return;
      }
      auto* m = new QMenu(w);
      m->setObjectName("placesMenu");
      // A new menu is made for each opening and frees itself when closed.
      m->setAttribute(Qt::WA_DeleteOnClose);
      for (const auto& p : list) {
        std::string path = p.Path;
        m->addAction(icon(this, placeIcon(p.Kind)),
                     oneLine(placeName(w->state.ui.T, p.Kind, p.Path)),
                     [this, path] { open(path, true); });
      }
      if (!far) {
        m->addSeparator();
        m->addAction(kit::Q(T("Choose a folder…")), [this, self] {
          setFolderChosenHandler([self, this](const std::string& p) {
            // The answer of the folder dialog is posted to the UI thread, and the window is
            // checked there because it may have been closed in the meantime.
            kit::DoOnMain([self, this, p] {
              if (self) open(p, true);
            });
          });
          orvuChooseFolder(w);
        });
      }
      m->popup(places->mapToGlobal(QPoint(0, places->height() + 2)));
    });
  });
}

// Built anew for each opening, so what is enabled reflects the choice and the session at that
// moment. The menu deletes itself on closing.
QMenu* fileSide::menu() {
  auto* m = new QMenu(w);
  m->setObjectName("actionsMenu");
  m->setAttribute(Qt::WA_DeleteOnClose);
  bool shownFolder = !folder.Path.empty();
  bool liveNow = !w->live.IsDone();
  auto add = [&](const std::string& text, const char* iconName, bool enabled,
                 std::function<void()> f) {
    QAction* a =
        iconName ? m->addAction(icon(this, iconName), kit::Q(text)) : m->addAction(kit::Q(text));
    a->setEnabled(enabled);
    QObject::connect(a, &QAction::triggered, m, std::move(f));
    return a;
  };
  // Both parts are needed: chosenFolder alone would also answer for a folder chosen together with
  // files.
  bool oneFolder = chosen.size() == 1 && !chosenFolder().empty();
  add(T("Open"), "folderOpen", oneFolder, [this] { openChosen(); });
  add(far ? T("Copy to this computer") : T("Send"), far ? "download" : "upload",
      !chosen.empty() && liveNow && !isEnded, [this] { w->transfer(this); });
  m->addSeparator();
  add(T("New folder…"), "folderNew", shownFolder, [this] { makeFolder(); });
  add(T("Rename…"), "documentCreate", chosen.size() == 1, [this] { rename(); });
  add(T("Move to Trash…"), "delete", !chosen.empty(), [this] { remove(); });
  m->addSeparator();
  add(T("Select all"), nullptr, count() > 0, [this] { chooseAll(); });
  QAction* h = add(T("Show hidden files"), nullptr, shownFolder, [this] {
    hidden = !hidden;
    arrange();
  });
  h->setCheckable(true);
  h->setChecked(hidden);
  add(T("Refresh"), "viewRefresh", shownFolder, [this] { reload(); });
  return m;
}

void fileSide::choose(int index, Qt::KeyboardModifiers mods) {
  if (index < 0 || index >= count()) return;
  // A range replaces the choice and keeps the anchor: with the anchor at 2, row 5 gives 2 to 5,
  // and row 0 after that gives 0 to 2. An anchor beyond the present rows is ignored.
  if ((mods & Qt::ShiftModifier) && anchor >= 0 && anchor < count()) {
    chosen.clear();
    for (int i = std::min(anchor, index); i <= std::max(anchor, index); i++) {
      chosen.insert(entry(i).Name);
    }
  } else if (mods & (Qt::ControlModifier | Qt::MetaModifier)) {
    const std::string& n = entry(index).Name;
    // erase returns 0 if the name was not chosen, so this one line toggles it.
    if (!chosen.erase(n)) chosen.insert(n);
    anchor = index;
  } else {
    chosen = {entry(index).Name};
    anchor = index;
  }
  cursor = index;
  refreshList();
  refreshActions();
}

void fileSide::chooseAll() {
  // Goes through the shown rows, so hidden files are not chosen unseen.
  for (uint32_t i : shown) chosen.insert(folder.Entries[i].Name);
  refreshList();
  refreshActions();
}

void fileSide::move(int n, std::optional<bool> shift) {
  if (count() == 0) return;
  // Without a cursor the first row is taken, whatever the distance. Otherwise the target is kept
  // in range: from row 8 of 10, five down ends at row 9.
  int target = cursor < 0 ? 0 : std::clamp(cursor + n, 0, count() - 1);
  // An explicit value wins over the keyboard's state at the moment.
  bool held = shift ? *shift : bool(QApplication::keyboardModifiers() & Qt::ShiftModifier);
  choose(target, held ? Qt::ShiftModifier : Qt::NoModifier);
  list->scrollTo(model->index(target));
}

void fileSide::jump(const QString& character) {
  if (character.isEmpty() || !character.at(0).isPrint()) return;
  base::TimePoint now = w->clock().Now();
  std::string c = kit::Utf8(character.toLower());
  // Letters typed within a second of each other form one prefix, so "d" and "o" look for "do";
  // after a longer pause the search starts afresh.
  if (!typed.empty() && now - typedAt <= findPause) {
    typed += c;
  } else {
    typed = c;
  }
  typedAt = now;
  for (int i = 0; i < count(); i++) {
    // The search runs from the top in display order and takes the first match, ignoring case.
    // Without a match the choice stays as it was.
    if (kit::Utf8(kit::Q(entry(i).Name).toLower()).starts_with(typed)) {
      choose(i, Qt::NoModifier);
      list->scrollTo(model->index(i));
      return;
    }
  }
}

// Walks the rows rather than the set, so the paths come in display order.
std::vector<std::string> fileSide::chosenPaths() const {
  std::vector<std::string> out;
  for (uint32_t i : shown) {
    if (chosen.count(folder.Entries[i].Name)) out.push_back(folder.Join(folder.Entries[i].Name));
  }
  return out;
}

// Returns the first chosen folder in display order, or an empty string if the choice has none.
std::string fileSide::chosenFolder() const {
  for (uint32_t i : shown) {
    const auto& e = folder.Entries[i];
    if (e.Dir && chosen.count(e.Name)) return folder.Join(e.Name);
  }
  return {};
}

void fileSide::openChosen() {
  if (chosen.size() != 1) return;
  std::string f = chosenFolder();
  if (!f.empty()) {
    open(f, true);
  } else {
    // A single file is copied to the other side, as there is no folder to go into.
    w->transfer(this);
  }
}

void fileSide::ground(bool secondary, QPoint globalPos) {
  if (path && path->hasFocus()) w->setFocus();
  w->activate(this);
  chosen.clear();
  cursor = anchor = -1;
  refreshList();
  refreshActions();
  // Opened after the choice was cleared, so the entries that need a chosen item are disabled.
  if (secondary) menu()->popup(globalPos);
}

// Runs a change in a task and reloads the folder afterwards. The operation runs off the UI thread,
// so it must hold copies of what it needs and not read the pane.
void fileSide::change(std::function<base::Error(const base::Context&)> operation) {
  busy();
  QPointer<filesWindow> self(w);
  base::Context parent = w->own();
  w->spawn([self, this, parent, operation] {
    auto [ctx, cancel] = base::WithTimeout(parent, listTimeout);
    base::Error err = operation(ctx);
    cancel();
    kit::DoOnMain([self, this, err] {
      if (!self) return;
      // Reloads after a failure too, because part of the change may have been made, and to replace
      // the loading text.
      reload();
      if (err) {
        kit::ShowInformation(w, "ORVU ZEDUVOR", fileProblemText(w->state.ui.T, err), T("OK"));
      }
    });
  });
}

void fileSide::askName(const std::string& heading, const std::string& initial,
                       std::function<void(const std::string&)> next) {
  auto* field = new QLineEdit(kit::Q(initial));
  field->setObjectName("nameField");
  QPointer<QLineEdit> f(field);
  kit::ShowCustomConfirm(
      w, heading, T("Save"), T("Cancel"), field,
      [f, initial, next](bool save) {
        // The field belongs to the dialog and may already be gone, hence the guarded pointer.
        if (!save || !f) return;
        std::string name(base::TrimSpace(kit::Utf8(f->text())));
        // A blank or unchanged name means there is nothing to do, and no request is made.
        if (name.empty() || name == initial) return;
        next(name);
      },
      QSize(420, 160));
  // Return in the field saves and Escape cancels: the dialog owns those keys.
  field->setFocus();
  field->selectAll();
}

void fileSide::makeFolder() {
  if (folder.Path.empty()) return;
  // The folder is fixed before the question is asked, so moving to another one meanwhile does not
  // change where the new folder goes.
  std::string at = folder.Path;
  attended::Storage* st = storage;
  askName(T("New folder"), "", [this, at, st](const std::string& name) {
    change([st, at, name](const base::Context& ctx) { return st->MakeFolder(ctx, at, name); });
  });
}

void fileSide::rename() {
  auto paths = chosenPaths();
  if (paths.size() != 1) return;
  std::string item = paths.front();
  // The choice holds shown names only, so with one path its single name belongs to that path.
  std::string old = *chosen.begin();
  attended::Storage* st = storage;
  askName(T("Rename"), old, [this, item, st](const std::string& name) {
    change([st, item, name](const base::Context& ctx) { return st->Rename(ctx, item, name); });
  });
}

void fileSide::remove() {
  auto paths = chosenPaths();
  if (paths.empty()) return;
  std::string what = paths.size() == 1
                         ? "“" + baseName(paths.front()) + "”"
                         : i18n::Plural(w->state.ui.T, "%d items", (long long)paths.size());
  attended::Storage* st = storage;
  QPointer<filesWindow> self(w);
  // The message ends with the pane's title, so it is clear on which computer the items will go.
  // The paths are those of the moment of asking, whatever is chosen later.
  kit::ShowConfirm(w, T("Move to Trash?"), what + "\n" + title, T("OK"), T("Cancel"),
                   [self, this, st, paths](bool yes) {
                     if (!self || !yes) return;
                     change([st, paths](const base::Context& ctx) {
                       for (const auto& p : paths) {
                         // Stops at the first error; the items before it stay moved, and the
                         // reload shows what is left.
                         if (base::Error err = st->Remove(ctx, p)) return err;
                       }
                       return base::Error();
                     });
                   });
}

}  // namespace ui
