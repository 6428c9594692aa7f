/*
 * Splits the workspace between sidebar, page and dock, and builds the sidebar from the shared
 * surfaces, texts and link buttons. On a resize, setGeometry shows or hides the sidebar and the
 * dock by width before handing over to the base layout, and place computes the rectangles from the
 * same threshold. Fills follow the variant in force when a piece is built, while the icon of a
 * link carries a tint that asks for its tone again later. Button actions hold plain pointers to
 * the state and the workspace, so both must outlive the sidebar.
 */
#include "client/internal/ui/workspace/workspace_layout.h"

#include <QGuiApplication>
#include <cstdio>

#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/workspace/home.h"
#include "client/internal/ui/settings/settings.h"

namespace ui {

namespace {

// These four colours are mostly transparent (alpha 18 to 37 of 255), so the fill below shows
// through and one value serves both the light and the dark variant.
const QColor kCardStroke(120, 144, 180, 37);
const QColor kDivider(131, 131, 131, 32);
const QColor kSelectedRow(35, 127, 246, 26);
const QColor kAccountCard(114, 145, 182, 18);
constexpr const char* kSelectedIcon = "#267df2";

QColor cardFill(bool dark) { return dark ? QColor(40, 44, 53) : QColor(255, 255, 255); }
QColor sidebarFill(bool dark) { return dark ? QColor(34, 36, 43) : QColor(255, 255, 255); }

// A flat button over the whole area of its stack, without text or icon.
QPushButton* cover(std::function<void()> action) {
  QPushButton* b = kit::Button("", QIcon(), std::move(action), kit::Importance::Low);
  // A zero minimum together with the ignored policy drops the button's own size hint, so the other
  // children of the stack decide its size.
  b->setMinimumSize(0, 0);
  b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  return b;
}

}  // namespace

bool night(appState& s) { return glassVariant(s.app) == kit::Variant::Dark; }

toneSet tones(appState& s) {
  if (night(s)) return {QColor(240, 245, 254), QColor(174, 189, 212), QColor(101, 177, 255)};
  return {QColor(22, 35, 58), QColor(93, 112, 141), QColor(22, 100, 221)};
}

kit::Tint liveTone(appState& s, QColor c) {
  appState* sp = &s;
  toneSet t = tones(s);
  // Remembers which tone c is, not its value: in the light variant (93, 112, 141) matches
  // secondary, and after a switch to dark the tint gives (174, 189, 212). A tone of the variant
  // not in force finds no match and stays fixed.
  QColor toneSet::*which = c == t.primary     ? &toneSet::primary
                           : c == t.secondary ? &toneSet::secondary
                           : c == t.accent    ? &toneSet::accent
                                              : nullptr;
  if (!which) return [c] { return c; };
  return [sp, which] { return tones(*sp).*which; };
}

std::string hexColor(const QColor& c) {
  // Eight bytes are exactly "#", six digits and the terminating zero: (93, 112, 141) becomes
  // "#5d708d".
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.red(), c.green(), c.blue());
  return buf;
}

std::string secondaryHex(appState& s) { return hexColor(tones(s).secondary); }

kit::Rect* surface(QColor fill, float radius) { return new kit::Rect(fill, radius); }

QLabel* labelText(const std::string& text, QColor color, bool bold, float size) {
  return kit::Text(text, color, size, bold);
}

QWidget* symbol(const std::string& name, const std::string& color, float size) {
  return kit::Center(lineIconImage(name, color, QSizeF(size, size)));
}

kit::Rect* sheetBack(appState& s) {
  kit::Rect* back = surface(cardFill(night(s)), 14);
  back->SetStroke(kCardStroke, 1);
  back->setObjectName("sheet");
  return back;
}

QWidget* sheet(appState& s, QWidget* content) { return kit::Stack({sheetBack(s), content}); }

QPushButton* link(appState& s, const std::string& label, const std::string& icon,
                  std::function<void()> action) {
  QPushButton* b = kit::Button(label, lineIconIcon(icon, liveTone(s, tones(s).secondary)),
                               std::move(action),
                               kit::Importance::Low);
  b->setStyleSheet("text-align: left;");
  return b;
}

void iconAfterText(QPushButton* b) {
  // Qt puts a button's icon on the leading side, so giving the button the direction opposite to
  // the application's moves the icon behind the text in both kinds of language.
  b->setLayoutDirection(QGuiApplication::layoutDirection() == Qt::RightToLeft ? Qt::LeftToRight
                                                                              : Qt::RightToLeft);
}

// ---- layout ----

QSize workspaceLayout::minimum(const std::vector<Item>&) const { return {340, 310}; }

void workspaceLayout::setGeometry(const QRect& r) {
  auto ws = widgets();
  if (ws.size() >= 3) {
    bool wide = r.width() >= kSidebarFrom;
    // Visibility is touched just when it differs from what the width asks for, so a resize that
    // stays on one side of the threshold changes nothing here.
    if (kit::Hidden(ws[0]) == wide) ws[0]->setVisible(wide);
    if (kit::Hidden(ws[2]) != wide) ws[2]->setVisible(!wide);
  }
  kit::Layout::setGeometry(r);
}

