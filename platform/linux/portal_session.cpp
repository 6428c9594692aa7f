/*
 * Opens a remote-desktop session through the XDG desktop portal and sends input and clipboard
 * calls over it. Start takes the portal's steps in order: request makes the calls answered by a
 * Response signal, callSync the plain ones. No loop runs the session's private main context:
 * request, Poll and the destructor drain it, so the handlers run on the draining thread and write
 * to the state under its mutex. Process-wide data, each part under its own mutex, holds the last
 * grant, the last displays, the one running ask and a watcher that caches the portal's presence.
 */
#include "platform/linux/portal_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/linux/session_bus.h"
#include "platform/linux/x11_link.h"

namespace platform {
namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRd = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kSc = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kClip = "org.freedesktop.portal.Clipboard";
constexpr int kCallTimeoutMs = 5000;
constexpr int kStepWaitMs = 10000;         // a step that asks nobody
constexpr int kAskWaitMs = 5 * 60 * 1000;  // the user reading the sharing dialog

// Device types of SelectDevices, source types and cursor modes of SelectSources.
constexpr uint32_t kKeyboard = 1, kPointer = 2;
constexpr uint32_t kMonitor = 1;
constexpr uint32_t kCursorEmbedded = 2, kCursorMetadata = 4;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr size_t kMaxStreams = 16;  // streams of one session taken from the portal's answer

// The portal is started by the bus when it is installed but not running yet.
GVariant* callSync(GDBusConnection* c, const char* iface, const char* method, GVariant* params,
                   const char* replyType, std::string* why, const char* path = kPath,
                   GUnixFDList** fdsOut = nullptr) {
  // GLib turns a reply that does not match replyType into an error, so callers may unpack a
  // non-null reply without checking its type; a null replyType takes any reply. A floating params
  // is used up by the call, and the returned reply belongs to the caller.
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      c, kName, path, iface, method, params, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, fdsOut, nullptr, &err);
  if (!r && why) *why = std::string(method) + ": " + (err ? err->message : "failed");
  g_clear_error(&err);
  return r;
}

// Tells a property that is 0 from one that could not be read: ok is true only when the call
// succeeded and the value is a uint32. The type is tested first because g_variant_get_uint32 may
// not be called on another type.
uint32_t uintProperty(GDBusConnection* c, const char* iface, const char* name, bool* ok) {
  GVariant* r = callSync(c, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface, name), "(v)", nullptr);
  *ok = false;
  if (!r) return 0;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  uint32_t out = 0;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    out = g_variant_get_uint32(v);
    *ok = true;
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// A 32-bit FNV-1a hash. 0 is turned into 1 because Start takes an id of 0 to mean that the monitor
// has none yet.
uint32_t hashOf(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char ch : s) h = (h ^ ch) * 16777619u;
  return h == 0 ? 1 : h;
}

// The grant and its store.
std::mutex grantMu;
// Callers hold grantMu for as long as they use the reference; the same goes for grantSave.
PortalGrant& grantNow() {
  static PortalGrant g;
  return g;
}
std::function<void(const PortalGrant&)>& grantSave() {
  static std::function<void(const PortalGrant&)> f;
  return f;
}

// Replaces the grant and hands it to the store while grantMu is still held, so saves happen in the
// order of the changes. The store's function must therefore not call CurrentPortalGrant or
// SetPortalGrantStore, which take the same mutex.
void setGrant(const PortalGrant& g) {
  std::lock_guard lock(grantMu);
  grantNow() = g;
  if (grantSave()) grantSave()(g);
}

// Guards the monitor list of the session that started last; the list outlives that session.
std::mutex lastMu;
std::vector<MutterMonitor>& lastDisplays() {
  static std::vector<MutterMonitor> d;
  return d;
}

// Guards asking; askDone is notified when asking goes back to false.
std::mutex askMu;
std::condition_variable askDone;
bool asking = false;

std::atomic<uint32_t> tokenSerial{0};
// The first token of process 1234 is "vz1234_1". The counter keeps tokens apart within the
// process, and the characters used are ones an object path element may hold, since the token ends
// a request's path.
std::string newToken() {
  return "vz" + std::to_string(getpid()) + "_" + std::to_string(++tokenSerial);
}

}  // namespace

