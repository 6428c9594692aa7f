// For the pictures of `make screens`: a window's content shown over the whole main window.
#pragma once

#include <memory>

class QWidget;

namespace ui {

// Keeps content over the whole of window (fitted again on every resize) until content goes;
// keep, when given, lives as long as content does (e.g. the view that drives it).
void coverWindow(QWidget* window, QWidget* content, std::shared_ptr<void> keep = {});

}  // namespace ui
