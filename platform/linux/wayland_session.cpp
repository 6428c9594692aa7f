/*
 * Keeps the one Wayland session the process shares, and the callbacks told when a session ends.
 * Shared returns the live session when it suits the request and otherwise starts one, through the
 * portal first when that answers. Only a weak pointer is kept here, so the callers own the session
 * and it goes with the last of them. sharedMu covers finding and starting it, watchMu the
 * callbacks.
 */
#include "platform/linux/wayland_session.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/linux/mutter_session.h"
#include "platform/linux/portal_session.h"
#include "platform/linux/x11_link.h"

namespace platform {
namespace {

// A started session may wait for the user at the sharing dialog when the portal does not know
// the token any more.
constexpr int kAnswerWaitMs = 2 * 60 * 1000;

std::mutex watchMu;
int watchSerial = 0;
std::map<int, std::function<void(WaylandEnd)>>& watchers() {
  static std::map<int, std::function<void(WaylandEnd)>> w;
  return w;
}

std::atomic<uint64_t> startedCount{0};

std::mutex sharedMu;
// Read and set under sharedMu; being weak, it does not keep a session alive that nobody uses.
std::weak_ptr<WaylandSession>& sharedSession() {
  static std::weak_ptr<WaylandSession> w;
  return w;
}

const char* endName(WaylandEnd e) {
  switch (e) {
    case WaylandEnd::portalClosed:
      return "the portal closed the session";
    case WaylandEnd::compositorClosed:
      return "the compositor closed the session";
    case WaylandEnd::serviceGone:
      return "the portal or the compositor left the session bus";
  }
  return "";
}

}  // namespace

// The exchange lets one caller through even when two threads notice the end at once.
void WaylandSession::ended(WaylandEnd why) {
  if (told_.exchange(true)) return;
  BackendLog(std::string("wayland: session ended: ") + endName(why));
  std::vector<std::function<void(WaylandEnd)>> copy;
  {
    std::lock_guard lock(watchMu);
    for (auto& [id, f] : watchers()) copy.push_back(f);
  }
  // Run without watchMu, so a callback may add or remove watchers; one removed after the copy can
  // still be called this once.
  for (auto& f : copy) f(why);
}

std::vector<MutterMonitor> WaylandSession::Displays() const { return MutterMonitors(); }

uint64_t WaylandSessionsStarted() { return startedCount.load(); }

int WatchWaylandSessions(std::function<void(WaylandEnd)> f) {
  std::lock_guard lock(watchMu);
  int id = ++watchSerial;
  watchers()[id] = std::move(f);
  return id;
}

void UnwatchWaylandSessions(int id) {
  std::lock_guard lock(watchMu);
  watchers().erase(id);
}

// Alive polls, and does so under sharedMu, so what runs from that poll must not call Live or
// Shared.
std::shared_ptr<WaylandSession> WaylandSession::Live() {
  std::lock_guard lock(sharedMu);
  auto live = sharedSession().lock();
  return live && live->Alive() ? live : nullptr;
}

std::shared_ptr<WaylandSession> WaylandSession::Shared(const std::string& connector,
                                                       std::string* why) {
  // Held through the start, dialog included: a second caller waits, then finds the session the
  // first one made.
  std::lock_guard lock(sharedMu);
  auto live = sharedSession().lock();
  // The portal's session shows the monitor the user chose, whatever was asked.
  bool portal = live && dynamic_cast<PortalSession*>(live.get()) != nullptr;
  // Outside the portal, a live session on DP-1 does not serve a request for HDMI-1; a new one is
  // made and becomes the shared one.
  if (live && live->Alive() &&
      (portal || connector.empty() || live->Connector() == connector ||
       live->Monitor().connector == connector))
    return live;
  std::shared_ptr<WaylandSession> made;
  if (PortalAnswers()) {
    if (CurrentPortalGrant().state == PortalGrantState::refused) {
      if (why) *why = "the desktop's sharing dialog was declined; ask again to share";
      return nullptr;
    }
    PortalSession::Outcome outcome;
    made = PortalSession::Start(true, kAnswerWaitMs, &outcome, why);
    // A portal that cannot ask (its dialog breaks off, or nobody answers it on a compositor
    // without a screen) leaves GNOME's own interfaces, where they answer.
    if (!made && outcome == PortalSession::Outcome::failed && MutterAnswers()) {
      BackendLog("wayland: the portal gave no session (" + (why ? *why : std::string()) +
                 "); GNOME's own interfaces instead");
      made = MutterSession::Start(connector, false, why);
    }
  } else {
    made = MutterSession::Start(connector, false, why);
  }
  if (made) {
    sharedSession() = made;
    startedCount++;
  }
  return made;
}

}  // namespace platform