// The signal handlers get a bare pointer to this struct, so it has to stay in place until they are
// unsubscribed.
struct PortalSession::state {
  GDBusConnection* bus = nullptr;
  GMainContext* ctx = nullptr;
  std::string sender;   // the unique name as the portal's object paths spell it
  std::string session;  // the session's object path
  guint closedSub = 0, ownerSub = 0, selectionSub = 0, transferSub = 0;
  // Owned here and closed by the destructor; PipeWireFd hands out duplicates.
  int pwFd = -1;
  bool clipboard = false;  // the portal enabled the session's clipboard at Start
  std::mutex mu;  // guards the fields below
  WaylandSession::ClipboardEvents clip;
  bool closed = false;
  WaylandEnd why = WaylandEnd::portalClosed;
  // The answer of the request being waited for.
  std::string waitingPath;
  bool answered = false;
  uint32_t code = 2;
  // Holds a reference from onResponse until request passes it to its caller.
  GVariant* results = nullptr;
};

namespace {

void onResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
  auto* s = static_cast<PortalSession::state*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  std::lock_guard lock(s->mu);
  // Takes the first answer on the awaited path only; a late answer to an earlier request has
  // another path and is dropped.
  if (s->answered || s->waitingPath != path) return;
  s->answered = true;
  g_variant_get(params, "(u@a{sv})", &s->code, &s->results);
}

void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) {
  auto* s = static_cast<PortalSession::state*>(data);
  std::lock_guard lock(s->mu);
  // The first reason for the end is kept, whichever signal or Poll finds a later one.
  if (!s->closed) s->why = WaylandEnd::portalClosed;
  s->closed = true;
}

void onOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer data) {
  auto* s = static_cast<PortalSession::state*>(data);
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(params, "(&s&s&s)", &name, &from, &to);
  // The third string is the new owner; only a name left without one ends the session.
  if (to && *to) return;
  std::lock_guard lock(s->mu);
  if (!s->closed) s->why = WaylandEnd::serviceGone;
  s->closed = true;
}

// Dispatches what is ready without blocking. When another thread holds the context, acquire fails
// and this returns at once, leaving the events to that thread.
void drain(GMainContext* ctx) {
  if (g_main_context_acquire(ctx)) {
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_release(ctx);
  }
}

// The clipboard's signals: (o session, a{sv} options) and (o session, s type, u serial); the
// session is an object path, which a match on the first argument does not see, so it is
// compared here.
void onSelectionOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
  auto* s = static_cast<PortalSession::state*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sv})"))) return;
  const char* session = nullptr;
  GVariant* opts = nullptr;
  g_variant_get(params, "(&o@a{sv})", &session, &opts);
  // The callback is copied under the lock and called after it is released, so it may call back
  // into methods that take the same mutex, such as OnClipboard. It stays empty when the signal
  // belongs to another session, and then nothing is called.
  std::function<void(const std::vector<std::string>&, bool)> told;
  {
    std::lock_guard lock(s->mu);
    if (s->session == (session ? session : "")) told = s->clip.ownerChanged;
  }
  std::vector<std::string> types;
  // Without a "mime_types" entry the list stays empty, and the callback is still told.
  if (GVariant* a = g_variant_lookup_value(opts, "mime_types", G_VARIANT_TYPE("as"))) {
    for (gsize i = 0; i < g_variant_n_children(a); i++) {
      const char* t = nullptr;
      g_variant_get_child(a, i, "&s", &t);
      if (t) types.emplace_back(t);
    }
    g_variant_unref(a);
  }
  // Stays FALSE when the option is absent, so the selection then counts as somebody else's.
  gboolean ours = FALSE;
  g_variant_lookup(opts, "session_is_owner", "b", &ours);
  g_variant_unref(opts);
  if (told) told(types, ours);
}

void onTransfer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
  auto* s = static_cast<PortalSession::state*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osu)"))) return;
  const char* session = nullptr;
  const char* type = nullptr;
  uint32_t serial = 0;
  // The "&" forms point into params and hold only while the handler runs.
  g_variant_get(params, "(&o&su)", &session, &type, &serial);
  std::function<void(const std::string&, uint32_t)> told;
  {
    std::lock_guard lock(s->mu);
    // As in onSelectionOwner, copied here and called without the lock.
    if (s->session == (session ? session : "")) told = s->clip.transfer;
  }
  if (told) told(type ? type : "", serial);
}

