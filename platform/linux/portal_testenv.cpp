/*
 * Plays the desktop portal for the tests: a D-Bus service on the session bus that carries out
 * RemoteDesktop, ScreenCast and Clipboard calls on compositor sessions of its own. Start gives it
 * a thread with its own main loop and bus connection, where the calls arrive, and Stop takes it
 * down from inside that loop. A client creates a session, selects devices and sources, then starts
 * it; an answer set beforehand takes the place of the dialog. Input, clipboard transfers and the
 * PipeWire remote need a started session. The test's thread changes answers and reads counts under
 * the mutex the handlers hold.
 */
#include "platform/linux/portal_testenv.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/mutter_session.h"

namespace platform {
namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// GDBus turns away a call whose arguments do not match these types, so the handlers unpack them
// unchecked. A type changed here has to change in the matching g_variant_get format too:
// NotifyPointerMotionAbsolute takes o, a{sv}, u, d, d, and notify reads it as (&o@a{sv}udd). An
// argument with no direction is an input of its method.
constexpr const char* kXml = R"(<node>
 <interface name="org.freedesktop.portal.RemoteDesktop">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="NotifyPointerMotionAbsolute"><arg type="o"/><arg type="a{sv}"/><arg type="u"/><arg type="d"/><arg type="d"/></method>
  <method name="NotifyPointerButton"><arg type="o"/><arg type="a{sv}"/><arg type="i"/><arg type="u"/></method>
  <method name="NotifyPointerAxis"><arg type="o"/><arg type="a{sv}"/><arg type="d"/><arg type="d"/></method>
  <method name="NotifyPointerAxisDiscrete"><arg type="o"/><arg type="a{sv}"/><arg type="u"/><arg type="i"/></method>
  <method name="NotifyKeyboardKeycode"><arg type="o"/><arg type="a{sv}"/><arg type="i"/><arg type="u"/></method>
  <method name="NotifyKeyboardKeysym"><arg type="o"/><arg type="a{sv}"/><arg type="i"/><arg type="u"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.portal.ScreenCast">
  <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
  <property name="AvailableSourceTypes" type="u" access="read"/>
  <property name="AvailableCursorModes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.portal.Clipboard">
  <method name="RequestClipboard"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
  <method name="SetSelection"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
  <method name="SelectionWrite"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="h" direction="out"/></method>
  <method name="SelectionWriteDone"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
  <method name="SelectionRead"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
  <signal name="SelectionOwnerChanged"><arg type="o"/><arg type="a{sv}"/></signal>
  <signal name="SelectionTransfer"><arg type="o"/><arg type="s"/><arg type="u"/></signal>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.portal.Request">
  <method name="Close"/>
  <signal name="Response"><arg type="u"/><arg type="a{sv}"/></signal>
 </interface>
 <interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
  <signal name="Closed"><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/>
 </interface>
</node>)";

// Turns a bus name into an object path element, which may hold neither ':' nor '.': ":1.42"
// becomes "1_42". Clients work out request paths from their own name in the same way, so the
// spelling has to agree. A null sender gives "".
std::string spelled(const char* sender) {
  std::string s = sender ? sender : "";
  if (!s.empty() && s[0] == ':') s.erase(0, 1);
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
}

}  // namespace

// The D-Bus handlers and the jobs passed to onThread take mu and hold it to their end. The helpers
// they call (respond, find, drop, call, start, notify and the rest) expect it held and must not
// lock it again, as it is not recursive.
struct TestPortal::impl {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint own = 0;
  std::vector<guint> objects;
  std::string runtime;

  // Filled in steps: CreateSession sets sender, path and object, SelectDevices and SelectSources
  // the wishes, Start the rest. mutter is null until Start succeeds, and the other handlers read
  // that as "not started".
  struct session {
    std::string sender, path;
    guint object = 0;
    // A session that names no device types keeps 0 and so gets no input; one that names no cursor
    // mode is started as with mode 2.
    uint32_t types = 0, persist = 0, cursor = 2, devices = 0;
    bool clipboard = false;  // asked for before Start
    std::string passed;
    std::shared_ptr<MutterSession> mutter;
    std::vector<std::shared_ptr<MutterSession>> more;  // the streams after the first
    // The compositor's session of a stream's node, or nullptr.
    MutterSession* of(uint32_t node) {
      if (mutter && mutter->Node() == node) return mutter.get();
      for (auto& m : more)
        if (m->Node() == node) return m.get();
      return nullptr;
    }
  };

