// The workspace's home page (section 0): a responsive grid of cards, side by side on a wide
// page and one above the other on a narrow one.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <array>
#include <functional>
#include <string>

#include "base/error.h"
#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/workspace/desktop_workspace.h"

namespace ui {

// The widgets of the connection form that the connect page makes and hands over.
struct homeParts {
  base::Error idError;                   // loading this device's ID failed
  QLabel* badge = nullptr;               // the incoming-status badge (identity card)
  std::string reach;                     // "LAN + Internet" or "Internet"
  QPushButton* favorite = nullptr;       // right of the "Remote desktop" heading
  QPushButton* zeduvorButton = nullptr;  // right of the ID entry
  QPushButton* localToggle = nullptr;    // left end of the tools row
  QPushButton* testButton = nullptr;     // right end of the tools row
  QWidget* localPanel = nullptr;         // last in the connection card
  QLabel* notice = nullptr;              // under the entry row, hidden when empty
  QPushButton* permissions = nullptr;    // the last object of the grid
  QLabel* accessNotice = nullptr;        // under the header's title row
};

// Builds the home page into the workspace: the ten objects go into home (a new widget when
// none is given), which becomes the workspace's home, and dashboard their homeLayout; the
// directory sets refreshDevices. Reads the workspace's entry and id.
void buildHome(desktopWorkspace& w, const homeParts& parts, QWidget* home = nullptr);

// Where the ten objects of the home page go for a width, and the height they need.
struct homeArrangement {
  std::array<QRectF, 10> rects;
  double height = 0;
};
// heightAt(i, width): the height object i needs at that width (its minimum height).
homeArrangement arrangeHome(double width, const std::function<double(int, double)>& heightAt);

// The home page's layout over its ten objects, for the width the workspace layout last gave.
class homeLayout : public kit::Layout {
 public:
  float width() const { return width_; }
  // Changes the width the minimum height is computed for.
  void setWidth(float w);

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
  int heightAtWidth(int width, const std::vector<Item>& items) const override;

 private:
  homeArrangement arrangeFor(double width) const;
  float width_ = 0;
};

// The invitation text for this device's ID: "ORVU ZEDUVOR / " and the grouped ID (nothing
// after the prefix when the ID is not 12 characters long).
std::string invitationText(const std::string& id);

}  // namespace ui
