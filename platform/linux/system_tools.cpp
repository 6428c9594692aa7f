/*
 * Opens a desktop tool by trying a fixed list of programs for it, in order, until one starts and
 * does not fail. SystemToolPrograms supplies the list, FindProgram drops what is not installed,
 * and StartDetached judges each attempt. Callers reach this through a process-wide backend that
 * can be replaced.
 */
#include "platform/system_tools.h"

#include <atomic>
#include <chrono>

#include "platform/linux/spawn.h"

namespace platform {

namespace {

// A program that is still running this long after its start has taken the request; one that
// failed (not in a desktop session of its kind, say) has ended by then.
constexpr auto kSettleLimit = std::chrono::milliseconds(1500);

class linuxTools final : public SystemTools {
 public:
  bool Open(const std::string& tool) override {
    for (const auto& program : SystemToolPrograms(tool)) {
      std::string path = FindProgram(program.front());
      if (path.empty()) continue;
      std::vector<std::string> args = program;
      args.front() = path;
      // This blocks until the program ends or kSettleLimit passes, so a program that stays open
      // costs the full 1500 ms, and a failing one only its own running time.
      if (StartDetached(args, waitFor::exit, kSettleLimit)) return true;
    }
    return false;
  }
};

std::atomic<SystemTools*> installed{nullptr};

}  // namespace

const std::vector<std::vector<std::string>>& SystemToolPrograms(const std::string& tool) {
  static const std::vector<std::vector<std::string>> capture = {
      {"gnome-screenshot", "--interactive"},
      {"spectacle"},
      {"xfce4-screenshooter"},
      {"flameshot", "gui"},
  };
  static const std::vector<std::vector<std::string>> printers = {
      {"gnome-control-center", "printers"},
      {"system-config-printer"},
      {"systemsettings", "kcm_printer_manager"},
  };
  static const std::vector<std::vector<std::string>> sound = {
      {"gnome-control-center", "sound"},
      {"pavucontrol"},
      {"systemsettings", "kcm_pulseaudio"},
  };
  static const std::vector<std::vector<std::string>> settings = {
      {"gnome-control-center"},
      {"systemsettings"},
      {"xfce4-settings-manager"},
  };
  if (tool == "capture") return capture;
  if (tool == "printers") return printers;
  if (tool == "sound") return sound;
  // An unknown tool name gets the settings programs, not an empty list.
  return settings;
}

std::unique_ptr<SystemTools> NewSystemTools() { return std::make_unique<linuxTools>(); }

SystemTools& SystemToolsBackend() {
  static linuxTools system;
  SystemTools* t = installed.load();
  return t ? *t : system;
}

// The pointer is not owned, so tools must outlive its use here; nullptr brings the built-in
// backend back.
void SetSystemTools(SystemTools* tools) { installed.store(tools); }

}  // namespace platform
