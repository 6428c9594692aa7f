/*
 * Gathers the features and screens that static objects announce in their constructors, and returns
 * them as sorted copies. Registration across source files has no fixed order, so sorting waits
 * until the lists are read.
 */
#include "client/internal/ui/app/registry.h"

#include <algorithm>

namespace ui {

namespace {

std::vector<featureEntry>& featureList() {
  // Built on first use, so a static object in another file can register before this file's own
  // statics are initialised.
  static std::vector<featureEntry> list;
  return list;
}

std::vector<screenEntry>& screenList() {
  static std::vector<screenEntry> list;
  return list;
}

}  // namespace

feature::feature(std::string name, int order, std::function<void(appState&)> install) {
  featureList().push_back({std::move(name), order, std::move(install)});
}

screen::screen(std::string name, std::function<void(appState&)> show, int height, bool fullMode) {
  screenList().push_back({std::move(name), std::move(show), height, fullMode});
}

std::vector<featureEntry> features() {
  auto list = featureList();
  std::sort(list.begin(), list.end(), [](const featureEntry& a, const featureEntry& b) {
    return a.order != b.order ? a.order < b.order : a.name < b.name;
  });
  return list;
}

std::vector<screenEntry> screens() {
  auto list = screenList();
  std::sort(list.begin(), list.end(),
            [](const screenEntry& a, const screenEntry& b) { return a.name < b.name; });
  return list;
}

void installFeatures(appState& s) {
  for (auto& f : features()) {
    // An empty std::function would throw when called, so such an entry is skipped.
    if (f.install) f.install(s);
  }
}

}  // namespace ui
