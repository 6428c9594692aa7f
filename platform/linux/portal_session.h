// Sharing a Wayland desktop through the desktop portal: one org.freedesktop.portal.RemoteDesktop
// session with ScreenCast for the screen and the input (CreateSession, SelectDevices for the
// keyboard and pointer, SelectSources for the monitors with the cursor as metadata, Start,
// OpenPipeWireRemote, then the Notify calls and the PipeWire streams on the portal's remote).
//
// The clipboard goes through org.freedesktop.portal.Clipboard on the same session (asked for
// with RequestClipboard before Start), where the portal offers it.
//
// Start's answer has one stream per monitor the user shared, each with its position and size
// in the desktop's logical pixels: those are the session's displays, named after the
// compositor's own display list where it has one (a monitor at the same place), else after
// their place.
//
// The user's consent is the desktop's sharing dialog at Start. It is asked once: Start's
// results carry a restore token (persist mode 2: until revoked), kept in the grant below and
// passed to the next session, which then starts without asking. A token serves one Start;
// each Start gives the next one.
//
// The grant is the Linux form of the screen-recording and input permissions: granted (a token
// is kept), not asked yet, or refused (the dialog was declined: response 1 or 2). The program
// keeps it in its profile through SetPortalGrantStore; without a store it lives in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/mutter_session.h"
#include "platform/linux/wayland_session.h"

namespace platform {

// True when the session bus has the portal and it offers its remote-desktop interface. Asked
// of the bus once (per session bus), then kept and read again on a thread of its own whenever
// the portal's name changes owner: a call makes no D-Bus call of its own after the first.
bool PortalAnswers();
// The answers read from the bus so far (tests).
uint64_t PortalAnswerReads();

enum class PortalGrantState { notAsked = 0, granted = 1, refused = 2 };
struct PortalGrant {
  PortalGrantState state = PortalGrantState::notAsked;
  std::string token;     // the restore token for the next session ("" when none)
  uint32_t devices = 0;  // what the user allowed: 1 keyboard, 2 pointer
  bool Screen() const { return state == PortalGrantState::granted; }
  bool Control() const { return Screen() && (devices & 3) == 3; }
};

// The grant now, and its store: initial is what the profile holds; save is called (from any
// thread, under a lock) with every change. save empty: memory only.
PortalGrant CurrentPortalGrant();
void SetPortalGrantStore(const PortalGrant& initial, std::function<void(const PortalGrant&)> save);

// Asks the portal again (a fresh Start without the token, so the dialog shows) on a thread of
// its own; the answer becomes the grant. False when an ask is already running.
bool AskPortal();
bool PortalAsking();
// Waits (tests) until no ask runs, at most the given milliseconds; true when none runs.
bool WaitPortalAsked(int milliseconds);

// The displays the last portal session started in this process reported (empty before one).
std::vector<MutterMonitor> LastPortalDisplays();

class PortalSession final : public WaylandSession {
 public:
  ~PortalSession() override;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Outcome of a start beyond success: refused (the user declined: the grant becomes
  // refused), or failed (the portal broke off, or did not answer in time).
  enum class Outcome { started, refused, failed };

  // A started session. With restore, the grant's token is passed, so the portal asks only
  // when it does not know it; without, the dialog shows. The grant follows the answer.
  // answerWait: how long the user may take over the dialog.
  static std::shared_ptr<PortalSession> Start(bool restore, int answerWaitMs, Outcome* outcome,
                                              std::string* why);

  uint32_t Node() const override { return node_; }
  const MutterMonitor& Monitor() const override { return mon_; }
  const std::string& Connector() const override { return mon_.connector; }
  int PipeWireFd() override;
  std::vector<WaylandStream> Streams() const override { return streams_; }
  std::vector<MutterMonitor> Displays() const override;

  bool Poll() override;

  bool PointerTo(double x, double y) override;
  bool PointerToOn(uint32_t node, double x, double y) override;
  bool PointerButton(int evdevButton, bool down) override;
  bool PointerAxis(double dx, double dy, uint32_t flags) override;
  bool PointerAxisDiscrete(uint32_t axis, int steps) override;
  bool KeyboardKeycode(uint32_t evdevKey, bool down) override;
  bool KeyboardKeysym(uint32_t keysym, bool down) override;

  // The clipboard through the portal's Clipboard interface: there when the portal offers it
  // and enabled it at Start (it is asked for before); EnableClipboard says whether it is.
  bool EnableClipboard() override;
  bool DisableClipboard() override;
  bool SetSelection(const std::vector<std::string>& mimeTypes) override;
  int SelectionRead(const std::string& mimeType) override;
  int SelectionWrite(uint32_t serial) override;
  bool SelectionWriteDone(uint32_t serial, bool ok) override;
  void OnClipboard(ClipboardEvents events) override;

  struct state;

 private:
  PortalSession();
  bool call(const char* method, void* params);  // params: a floating GVariant tuple
  std::unique_ptr<state> s_;
  uint32_t node_ = 0;
  MutterMonitor mon_;
  std::vector<WaylandStream> streams_;  // the first is node_ and mon_
};

}  // namespace platform
