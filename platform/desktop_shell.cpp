#include "platform/desktop_shell.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<DesktopShell*> installed{nullptr};
}

DesktopShell& SystemDesktopShell() {
  static NullDesktopShell null;
  DesktopShell* s = installed.load();
  return s ? *s : null;
}

void SetDesktopShell(DesktopShell* shell) { installed.store(shell); }

}  // namespace platform
