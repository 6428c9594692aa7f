// The Linux system openers, with the programs they start named, so tests can substitute them.
#pragma once

#include <memory>
#include <string>

#include "platform/openers.h"

namespace platform {

struct XdgOpenersConfig {
  std::string opener = "xdg-open";      // opens URLs and files; found on PATH
  std::string self = "/proc/self/exe";  // the program Relaunch starts
  bool useFileManagerBus = true;        // reveal through org.freedesktop.FileManager1
};

std::unique_ptr<Openers> NewXdgOpeners(XdgOpenersConfig config);

}  // namespace platform