// Makes one portal request: subscribes to the answer on the request's path, calls the method
// (whose options get the handle token) and waits for the Response. The answer's code (0
// success, 1 declined, 2 ended otherwise) and results (to be unreffed), or false with why.
bool request(PortalSession::state* s, const char* iface, const char* method, GVariant* head,
             GVariantBuilder* opts, int waitMs, uint32_t* code, GVariant** results,
             std::string* why) {
  // The answer's path is worked out before the call, so that the subscription is in place before
  // the portal can answer. With sender "1_42" and token "vz1234_1" it is
  // "/org/freedesktop/portal/desktop/request/1_42/vz1234_1".
  std::string token = newToken();
  g_variant_builder_add(opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  std::string path = std::string(kPath) + "/request/" + s->sender + "/" + token;
  {
    // Clears the last request's answer; the state has room for one, so requests of a session must
    // follow one another.
    std::lock_guard lock(s->mu);
    s->waitingPath = path;
    s->answered = false;
    s->results = nullptr;
  }
  // GLib delivers a subscription's signals to the context that was the thread's default when
  // subscribing; this makes it the session's own, which drain runs.
  g_main_context_push_thread_default(s->ctx);
  guint sub =
      g_dbus_connection_signal_subscribe(s->bus, kName, kRequest, "Response", path.c_str(), nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onResponse, s, nullptr);
  g_main_context_pop_thread_default(s->ctx);

  // The parameters: the fixed head values, then the options.
  GVariantBuilder tuple;
  // A head of "(o)" and the options become "(oa{sv})"; a null head gives "(a{sv})". Both head and
  // the contents of opts are used up here, while the builder itself stays the caller's to unref.
  g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
  if (head) {
    GVariantIter it;
    g_variant_iter_init(&it, head);
    while (GVariant* v = g_variant_iter_next_value(&it)) {
      g_variant_builder_add_value(&tuple, v);
      g_variant_unref(v);
    }
    g_variant_unref(head);
  }
  g_variant_builder_add_value(&tuple, g_variant_builder_end(opts));
  GVariant* r = callSync(s->bus, iface, method, g_variant_builder_end(&tuple), "(o)", why);
  bool ok = r != nullptr;
  if (r) {
    // An older portal answers on a path of its own choosing.
    const char* handle = nullptr;
    g_variant_get(r, "(&o)", &handle);
    if (handle && path != handle) {
      g_dbus_connection_signal_unsubscribe(s->bus, sub);
      path = handle;
      {
        std::lock_guard lock(s->mu);
        s->waitingPath = path;
      }
      g_main_context_push_thread_default(s->ctx);
      sub = g_dbus_connection_signal_subscribe(s->bus, kName, kRequest, "Response", path.c_str(),
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse, s,
                                               nullptr);
      g_main_context_pop_thread_default(s->ctx);
    }
    g_variant_unref(r);
  }
  // Counted from the method's reply, so the time callSync took comes on top of waitMs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (ok) {
    drain(s->ctx);
    {
      std::lock_guard lock(s->mu);
      // Looked at before the closed bus and the deadline, so an answer that has already been
      // dispatched wins over both. An answer without results becomes an empty dictionary, which
      // lets callers look up and unref without a null check.
      if (s->answered) {
        *code = s->code;
        *results = s->results ? s->results : g_variant_ref_sink(g_variant_new("a{sv}", nullptr));
        // The reference now belongs to the caller.
        s->results = nullptr;
        break;
      }
    }
    if (g_dbus_connection_is_closed(s->bus)) {
      if (why) *why = "the session bus went away";
      ok = false;
    } else if (std::chrono::steady_clock::now() > deadline) {
      if (why) *why = std::string(method) + ": no answer from the portal";
      // The portal drops a request that is closed.
      if (GVariant* c =
              callSync(s->bus, kRequest, "Close", nullptr, nullptr, nullptr, path.c_str()))
        g_variant_unref(c);
      ok = false;
    } else {
      // Nothing wakes this loop when a signal comes in, so the context is drained again every 5
      // ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  g_dbus_connection_signal_unsubscribe(s->bus, sub);
  std::lock_guard lock(s->mu);
  // No signal carries an empty path, so a Response that still turns up is ignored by onResponse.
  s->waitingPath.clear();
  return ok;
}

// request ends the builder's contents, but the builder is on the heap and each caller unrefs it
// afterwards, whether the request worked or not.
GVariantBuilder* newOptions() {
  auto* b = g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
  return b;
}

}  // namespace

namespace {

// Whether the portal offers its remote-desktop interface, asked on a connection; false
// without an answer.
bool offersRemoteDesktop(GDBusConnection* c) {
  bool ok = false;
  uintProperty(c, kRd, "version", &ok);
  return ok;
}

// The portal's presence as last read: asked once per session bus, then again on a thread of
// its own each time the portal's name changes owner, so that a read (the permission checks
// run on the interface's thread) makes no D-Bus call. A bus that went away, or another bus
// (a new session bus address), is asked again at the next read.
struct portalWatch {
  std::string address;  // the session bus watched
  GDBusConnection* bus = nullptr;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  // Atomic because the watcher's thread writes it without watchMu.
  std::atomic<bool> answer{false};
  std::atomic<uint64_t> reads{0};  // answers read from the bus

  static void onOwner(GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
    auto* w = static_cast<portalWatch*>(data);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(params, "(&s&s&s)", &name, &before, &after);
    // A portal that left is not started again by asking.
    w->answer = after && *after && offersRemoteDesktop(c);
    w->reads++;
  }

  // The thread uses the loop, the context and the connection, so it is joined before they are
  // released. Resetting the fields lets start run again, and a watch that was never started passes
  // through with nothing to do.
  void stop() {
    if (loop) g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
    bus = nullptr;
    loop = nullptr;
    ctx = nullptr;
    address.clear();
  }

  // Expects a watch that is new or stopped. Without a connection the answer is false and bus stays
  // null, which makes the next PortalAnswers try again.
  void start(const std::string& addr) {
    address = addr;
    bus = PrivateSessionBus(nullptr);
    if (!bus) {
      answer = false;
      return;
    }
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    // Subscribed before the first question is asked, so an owner change in between is not lost: it
    // waits in the context until the thread runs the loop.
    g_main_context_push_thread_default(ctx);
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", kName,
                                       G_DBUS_SIGNAL_FLAGS_NONE, onOwner, this, nullptr);
    g_main_context_pop_thread_default(ctx);
    answer = offersRemoteDesktop(bus);
    reads++;
    thread = std::thread([this] {
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
  }
};

// Serialises starting and stopping the watch.
std::mutex watchMu;
portalWatch& theWatch() {
  static auto* w = new portalWatch;  // lives to the end of the process, as its thread
  return *w;
}

std::string sessionBusAddress() {
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string out = addr ? addr : "";
  g_free(addr);
  return out;
}

}  // namespace

// Usually just reads the cached answer. The first read, and one after the bus closed or its
// address changed, starts the watch anew and blocks while it asks the portal.
bool PortalAnswers() {
  std::string addr = sessionBusAddress();
  std::lock_guard lock(watchMu);
  portalWatch& w = theWatch();
  bool current = w.bus && w.address == addr && !g_dbus_connection_is_closed(w.bus);
  if (!current) {
    w.stop();
    if (!addr.empty()) w.start(addr);
    else w.answer = false;
  }
  return w.answer;
}

// Takes no lock, as the counter is atomic. A count that stays the same between two reads shows
// that the cached answer was used.
uint64_t PortalAnswerReads() { return theWatch().reads.load(); }

// Empty until a session has started; later it keeps the last started session's monitors, even
// after that session ended.
std::vector<MutterMonitor> LastPortalDisplays() {
  std::lock_guard lock(lastMu);
  return lastDisplays();
}

PortalGrant CurrentPortalGrant() {
  std::lock_guard lock(grantMu);
  return grantNow();
}

// The initial grant is put in place without calling save, since it comes from the store's side.
void SetPortalGrantStore(const PortalGrant& initial, std::function<void(const PortalGrant&)> save) {
  std::lock_guard lock(grantMu);
  grantNow() = initial;
  grantSave() = std::move(save);
}

// Returns at once and leaves the asking to a thread of its own; false means an ask is already
// running.
bool AskPortal() {
  {
    std::lock_guard lock(askMu);
    if (asking) return false;
    asking = true;
  }
  std::thread([] {
    PortalSession::Outcome outcome;
    std::string why;
    // No restore token is offered here, and the user gets up to five minutes to answer. A refusal
    // is logged by Start itself, so only the other failures are logged below.
    auto s = PortalSession::Start(false, kAskWaitMs, &outcome, &why);
    if (!s && outcome == PortalSession::Outcome::failed) BackendLog("wayland: portal: " + why);
    // Only the grant is wanted, and Start has recorded it by now. The session is dropped before
    // asking is cleared, and outside askMu, because its destructor makes a blocking D-Bus call.
    s.reset();
    std::lock_guard lock(askMu);
    asking = false;
    askDone.notify_all();
  }).detach();
  return true;
}

bool PortalAsking() {
  std::lock_guard lock(askMu);
  return asking;
}

// True as soon as no ask is running, so at once when there was none; false when the time ran out
// first. The predicate also covers spurious wakeups.
bool WaitPortalAsked(int milliseconds) {
  std::unique_lock lock(askMu);
  return askDone.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return !asking; });
}

