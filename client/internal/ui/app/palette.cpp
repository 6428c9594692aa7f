/*
 * Builds the quick-access dialog, the header pill that opens it and the row layout that places
 * that pill. quickLinks turns the section and settings names into entries with actions;
 * quickAccess takes one copy of them and refills its list from it at each text change. The
 * dialog's callbacks share one small state object, reached through weak pointers and kept alive by
 * the Close button's action. Rebuilding the header calls accessButton again, which replaces the
 * window's shortcut. appBar decides the pill's visibility before the base layout pass and computes
 * the rectangles during it.
 */
#include "client/internal/ui/app/palette.h"

#include <QLineEdit>
#include <QScrollBar>
#include <QShortcut>
#include <algorithm>

#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/settings/settings.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/workspace/workspace_layout.h"
#include "client/internal/ui/workspace/workspace.h"

namespace ui {

namespace {

// The object name by which accessButton finds the shortcut of an earlier header and removes it.
constexpr const char* kShortcutName = "quickAccessShortcut";
constexpr int kPillMax = 258;
constexpr int kPillMin = 172;
constexpr int kPillHeight = 29;

// The palette while its dialog is open.
struct palette {
  // Set again by each refill; null when nothing matches, which makes Return do nothing.
  std::function<void()> firstMatch;
  // Empty until the dialog is shown, so the actions look it up when they run and not when they are
  // built.
  std::function<void()> hide;
};

}  // namespace

QKeySequence quickAccessKeys() { return QKeySequence(Qt::CTRL | Qt::Key_K); }

// The actions keep the address of s, so it must outlive every returned link.
std::vector<quickLink> quickLinks(appState& s) {
  appState* sp = &s;
  auto icon = [&](const std::string& name) { return s.app->CurrentTheme()->Icon(name); };
  std::vector<quickLink> out;
  out.push_back({s.tr("New connection"), icon("contentAdd"), [sp] { newDeskZeduvorion(*sp); }});
  std::vector<std::string> sections = sectionNames(s);
  for (size_t i = 0; i < sections.size(); ++i) {
    // The position in the list is the section's enum value, so sectionNames must keep the order of
    // deskSection. The settings loop below relies on the same match with settingsPage.
    auto section = static_cast<deskSection>(i);
    out.push_back({sections[i], icon("desktop"), [sp, section] { openWorkspace(*sp, section); }});
  }
  std::vector<settingsLink> links = settingsLinks(s);
  for (size_t j = 0; j < links.size(); ++j) {
    int page = static_cast<int>(j);
    out.push_back({links[j].title, icon(links[j].icon),
                   [sp, page] { openSettingsPage(*sp, static_cast<settingsPage>(page)); }});
  }
  return out;
}

void quickAccess(appState& s) {
  if (!s.workspace || !s.window || kit::OverlayShown(s.window)) return;
  QLineEdit* field = kit::Entry(s.tr("Search pages and settings"));
  field->setObjectName("quickSearch");
  QWidget* list = kit::VBox({});
  list->setObjectName("quickList");
  kit::Scroll* scroll = kit::VScroll(list);
  QWidget* content = kit::Border(field, nullptr, nullptr, nullptr, scroll);
  QPushButton* close = kit::Button(s.tr("Close"), QIcon(), nullptr);
  close->setObjectName("dismiss");

  auto state = std::make_shared<palette>();
  std::vector<quickLink> links = quickLinks(s);
  appState* sp = &s;
  QPointer<QWidget> lp(list);
  QPointer<kit::Scroll> sc(scroll);
  // The state holds firstMatch, and that action refers back to the state. A strong pointer there
  // would form a cycle that never frees.
  std::weak_ptr<palette> weak = state;
  auto fill = [sp, lp, sc, links, weak](const QString& text) {
    auto st = weak.lock();
    if (!lp || !st) return;
    QLayout* layout = lp->layout();
    // takeAt hands over the layout item but leaves the widget alive. The old entry is hidden at
    // once because deleteLater only takes effect back in the event loop, and it may be the very
    // button whose click is running.
    while (QLayoutItem* it = layout->takeAt(0)) {
      if (QWidget* old = it->widget()) {
        old->hide();
        old->deleteLater();
      }
      delete it;
    }
    st->firstMatch = nullptr;
    QString query = text.trimmed().toLower();
    for (const quickLink& l : links) {
      // A plain substring test on lowered text. An empty query is contained in every name, so
      // blank input lists everything.
      if (!kit::Q(l.name).toLower().contains(query)) continue;
      auto open = l.open;
      std::function<void()> action = [weak, open] {
        // The palette is hidden before the target opens, so its overlay is gone by the time the
        // action runs.
        if (auto st = weak.lock()) call(st->hide);
        call(open);
      };
      QPushButton* b = kit::Button(l.name, l.icon, action, kit::Importance::Low);
      b->setObjectName("quickLink");
      b->setStyleSheet("text-align: left;");
      layout->addWidget(b);
      if (!st->firstMatch) st->firstMatch = action;
    }
    if (!st->firstMatch) {
      QLabel* none =
          kit::Label(sp->tr("No matches"), {.importance = kit::Importance::Low, .wrap = true});
      none->setObjectName("noMatches");
      layout->addWidget(none);
    }
    layout->invalidate();
    lp->updateGeometry();
    if (sc && sc->verticalScrollBar()->value() != 0) sc->verticalScrollBar()->setValue(0);
  };
  QObject::connect(field, &QLineEdit::textChanged, field, fill);
  QObject::connect(field, &QLineEdit::returnPressed, field, [weak] {
    auto st = weak.lock();
    if (st && st->firstMatch) {
      // Runs a copy, because a refill during the call would replace the stored function while it
      // executes.
      auto f = st->firstMatch;
      f();
    }
  });
  // The first fill happens while the local state still holds a strong reference; otherwise the
  // weak pointer would fail and the list would stay empty.
  fill(QString());

  int W = s.window->width(), H = s.window->height();
  // Leaves 32 of the window free in each direction until the caps apply: a window 430 wide gives
  // 398, one 500 wide gives 410.
  QSize size(std::min(410, W - 32), std::min(390, H - 32));
  state->hide = kit::ShowDialog(s.window, s.tr("Quick access"), content, {close}, size);
  // The palette lives as long as its dialog.
  auto keep = state;
  // This capture is the strong reference that remains after the function returns. Without it,
  // typing and Return would find no state and do nothing.
  kit::SetAction(close, [keep] { call(keep->hide); });
  field->setFocus();
}

skinned accessButton(appState& s) {
  appState* sp = &s;
  if (s.window) {
    // Deleted at once, not later: Qt treats two live shortcuts with the same keys as ambiguous and
    // does not emit activated for either.
    for (QShortcut* old : s.window->findChildren<QShortcut*>(kShortcutName)) delete old;
    auto* shortcut = new QShortcut(quickAccessKeys(), s.window);
    shortcut->setObjectName(kShortcutName);
    QObject::connect(shortcut, &QShortcut::activated, s.window, [sp] { quickAccess(*sp); });
  }
  toneSet t = tones(s);
  QLabel* label = labelText(s.tr("Quick access"), t.secondary, false, 12);
  label->setObjectName("quickAccessLabel");
  QLabel* keys = labelText(kit::Utf8(quickAccessKeys().toString(QKeySequence::NativeText)),
                           t.secondary, true, 10);
  keys->setObjectName("quickAccessKeys");
  QWidget* row = inset(
      kit::Border(nullptr, nullptr, symbol("search", "#8798ae", 15), kit::Center(keys), label), 0,
      0, 10, 10);
  QPushButton* hit = kit::Button(
      "", QIcon(), [sp] { quickAccess(*sp); }, kit::Importance::Low);
  hit->setObjectName("quickAccess");
  // With no minimum and an ignored size policy, the button covers the pill without influencing its
  // size.
  hit->setMinimumSize(0, 0);
  hit->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  QWidget* pill = kit::Stack({new kit::Rect(QColor(135, 135, 135, 20), 8), row, hit});
  pill->setObjectName("quickAccessPill");
  QPointer<QLabel> lp(label), kp(keys);
  // The re-skin action can outlive the labels when the header is rebuilt, hence the guarded
  // pointers.
  return {pill, [sp, lp, kp] {
            QColor c = tones(*sp).secondary;
            if (lp) kit::SetTextColor(lp, c);
            if (kp) kit::SetTextColor(kp, c);
          }};
}

// ---- header row ----

int appBar::centreWidth(int W, int left, int right) {
  // The wider group counts twice because the pill is centred in the whole bar, not in the gap.
  // With groups of 150 and 120 in a bar of 520: 520 - 300 - 36 = 184.
  return std::min(kPillMax, W - 2 * std::max(left, right) - 36);
}

// The pill's own width is left out, so it never keeps the window from shrinking; it gives way
// instead.
QSize appBar::minimum(const std::vector<Item>&) const {
  auto ws = widgets();
  if (ws.size() < 2) return {0, kPillHeight};
  QSize l = kit::MinSize(ws[0]), r = kit::MinSize(ws[1]);
  return {l.width() + r.width() + 8, std::max({kPillHeight, l.height(), r.height()})};
}

void appBar::setGeometry(const QRect& r) {
  auto ws = widgets();
  if (ws.size() >= 3) {
    int c = centreWidth(r.width(), kit::MinSize(ws[0]).width(), kit::MinSize(ws[1]).width());
    bool show = c >= kPillMin;
    // Equality means the present state is the opposite of the wanted one, so setVisible runs only
    // on a real change and does not set off needless layout passes.
    if (kit::Hidden(ws[2]) == show) ws[2]->setVisible(show);
  }
  kit::Layout::setGeometry(r);
}

// Computes left-to-right rectangles only and changes no widget. Items are recognised by their
// widget, not by their position in the list.
void appBar::place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const {
  auto ws = widgets();
  if (ws.size() < 2) return;
  int W = size.width(), H = size.height();
  QSize l = kit::MinSize(ws[0]), r = kit::MinSize(ws[1]);
  int c = centreWidth(W, l.width(), r.width());
  for (size_t i = 0; i < items.size(); ++i) {
    QWidget* w = items[i].widget;
    if (w == ws[0]) {
      out[i] = QRect(0, (H - l.height()) / 2, l.width(), l.height());
    } else if (w == ws[1]) {
      out[i] = QRect(W - r.width(), (H - r.height()) / 2, r.width(), r.height());
    } else if (c >= kPillMin) {
      out[i] = QRect((W - c) / 2, (H - kPillHeight) / 2, c, kPillHeight);
    } else {
      out[i] = QRect();
    }
  }
}

}  // namespace ui
