// The workspace of the remote tab around its pages: the small drawing helpers the dashboard
// and other pages share (tones, surfaces, canvas texts, stroke icons, cards and icon links),
// the layout that puts the current section beside the sidebar on wide windows and above the
// dock on narrow ones, and the sidebar itself.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <string>

#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/workspace/desktop_workspace.h"

namespace ui {

// Whether the page paints in the dark variant.
bool night(appState& s);

// The three text tones of the variant in force.
struct toneSet {
  QColor primary;    // titles and device names
  QColor secondary;  // section headers, link buttons, second lines
  QColor accent;     // the selected sidebar row and the small accent links
};
toneSet tones(appState& s);
// A tone asked for the variant in force each time it is drawn: the tone of the variant now in
// force whose colour is c (an icon or a text in it follows a switch between light and dark);
// a colour that is no tone stays as it is.
kit::Tint liveTone(appState& s, QColor c);
// The secondary tone as "#" and six hex digits: the icon colour of every link button.
std::string secondaryHex(appState& s);
// "#" and six lower-case hex digits of a colour (alpha dropped).
std::string hexColor(const QColor& c);

// A rectangle with that fill and corner radius and no stroke.
kit::Rect* surface(QColor fill, float radius);
// A plain canvas text in that colour and size, bold or regular.
QLabel* labelText(const std::string& text, QColor color, bool bold, float size);
// A stroke icon of the line-icon table, at least size × size, centred in its own container.
QWidget* symbol(const std::string& name, const std::string& color, float size);
// A card: a rounded surface (radius 14, stroke 1) with the content over it.
QWidget* sheet(appState& s, QWidget* content);
// The card's surface alone, for a card widget that stacks its content over it itself.
kit::Rect* sheetBack(appState& s);
// A flat button with the label (may be empty) and the line icon in the secondary tone,
// leading-aligned.
QPushButton* link(appState& s, const std::string& label, const std::string& icon,
                  std::function<void()> action);
// Puts a button's icon after its text (on the trailing side).
void iconAfterText(QPushButton* b);

// The workspace container over exactly [sidebar, page, dock]: the sidebar (174 wide) beside
// the page from a width of 862 on, else the dock along the bottom; while section 0 shows, the
// home grid's width follows the page's width.
class workspaceLayout : public kit::Layout {
 public:
  // The layout belongs to a page inside the workspace, so the workspace outlives it.
  explicit workspaceLayout(desktopWorkspace* desk) : desk(desk) {}
  desktopWorkspace* desk;

  void setGeometry(const QRect& r) override;

  static constexpr int kSidebarFrom = 862;
  static constexpr int kSidebarWidth = 174;

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

// The sidebar of wide windows, built anew on every call: the sections, the tools, the account
// card and the version line.
QWidget* sidebar(desktopWorkspace& w);

}  // namespace ui