PortalSession::PortalSession() : s_(std::make_unique<state>()) {}

PortalSession::~PortalSession() {
  if (s_->pwFd >= 0) ::close(s_->pwFd);
  // Without a connection there is no session and no subscription, so only the context is left to
  // release.
  if (!s_->bus) {
    if (s_->ctx) g_main_context_unref(s_->ctx);
    return;
  }
  bool closed;
  {
    std::lock_guard lock(s_->mu);
    closed = s_->closed;
  }
  // A session the portal has already closed, or whose portal has gone, is not closed again.
  if (!closed && !s_->session.empty()) {
    if (GVariant* r =
            callSync(s_->bus, kSession, "Close", nullptr, nullptr, nullptr, s_->session.c_str()))
      g_variant_unref(r);
  }
  // The handlers hold a pointer to the state, so they are removed before it is freed. The drain
  // after the connection is closed dispatches what GLib still has queued on the context before the
  // context is released.
  if (s_->closedSub) g_dbus_connection_signal_unsubscribe(s_->bus, s_->closedSub);
  if (s_->ownerSub) g_dbus_connection_signal_unsubscribe(s_->bus, s_->ownerSub);
  if (s_->selectionSub) g_dbus_connection_signal_unsubscribe(s_->bus, s_->selectionSub);
  if (s_->transferSub) g_dbus_connection_signal_unsubscribe(s_->bus, s_->transferSub);
  g_dbus_connection_close_sync(s_->bus, nullptr, nullptr);
  g_object_unref(s_->bus);
  drain(s_->ctx);
  g_main_context_unref(s_->ctx);
}

