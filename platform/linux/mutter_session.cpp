/*
 * Drives a GNOME compositor over D-Bus: it records one monitor as a PipeWire stream and sends
 * pointer, keyboard and clipboard requests for the same session. Start creates a remote desktop
 * session, ties a screencast session to it by its id, subscribes to signals, starts it and waits
 * for the stream's node. Signals queue on a private main context and reach their handlers when
 * Poll iterates it, so the owner has to keep calling Poll to receive clipboard events or learn of
 * the end. Handlers record what they learn in a state struct under its mutex. Shared hands one
 * live session to several users through a weak reference.
 */
#include "platform/linux/mutter_session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/linux/session_bus.h"
#include "platform/linux/x11_link.h"

namespace platform {
namespace {

constexpr const char* kRdName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStream = "org.gnome.Mutter.ScreenCast.Stream";
// Bounds each blocking call, so an unresponsive compositor can hold the calling thread for up to
// five seconds per request.
constexpr int kCallTimeoutMs = 5000;
constexpr auto kNodeWait = std::chrono::seconds(5);

// Calls a method; the reply (to be unreffed) or nullptr with why.
GVariant* callSync(GDBusConnection* c, const char* dest, const char* path, const char* iface,
                   const char* method, GVariant* params, const char* replyType, std::string* why) {
  // The call takes over params when they are a fresh floating value, so callers pass g_variant_new
  // results and do not release them. A reply that does not match replyType counts as a failure,
  // which lets callers unpack it without a check of their own.
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      c, dest, path, iface, method, params, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
  // why is written only on failure and may be null, for callers that need no reason.
  if (!r && why) *why = std::string(method) + ": " + (err ? err->message : "failed");
  g_clear_error(&err);
  return r;
}

// Reads one property through the standard Properties interface. The reply wraps the value in a
// variant; the inner value carries its own reference, so the wrapper is released here and the
// caller must unref the result.
GVariant* property(GDBusConnection* c, const char* dest, const char* path, const char* iface,
                   const char* name, std::string* why) {
  GVariant* r = callSync(c, dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface, name), "(v)", why);
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// 32-bit FNV-1a over the bytes of the name. Zero is mapped to 1 because Start reads an id of 0 as
// "no monitor matched yet".
uint32_t connectorId(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char ch : s) h = (h ^ ch) * 16777619u;
  return h == 0 ? 1 : h;
}

}  // namespace

// Either sign is enough: a non-empty WAYLAND_DISPLAY, or a session type of exactly "wayland". An
// empty WAYLAND_DISPLAY counts as unset.
bool WaylandSessionType() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  const char* st = std::getenv("XDG_SESSION_TYPE");
  return (wd && *wd) || (st && std::strcmp(st, "wayland") == 0);
}

