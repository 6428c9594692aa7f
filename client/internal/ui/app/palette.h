// The quick-access palette: a small dialog with a search field over the workspace sections and
// the settings pages, filtered as the user types, where Return opens the first match. Opened by
// the shortcut Ctrl+K (Command on macOS) on the main window or by the pill in the middle of the
// compact header; appBar centres that pill between the header's left and right groups.
#pragma once

#include <QIcon>
#include <QKeySequence>
#include <functional>
#include <string>
#include <vector>

#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"

namespace ui {

struct quickLink {
  std::string name;
  QIcon icon;
  std::function<void()> open;
};

// "New connection", the six workspace sections and the sixteen settings entries, in order.
std::vector<quickLink> quickLinks(appState& s);
// Opens the palette, unless the remote page was never built or a dialog is open.
void quickAccess(appState& s);
// The header's pill and its re-skin action; (re)binds the shortcut to quickAccess.
skinned accessButton(appState& s);
// The palette's shortcut.
QKeySequence quickAccessKeys();

// The header row over exactly [left group, right group, pill]: the groups at their minimum
// sizes at the two ends, the pill (at most 258 wide, 29 high) centred with 18 of room to the
// wider group, hidden when less than 172 would be left.
class appBar : public kit::Layout {
 public:
  void setGeometry(const QRect& r) override;
  // The pill's width for a bar width and the two groups' widths (below 172: hidden).
  static int centreWidth(int W, int left, int right);

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};


}  // namespace ui