std::shared_ptr<PortalSession> PortalSession::Start(bool restore, int answerWaitMs,
                                                    Outcome* outcome, std::string* why) {
  *outcome = Outcome::failed;
  // From here on an early return is enough to clean up: dropping p runs the destructor, which
  // closes whatever has been opened so far.
  std::shared_ptr<PortalSession> p(new PortalSession());
  auto* s = p->s_.get();
  s->ctx = g_main_context_new();
  s->bus = PrivateSessionBus(why);
  if (!s->bus) return nullptr;
  // ":1.42" is spelled "1_42" in the portal's object paths.
  std::string sender = g_dbus_connection_get_unique_name(s->bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  s->sender = sender;

  uint32_t code = 0;
  GVariant* results = nullptr;

  // The session.
  std::string sessionToken = newToken();
  GVariantBuilder* o = newOptions();
  g_variant_builder_add(o, "{sv}", "session_handle_token",
                        g_variant_new_string(sessionToken.c_str()));
  bool ok = request(s, kRd, "CreateSession", nullptr, o, kStepWaitMs, &code, &results, why);
  g_variant_builder_unref(o);
  if (!ok) return nullptr;
  // The handle comes as a string, or from some portals as an object path.
  GVariant* handle =
      code == 0 ? g_variant_lookup_value(results, "session_handle", nullptr) : nullptr;
  if (handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                 g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)))
    s->session = g_variant_get_string(handle, nullptr);
  if (handle) g_variant_unref(handle);
  g_variant_unref(results);
  // The handle goes into "o" values later, and GLib demands a valid object path there. It is
  // cleared on failure so that the destructor does not try to close it.
  if (s->session.empty() || !g_variant_is_object_path(s->session.c_str())) {
    s->session.clear();
    if (why) *why = "CreateSession: the portal made no session";
    return nullptr;
  }
  g_main_context_push_thread_default(s->ctx);
  // Subscribed before the remaining steps, so that an end during the sharing dialog is recorded
  // and the first Poll reports it.
  s->closedSub =
      g_dbus_connection_signal_subscribe(s->bus, kName, kSession, "Closed", s->session.c_str(),
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onClosed, s, nullptr);
  s->ownerSub = g_dbus_connection_signal_subscribe(
      s->bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kName, G_DBUS_SIGNAL_FLAGS_NONE, onOwner, s, nullptr);
  g_main_context_pop_thread_default(s->ctx);

  // The keyboard and pointer, kept until revoked; the token of the last session, when asked.
  PortalGrant before = CurrentPortalGrant();
  o = newOptions();
  // The types are bits: keyboard 1 and pointer 2 ask for 3.
  g_variant_builder_add(o, "{sv}", "types", g_variant_new_uint32(kKeyboard | kPointer));
  g_variant_builder_add(o, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
  if (restore && !before.token.empty())
    g_variant_builder_add(o, "{sv}", "restore_token", g_variant_new_string(before.token.c_str()));
  ok = request(s, kRd, "SelectDevices", g_variant_new("(o)", s->session.c_str()), o, kStepWaitMs,
               &code, &results, why);
  g_variant_builder_unref(o);
  if (!ok) return nullptr;
  g_variant_unref(results);
  if (code != 0) {
    if (why) *why = "SelectDevices: the portal refused";
    return nullptr;
  }

  // The monitors (the user picks which), the cursor as metadata where the portal offers it.
  bool have = false;
  uint32_t modes = uintProperty(s->bus, kSc, "AvailableCursorModes", &have);
  // The modes are bits. 7 holds 4, so metadata is chosen; 3 does not, so the cursor is embedded.
  // When the property cannot be read, metadata is asked for all the same.
  uint32_t cursor = (!have || (modes & kCursorMetadata)) ? kCursorMetadata : kCursorEmbedded;
  o = newOptions();
  g_variant_builder_add(o, "{sv}", "types", g_variant_new_uint32(kMonitor));
  g_variant_builder_add(o, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  g_variant_builder_add(o, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
  ok = request(s, kSc, "SelectSources", g_variant_new("(o)", s->session.c_str()), o, kStepWaitMs,
               &code, &results, why);
  g_variant_builder_unref(o);
  if (!ok) return nullptr;
  g_variant_unref(results);
  if (code != 0) {
    if (why) *why = "SelectSources: the portal refused";
    return nullptr;
  }

  // The clipboard, where the portal offers it: asked for before Start.
  bool clipOffered = false;
  // Only whether the property can be read matters, not which version it gives.
  uintProperty(s->bus, kClip, "version", &clipOffered);
  if (clipOffered) {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    // A failure here is logged and the session goes on without a clipboard; whether it was enabled
    // is read from the answer to Start.
    std::string ignored;
    if (GVariant* r = callSync(s->bus, kClip, "RequestClipboard",
                               g_variant_new("(oa{sv})", s->session.c_str(), &none), nullptr,
                               &ignored))
      g_variant_unref(r);
    else
      BackendLog("wayland: portal: " + ignored);
  }

  // Start: the sharing dialog, unless the portal knows the token.
  o = newOptions();
  ok = request(s, kRd, "Start", g_variant_new("(os)", s->session.c_str(), ""), o, answerWaitMs,
               &code, &results, why);
  g_variant_builder_unref(o);
  if (!ok) return nullptr;
  // Codes 1 and 2 are both recorded as a refusal, which also replaces the stored restore token
  // with an empty one.
  if (code != 0) {
    g_variant_unref(results);
    setGrant(PortalGrant{PortalGrantState::refused, "", 0});
    *outcome = Outcome::refused;
    if (why) *why = "the desktop's sharing dialog was declined";
    BackendLog("wayland: portal: the sharing dialog was declined (response " +
               std::to_string(code) + ")");
    return nullptr;
  }
  PortalGrant granted{PortalGrantState::granted, "", 0};
  // A lookup leaves its target alone when the key is absent or of another type, so devices then
  // stays 0.
  g_variant_lookup(results, "devices", "u", &granted.devices);
  gboolean clip = FALSE;
  if (g_variant_lookup(results, "clipboard_enabled", "b", &clip)) s->clipboard = clip;
  const char* token = nullptr;
  // The string points into results, so it is copied before results is released. When no token
  // comes, the stored one becomes empty.
  if (g_variant_lookup(results, "restore_token", "&s", &token) && token) granted.token = token;
  GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  // At most sixteen streams are read; without a "streams" entry the loop does not run, and the
  // check below fails the start.
  size_t n = streams ? std::min<size_t>(g_variant_n_children(streams), kMaxStreams) : 0;
  for (size_t i = 0; i < n; i++) {
    WaylandStream st;
    GVariant* props = nullptr;
    g_variant_get_child(streams, i, "(u@a{sv})", &st.node, &props);
    g_variant_lookup(props, "position", "(ii)", &st.monitor.x, &st.monitor.y);
    g_variant_lookup(props, "size", "(ii)", &st.monitor.w, &st.monitor.h);
    g_variant_unref(props);
    // A stream with node 0 is skipped.
    if (st.node) p->streams_.push_back(st);
  }
  if (streams) g_variant_unref(streams);
  g_variant_unref(results);
  // Recorded before the steps that can still fail, so the user's consent and the new token are
  // kept even when this session does not start.
  setGrant(granted);
  if (p->streams_.empty()) {
    if (why) *why = "Start: the portal gave no stream";
    return nullptr;
  }

  // The PipeWire remote the stream is read from.
  GUnixFDList* fds = nullptr;
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  GVariant* r =
      callSync(s->bus, kSc, "OpenPipeWireRemote",
               g_variant_new("(oa{sv})", s->session.c_str(), &opts), "(h)", why, kPath, &fds);
  if (r) {
    int index = -1;
    g_variant_get(r, "(h)", &index);
    // The reply's "h" is an index into the descriptor list, not a descriptor. g_unix_fd_list_get
    // returns a duplicate, so releasing the list below leaves pwFd open.
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
      s->pwFd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(r);
  }
  if (fds) g_object_unref(fds);
  if (s->pwFd < 0) {
    // Without a reply callSync has already said why, and its message is kept.
    if (why && r) *why = "OpenPipeWireRemote: no descriptor";
    return nullptr;
  }

  // The monitors' identity from the compositor's display list, where it answers; else their
  // place names them, and the one at the desktop's corner (or the first) is the primary.
  auto mons = MutterMonitors();
  bool primary = false;
  for (auto& st : p->streams_) {
    MutterMonitor& m = st.monitor;
    for (auto& mm : mons) {
      // A monitor is matched by its position alone, as the portal's stream properties read here
      // hold no connector.
      if (mm.x != m.x || mm.y != m.y) continue;
      m.id = mm.id;
      m.connector = mm.connector;
      m.primary = mm.primary;
      m.scale = mm.scale;
      // The portal's own size wins; the compositor's fills in only where none was given.
      if (m.w <= 0) {
        m.w = mm.w;
        m.h = mm.h;
      }
    }
    // A monitor at 1920,0 gets the hash of "portal:1920,0", so its id stays the same from one
    // session to the next while it keeps its place.
    if (!m.id) m.id = hashOf("portal:" + std::to_string(m.x) + "," + std::to_string(m.y));
    primary = primary || m.primary;
  }
  if (!primary) {
    // With streams at 1920,0 and 0,0 the second becomes the primary; with none at 0,0 it is the
    // first. The pointer goes into streams_, which is not resized after this.
    WaylandStream* corner = &p->streams_[0];
    for (auto& st : p->streams_)
      if (st.monitor.x == 0 && st.monitor.y == 0) corner = &st;
    corner->monitor.primary = true;
  }
  // Node, Monitor and PointerTo go by the first stream, which need not be the primary monitor.
  p->node_ = p->streams_[0].node;
  p->mon_ = p->streams_[0].monitor;
  {
    std::lock_guard lock(lastMu);
    lastDisplays() = p->Displays();
  }
  *outcome = Outcome::started;
  BackendLog("wayland: portal session " + s->session + ", " + std::to_string(p->streams_.size()) +
             " stream(s), the first node " + std::to_string(p->node_) + " (" +
             std::to_string(p->mon_.w) + "x" + std::to_string(p->mon_.h) + ")" +
             (restore && !before.token.empty() ? ", restored" : ""));
  return p;
}

std::vector<MutterMonitor> PortalSession::Displays() const {
  std::vector<MutterMonitor> out;
  for (auto& st : streams_) out.push_back(st.monitor);
  return out;
}

// Each call gives a new close-on-exec descriptor, numbered 3 or higher, that the caller closes; -1
// when there is none. Closing it does not touch the session's own.
int PortalSession::PipeWireFd() { return s_->pwFd >= 0 ? fcntl(s_->pwFd, F_DUPFD_CLOEXEC, 3) : -1; }

// Signals are dispatched first, so that a reason the portal gave is recorded before the closed
// connection is looked at; that alone counts as serviceGone.
bool PortalSession::Poll() {
  drain(s_->ctx);
  bool gone = g_dbus_connection_is_closed(s_->bus);
  WaylandEnd why;
  {
    std::lock_guard lock(s_->mu);
    if (gone && !s_->closed) s_->why = WaylandEnd::serviceGone;
    s_->closed = s_->closed || gone;
    if (!s_->closed) return true;
    why = s_->why;
  }
  // Called without the mutex held; every later Poll comes here again with the same reason.
  ended(why);
  return false;
}

// Sends one input call and waits for its reply, for five seconds at most. params is a GVariant
// tuple, used up by the call when floating.
bool PortalSession::call(const char* method, void* params) {
  GVariant* r = callSync(s_->bus, kRd, method, static_cast<GVariant*>(params), nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

namespace {
// A floating empty dictionary; the "@a{sv}" in the caller's g_variant_new takes it over, so it
// needs no unref.
GVariant* noOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }
}  // namespace

bool PortalSession::PointerTo(double x, double y) { return PointerToOn(node_, x, y); }

// x and y are relative to the stream with this node, so a session with several monitors needs the
// node of the one meant.
bool PortalSession::PointerToOn(uint32_t node, double x, double y) {
  return call("NotifyPointerMotionAbsolute",
              g_variant_new("(o@a{sv}udd)", s_->session.c_str(), noOptions(), node, x, y));
}

bool PortalSession::PointerButton(int evdevButton, bool down) {
  return call("NotifyPointerButton", g_variant_new("(o@a{sv}iu)", s_->session.c_str(), noOptions(),
                                                   evdevButton, down ? 1u : 0u));
}

bool PortalSession::PointerAxis(double dx, double dy, uint32_t flags) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // Only the lowest bit of flags is read: it marks the end of a scroll movement. Other bits are
  // ignored.
  if (flags & 1u) g_variant_builder_add(&b, "{sv}", "finish", g_variant_new_boolean(TRUE));
  return call("NotifyPointerAxis", g_variant_new("(oa{sv}dd)", s_->session.c_str(), &b, dx, dy));
}

bool PortalSession::PointerAxisDiscrete(uint32_t axis, int steps) {
  return call("NotifyPointerAxisDiscrete",
              g_variant_new("(o@a{sv}ui)", s_->session.c_str(), noOptions(), axis, steps));
}

bool PortalSession::KeyboardKeycode(uint32_t evdevKey, bool down) {
  // The portal takes key codes and keysyms as signed integers, hence the int casts here and in
  // KeyboardKeysym.
  return call("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", s_->session.c_str(),
                                                     noOptions(), int(evdevKey), down ? 1u : 0u));
}

bool PortalSession::KeyboardKeysym(uint32_t keysym, bool down) {
  return call("NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", s_->session.c_str(), noOptions(),
                                                    int(keysym), down ? 1u : 0u));
}

