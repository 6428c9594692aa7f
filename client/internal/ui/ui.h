// The graphical interface.
#pragma once

#include <string>

namespace ui {

// Builds and runs the interface; returns when the event loop ends: 0, or 1 when there is no
// display to show it on (one line on standard error says so). Called once, on the main thread,
// with the profile isolated.
int Run(const std::string& version);

}  // namespace ui
