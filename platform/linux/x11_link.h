// The X11 connection that the Linux backends share in shape: one xcb connection per user,
// its root window, and the RandR monitor list as displays.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/screen_capture.h"

namespace platform {

// One monitor in X coordinates (root window pixels).
struct X11Monitor {
  uint32_t id = 0;  // the monitor's name atom; 1 for the whole screen without RandR
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
  bool operator==(const X11Monitor&) const = default;
};

class X11Link {
 public:
  X11Link() = default;
  ~X11Link();
  X11Link(const X11Link&) = delete;
  X11Link& operator=(const X11Link&) = delete;

  // Connects to display (empty: $DISPLAY). False when no X server answers.
  bool Connect(const std::string& display);
  void Disconnect();
  bool Alive() const;

  xcb_connection_t* conn() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_screen_t* screen() const { return screen_; }

  // Active monitors in the server's order, mirrors (a rectangle already listed) left out; the
  // whole screen as one monitor when RandR has none. Empty when the connection is gone.
  std::vector<X11Monitor> Monitors();
  // The main monitor of a list: the primary one, else the first.
  static const X11Monitor* Main(const std::vector<X11Monitor>& m);
  // Displays in global points: X coordinates minus the main monitor's corner.
  static std::vector<Display> ToDisplays(const std::vector<X11Monitor>& m);

  // True when the server has the extension (by its name).
  bool HasExtension(const char* name);

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  int randr_ = -1;  // -1 unknown, 0 absent, 1 with monitors (1.5)
};

// Where the backend log lines go (stderr unless set).
void SetBackendLog(std::function<void(const std::string&)> log);
void BackendLog(const std::string& line);

// The backend that the factories pick: "wayland" on a Wayland session whose compositor offers
// GNOME's remote-desktop and screen-cast interfaces, else "x11" when an X display answers,
// otherwise "none" (nothing to share); VZ_PLATFORM_BACKEND=wayland or =x11 forces one. Decided
// once per process and logged.
std::string PickedBackend();

}  // namespace platform