// The callbacks are stored before subscribing, so the first signal finds them. Calling this again
// swaps the callbacks and keeps the subscriptions; the handlers run when Poll or request drains
// the context.
void PortalSession::OnClipboard(ClipboardEvents events) {
  {
    std::lock_guard lock(s_->mu);
    s_->clip = std::move(events);
  }
  if (!s_->bus) return;
  g_main_context_push_thread_default(s_->ctx);
  if (!s_->selectionSub)
    s_->selectionSub = g_dbus_connection_signal_subscribe(
        s_->bus, kName, kClip, "SelectionOwnerChanged", kPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onSelectionOwner, s_.get(), nullptr);
  if (!s_->transferSub)
    s_->transferSub = g_dbus_connection_signal_subscribe(
        s_->bus, kName, kClip, "SelectionTransfer", kPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onTransfer, s_.get(), nullptr);
  g_main_context_pop_thread_default(s_->ctx);
}

// The portal enables the clipboard at Start or never; giving it up is not offered there.
bool PortalSession::EnableClipboard() { return s_->clipboard; }

// Only drops the callbacks: the subscriptions stay, and the handlers find nothing to call until
// OnClipboard sets new ones.
bool PortalSession::DisableClipboard() {
  std::lock_guard lock(s_->mu);
  s_->clip = {};
  return s_->clipboard;
}

