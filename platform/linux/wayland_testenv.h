// A private GNOME Wayland desktop for tests: a session D-Bus, PipeWire with WirePlumber, and
// a headless mutter with one virtual monitor, all in a private runtime folder, started by a
// test and stopped when it ends. While it runs this process's XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS and WAYLAND_DISPLAY point at it; Stop puts them back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

class TestMutter {
 public:
  TestMutter() = default;
  ~TestMutter() { Stop(); }
  TestMutter(const TestMutter&) = delete;
  TestMutter& operator=(const TestMutter&) = delete;

  // Starts everything and waits until the compositor's screen-cast and remote-desktop
  // interfaces are on the bus. False (with why) when a program is missing or does not come up.
  bool Start(std::string* why, const std::string& size = "1280x720");
  void Stop();
  const std::string& RuntimeDir() const { return dir_; }
  const std::string& WaylandDisplay() const { return wayland_; }
  pid_t CompositorPid() const { return pids_.empty() ? -1 : pids_.back(); }  // mutter

 private:
  std::vector<pid_t> pids_;  // in start order; stopped in reverse
  std::string dir_, wayland_;
  std::vector<std::pair<std::string, std::string>> saved_;  // environment to put back
  bool started_ = false;
};

}  // namespace platform
