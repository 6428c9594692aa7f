/*
 * Opens an xcb connection, finds the root window of the chosen screen and turns the server's
 * monitors into displays placed relative to the main one. Connect has to succeed before the other
 * queries give anything; Disconnect clears all that was learned from the server, including the
 * cached RandR answer. The rest is state for the whole process: a log sink behind a mutex, and the
 * backend choice, which is made once, uses a short-lived link as its probe and reports through
 * that log.
 */
#include "platform/linux/x11_link.h"

#include <xcb/randr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/linux/mutter_session.h"
#include "platform/linux/portal_session.h"

namespace platform {

X11Link::~X11Link() { Disconnect(); }

bool X11Link::Connect(const std::string& display) {
  Disconnect();
  int n = 0;
  // xcb_connect returns an object even when it fails, so the error has to be checked separately
  // and the object still released. n receives the screen number from the display name: ":0.1"
  // gives 1, so the loop below steps once. A number past the last screen leaves it.rem at 0 and
  // fails.
  c_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &n);
  if (!c_ || xcb_connection_has_error(c_)) {
    Disconnect();
    return false;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < n && it.rem; i++) xcb_screen_next(&it);
  if (!it.rem) {
    Disconnect();
    return false;
  }
  // This points into setup data owned by the connection, so it must not be used after Disconnect.
  screen_ = it.data;
  root_ = screen_->root;
  return true;
}

void X11Link::Disconnect() {
  if (c_) xcb_disconnect(c_);
  c_ = nullptr;
  screen_ = nullptr;
  root_ = 0;
  randr_ = -1;
}

bool X11Link::Alive() const { return c_ && !xcb_connection_has_error(c_); }

bool X11Link::HasExtension(const char* name) {
  if (!Alive()) return false;
  auto ck = xcb_query_extension(c_, uint16_t(std::strlen(name)), name);
  std::unique_ptr<xcb_query_extension_reply_t, decltype(&free)> r(
      xcb_query_extension_reply(c_, ck, nullptr), &free);
  return r && r->present;
}

std::vector<X11Monitor> X11Link::Monitors() {
  std::vector<X11Monitor> out;
  if (!Alive()) return out;
  if (randr_ < 0) {
    // Set before asking, so that a missing extension, a lost reply or a version below 1.5 is
    // remembered as absent and not asked again on this connection.
    randr_ = 0;
    if (HasExtension("RANDR")) {
      auto vc = xcb_randr_query_version(c_, 1, 5);
      auto* v = xcb_randr_query_version_reply(c_, vc, nullptr);
      if (v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5)))
        randr_ = 1;
      free(v);
    }
  }
  if (randr_ == 1) {
    // The last argument asks for active monitors only.
    auto ck = xcb_randr_get_monitors(c_, root_, 1);
    auto* r = xcb_randr_get_monitors_reply(c_, ck, nullptr);
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        auto* m = it.data;
        X11Monitor x{m->name, m->x, m->y, m->width, m->height, m->primary != 0};
        if (x.w < 1 || x.h < 1) continue;
        bool mirror = false;
        // Only an identical rectangle counts as a mirror, and the first one listed stays; monitors
        // that merely overlap are both kept.
        for (auto& o : out) mirror |= (o.x == x.x && o.y == x.y && o.w == x.w && o.h == x.h);
        if (!mirror) out.push_back(x);
      }
      free(r);
    }
  }
  // Alive is asked again because the missing reply may mean that the connection broke; the list
  // then stays empty.
  if (out.empty() && Alive()) {
    out.push_back(X11Monitor{1, 0, 0, screen_->width_in_pixels, screen_->height_in_pixels, true});
  }
  return out;
}

// Without a primary monitor, the one at the root's corner (0, 0) goes before the first in the
// list. The result points into m, so it is valid only while that vector is unchanged; it is null
// for an empty list.
const X11Monitor* X11Link::Main(const std::vector<X11Monitor>& m) {
  for (auto& x : m)
    if (x.primary) return &x;
  for (auto& x : m)
    if (x.x == 0 && x.y == 0) return &x;
  return m.empty() ? nullptr : &m[0];
}

std::vector<Display> X11Link::ToDisplays(const std::vector<X11Monitor>& m) {
  std::vector<Display> out;
  auto* main = Main(m);
  for (auto& x : m) {
    // With the main monitor at x = 1920, one at x = 0 becomes -1920 and the main one 0. For an
    // empty list main is null, but the loop body does not run.
    out.push_back(
        Display{x.id, double(x.x - main->x), double(x.y - main->y), double(x.w), double(x.h), 1});
  }
  return out;
}

namespace {
std::mutex logMu;
std::function<void(const std::string&)>& logSink() {
  static std::function<void(const std::string&)> f;
  return f;
}
}  // namespace

void SetBackendLog(std::function<void(const std::string&)> log) {
  std::lock_guard lock(logMu);
  logSink() = std::move(log);
}

// The sink runs with logMu held, so lines do not interleave, but it must not call BackendLog or
// SetBackendLog itself: the mutex is not recursive.
void BackendLog(const std::string& line) {
  std::lock_guard lock(logMu);
  if (logSink()) {
    logSink()(line);
  } else {
    std::fprintf(stderr, "platform: %s\n", line.c_str());
  }
}

std::string PickedBackend() {
  static std::once_flag once;
  static std::string picked;
  // Callers arriving during the first decision wait for it, and later changes to the environment
  // have no effect. A forced backend is taken without checking that it answers.
  std::call_once(once, [] {
    const char* forced = std::getenv("VZ_PLATFORM_BACKEND");
    if (forced && (std::string(forced) == "x11" || std::string(forced) == "wayland")) {
      picked = forced;
      BackendLog("backend " + picked + " (forced by VZ_PLATFORM_BACKEND)");
      return;
    }
    if (forced && *forced) {
      BackendLog("VZ_PLATFORM_BACKEND=" + std::string(forced) +
                 " is not a backend (x11 or wayland): choosing as without it");
    }
    // On a Wayland session X11 sees only XWayland's own clients: the desktop portal's remote
    // desktop, or GNOME's own interfaces, where they answer, show and control the whole desktop.
    if (WaylandSessionType()) {
      if (PortalAnswers()) {
        picked = "wayland";
        BackendLog("backend wayland (the desktop portal's remote desktop on the session bus)");
        return;
      }
      // Asked only when the portal did not answer. If neither does, a Wayland session falls
      // through to the X11 probe.
      if (MutterAnswers()) {
        picked = "wayland";
        BackendLog("backend wayland (GNOME remote desktop on the session bus)");
        return;
      }
    }
    // Used only to see whether a server answers; the connection closes when this lambda ends.
    X11Link probe;
    if (probe.Connect("")) {
      picked = "x11";
      BackendLog("backend x11 on display " +
                 std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
    } else {
      // Said when a screen is really asked for (NewScreenCapture), not here: the permission
      // checks ask for the backend too, with nothing shared.
      picked = "none";
    }
  });
  return picked;
}

}  // namespace platform