  mutable std::mutex mu;  // guards the fields below
  // Stop ends the sessions but leaves these as they are, so a portal stopped and started again
  // goes on counting and still knows the tokens it issued.
  Answer answer = Answer::allow;
  // serial numbers requests, sessions and restore tokens alike, and goes up even where the client
  // names its own handle. With CreateSession (1 and 2), SelectDevices (3), SelectSources (4) and
  // then Start on a new portal, the first restore token is "restore-5".
  int asked = 0, started = 0, serial = 0;
  std::string lastPassed, lastIssued;
  std::set<std::string> tokens;  // issued and not used yet
  std::vector<Stream> layout;    // the streams Start answers with
  Motion lastMotion;
  // By object path, the same string as the session's own path.
  std::map<std::string, std::unique_ptr<session>> sessions;

  GDBusInterfaceInfo* iface(const char* name) {
    return g_dbus_node_info_lookup_interface(info, name);
  }

  // Close is the one method of a request. It is acknowledged and changes nothing, since respond
  // has the outcome in hand when it makes the request.
  static void requestCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, GDBusMethodInvocation* inv, gpointer) {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // Answers a request: its handle at once, then the Response on it.
  void respond(GDBusMethodInvocation* inv, const char* sender, GVariant* options, uint32_t code,
               GVariant* results) {
    const char* token = nullptr;
    std::string t = "t" + std::to_string(++serial);
    // With sender ":1.42" and handle_token "abc" the request is
    // /org/freedesktop/portal/desktop/request/1_42/abc. A client that picks its token can
    // therefore subscribe to the Response before it calls, and cannot miss it.
    if (g_variant_lookup(options, "handle_token", "&s", &token) && token) t = token;
    std::string path = std::string(kPath) + "/request/" + spelled(sender) + "/" + t;
    static const GDBusInterfaceVTable vt{requestCall, nullptr, nullptr, {}};
    guint reg = g_dbus_connection_register_object(
        bus, path.c_str(), iface("org.freedesktop.portal.Request"), &vt, nullptr, nullptr, nullptr);
    // The handle has to go out before the signal: both travel on one connection and keep their
    // order, so the caller knows the path by the time the Response arrives.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    // The Response carries a dictionary even when there is nothing to tell. A floating results is
    // taken over by the g_variant_new below, so callers do not unref it.
    if (!results) results = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
    if (reg) g_dbus_connection_unregister_object(bus, reg);
  }

  // Finds a session for the client that created it; another sender naming the same path gets
  // nullptr, as for an unknown path. The pointer is borrowed and ends with drop.
  session* find(const char* sender, const char* path) {
    auto it = sessions.find(path ? path : "");
    if (it == sessions.end() || it->second->sender != (sender ? sender : "")) return nullptr;
    return it->second.get();
  }

  static void sessionCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* inv,
                          gpointer data) {
    auto* self = static_cast<impl*>(data);
    std::lock_guard lock(self->mu);
    if (std::strcmp(method, "Close") == 0) {
      // A session closed by its client goes without a Closed signal; CloseSessions is what sends
      // that one.
      if (auto* s = self->find(sender, path)) self->drop(s->path);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* sessionProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GError**, gpointer) {
    return g_variant_new_uint32(1);
  }

  // Ends a session and releases its compositor sessions. Callers pass the session's own path or
  // the map's key, so path refers to freed memory once erase has run and must not be read after
  // it.
  void drop(const std::string& path) {
    auto it = sessions.find(path);
    if (it == sessions.end()) return;
    if (it->second->object) g_dbus_connection_unregister_object(bus, it->second->object);
    sessions.erase(it);
  }

  static void portalCall(GDBusConnection*, const gchar* sender, const gchar*,
                         const gchar* interface, const gchar* method, GVariant* params,
                         GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<impl*>(data);
    std::lock_guard lock(self->mu);
    self->call(sender, interface, method, params, inv);
  }

  // Ends the call with an error. An invocation has to be answered exactly once, so callers return
  // straight after it.
  void fail(GDBusMethodInvocation* inv, const char* what) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed", what);
  }

  // Sends a call to its handler. CreateSession comes first, as it is the one method without a
  // session path as its first argument.
  void call(const char* sender, const char* interface, const char* method, GVariant* params,
            GDBusMethodInvocation* inv) {
    if (std::strcmp(method, "CreateSession") == 0) {
      GVariant* opts = g_variant_get_child_value(params, 0);
      const char* token = nullptr;
      std::string t = "s" + std::to_string(++serial);
      if (g_variant_lookup(opts, "session_handle_token", "&s", &token) && token) t = token;
      auto s = std::make_unique<session>();
      s->sender = sender;
      s->path = std::string(kPath) + "/session/" + spelled(sender) + "/" + t;
      static const GDBusInterfaceVTable vt{sessionCall, sessionProperty, nullptr, {}};
      s->object = g_dbus_connection_register_object(bus, s->path.c_str(),
                                                    iface("org.freedesktop.portal.Session"), &vt,
                                                    this, nullptr, nullptr);
      // Copied before s is moved into the map, because the answer below still needs it.
      std::string path = s->path;
      sessions[path] = std::move(s);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(path.c_str()));
      respond(inv, sender, opts, 0, g_variant_builder_end(&b));
      // Released after respond, which reads handle_token out of it.
      g_variant_unref(opts);
      return;
    }
    const char* path = nullptr;
    g_variant_get_child(params, 0, "&o", &path);
    session* s = find(sender, path);
    // Checked before the options are taken, so this early return has nothing to release.
    if (!s) return fail(inv, "no such session");
    // The clipboard calls branch off before the options are read, since their second argument need
    // not be a dictionary: SelectionWrite has a serial there and SelectionRead a MIME type.
    if (std::strcmp(interface, "org.freedesktop.portal.Clipboard") == 0)
      return clipboardCall(s, method, params, inv);
    // Start has the parent window's name between the session and the options, which moves the
    // options from place 1 to place 2.
    GVariant* opts = g_variant_get_child_value(params, std::strcmp(method, "Start") == 0 ? 2 : 1);
    if (std::strcmp(method, "SelectDevices") == 0) {
      // g_variant_lookup leaves its target alone when the key is missing, so the session's
      // defaults stand.
      g_variant_lookup(opts, "types", "u", &s->types);
      g_variant_lookup(opts, "persist_mode", "u", &s->persist);
      const char* token = nullptr;
      // Kept for Start, which decides whether the token is known. No token is stored as "", so
      // LastTokenPassed also shows that a client passed none.
      s->passed = g_variant_lookup(opts, "restore_token", "&s", &token) && token ? token : "";
      lastPassed = s->passed;
      respond(inv, sender, opts, 0, nullptr);
    } else if (std::strcmp(method, "SelectSources") == 0) {
      g_variant_lookup(opts, "cursor_mode", "u", &s->cursor);
      respond(inv, sender, opts, 0, nullptr);
    } else if (std::strcmp(method, "Start") == 0) {
      start(s, sender, opts, inv);
    } else if (std::strcmp(method, "OpenPipeWireRemote") == 0) {
      openRemote(s, inv);
    } else if (std::strncmp(method, "Notify", 6) == 0) {
      notify(s, method, params, inv);
    } else {
      fail(inv, "not offered");
    }
    g_variant_unref(opts);
  }

  void start(session* s, const char* sender, GVariant* opts, GDBusMethodInvocation* inv) {
    // A token handed out before and not used yet restores the grant without the dialog.
    bool known = !s->passed.empty() && tokens.erase(s->passed) > 0;
    // A restored session counts as allowed whatever SetAnswer last chose. A token is erased as it
    // is used: passing "restore-5" once skips the dialog, passing it a second time finds nothing
    // and counts as asked.
    Answer a = Answer::allow;
    if (!known) {
      asked++;
      a = answer;
    }
    // Here the Start call itself fails and no Response follows, unlike a refusal, which is a
    // Response with code 1 or 2. The dialog is already counted as asked, but the session is not
    // counted as started.
    if (a == Answer::breakOff) return fail(inv, "no dialog can be shown");
    if (a == Answer::decline || a == Answer::endOtherwise) {
      respond(inv, sender, opts, a == Answer::decline ? 1 : 2, nullptr);
      return;
    }
    std::string why;
    // The portal's cursor modes are 1 hidden, 2 embedded and 4 metadata, so of these three the
    // flag is true for 2 alone.
    s->mutter = MutterSession::Start("", s->cursor != 4 && s->cursor != 1, &why);
    if (!s->mutter) {
      respond(inv, sender, opts, 2, nullptr);
      return;
    }
    // Keeps the keyboard (1) and pointer (2) bits of what was asked for: types 7 gives 3, types 1
    // gives 1. With allowScreenOnly it is 0, and notify then refuses input.
    s->devices = a == Answer::allowScreenOnly ? 0 : (s->types & 3);
    started++;
    std::vector<Stream> places = layout;
    // With no layout set, the answer has one stream at the place and size of the compositor's own
    // monitor.
    if (places.empty()) {
      const MutterMonitor& m = s->mutter->Monitor();
      places.push_back(Stream{m.x, m.y, m.w, m.h});
    }
    GVariantBuilder streams;
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
    for (size_t i = 0; i < places.size(); i++) {
      // The first place uses the main session; a further one gets a compositor session of its own,
      // so that its stream has a node of its own.
      if (i > 0) {
        auto more = MutterSession::Start("", s->cursor != 4 && s->cursor != 1, &why);
        // A place whose session does not start is left out of the answer, and Start still succeeds
        // with the others.
        if (!more) continue;
        s->more.push_back(more);
      }
      // more.back() is the session of this very place, because a place that got none was skipped
      // above.
      uint32_t node = i == 0 ? s->mutter->Node() : s->more.back()->Node();
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "position",
                            g_variant_new("(ii)", places[i].x, places[i].y));
      g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", places[i].w, places[i].h));
      g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
      g_variant_builder_add(&streams, "(ua{sv})", node, &props);
    }
    GVariantBuilder r;
    g_variant_builder_init(&r, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&r, "{sv}", "devices", g_variant_new_uint32(s->devices));
    // The key is present when the clipboard was asked for before Start and the compositor enabled
    // it; otherwise it is left out rather than sent as false.
    if (s->clipboard && enableClipboard(s))
      g_variant_builder_add(&r, "{sv}", "clipboard_enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&r, "{sv}", "streams", g_variant_builder_end(&streams));
    // Without a persist mode no token is issued, and the client's next session brings up the
    // dialog again.
    if (s->persist != 0) {
      std::string token = "restore-" + std::to_string(++serial);
      tokens.insert(token);
      lastIssued = token;
      g_variant_builder_add(&r, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&r, "{sv}", "persist_mode", g_variant_new_uint32(s->persist));
    }
    // Sent last, when the compositor sessions behind the nodes exist, so the client can use the
    // streams as soon as it reads the answer.
    respond(inv, sender, opts, 0, g_variant_builder_end(&r));
  }

  // The session's clipboard is the compositor's session's: its signals told again as the
  // portal's, its calls passed on.
  bool enableClipboard(session* s) {
    // The callbacks hold copies of the sender and path instead of the session pointer, which drop
    // would leave dangling. Stop drops the sessions before it releases the connection behind c.
    std::string sender = s->sender, path = s->path;
    GDBusConnection* c = bus;
    // Set before EnableClipboard, so that a change of owner reported right after enabling finds
    // its handler. pollSessions holds mu around Poll, so these callbacks must not lock it.
    s->mutter->OnClipboard(WaylandSession::ClipboardEvents{
        [c, sender, path](const std::vector<std::string>& types, bool ours) {
          GVariantBuilder list, o;
          g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
          for (auto& t : types) g_variant_builder_add(&list, "s", t.c_str());
          g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&o, "{sv}", "mime_types", g_variant_builder_end(&list));
          g_variant_builder_add(&o, "{sv}", "session_is_owner", g_variant_new_boolean(ours));
          g_dbus_connection_emit_signal(c, sender.c_str(), kPath, "org.freedesktop.portal.Clipboard",
                                        "SelectionOwnerChanged",
                                        g_variant_new("(oa{sv})", path.c_str(), &o), nullptr);
        },
        [c, sender, path](const std::string& type, uint32_t serial) {
          g_dbus_connection_emit_signal(
              c, sender.c_str(), kPath, "org.freedesktop.portal.Clipboard", "SelectionTransfer",
              g_variant_new("(osu)", path.c_str(), type.c_str(), serial), nullptr);
        }});
    return s->mutter->EnableClipboard();
  }

  void clipboardCall(session* s, const char* method, GVariant* params,
                     GDBusMethodInvocation* inv) {
    if (std::strcmp(method, "RequestClipboard") == 0) {
      // The clipboard has to be asked for before Start, because Start is where it is enabled and
      // reported.
      if (s->mutter) return fail(inv, "already started");
      s->clipboard = true;
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (!s->mutter || !s->clipboard) return fail(inv, "no clipboard");
    int fd = -1;
    if (std::strcmp(method, "SetSelection") == 0) {
      GVariant* o = g_variant_get_child_value(params, 1);
      std::vector<std::string> types;
      // Without mime_types the list stays empty and is passed on as such. The strings are borrowed
      // from the array, so they are copied before it is released.
      if (GVariant* a = g_variant_lookup_value(o, "mime_types", G_VARIANT_TYPE("as"))) {
        for (gsize i = 0; i < g_variant_n_children(a); i++) {
          const char* t = nullptr;
          g_variant_get_child(a, i, "&s", &t);
          types.emplace_back(t);
        }
        g_variant_unref(a);
      }
      g_variant_unref(o);
      if (!s->mutter->SetSelection(types)) return fail(inv, "the compositor did not take it");
      return g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (std::strcmp(method, "SelectionWriteDone") == 0) {
      uint32_t serial = 0;
      // The "b" format writes a gboolean, which is an int; a bool here would be overrun.
      gboolean ok = FALSE;
      g_variant_get(params, "(&oub)", nullptr, &serial, &ok);
      if (!s->mutter->SelectionWriteDone(serial, ok)) return fail(inv, "unknown transfer");
      return g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (std::strcmp(method, "SelectionWrite") == 0) {
      uint32_t serial = 0;
      g_variant_get(params, "(&ou)", nullptr, &serial);
      fd = s->mutter->SelectionWrite(serial);
    } else if (std::strcmp(method, "SelectionRead") == 0) {
      const char* type = nullptr;
      g_variant_get(params, "(&o&s)", nullptr, &type);
      fd = s->mutter->SelectionRead(type);
    } else {
      return fail(inv, "not offered");
    }
    // Reached from SelectionWrite and SelectionRead, the two calls that answer with a pipe end.
    if (fd < 0) return fail(inv, "the compositor gave no pipe");
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    // The "h" value is an index into the descriptor list, not a descriptor: 0 is the first and
    // here the sole entry.
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  // The compositor's signals of the started sessions are taken here, on the portal's thread.
  static gboolean pollSessions(gpointer data) {
    auto* self = static_cast<impl*>(data);
    std::lock_guard lock(self->mu);
    // Sessions that asked for no clipboard are passed over. Nothing reached from Poll may add or
    // drop a session, as that would upset this loop.
    for (auto& [path, s] : self->sessions)
      if (s->mutter && s->clipboard) s->mutter->Poll();
    return G_SOURCE_CONTINUE;
  }

  void openRemote(session* s, GDBusMethodInvocation* inv) {
    if (!s->mutter) return fail(inv, "not started");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string where = runtime + "/pipewire-0";
    // addr is zeroed and the copy stops one byte short of its end, so the path stays terminated at
    // any length.
    std::strncpy(addr.sun_path, where.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      return fail(inv, "no PipeWire daemon");
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  // Passes one input event to the compositor and replies once it has been taken, so a client that
  // waits for the reply knows the outcome.
  void notify(session* s, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    bool pointer = std::strncmp(method, "NotifyPointer", 13) == 0;
    // Pointer calls need bit 2 and the others, which are keyboard calls, bit 1: with devices 1 a
    // key passes and a click is refused.
    if (!s->mutter || !(s->devices & (pointer ? 2u : 1u))) return fail(inv, "not allowed");
    bool ok = false;
    if (std::strcmp(method, "NotifyPointerMotionAbsolute") == 0) {
      uint32_t node = 0;
      double x = 0, y = 0;
      g_variant_get(params, "(&o@a{sv}udd)", nullptr, nullptr, &node, &x, &y);
      MutterSession* on = s->of(node);
      // Noted before the compositor is asked, and the reply goes out later, so a test can read
      // LastMotion as soon as its move returns. A node that is not one of the session's streams
      // leaves the last motion as it was and fails the call.
      if (on) lastMotion = Motion{node, x, y};
      ok = on && on->PointerTo(x, y);
    } else if (std::strcmp(method, "NotifyPointerButton") == 0) {
      int32_t button = 0;
      uint32_t st = 0;
      g_variant_get(params, "(&o@a{sv}iu)", nullptr, nullptr, &button, &st);
      ok = s->mutter->PointerButton(button, st != 0);
    } else if (std::strcmp(method, "NotifyPointerAxis") == 0) {
      GVariant* o = nullptr;
      double dx = 0, dy = 0;
      // Asking for the options here gives a new reference, hence the unref below; the other
      // formats pass nullptr and take none.
      g_variant_get(params, "(&o@a{sv}dd)", nullptr, &o, &dx, &dy);
      gboolean finish = FALSE;
      g_variant_lookup(o, "finish", "b", &finish);
      g_variant_unref(o);
      // Bit 3 is set on each call and bit 0 carries finish, so the flags are 8, or 9 when the
      // scroll has finished.
      ok = s->mutter->PointerAxis(dx, dy, (1u << 3) | (finish ? 1u : 0u));
    } else if (std::strcmp(method, "NotifyPointerAxisDiscrete") == 0) {
      uint32_t axis = 0;
      int32_t steps = 0;
      g_variant_get(params, "(&o@a{sv}ui)", nullptr, nullptr, &axis, &steps);
      ok = s->mutter->PointerAxisDiscrete(axis, steps);
    } else if (std::strcmp(method, "NotifyKeyboardKeycode") == 0 ||
               std::strcmp(method, "NotifyKeyboardKeysym") == 0) {
      // The portal's signature has codes and keysyms signed; the casts below give back the same 32
      // bits unsigned.
      int32_t code = 0;
      uint32_t st = 0;
      g_variant_get(params, "(&o@a{sv}iu)", nullptr, nullptr, &code, &st);
      ok = std::strcmp(method, "NotifyKeyboardKeycode") == 0
               ? s->mutter->KeyboardKeycode(uint32_t(code), st != 0)
               : s->mutter->KeyboardKeysym(uint32_t(code), st != 0);
    }
    if (!ok) return fail(inv, "the compositor did not take it");
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // The answers are constants, so this handler takes no lock.
  static GVariant* portalProperty(GDBusConnection*, const gchar*, const gchar*,
                                  const gchar* interface, const gchar* name, GError**, gpointer) {
    if (std::strcmp(name, "version") == 0)
      return g_variant_new_uint32(
          std::strcmp(interface, "org.freedesktop.portal.ScreenCast") == 0 ? 4 : 2);
    // Bits: 1 keyboard and 2 pointer here, 1 monitor for the sources, and 1, 2 and 4 (hidden,
    // embedded, metadata) adding up to 7 for the cursor modes.
    if (std::strcmp(name, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(3);
    if (std::strcmp(name, "AvailableSourceTypes") == 0) return g_variant_new_uint32(1);
    if (std::strcmp(name, "AvailableCursorModes") == 0) return g_variant_new_uint32(7);
    return nullptr;
  }

  // Runs f on the portal's thread and waits for it.
  void onThread(std::function<void()> f) {
    // Lives on the caller's stack, which the wait below keeps in place until the job has run. The
    // jobs lock mu, so a caller that held it would wait for ever.
    std::promise<void> done;
    struct job {
      std::function<void()> f;
      std::promise<void>* done;
    };
    auto* j = new job{std::move(f), &done};
    // The portal's thread owns ctx from its push in Start, so a call from another thread is queued
    // for the loop there instead of running in the caller.
    g_main_context_invoke(
        ctx,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<job*>(data);
          j->f();
          j->done->set_value();
          delete j;
          return G_SOURCE_REMOVE;
        },
        j);
    done.get_future().wait();
  }
};

TestPortal::TestPortal() : p_(std::make_unique<impl>()) {}
TestPortal::~TestPortal() { Stop(); }

bool TestPortal::Start(std::string* why) {
  // Starting a running portal restarts it, which ends its sessions; on a stopped one this does
  // nothing.
  Stop();
  auto* p = p_.get();
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  p->runtime = rt ? rt : "";
  GError* err = nullptr;
  p->info = g_dbus_node_info_new_for_xml(kXml, &err);
  if (!p->info) {
    *why = std::string("portal description: ") + (err ? err->message : "");
    g_clear_error(&err);
    return false;
  }
  p->ctx = g_main_context_new();
  p->loop = g_main_loop_new(p->ctx, FALSE);
  // The thread refers to this local, which is sound because Start does not return before the value
  // has arrived and the thread does not touch it afterwards.
  std::promise<std::string> ready;
  p->thread = std::thread([p, &ready] {
    // Comes before the connection and the objects are made: GDBus delivers their calls to the
    // context that is the thread's default at registration.
    g_main_context_push_thread_default(p->ctx);
    GError* err = nullptr;
    // A private connection instead of GLib's shared one, so Stop can close it without cutting off
    // the code under test in the same process, and the portal has a bus name of its own.
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (addr)
      p->bus = g_dbus_connection_new_for_address_sync(
          addr,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    g_free(addr);
    if (!p->bus) {
      ready.set_value(std::string("no session bus: ") + (err ? err->message : ""));
      g_clear_error(&err);
      // The thread ends here without running the loop, but it still has to be joined; Start calls
      // Stop for that, which finds bus null.
      g_main_context_pop_thread_default(p->ctx);
      return;
    }
    static const GDBusInterfaceVTable vt{impl::portalCall, impl::portalProperty, nullptr, {}};
    for (const char* name : {"org.freedesktop.portal.RemoteDesktop",
                             "org.freedesktop.portal.ScreenCast",
                             "org.freedesktop.portal.Clipboard"}) {
      p->objects.push_back(g_dbus_connection_register_object(p->bus, kPath, p->iface(name), &vt, p,
                                                             nullptr, nullptr));
    }
    // The name is requested after the objects are in place, so a client that sees the name appear
    // finds the interfaces already there. The reply 1 means the name is now owned; another reply,
    // or a failed call, which leaves got at 0, fails the start.
    GVariant* r = g_dbus_connection_call_sync(
        p->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    uint32_t got = 0;
    if (r) {
      g_variant_get(r, "(u)", &got);
      g_variant_unref(r);
    }
    g_clear_error(&err);
    // Told before the loop runs: calls that come in meanwhile wait in the context. The loop runs
    // even when the name was not obtained, since Stop hands its clean-up to it.
    ready.set_value(got == 1 ? "" : "the portal's name is taken");
    // Attached to ctx by hand, because g_timeout_add would put it on the process's default
    // context, which this thread does not run.
    GSource* tick = g_timeout_source_new(5);
    g_source_set_callback(tick, impl::pollSessions, p, nullptr);
    g_source_attach(tick, p->ctx);
    g_main_loop_run(p->loop);
    g_source_destroy(tick);
    g_source_unref(tick);
    g_main_context_pop_thread_default(p->ctx);
  });
  std::string problem = ready.get_future().get();
  if (!problem.empty()) {
    *why = problem;
    Stop();
    return false;
  }
  return true;
}

void TestPortal::Stop() {
  auto* p = p_.get();
  // A joinable thread is the mark of a portal to stop, so stopping twice, or before a start, does
  // nothing.
  if (!p->thread.joinable()) return;
  if (p->bus) {
    // Done on the portal's own thread, between two calls, so no handler is halfway through a
    // session while it is taken apart.
    p->onThread([p] {
      std::lock_guard lock(p->mu);
      // Leaving the bus ends every session with the name.
      GVariant* r = g_dbus_connection_call_sync(p->bus, "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "ReleaseName", g_variant_new("(s)", kName), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      while (!p->sessions.empty()) p->drop(p->sessions.begin()->first);
      for (guint id : p->objects) g_dbus_connection_unregister_object(p->bus, id);
      p->objects.clear();
      g_dbus_connection_close_sync(p->bus, nullptr, nullptr);
      g_object_unref(p->bus);
      // CloseSessions looks at this and does nothing on a stopped portal.
      p->bus = nullptr;
      // Last in the job: the loop returns once this job is finished, and the thread then ends.
      g_main_loop_quit(p->loop);
    });
  } else {
    g_main_loop_quit(p->loop);
  }
  p->thread.join();
  // Closing the connection can leave sources queued. With the thread joined, the context is free
  // for this one to run them before it is released.
  while (g_main_context_iteration(p->ctx, FALSE)) {
  }
  g_main_loop_unref(p->loop);
  g_main_context_unref(p->ctx);
  g_dbus_node_info_unref(p->info);
  p->loop = nullptr;
  p->ctx = nullptr;
  p->info = nullptr;
}

void TestPortal::SetAnswer(Answer a) {
  // The portal's thread reads the answer in start. A new answer counts from the next dialog on and
  // leaves running sessions alone.
  std::lock_guard lock(p_->mu);
  p_->answer = a;
}

int TestPortal::Asked() const {
  std::lock_guard lock(p_->mu);
  return p_->asked;
}

int TestPortal::Started() const {
  std::lock_guard lock(p_->mu);
  return p_->started;
}

std::string TestPortal::LastTokenPassed() const {
  std::lock_guard lock(p_->mu);
  return p_->lastPassed;
}

std::string TestPortal::LastTokenIssued() const {
  std::lock_guard lock(p_->mu);
  return p_->lastIssued;
}

void TestPortal::SetStreams(std::vector<Stream> streams) {
  // Counts from the next Start; an empty list goes back to the compositor's own monitor.
  std::lock_guard lock(p_->mu);
  p_->layout = std::move(streams);
}

TestPortal::Motion TestPortal::LastMotion() const {
  std::lock_guard lock(p_->mu);
  return p_->lastMotion;
}

// Ends the started sessions from the portal's side and tells their clients. Sessions still being
// set up stay.
void TestPortal::CloseSessions() {
  auto* p = p_.get();
  if (!p->bus) return;
  p->onThread([p] {
    std::lock_guard lock(p->mu);
    // The paths are gathered first, because drop erases from the map and would break a loop
    // running over it.
    std::vector<std::string> started;
    for (auto& [path, s] : p->sessions)
      if (s->mutter) started.push_back(path);
    for (auto& path : started) {
      auto& s = p->sessions[path];
      // Sent before drop, which frees the session that s and its sender belong to.
      g_dbus_connection_emit_signal(
          p->bus, s->sender.c_str(), path.c_str(), "org.freedesktop.portal.Session", "Closed",
          g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
          nullptr);
      p->drop(path);
    }
    // Waits until the signals are written out, so they are on their way to the bus when
    // CloseSessions returns.
    g_dbus_connection_flush_sync(p->bus, nullptr, nullptr);
  });
}

}  // namespace platform
