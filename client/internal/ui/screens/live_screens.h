// For the pictures of `make screens`: a screen view over the main window, showing a remote
// desktop once pictures flow.
#pragma once

#include <memory>

#include "agent/attended/live/records.h"
#include "agent/attended/live/viewer.h"

namespace ui {

struct appState;
class screenView;

// A remote desktop picture (a wallpaper, a window with text lines, a dock) of w x h.
attended::Frame desktopFrame(int w, int h);
// A new view over the whole main window, not yet greeted.
std::shared_ptr<screenView> showView(appState& s);
// Greets the view and shows its first frame, then the meter's first text a second later.
void running(screenView& v, const attended::Hello& hello);

}  // namespace ui
