/*
 * Passes small desktop requests on to the platform shell. chooseFolder stores its handler before
 * the chooser opens, and folderChosen fetches it when the chooser completes. One process-wide slot
 * under folderMu links the two.
 */
#include "client/internal/ui/app/desktop_helpers.h"

#include <QApplication>
#include <algorithm>
#include <mutex>

#include "client/internal/config/config.h"
#include "platform/desktop_shell.h"

namespace ui {

namespace {

std::mutex folderMu;
std::function<void(const std::string&)>& folderChosenHandler() {
  static std::function<void(const std::string&)> h;
  return h;
}

}  // namespace

void playRequestSound() {
  if (!platform::SystemDesktopShell().RequestSound()) QApplication::beep();
}

std::string desktopSystemFont(const std::string& locale, const kit::TextStyle& style) {
  static const char* const locales[] = {"de", "en", "es", "fr", "id", "it",
                                        "nl", "pl", "pt", "tr", "vi"};
  // The length test turns away regional names such as "pt_BR" before the list is searched.
  if (!style.plain() || locale.size() != 2) return {};
  if (std::none_of(std::begin(locales), std::end(locales),
                   [&](const char* l) { return locale == l; })) {
    return {};
  }
  // Asked until the system names one, then kept.
  static std::mutex mu;
  static std::string file;
  std::lock_guard<std::mutex> l(mu);
  if (file.empty()) file = platform::SystemDesktopShell().SystemFontFile();
  return file;
}

void chooseFolder(std::function<void(const std::string& path)> handler) {
  {
    std::lock_guard<std::mutex> l(folderMu);
    folderChosenHandler() = std::move(handler);
  }
  platform::SystemDesktopShell().ChooseFolder(folderChosen);
}

void folderChosen(const std::string& path) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> l(folderMu);
    // Copied under the lock and called after it is released, so a handler may itself call
    // chooseFolder without a deadlock. The slot is not cleared.
    h = folderChosenHandler();
  }
  if (h) h(path);
}


}  // namespace ui