// Asks the bus daemon whether both services have an owner instead of calling the services
// themselves, so the check opens no session. A failed query leaves has at FALSE and counts as
// absent.
bool MutterAnswers() {
  auto* c = PrivateSessionBus(nullptr);
  if (!c) return false;
  bool both = true;
  for (const char* name : {kRdName, kScName}) {
    GVariant* r =
        callSync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", name), "(b)", nullptr);
    gboolean has = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    both = both && has;
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return both;
}

// Takes a snapshot of the display layout over a connection of its own, so it needs no session. A
// missing bus, a failed call or a reply of another shape gives an empty list.
std::vector<MutterMonitor> MutterMonitors() {
  std::vector<MutterMonitor> out;
  auto* c = PrivateSessionBus(nullptr);
  if (!c) return out;
  GVariant* r =
      callSync(c, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
               "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, nullptr, nullptr);
  // callSync was given no reply type, so the shape is checked here. The child indexes and formats
  // below rely on it: 1 is the physical monitors, 2 the logical ones, 3 the properties.
  if (r && g_variant_is_of_type(r, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})"
                                                  "a(iiduba(ssss)a{sv})a{sv})"))) {
    GVariant* monitors = g_variant_get_child_value(r, 1);
    GVariant* logical = g_variant_get_child_value(r, 2);
    GVariant* props = g_variant_get_child_value(r, 3);
    // Used when the reply has no layout-mode property, since a failed lookup leaves the variable
    // as it was.
    uint32_t layoutMode = 1;  // logical
    g_variant_lookup(props, "layout-mode", "u", &layoutMode);
    // The current mode's pixel size by connector.
    auto modeOf = [&](const char* connector, int* w, int* h) {
      for (gsize i = 0; i < g_variant_n_children(monitors); i++) {
        GVariant* m = g_variant_get_child_value(monitors, i);
        GVariant* ident = g_variant_get_child_value(m, 0);  // (connector, vendor, product, serial)
        const char* conn = nullptr;
        // "&s" borrows the text from ident, so conn must not be used after ident is released.
        g_variant_get_child(ident, 0, "&s", &conn);
        if (conn && std::strcmp(conn, connector) == 0) {
          GVariant* modes = g_variant_get_child_value(m, 1);
          for (gsize k = 0; k < g_variant_n_children(modes); k++) {
            GVariant* mode = g_variant_get_child_value(modes, k);
            int mw = 0, mh = 0;
            g_variant_get_child(mode, 1, "i", &mw);
            g_variant_get_child(mode, 2, "i", &mh);
            GVariant* mp = g_variant_get_child_value(mode, 6);
            gboolean current = FALSE;
            // A mode without the is-current flag is passed over. If a connector has no current
            // mode, the caller's 0 by 0 stays, and that monitor is left out of the list.
            g_variant_lookup(mp, "is-current", "b", &current);
            if (current) {
              *w = mw;
              *h = mh;
            }
            g_variant_unref(mp);
            g_variant_unref(mode);
          }
          g_variant_unref(modes);
        }
        g_variant_unref(ident);
        g_variant_unref(m);
      }
    };
    for (gsize i = 0; i < g_variant_n_children(logical); i++) {
      GVariant* l = g_variant_get_child_value(logical, i);
      MutterMonitor mm;
      gboolean primary = FALSE;
      g_variant_get_child(l, 0, "i", &mm.x);
      g_variant_get_child(l, 1, "i", &mm.y);
      g_variant_get_child(l, 2, "d", &mm.scale);
      g_variant_get_child(l, 4, "b", &primary);
      mm.primary = primary;
      GVariant* idents = g_variant_get_child_value(l, 5);
      // A logical monitor can cover several connectors, as when screens are mirrored. The first
      // one gives it its name, id and mode size.
      if (g_variant_n_children(idents) > 0) {
        GVariant* ident = g_variant_get_child_value(idents, 0);
        const char* conn = nullptr;
        g_variant_get_child(ident, 0, "&s", &conn);
        mm.connector = conn ? conn : "";
        g_variant_unref(ident);
      }
      g_variant_unref(idents);
      int pw = 0, ph = 0;
      modeOf(mm.connector.c_str(), &pw, &ph);
      // In logical layout the mode's pixels are divided by the scale: 3840x2160 at scale 1.5
      // becomes 2560x1440. In another layout mode the divisor is 1 and the size stays 3840x2160. A
      // scale of 0 or less also gives 1, which avoids a division by zero.
      double s = (layoutMode == 1 && mm.scale > 0) ? mm.scale : 1;
      mm.w = int(std::lround(pw / s));
      mm.h = int(std::lround(ph / s));
      mm.id = connectorId(mm.connector);
      if (mm.w >= 1 && mm.h >= 1) out.push_back(mm);
      g_variant_unref(l);
    }
    g_variant_unref(props);
    g_variant_unref(logical);
    g_variant_unref(monitors);
  }
  if (r) g_variant_unref(r);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return out;
}

// The part shared with the signal handlers, which get its raw address as user data. It sits on the
// heap behind a unique_ptr, so that address holds for the whole life of the session.
struct MutterSession::state {
  GDBusConnection* bus = nullptr;
  GMainContext* ctx = nullptr;
  std::string rdPath, scPath, streamPath;
  // Subscription ids; 0 means not subscribed, which the destructor and OnClipboard test for.
  guint closedSub = 0, nodeSub = 0, ownerSub = 0, selectionSub = 0, transferSub = 0;
  MutterSession::ClipboardEvents clip;  // guarded by mu
  std::mutex mu;  // guards the fields below
  bool closed = false;
  bool gone = false;  // the compositor left the bus
  // 0 until the stream is announced; Start waits for it to change.
  uint32_t node = 0;
  bool started = false;
};

namespace {

// Records the end and nothing more. Poll reads the flag after dispatching and does the reporting,
// outside the handler.
void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) {
  auto* s = static_cast<MutterSession::state*>(data);
  std::lock_guard lock(s->mu);
  s->closed = true;
}

void onOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer data) {
  auto* s = static_cast<MutterSession::state*>(data);
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(params, "(&s&s&s)", &name, &from, &to);
  // The signal also comes when a name gains an owner. Only an empty new owner means that the
  // service left.
  if (to && *to) return;
  std::lock_guard lock(s->mu);
  s->gone = true;
}

// A signal of an unexpected shape stores 0, which Start treats as no node yet, so it goes on
// waiting.
void onNode(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* params, gpointer data) {
  auto* s = static_cast<MutterSession::state*>(data);
  uint32_t node = 0;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) g_variant_get(params, "(u)", &node);
  std::lock_guard lock(s->mu);
  s->node = node;
}

// Turns the signal into a list of MIME types and a flag for whether this session owns the
// selection. The callback is copied under the lock and called after its release, so it may itself
// call OnClipboard, which takes the same mutex.
void onSelectionOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer data) {
  auto* s = static_cast<MutterSession::state*>(data);
  std::function<void(const std::vector<std::string>&, bool)> told;
  {
    std::lock_guard lock(s->mu);
    told = s->clip.ownerChanged;
  }
  if (!told || !g_variant_is_of_type(params, G_VARIANT_TYPE("(a{sv})"))) return;
  GVariant* opts = g_variant_get_child_value(params, 0);
  std::vector<std::string> types;
  // The list is accepted wrapped in a tuple or as a plain array, because a lookup with the wrong
  // type returns null. With neither form present the callback gets an empty list.
  if (GVariant* m = g_variant_lookup_value(opts, "mime-types", G_VARIANT_TYPE("(as)"))) {
    GVariant* list = g_variant_get_child_value(m, 0);
    for (gsize i = 0; i < g_variant_n_children(list); i++) {
      const char* t = nullptr;
      g_variant_get_child(list, i, "&s", &t);
      if (t) types.emplace_back(t);
    }
    g_variant_unref(list);
    g_variant_unref(m);
  } else if (GVariant* a = g_variant_lookup_value(opts, "mime-types", G_VARIANT_TYPE("as"))) {
    for (gsize i = 0; i < g_variant_n_children(a); i++) {
      const char* t = nullptr;
      g_variant_get_child(a, i, "&s", &t);
      if (t) types.emplace_back(t);
    }
    g_variant_unref(a);
  }
  gboolean ours = FALSE;
  // If the key is absent, ours stays FALSE and the selection counts as another's.
  g_variant_lookup(opts, "session-is-owner", "b", &ours);
  g_variant_unref(opts);
  told(types, ours);
}

// Passes on a request for the contents of this session's selection. The serial identifies the
// request and goes back through SelectionWrite and SelectionWriteDone. As above, the callback runs
// without the lock.
void onTransfer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
  auto* s = static_cast<MutterSession::state*>(data);
  std::function<void(const std::string&, uint32_t)> told;
  {
    std::lock_guard lock(s->mu);
    told = s->clip.transfer;
  }
  if (!told || !g_variant_is_of_type(params, G_VARIANT_TYPE("(su)"))) return;
  const char* type = nullptr;
  uint32_t serial = 0;
  g_variant_get(params, "(&su)", &type, &serial);
  told(type ? type : "", serial);
}

// Held by Shared through both the check and the creation of a session.
std::mutex sharedMu;
// The reference is weak so that it keeps no session alive: when the last user lets go, the session
// stops, and the next request makes a new one.
std::weak_ptr<MutterSession>& sharedSession() {
  static std::weak_ptr<MutterSession> w;
  return w;
}

}  // namespace

MutterSession::MutterSession() : s_(std::make_unique<state>()) {}

MutterSession::~MutterSession() {
  if (!s_->bus) return;
  // Stop goes out while the connection is still open, and only if Start got as far as starting the
  // session. Its result does not matter here, so the reply is just released.
  if (s_->started && !s_->rdPath.empty()) {
    if (GVariant* r = callSync(s_->bus, kRdName, s_->rdPath.c_str(), kRdSession, "Stop", nullptr,
                               nullptr, nullptr))
      g_variant_unref(r);
  }
  // The handlers hold a raw pointer to the state, so the subscriptions must end before the state
  // is freed.
  if (s_->closedSub) g_dbus_connection_signal_unsubscribe(s_->bus, s_->closedSub);
  if (s_->nodeSub) g_dbus_connection_signal_unsubscribe(s_->bus, s_->nodeSub);
  if (s_->ownerSub) g_dbus_connection_signal_unsubscribe(s_->bus, s_->ownerSub);
  if (s_->selectionSub) g_dbus_connection_signal_unsubscribe(s_->bus, s_->selectionSub);
  if (s_->transferSub) g_dbus_connection_signal_unsubscribe(s_->bus, s_->transferSub);
  g_dbus_connection_close_sync(s_->bus, nullptr, nullptr);
  g_object_unref(s_->bus);
  // Drop what the unsubscriptions left queued on the private context.
  if (g_main_context_acquire(s_->ctx)) {
    // FALSE keeps each iteration from blocking; the loop ends once nothing is ready.
    while (g_main_context_iteration(s_->ctx, FALSE)) {
    }
    g_main_context_release(s_->ctx);
  }
  g_main_context_unref(s_->ctx);
}

