// A remote-desktop session with GNOME's compositor through its own D-Bus interfaces
// (org.gnome.Mutter.RemoteDesktop and org.gnome.Mutter.ScreenCast), as GNOME's own
// remote-desktop service opens one: a remote-desktop session for input, a screen-cast session
// tied to it, and one PipeWire stream of one monitor.
//
// The capture and the input poster of a Wayland host share one session (absolute pointer
// motion is given relative to a stream of the same session). Calls are thread-safe: the
// D-Bus connection is private to the session and its signals are dispatched by whoever calls
// Poll.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/mutter_monitor.h"
#include "platform/linux/wayland_session.h"

namespace platform {

// True on a Wayland session: WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland.
bool WaylandSessionType();

// True when the session bus has owners for both Mutter interfaces.
bool MutterAnswers();

// The compositor's logical monitors (org.gnome.Mutter.DisplayConfig); empty on failure.
std::vector<MutterMonitor> MutterMonitors();

class MutterSession final : public WaylandSession {
 public:
  ~MutterSession() override;
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // A started session recording the monitor with this connector ("" the primary one), or
  // nullptr (with why) when the compositor refuses. Embedded: the cursor is drawn into the
  // stream's pictures; otherwise it travels as stream metadata.
  static std::shared_ptr<MutterSession> Start(const std::string& connector, bool embedded,
                                              std::string* why);
  // The session the process shares: the live one when there is one (and it records the
  // asked connector, when one is asked), else a new one.
  static std::shared_ptr<MutterSession> Shared(const std::string& connector, std::string* why);

  uint32_t Node() const override { return node_; }  // the PipeWire node of the stream
  const MutterMonitor& Monitor() const override { return mon_; }
  const std::string& Connector() const override { return connector_; }
  bool Embedded() const { return embedded_; }

  // Dispatches pending signals; false once the compositor closed the session, left the bus,
  // or the bus went.
  bool Poll() override;

  // Input, in the stream's logical pixels; false when the compositor did not take the call.
  bool PointerTo(double x, double y) override;
  bool PointerButton(int evdevButton, bool down) override;
  bool PointerAxis(double dx, double dy, uint32_t flags) override;
  bool PointerAxisDiscrete(uint32_t axis, int steps) override;
  bool KeyboardKeycode(uint32_t evdevKey, bool down) override;
  bool KeyboardKeysym(uint32_t keysym, bool down) override;

  // The compositor's clipboard through the session's own calls.
  bool EnableClipboard() override;
  bool DisableClipboard() override;
  bool SetSelection(const std::vector<std::string>& mimeTypes) override;
  int SelectionRead(const std::string& mimeType) override;
  int SelectionWrite(uint32_t serial) override;
  bool SelectionWriteDone(uint32_t serial, bool ok) override;
  void OnClipboard(ClipboardEvents events) override;

  struct state;

 private:
  MutterSession();
  bool call(const char* method, void* params);  // params: a floating GVariant tuple or null
  std::unique_ptr<state> s_;
  uint32_t node_ = 0;
  MutterMonitor mon_;
  std::string connector_;
  bool embedded_ = true;
};

}  // namespace platform
