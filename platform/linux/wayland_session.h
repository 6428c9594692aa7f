// The remote-desktop session a Wayland host shares its screen and input through: one
// screen-cast stream (a PipeWire node) and the compositor's input calls on the same session.
//
// Two kinds exist: the desktop portal's (org.freedesktop.portal.RemoteDesktop with ScreenCast,
// portal_session.h), which asks the user once and keeps the answer as a restore token, and
// GNOME's own interfaces (mutter_session.h), which ask nobody. Shared picks the portal when its
// remote-desktop interface answers on the session bus, else GNOME's.
//
// A session that ends while it is used (the portal or the compositor closed it, or its service
// left the bus) says so once to the watchers added with WatchWaylandSessions, from the thread
// that noticed it (the one that called Poll).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/mutter_monitor.h"

namespace platform {

// One screen-cast stream of a session and the monitor it shows.
struct WaylandStream {
  uint32_t node = 0;  // the PipeWire node
  MutterMonitor monitor;
};

// Why a Wayland session ended while it was used.
enum class WaylandEnd {
  portalClosed,  // the portal closed the session (the user stopped the sharing, or the grant went)
  compositorClosed,  // the compositor closed its remote-desktop session
  serviceGone,       // the portal or the compositor left the session bus
};

class WaylandSession {
 public:
  virtual ~WaylandSession() = default;

  virtual uint32_t Node() const = 0;  // the PipeWire node of the (first) stream
  virtual const MutterMonitor& Monitor() const = 0;
  virtual const std::string& Connector() const = 0;
  // Every stream of the session, the first one Node's; one per display shared.
  virtual std::vector<WaylandStream> Streams() const { return {{Node(), Monitor()}}; }
  // The displays of the desktop as this session sees them: the compositor's logical monitors
  // (DisplayConfig) by default; the portal's session has its streams' monitors, all that the
  // user shared and all there is where the compositor has no display list of its own.
  virtual std::vector<MutterMonitor> Displays() const;
  // A new descriptor of the PipeWire remote to read the stream from (the caller owns it), or
  // -1 for the user's PipeWire daemon.
  virtual int PipeWireFd() { return -1; }

  // Dispatches pending signals; false once the session ended.
  virtual bool Poll() = 0;
  bool Alive() { return Poll(); }

  // Input, in the stream's logical pixels; false when the compositor did not take the call.
  virtual bool PointerTo(double x, double y) = 0;
  // The same on a given stream of the session (one of Streams).
  virtual bool PointerToOn(uint32_t node, double x, double y) {
    (void)node;
    return PointerTo(x, y);
  }
  virtual bool PointerButton(int evdevButton, bool down) = 0;
  virtual bool PointerAxis(double dx, double dy, uint32_t flags) = 0;
  virtual bool PointerAxisDiscrete(uint32_t axis, int steps) = 0;
  virtual bool KeyboardKeycode(uint32_t evdevKey, bool down) = 0;
  virtual bool KeyboardKeysym(uint32_t keysym, bool down) = 0;

  // The compositor's clipboard through the session, where it offers one (false and -1 where
  // not). EnableClipboard first. SetSelection offers content of these types as this session's
  // (none: gives the clipboard up); SelectionRead opens the current content of a type for
  // reading and SelectionWrite the pipe for an asked transfer: a file descriptor to be
  // closed, or -1.
  virtual bool EnableClipboard() { return false; }
  virtual bool DisableClipboard() { return false; }
  virtual bool SetSelection(const std::vector<std::string>& mimeTypes) {
    (void)mimeTypes;
    return false;
  }
  virtual int SelectionRead(const std::string& mimeType) {
    (void)mimeType;
    return -1;
  }
  virtual int SelectionWrite(uint32_t serial) {
    (void)serial;
    return -1;
  }
  virtual bool SelectionWriteDone(uint32_t serial, bool ok) {
    (void)serial;
    (void)ok;
    return false;
  }
  // Called (on the thread that polls) when the clipboard's owner changed, with the types it
  // offers and whether it is this session, and when another program asks this session's
  // content of a type (answer with SelectionWrite and SelectionWriteDone).
  struct ClipboardEvents {
    std::function<void(const std::vector<std::string>& mimeTypes, bool ours)> ownerChanged;
    std::function<void(const std::string& mimeType, uint32_t serial)> transfer;
  };
  virtual void OnClipboard(ClipboardEvents events) { (void)events; }

  // The session the process shares: the live one when there is one (and it records the asked
  // connector, when one is asked), else a new one, through the portal when it answers.
  static std::shared_ptr<WaylandSession> Shared(const std::string& connector, std::string* why);
  // The live shared session, when there is one; starts none.
  static std::shared_ptr<WaylandSession> Live();

 protected:
  // Tells the watchers, once per session, why it ended.
  void ended(WaylandEnd why);

 private:
  std::atomic<bool> told_{false};  // Poll may run on the capture's and the poster's threads
};

// Sessions started in this process so far.
uint64_t WaylandSessionsStarted();

// Adds a watcher of sessions that end while they are used; returns an id for the removal.
int WatchWaylandSessions(std::function<void(WaylandEnd)> f);
void UnwatchWaylandSessions(int id);

}  // namespace platform
