// Where the parts of the interface plug in, each from a file of its own, without a shared list
// to edit:
//
//   // In the part's own .cpp file, at namespace scope:
//   static ui::feature accountFeature{"account", 100, [](ui::appState& s) {
//     s.showLogin = [&s] { showLogin(s); };
//   }};
//   static ui::screen signInScreen{"sign-in", [](ui::appState& s) { s.showLogin(); }};
//
// A feature's installer runs once, after the application state exists and before the window
// shows anything, in ascending order (ties by name). The shell's stand-ins are installed
// first (order 0), so a feature replaces what it builds and leaves the rest.
//
// A screen is one picture for `make screens`: its action puts the page (or the dialog) on the
// main window of a fresh application state; the tool then saves the window as
// build/screens/<name>-<lang>-<variant>-<width>.png for every language, variant and width.
//
// The library is linked whole into the program, the tests and the screens tool (the CMake
// target ui_all), so these objects are never dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ui {

struct appState;

struct feature {
  feature(std::string name, int order, std::function<void(appState&)> install);
};

struct screen {
  // height: the window's height for this picture; fullMode: the full mode's shell (tab bar)
  // instead of the operator mode's compact header.
  screen(std::string name, std::function<void(appState&)> show, int height = 720,
         bool fullMode = false);
};

struct featureEntry {
  std::string name;
  int order;
  std::function<void(appState&)> install;
};
struct screenEntry {
  std::string name;
  std::function<void(appState&)> show;
  int height;
  bool fullMode;
};

// The registered features, sorted; the registered screens, sorted by name.
std::vector<featureEntry> features();
std::vector<screenEntry> screens();

// Runs every feature's installer on the state.
void installFeatures(appState& s);

}  // namespace ui
