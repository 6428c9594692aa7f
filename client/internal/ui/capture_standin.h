// Screenshots of the live view: the folder they go to, the file writer, and the system
// screenshot tool. (A small stand-in until the account part's captures are in the tree.)
#pragma once

#include <QImage>
#include <string>

#include "base/error.h"

namespace ui {

struct appState;

// The preference captureFolder when it is an absolute path, else "Captures" in the settings
// folder.
std::string captureDirectory(appState& s);
// Writes the picture as a new PNG file in the folder (made 0700); safe on a worker task.
base::Error saveDesktopStill(const std::string& folder, const QImage& picture);
// Opens a system tool ("capture": the screenshot tool); a failure shows one dialog.
void openSystemTool(appState& s, const std::string& tool);

}  // namespace ui
