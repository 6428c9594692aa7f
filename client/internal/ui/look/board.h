// What several pages share: the card board (titled glass cards in one to three columns), the
// screenshot folder and the writing of a session's still picture, and the system's own tools.
#pragma once

#include <QIcon>
#include <QImage>
#include <QUrl>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// ---- card board ----

struct boardCard {
  QIcon icon;
  std::string title;
  QWidget* body = nullptr;
  QWidget* trailing = nullptr;  // shown at the trailing end of the title, or none
};

// The board's cards in rows: 2 columns from a content width of 720, 3 from 1010 after the first
// row; with `sections` the preference boardView (mode) may ask for a list (2) or two columns
// (1). Margins of 10 below 390 units, 18 from there; content at most 1320 wide, centred.
class boardLayout : public kit::Layout {
 public:
  float width = 0;  // the width the viewport was last laid out at (0 until then)
  bool sections = false;
  int mode = 0;

  // Places n cards at a width; height(i, cellWidth) is card i's height in a cell that wide.
  // Fills out (when given) and returns the total height.
  int arrange(int n, float width, const std::function<int(int, int)>& height,
              std::vector<QRect>* out) const;
  bool hasHeightForWidth() const override { return true; }

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
  int heightAtWidth(int width, const std::vector<Item>& items) const override;
};

// Lays out the board's scroll over its whole area and tells the board its width.
class boardViewport : public kit::Layout {
 public:
  explicit boardViewport(boardLayout* grid) : grid(grid) {}
  boardLayout* grid;

 protected:
  QSize minimum(const std::vector<Item>& items) const override;
  void place(QSize size, const std::vector<Item>& items, std::vector<QRect>& out) const override;
};

// The board of the cards. With a workspace the board follows boardView and becomes the
// workspace's scroll. Sets refreshBrand to re-skin every card.
QWidget* arrangeBoard(appState& s, desktopWorkspace* w, const std::vector<boardCard>& cards);

// ---- screenshots ----

// The screenshot folder: the preference captureFolder when it is an absolute path, else
// "Captures" in the settings folder.
std::string captureDirectory(appState& s);
// Writes the picture as a new PNG file "ORVU-<date>-<time>-<random>.png" in the folder (made
// 0700 with its parents). A failed encode or write leaves no file. Safe on a worker task.
base::Error saveDesktopStill(const std::string& folder, const QImage& picture);
// Stores a folder picked in the folder dialog: only a file URL with an absolute path; answers
// whether it was stored.
bool chooseCaptureFolder(appState& s, const QUrl& picked);

// ---- system tools ----

// Opens "folder" (the capture folder, made first), "capture", "printers", "sound", or the
// system settings for any other word, on a worker; a failure shows one information dialog, over
// the window `over` when one is given (a session's window; nothing once it has gone), else over
// the main window.
void openSystemTool(appState& s, const std::string& tool, QWidget* over = nullptr);
QWidget* systemPanel(appState& s, bool printers);
QWidget* capturePanel(appState& s);
QWidget* screenshotLocation(appState& s);

}  // namespace ui
