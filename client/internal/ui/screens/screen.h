// The pictures of the screens tool (`make screens`), each registered from a file of its own:
//
//   // In a recipe file of screens/, at namespace scope:
//   static ui::screen signInScreen{"sign-in", [](ui::appState& s) { ui::showLogin(s); }};
//
// A screen's action puts the page (or the dialog) on the main window of a fresh application
// state; the tool then saves the window as OUTDIR/<name>-<lang>-<variant>-<width>.png for every
// language, variant and width. The recipes are an object library that only the screens tool
// links (so none of them is dropped, and none is in the program).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ui {

struct appState;

struct screen {
  // height: the window's height for this picture; fullMode: the full mode's shell (tab bar)
  // instead of the operator mode's compact header.
  screen(std::string name, std::function<void(appState&)> show, int height = 720,
         bool fullMode = false);
};

struct screenEntry {
  std::string name;
  std::function<void(appState&)> show;
  int height;
  bool fullMode;
};

// The registered screens, sorted by name.
std::vector<screenEntry> screens();

}  // namespace ui
