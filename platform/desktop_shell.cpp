/*
 * Holds the process-wide choice of shell backend and works out which executable counts as the
 * installed program. The backend is an atomic pointer to an object owned by the caller, with a
 * static fallback while the pointer is null. The executable is taken from an override first, then
 * from the running program if it passes InstallationPrefix, and last from the path compiled in.
 * RunsInstalled compares the running program with that result.
 */
#include "platform/desktop_shell.h"

#include <atomic>
#include <mutex>

#include "platform/processes.h"

#ifndef VZ_INSTALLED_EXECUTABLE
#define VZ_INSTALLED_EXECUTABLE "/usr/local/bin/vavoziradad-preview"
#endif

#include <unistd.h>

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
    // A lead byte from 0xF0 starts a four-byte character, which needs a surrogate pair: "é" (two
    // bytes) counts 1, an emoji of four bytes counts 2.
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

std::string InstallationPrefix(const std::string& executable) {
  const std::string tail = "/bin/vavoziradad-preview";
  if (executable.size() <= tail.size() || executable[0] != '/' ||
      executable.compare(executable.size() - tail.size(), tail.size(), tail) != 0) {
    return {};
  }
  std::string prefix = executable.substr(0, executable.size() - tail.size());
  // The added slash lets the searches catch a prefix that ends in a dot segment: "/opt/.." becomes
  // "/opt/../" and is refused.
  const std::string walk = prefix + "/";
  if (walk.find("/../") != std::string::npos || walk.find("/./") != std::string::npos ||
      walk.find("//") != std::string::npos) {
    return {};
  }
  std::string entry = prefix + "/" + kDesktopEntryPath;
  if (::access(executable.c_str(), X_OK) != 0 || ::access(entry.c_str(), R_OK) != 0) return {};
  return prefix.empty() ? "/" : prefix;
}

std::string InstalledExecutable() {
  {
    std::lock_guard<std::mutex> l(installMu);
    if (!installedOverride().empty()) return installedOverride();
  }
  std::string exe = RunningExecutable();
  if (!InstallationPrefix(exe).empty()) return exe;
  return VZ_INSTALLED_EXECUTABLE;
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