// Each step needs a path or id from the step before it, so the order is fixed. An early return
// drops the only reference to m, and the destructor then closes the bus and, if the session was
// started, stops it first. On success the node is known and the monitor has a nonzero id.
std::shared_ptr<MutterSession> MutterSession::Start(const std::string& connector, bool embedded,
                                                    std::string* why) {
  std::shared_ptr<MutterSession> m(new MutterSession());
  auto* s = m->s_.get();
  m->connector_ = connector;
  m->embedded_ = embedded;
  // A private context keeps the signals out of the application's main loop; they run on the thread
  // that calls Poll.
  s->ctx = g_main_context_new();
  s->bus = PrivateSessionBus(why);
  if (!s->bus) return nullptr;
  auto* c = s->bus;

  GVariant* r = callSync(c, kRdName, kRdPath, kRdName, "CreateSession", nullptr, "(o)", why);
  if (!r) return nullptr;
  const char* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  // path points into the reply, so it is copied before the reply is released.
  s->rdPath = path;
  g_variant_unref(r);

  // The id goes into the screencast session's options below. It links the two sessions, which lets
  // pointer positions refer to the recorded stream.
  GVariant* idv = property(c, kRdName, s->rdPath.c_str(), kRdSession, "SessionId", why);
  if (!idv) return nullptr;
  std::string id =
      g_variant_is_of_type(idv, G_VARIANT_TYPE_STRING) ? g_variant_get_string(idv, nullptr) : "";
  g_variant_unref(idv);

  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "remote-desktop-session-id", g_variant_new_string(id.c_str()));
  // Passing the builder to g_variant_new finishes and clears it, so b must be initialised again
  // before its next use.
  r = callSync(c, kScName, kScPath, kScName, "CreateSession", g_variant_new("(a{sv})", &b), "(o)",
               why);
  if (!r) return nullptr;
  g_variant_get(r, "(&o)", &path);
  s->scPath = path;
  g_variant_unref(r);

  // Cursor modes: 0 hidden, 1 embedded in the pictures, 2 as stream metadata.
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // With mode 2 the cursor is not drawn into the frames, so whoever reads the stream has to draw
  // it from the metadata. Shared sessions use this mode.
  g_variant_builder_add(&b, "{sv}", "cursor-mode", g_variant_new_uint32(embedded ? 1 : 2));
  r = callSync(c, kScName, s->scPath.c_str(), kScSession, "RecordMonitor",
               g_variant_new("(sa{sv})", connector.c_str(), &b), "(o)", why);
  if (!r) return nullptr;
  g_variant_get(r, "(&o)", &path);
  s->streamPath = path;
  g_variant_unref(r);

  // GDBus delivers a signal to the context that was the thread's default when it was subscribed.
  // Without this push the handlers would not run from Poll, and the wait for the node below would
  // time out.
  g_main_context_push_thread_default(s->ctx);
  s->closedSub =
      g_dbus_connection_signal_subscribe(c, kRdName, kRdSession, "Closed", s->rdPath.c_str(),
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onClosed, s, nullptr);
  s->nodeSub = g_dbus_connection_signal_subscribe(c, kScName, kScStream, "PipeWireStreamAdded",
                                                  s->streamPath.c_str(), nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, onNode, s, nullptr);
  s->ownerSub = g_dbus_connection_signal_subscribe(
      c, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kRdName, G_DBUS_SIGNAL_FLAGS_NONE, onOwner, s, nullptr);
  g_main_context_pop_thread_default(s->ctx);

  // Start comes after the subscriptions: the stream may be announced right away, and a signal sent
  // before subscribing would be lost.
  r = callSync(c, kRdName, s->rdPath.c_str(), kRdSession, "Start", nullptr, nullptr, why);
  if (!r) return nullptr;
  g_variant_unref(r);
  s->started = true;

  // Dispatches signals and looks at the state every 5 ms until the node arrives, the session
  // closes or the time runs out. The steady clock keeps a change of the system time from altering
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + kNodeWait;
  for (;;) {
    m->Poll();
    {
      std::lock_guard lock(s->mu);
      // The node is tested before the closed flag, so if both came in one round Start still
      // succeeds, and a later Poll reports the end.
      if (s->node) {
        m->node_ = s->node;
        break;
      }
      if (s->closed) {
        if (why) *why = "the compositor closed the session";
        return nullptr;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      if (why) *why = "no PipeWire stream from the compositor";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // A failure here is not fatal, so no reason is asked for. The size then stays unset and is
  // filled from the display list below.
  GVariant* pv = property(c, kScName, s->streamPath.c_str(), kScStream, "Parameters", nullptr);
  if (pv) {
    g_variant_lookup(pv, "position", "(ii)", &m->mon_.x, &m->mon_.y);
    g_variant_lookup(pv, "size", "(ii)", &m->mon_.w, &m->mon_.h);
    g_variant_unref(pv);
  }
  // The monitor's connector and identity from the display list.
  for (auto& mm : MutterMonitors()) {
    // With a connector given, the monitor of that name matches. With an empty one, the primary
    // matches, or a monitor at the stream's own position while none has been found.
    if ((connector.empty() && mm.primary) || mm.connector == connector ||
        (connector.empty() && mm.x == m->mon_.x && mm.y == m->mon_.y && !m->mon_.id)) {
      m->mon_.id = mm.id;
      m->mon_.connector = mm.connector;
      m->mon_.primary = mm.primary;
      m->mon_.scale = mm.scale;
      // The stream's own size wins; the list fills it only when the stream gave none.
      if (m->mon_.w <= 0) {
        m->mon_.w = mm.w;
        m->mon_.h = mm.h;
      }
    }
  }
  // A connector that is not in the display list still gets a nonzero id, from the name that was
  // asked for.
  if (!m->mon_.id) m->mon_.id = connectorId(connector);
  BackendLog("wayland: mutter session " + s->rdPath + ", stream node " + std::to_string(m->node_) +
             " (" + std::to_string(m->mon_.w) + "x" + std::to_string(m->mon_.h) + ")");
  return m;
}

// Returns the live session if it fits, otherwise starts one. An empty connector accepts whatever
// session is live. The lock is held during Start, so two callers at once cannot create two
// sessions; the second waits and then finds the first one's.
std::shared_ptr<MutterSession> MutterSession::Shared(const std::string& connector,
                                                     std::string* why) {
  std::lock_guard lock(sharedMu);
  auto live = sharedSession().lock();
  if (live && live->Alive() &&
      (connector.empty() || live->Connector() == connector ||
       live->Monitor().connector == connector))
    return live;
  auto made = Start(connector, false, why);
  // A failed start leaves the old reference in place. A session for another connector replaces it
  // here, while the users of the earlier session keep theirs.
  if (made) sharedSession() = made;
  return made;
}

// Runs the queued signal handlers, then returns true while the session lives. If another thread
// holds the context, dispatching is skipped and the flags are still checked.
bool MutterSession::Poll() {
  if (g_main_context_acquire(s_->ctx)) {
    while (g_main_context_iteration(s_->ctx, FALSE)) {
    }
    g_main_context_release(s_->ctx);
  }
  bool busGone = g_dbus_connection_is_closed(s_->bus);
  WaylandEnd why;
  {
    // The lock covers only the reading of the flags and is released before ended is called.
    std::lock_guard lock(s_->mu);
    if (!busGone && !s_->closed && !s_->gone) return true;
    // A lost bus or a departed service outranks a plain close: if the compositor quits and both
    // flags are set, the reason is serviceGone.
    why = busGone || s_->gone ? WaylandEnd::serviceGone : WaylandEnd::compositorClosed;
  }
  // Only a session that was started tells of its end.
  if (s_->started) ended(why);
  return false;
}

// Sends one request to the remote desktop session and waits for the reply, so requests arrive in
// the order they are made. params is a floating GVariant or null and is used up by the call. False
// covers an error reply as well as a timeout.
bool MutterSession::call(const char* method, void* params) {
  GVariant* r = callSync(s_->bus, kRdName, s_->rdPath.c_str(), kRdSession, method,
                         static_cast<GVariant*>(params), nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// The stream path goes along because the position is relative to the recorded monitor, not to the
// whole desktop.
bool MutterSession::PointerTo(double x, double y) {
  return call("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", s_->streamPath.c_str(), x, y));
}

bool MutterSession::PointerButton(int evdevButton, bool down) {
  return call("NotifyPointerButton", g_variant_new("(ib)", evdevButton, gboolean(down)));
}

bool MutterSession::PointerAxis(double dx, double dy, uint32_t flags) {
  return call("NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, flags));
}

// For wheel notches, where PointerAxis takes a continuous distance. The axis is unsigned, while
// the sign of steps carries the direction.
bool MutterSession::PointerAxisDiscrete(uint32_t axis, int steps) {
  return call("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

// Names a physical key, so the character it gives depends on the compositor's keyboard layout.
// KeyboardKeysym names the symbol instead.
bool MutterSession::KeyboardKeycode(uint32_t evdevKey, bool down) {
  return call("NotifyKeyboardKeycode", g_variant_new("(ub)", evdevKey, gboolean(down)));
}

bool MutterSession::KeyboardKeysym(uint32_t keysym, bool down) {
  return call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(down)));
}

}  // namespace platform

namespace platform {

// The callbacks are stored before subscribing, so the first signal already finds them. A second
// call replaces the callbacks and keeps the existing subscriptions, so no event is delivered
// twice.
void MutterSession::OnClipboard(ClipboardEvents events) {
  {
    std::lock_guard lock(s_->mu);
    s_->clip = std::move(events);
  }
  // As in Start, the push ties the handlers to the private context, so clipboard events arrive
  // during Poll.
  g_main_context_push_thread_default(s_->ctx);
  if (!s_->selectionSub)
    s_->selectionSub = g_dbus_connection_signal_subscribe(
        s_->bus, kRdName, kRdSession, "SelectionOwnerChanged", s_->rdPath.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onSelectionOwner, s_.get(), nullptr);
  if (!s_->transferSub)
    s_->transferSub = g_dbus_connection_signal_subscribe(
        s_->bus, kRdName, kRdSession, "SelectionTransfer", s_->rdPath.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onTransfer, s_.get(), nullptr);
  g_main_context_pop_thread_default(s_->ctx);
}

// Sends an empty options dictionary, so enabling offers no content yet; SetSelection does that.
bool MutterSession::EnableClipboard() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  return call("EnableClipboard", g_variant_new("(a{sv})", &b));
}

bool MutterSession::DisableClipboard() { return call("DisableClipboard", nullptr); }

bool MutterSession::SetSelection(const std::vector<std::string>& mimeTypes) {
  // The types go as "as" here, though the owner-changed signal gives them as "(as)".
  GVariantBuilder b, types;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // With no types the key is left out altogether, not sent as an empty array. The second builder
  // is set up only in this branch, where g_variant_builder_end also finishes it.
  if (!mimeTypes.empty()) {
    g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
    for (auto& t : mimeTypes) g_variant_builder_add(&types, "s", t.c_str());
    g_variant_builder_add(&b, "{sv}", "mime-types", g_variant_builder_end(&types));
  }
  return call("SetSelection", g_variant_new("(a{sv})", &b));
}

namespace {

// A call whose reply is one file descriptor ("(h)"); the descriptor or -1.
int fdCall(GDBusConnection* c, const std::string& path, const char* method, GVariant* params) {
  // The reply's "h" is an index into a separate descriptor list, so both go to TakeReplyFd. After
  // a failed call both are still null. The error text is dropped, and callers see just -1.
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      c, kRdName, path.c_str(), kRdSession, method, params, G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  g_clear_error(&err);
  return TakeReplyFd(r, fds);
}

}  // namespace

int MutterSession::SelectionRead(const std::string& mimeType) {
  return fdCall(s_->bus, s_->rdPath, "SelectionRead", g_variant_new("(s)", mimeType.c_str()));
}

// Takes the serial that the transfer callback received. The caller writes the data to the
// descriptor and then reports the outcome with SelectionWriteDone and the same serial.
int MutterSession::SelectionWrite(uint32_t serial) {
  return fdCall(s_->bus, s_->rdPath, "SelectionWrite", g_variant_new("(u)", serial));
}

// Pass false for ok when the data could not be delivered in full, so the compositor learns that
// the transfer failed.
bool MutterSession::SelectionWriteDone(uint32_t serial, bool ok) {
  return call("SelectionWriteDone", g_variant_new("(ub)", serial, gboolean(ok)));
}

}  // namespace platform