// At 1200 × 600 the sidebar takes x 0 to 174 and the page gets the other 1026 at full height. At
// 861 × 600 with a dock 57 high, the page gets 861 × 543 and the dock starts at y 543. With fewer
// than three widgets the rectangles are left as they came in.
void workspaceLayout::place(QSize size, const std::vector<Item>& items,
                            std::vector<QRect>& out) const {
  auto ws = widgets();
  if (ws.size() < 3) return;
  int W = size.width(), H = size.height();
  int L = 0, B = 0;
  bool wide = W >= kSidebarFrom;
  if (wide) {
    L = kSidebarWidth;
  } else {
    B = kit::MinSize(ws[2]).height();
  }
  // Other sections leave the home grid at the last width it was given.
  if (desk && desk->section == deskSection::workspace) {
    if (auto* home = dynamic_cast<homeLayout*>(desk->dashboard)) home->setWidth(W - L);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    QWidget* w = items[i].widget;
    // Items are matched by widget and not by position, so the result does not depend on their
    // order or on all three being in the list.
    if (w == ws[0]) {
      out[i] = QRect(0, 0, kSidebarWidth, H);
    } else if (w == ws[2]) {
      out[i] = QRect(0, H - B, W, B);
    } else if (w == ws[1]) {
      // The clamp keeps the page from a negative size when the area is smaller than the sidebar or
      // the dock.
      out[i] = QRect(L, 0, std::max(0, W - L), std::max(0, H - B));
    }
  }
}

// ---- sidebar ----

QWidget* sidebar(desktopWorkspace& w) {
  appState& s = *w.state;
  appState* sp = &s;
  // The sidebar is part of a page inside the workspace.
  desktopWorkspace* wp = &w;
  toneSet t = tones(s);
  std::vector<QWidget*> items;

  auto header = [&](const std::string& text) {
    items.push_back(inset(labelText(text, t.secondary, true, 10), 14, 4, 10, 0));
  };
  // Builds one row as a highlight with the button over it. An unselected row has the same
  // highlight in a transparent colour, so both kinds have the same structure.
  auto row = [&](const std::string& label, const std::string& icon, bool selected,
                 std::function<void()> action) {
    QPushButton* b = link(s, label, icon, std::move(action));
    // Replaces the tinted icon that link has set with one in a fixed blue.
    if (selected) b->setIcon(lineIconIcon(icon, kSelectedIcon));
    b->setObjectName(QString::fromStdString("sidebar-" + icon));
    b->setProperty("selected", selected);
    kit::Rect* highlight = surface(selected ? kSelectedRow : QColor(Qt::transparent), 9);
    highlight->setObjectName("sidebarHighlight");
    items.push_back(
        kit::Stack({highlight, control(s, b, 12, 8, 9, selected ? t.accent : t.secondary)}));
  };
  // The returned action captures by value because it runs on a click, long after this function has
  // returned.
  auto showSection = [wp](deskSection section) {
    return [wp, section] { wp->showSection(section); };
  };

  header(s.tr("WORKSPACE"));
  struct sectionRow {
    std::string label;
    const char* icon;
    deskSection section;
  };
  const sectionRow sections[] = {
      {s.tr("Overview"), "home", deskSection::workspace},
      {sectionName(s, deskSection::favorites), "star", deskSection::favorites},
      {s.tr("Recent sessions"), "history", deskSection::recent},
      {s.tr("Discovered"), "signal", deskSection::discovered},
      {sectionName(s, deskSection::invitations), "mail", deskSection::invitations},
  };
  // The section is compared while the row is built, so the highlight moves to another row when the
  // sidebar is built again.
  for (const sectionRow& r : sections)
    row(r.label, r.icon, w.section == r.section, showSection(r.section));

  header(s.tr("TOOLS"));
  // Access, Captures and Settings open settings and not a section of the workspace, so they are
  // not shown as selected.
  row(s.tr("Access"), "shield", false, [sp] { openSettingsPage(*sp, settingsPage::access); });
  row(s.tr("Captures"), "folder", false,
      [sp] { openSettingsPage(*sp, settingsPage::screenRecording); });
  row(s.tr("Help and news"), "help", w.section == deskSection::news,
      showSection(deskSection::news));
  row(s.tr("Settings"), "settings", false, [sp] { showSettingsTab(*sp); });

  kit::Scroll* scroller = kit::VScroll(column(4, items));

  std::string title = s.authenticated ? s.tr("My account") : s.tr("Sign in");
  QLabel* titleLabel = labelText(title, t.primary, true, 12);
  titleLabel->setObjectName("accountTitle");
  QPushButton* accountButton = cover([sp] { openSettingsPage(*sp, settingsPage::account); });
  accountButton->setObjectName("sidebar-account");
  // The button comes last in the stack and so lies over the text, which makes the whole card
  // clickable.
  QWidget* card = kit::Stack(
      {surface(kAccountCard, 10), inset(column(3, {titleLabel}), 11, 11, 12, 6), accountButton});
  QLabel* version = labelText("ORVU Zeduvor   ·   " + s.version, t.secondary, false, 10);
  version->setObjectName("sidebarVersion");
  QWidget* foot = column(9, {card, inset(version, 0, 0, 10, 0)});

  // The account card and the version line sit in the bottom slot, outside the scroller, so they
  // stay in place while the rows above scroll.
  QWidget* body = inset(kit::Border(nullptr, foot, nullptr, nullptr, scroller), 6, 14, 10, 6);
  auto* divider = new kit::Rect(kDivider, 0, QSize(1, 1));
  kit::Rect* background = surface(sidebarFill(night(s)), 0);
  background->setObjectName("sidebarBackground");
  QWidget* bar = kit::Stack({background, kit::Border(nullptr, nullptr, nullptr, divider, body)});
  bar->setObjectName("sidebar");
  return bar;
}

}  // namespace ui
