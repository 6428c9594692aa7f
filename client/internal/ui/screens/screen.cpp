/*
 * Collects the recipes that screen objects register as they are constructed, before main runs, and
 * hands the tool a sorted copy.
 */
#include "client/internal/ui/screens/screen.h"

#include <algorithm>

namespace ui {

namespace {

// A static inside a function is built on first use, so recipes in other files can register
// whatever order their globals are constructed in.
std::vector<screenEntry>& screenList() {
  static std::vector<screenEntry> list;
  return list;
}

}  // namespace

screen::screen(std::string name, std::function<void(appState&)> show, int height, bool fullMode) {
  screenList().push_back({std::move(name), std::move(show), height, fullMode});
}

std::vector<screenEntry> screens() {
  auto list = screenList();
  std::sort(list.begin(), list.end(),
            [](const screenEntry& a, const screenEntry& b) { return a.name < b.name; });
  return list;
}

}  // namespace ui