bool PortalSession::SetSelection(const std::vector<std::string>& mimeTypes) {
  // Start sets this flag before it hands the session out and nothing changes it later, so it is
  // read without the mutex.
  if (!s_->clipboard) return false;
  GVariantBuilder b, types;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
  // Offers the types only; the data is sent later through SelectionWrite, when a transfer is asked
  // for.
  for (auto& t : mimeTypes) g_variant_builder_add(&types, "s", t.c_str());
  g_variant_builder_add(&b, "{sv}", "mime_types", g_variant_builder_end(&types));
  GVariant* r = callSync(s_->bus, kClip, "SetSelection",
                         g_variant_new("(oa{sv})", s_->session.c_str(), &b), nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

namespace {

// A clipboard call whose reply is one file descriptor ("(h)"); the descriptor or -1.
int fdCall(GDBusConnection* c, const char* method, GVariant* params) {
  GUnixFDList* fds = nullptr;
  GVariant* r = callSync(c, kClip, method, params, "(h)", nullptr, kPath, &fds);
  return TakeReplyFd(r, fds);
}

}  // namespace

// The descriptor from which the selection's data in this type is read, or -1.
int PortalSession::SelectionRead(const std::string& mimeType) {
  if (!s_->clipboard) return -1;
  return fdCall(s_->bus, "SelectionRead",
                g_variant_new("(os)", s_->session.c_str(), mimeType.c_str()));
}

// The serial is the one the transfer callback got; the data is written to the returned descriptor,
// and SelectionWriteDone then ends the transfer.
int PortalSession::SelectionWrite(uint32_t serial) {
  if (!s_->clipboard) return -1;
  return fdCall(s_->bus, "SelectionWrite", g_variant_new("(ou)", s_->session.c_str(), serial));
}

// Uses the same serial as SelectionWrite, and ok tells the portal whether the data was written in
// full.
bool PortalSession::SelectionWriteDone(uint32_t serial, bool ok) {
  if (!s_->clipboard) return false;
  GVariant* r =
      callSync(s_->bus, kClip, "SelectionWriteDone",
               g_variant_new("(oub)", s_->session.c_str(), serial, gboolean(ok)), nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace platform
