#include "platform/desktop_shell.h"

#include <atomic>
#include <mutex>

#include "platform/processes.h"

#ifndef VZ_INSTALLED_EXECUTABLE
#define VZ_INSTALLED_EXECUTABLE "/usr/local/bin/vavoziradad-preview"
#endif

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

size_t UTF16Length(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

namespace {
std::mutex installMu;
std::string& installedOverride() {
  static std::string p;
  return p;
}
}  // namespace

std::string InstalledExecutable() {
  std::lock_guard<std::mutex> l(installMu);
  return installedOverride().empty() ? std::string(VZ_INSTALLED_EXECUTABLE) : installedOverride();
}

void SetInstalledExecutable(const std::string& path) {
  std::lock_guard<std::mutex> l(installMu);
  installedOverride() = path;
}

bool RunsInstalled() {
  std::string exe = RunningExecutable();
  return !exe.empty() && exe == InstalledExecutable();
}

}  // namespace platform
