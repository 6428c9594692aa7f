// The agents' tool server: the listener, one server per link connection, its identity, the
// twelve tools, the logging middleware, the session lookup and the device tools.
#include "client/internal/ui/agents/agent_tools.h"

#include <algorithm>
#include <cctype>

#include "agent/attended/deviceid/deviceid.h"
#include "base/clock.h"
#include "client/internal/config/config.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/account/account_devices.h"
#include "client/internal/ui/agents/agent_access.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/session/session_parts.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/session/vault.h"

namespace ui {

namespace {

// How often zeduvor looks at the window while it waits, and its limits.
constexpr auto zeduvorPoll = std::chrono::milliseconds(100);
// In seconds. The default applies when the agent gives no positive timeout.
constexpr int64_t zeduvorDefault = 60, zeduvorMost = 300;

mcp::CallResult textResult(std::string t) {
  mcp::CallResult r;
  r.content.push_back(mcp::Content::Text(std::move(t)));
  return r;
}

// Matching ignores case, but a name not listed here comes back in its own spelling.
std::string systemText(const std::string& platform) {
  std::string p = lowerText(platform);
  if (p == "linux") return "Linux";
  if (p == "macos" || p == "darwin") return "macOS";
  if (p == "windows") return "Windows";
  return platform;
}

// The running agent link listener, as the application state keeps it.
class linkListener final : public agentListener {
 public:
  explicit linkListener(std::unique_ptr<agentlink::Listener> l) : l_(std::move(l)) {}
  ~linkListener() override { l_.reset(); }  // waits for every served connection
  // Keeps l_, so the destructor still has a listener to destroy and wait for.
  void Close() override {
    if (l_) l_->Close();
  }

 private:
  std::unique_ptr<agentlink::Listener> l_;
};

}  // namespace

std::string lowerText(std::string s) {
  // The cast matters: std::tolower is undefined for the negative values a plain char can hold for
  // bytes from 0x80 up.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Text of nothing but white space gives an empty string: a runs up to b, the second loop never
// starts and the substring has length 0.
std::string trimText(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

// Returns the byte length of the well-formed UTF-8 character at s[i], or 0 when the bytes there
// are not one. The caller must pass i below s.size(), since the first byte is read unchecked.
size_t utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms and F5 and up would pass U+10FFFF, so they get 0, as
  // does a continuation byte (80 to BF) in the first place.
  size_t len = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
  uint32_t cp = c & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range: ED A0 80 decodes to
  // 0xD800 and gives 0. Two-byte forms need no check, as a lead of C2 already means at least 0x80.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

// Runs f on the main thread and blocks the calling task until it is done. err and f are captured
// by reference, which relies on the closure not running once the wait has been given up.
base::Error onWindowDo(const base::Context& ctx, std::function<base::Error()> f) {
  base::Error err;
  if (!kit::DoOnMainAndWait(ctx, [&] { err = f(); })) {
    // Here f's result can't be used, so an error is returned even if ctx reports none; otherwise
    // the caller would take work that was not done for a success.
    return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  }
  return err;
}

base::Error agentPause(const base::Context& ctx, base::Duration d) {
  return base::SystemClock().Sleep(ctx, d);
}

// Puts text in double quotes for messages, with control characters, quotes and backslashes
// escaped, so that a device name with a line break still stays on one line. Well-formed UTF-8 is
// kept readable; a stray byte such as FF is written as \xff.
std::string quoteText(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string q = "\"";
  // Writes exactly two hex digits, so v must fit in one byte.
  auto escape = [&](const char* prefix, unsigned v) {
    q += prefix;
    q += hex[(v >> 4) & 15];
    q += hex[v & 15];
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(s, i);
      if (n == 0) {
        escape("\\x", c);
        // Only the one bad byte is skipped, so a valid character right after it is still
        // recognised.
        i++;
      } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
        escape("\\u00", static_cast<unsigned char>(s[i + 1]));  // C1 control characters
        i += 2;
      } else {
        q.append(s.substr(i, n));
        i += n;
      }
      // i has already moved past the whole character; the i++ at the end of the loop is for single
      // ASCII bytes only.
      continue;
    }
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\a':
        q += "\\a";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\v':
        q += "\\v";
        break;
      default:
        // The remaining control characters and DEL have no short escape here: 1B becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          escape("\\x", c);
        } else {
          q += char(c);
        }
    }
    i++;
  }
  return q + "\"";
}

// ---- devices ----

std::vector<agentDevice> knownDevices(appState& s) {
  // If this computer's ID can't be loaded, own stays empty and this computer is not filtered out
  // of the list below.
  std::string own;
  if (auto [id, err] = deviceid::Load(config::Dir()); !err) own = id;
  // The order of collection is the order of the result: open sessions, then the account's devices,
  // favorites and recent ones. A device found in several places keeps its first position.
  std::vector<std::string> candidates;
  for (const auto& w : s.sessions) {
    if (w) candidates.push_back(w->id);
  }
  for (const auto& d : s.account.list) {
    // Account IDs go through Parse so that they compare equal to the IDs from other sources; one
    // that doesn't parse is skipped.
    if (auto [id, err] = deviceid::Parse(d.ZeduvorID); !err) candidates.push_back(id);
  }
  if (s.app) {
    for (const char* key : {key::deskFavorites, key::deskRecent}) {
      for (const deskRecord& r : readDeskList(s.app->Prefs(), key)) candidates.push_back(r.id);
    }
  }
  std::vector<agentDevice> out;
  for (const std::string& id : candidates) {
    if (id == own) continue;
    if (std::any_of(out.begin(), out.end(), [&](const agentDevice& d) { return d.id == id; }))
      continue;
    agentDevice d;
    d.id = id;
    d.name = deviceLabel(s, id);
    d.password_saved = passwordSaved(s, id);
    // Stands unless a session for this ID is found below, whose phase text then replaces it.
    d.connection = "none";
    // System and state are known only for devices of the account; for others both fields keep
    // their initial values.
    if (const api::RemoteDevice* a = accountDevice(s, id)) {
      d.system = systemText(a->Platform);
      d.state = a->Online ? "online" : "offline";
    }
    for (const auto& w : s.sessions) {
      if (w && w->id == id) d.connection = phaseText(w->phase);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Turns what an agent wrote into a device ID. A well-formed ID is accepted even if the device
// isn't known; other text is compared with the known names, ignoring case. It reads the
// application state directly, so callers run it on the main thread.
base::Result<std::string> findDevice(appState& s, const std::string& text) {
  if (auto [id, err] = deviceid::Parse(text); !err) return std::string(id);
  std::string t = lowerText(trimText(text));
  std::vector<std::string> exact, partial;
  // An empty string is found in every name, so without this check blank text would fit all known
  // devices.
  if (!t.empty()) {
    for (const agentDevice& d : knownDevices(s)) {
      std::string n = lowerText(d.name);
      if (n == t) {
        exact.push_back(d.id);
      } else if (n.find(t) != std::string::npos) {
        partial.push_back(d.id);
      }
    }
  }
  // Partial matches count only when no name is equal. With "Office" and "Office PC", "office"
  // picks the first, "pc" the second, and "off" fits both and is refused as ambiguous.
  const auto& matches = exact.empty() ? partial : exact;
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return base::NewError(std::to_string(matches.size()) + " devices fit " + quoteText(text) +
                          ". Use the 12-digit ID");
  }
  return base::NewError("no device is called " + quoteText(text) +
                        ". Use list_devices, or the 12-digit ID");
}

// Builds the sentence an agent reads after connecting. A view named "Office" with OS "Windows" and
// only files available gives "Office (Windows). Available besides the screen: files."
std::string aboutView(const screenView& v) {
  std::string text = v.name();
  if (!v.peer.OS.empty()) text += " (" + v.peer.OS + ")";
  std::vector<std::string> items;
  if (v.peer.ViewOnly) items.push_back("view only, no input");
  if (v.remote) items.push_back("files");
  if (v.tools) items.push_back("commands and services, if the owner has switched them on");
  if (!items.empty()) {
    text += ". Available besides the screen: ";
    for (size_t i = 0; i < items.size(); i++) text += (i ? ", " : "") + items[i];
  }
  return text + ".";
}

// ---- the server ----

std::string agentTools::name() const {
  // The lock is needed because the middleware sets the name on the task handling a call, while
  // viewOn reads it on the main thread.
  std::lock_guard l(mu_);
  return name_;
}

void agentTools::setName(std::string n) {
  std::lock_guard l(mu_);
  name_ = std::move(n);
}

// Builds a server whose handlers all capture this, so the agentTools object must outlive it. Typed
// tools return a struct of their own; content tools return a finished CallResult, as zeduvor does
// with its picture.
std::unique_ptr<mcp::Server> agentTools::server() {
  mcp::ServerOptions opts;
  opts.instructions = agentInstructions;
  auto srv = std::make_unique<mcp::Server>(
      mcp::Implementation{"orvu-connect", "ORVU ZEDUVOR", state.version}, opts);
  auto& S = *srv;
  mcp::AddTypedTool<mcp::NoInput, agentDevices>(
      S, agentToolInfo("list_devices"),
      [this](const base::Context& c, const mcp::CallRequest&, const mcp::NoInput&) {
        return list(c);
      });
  mcp::AddContentTool<agentZeduvor>(S, agentToolInfo("zeduvor"),
                                    [this](const base::Context& c, const mcp::CallRequest&,
                                           const agentZeduvor& in) { return zeduvor(c, in); });
  mcp::AddContentTool<agentTarget>(S, agentToolInfo("disconnect"),
                                   [this](const base::Context& c, const mcp::CallRequest&,
                                          const agentTarget& in) { return disconnect(c, in); });
  mcp::AddContentTool<agentLook>(S, agentToolInfo("screenshot"),
                                 [this](const base::Context& c, const mcp::CallRequest&,
                                        const agentLook& in) { return screenshot(c, in); });
  mcp::AddContentTool<agentMouse>(S, agentToolInfo("mouse"),
                                  [this](const base::Context& c, const mcp::CallRequest&,
                                         const agentMouse& in) { return mouse(c, in); });
  mcp::AddContentTool<agentText>(S, agentToolInfo("type_text"),
                                 [this](const base::Context& c, const mcp::CallRequest&,
                                        const agentText& in) { return typeText(c, in); });
  mcp::AddContentTool<agentKeys>(S, agentToolInfo("press_keys"),
                                 [this](const base::Context& c, const mcp::CallRequest&,
                                        const agentKeys& in) { return pressKeys(c, in); });
  mcp::AddTypedTool<agentCommand, agentAnswer>(
      S, agentToolInfo("run_command"),
      [this](const base::Context& c, const mcp::CallRequest&, const agentCommand& in) {
        return command(c, in);
      });
  mcp::AddTypedTool<agentFolder, agentListing>(
      S, agentToolInfo("list_files"),
      [this](const base::Context& c, const mcp::CallRequest&, const agentFolder& in) {
        return files(c, in);
      });
  mcp::AddTypedTool<agentCopy, agentCopied>(
      S, agentToolInfo("download_files"),
      [this](const base::Context& c, const mcp::CallRequest&, const agentCopy& in) {
        return download(c, in);
      });
  mcp::AddTypedTool<agentCopy, agentCopied>(S, agentToolInfo("upload_files"),
                                            [this](const base::Context& c, const mcp::CallRequest&,
                                                   const agentCopy& in) { return upload(c, in); });
  mcp::AddTypedTool<agentService, agentServiceOpen>(
      S, agentToolInfo("open_service"),
      [this](const base::Context& c, const mcp::CallRequest&, const agentService& in) {
        return service(c, in);
      });
  // Every tool call is logged and names the agent before it runs.
  S.AddReceivingMiddleware([this](mcp::MethodHandler next) {
    return [this, next](const base::Context& ctx, const mcp::Message& m) {
      // Messages that aren't tool calls have an empty name here and go straight on to next.
      if (std::string tool = mcp::CalledTool(m); !tool.empty()) {
        desktoplog::Info("Agent tool " + tool);
        if (m.session) {
          std::string n = m.session->Initialize().clientName;
          // Set before next runs, so that viewOn already has the name when this call's handler
          // looks up its session. An empty client name leaves the earlier one in place.
          if (!n.empty()) setName(std::move(n));
        }
      }
      return next(ctx, m);
    };
  });
  return srv;
}

// Blocks for the whole life of one connection. Each connection has its own agentTools, so agents
// don't overwrite each other's names, and tools is declared before srv so that it is destroyed
// after it.
void serveAgent(appState& s, const base::Context& ctx, std::shared_ptr<agentlink::Conn> conn) {
  agentTools tools(s);
  auto srv = tools.server();
  desktoplog::Info("Agent connected");
  (void)srv->Serve(ctx, *conn, *conn);  // ends with the link; its reason is not the agent's
  desktoplog::Info("Agent left");
}

// Brings the listener in line with the preference: starts it when allowed and not running, stops
// it when running and no longer allowed, and otherwise does nothing, so it can be called
// repeatedly.
void refreshAgents(appState& s) {
  bool allowed = s.nativeWindow && s.app && prefBool(s.app->Prefs(), key::allowAgents);
  if (allowed && !s.agents) {
    // The handler outlives this call, so it keeps a pointer to the application state, which must
    // live as long as the listener.
    appState* sp = &s;
    auto [l, err] = agentlink::Listen(
        config::Dir(), [sp](const base::Context& ctx, std::shared_ptr<agentlink::Conn> c) {
          serveAgent(*sp, ctx, std::move(c));
        });
    // s.agents stays empty on failure, so the next call tries to listen again.
    if (err) {
      desktoplog::Info("Agent access unavailable");
      return;
    }
    s.agents = std::make_shared<linkListener>(std::move(l));
  } else if (!allowed && s.agents) {
    // Taken out of the state first, so that s.agents is already empty while the listener closes.
    // The local pointer releases its hold at the end of this block.
    auto agents = std::move(s.agents);
    s.agents.reset();
    agents->Close();
  }
}

// ---- the session lookup ----

base::Result<std::shared_ptr<screenView>> agentTools::viewOn(const std::string& device) {
  // Must run on the main thread, as it reads the sessions; view() takes care of that for the
  // tools.
  auto [id, err] = findDevice(state, device);
  if (err) return err;
  for (const auto& w : state.sessions) {
    // The phase alone isn't enough: there must be a view, and its live session must not have
    // ended.
    if (!w || w->id != id || w->phase != sessionPhase::connected || !w->view ||
        w->view->live.IsDone())
      continue;
    std::shared_ptr<screenView> v = w->view;
    base::Error used;
    // The error from use() is not returned at once but travels with the view, so callers have to
    // check it before using v. agentEdge only ever grows here: 800 followed by an edge of 1200
    // gives 1200, and a later 600 changes nothing.
    if (v->agent) {
      used = v->agent->use(name());
      v->agentEdge = std::max(v->agentEdge, v->agent->edge);
    }
    return {v, used};
  }
  return base::NewError("not connected to " + deviceLabel(state, id) + ". Call zeduvor first");
}

base::Result<std::shared_ptr<screenView>> agentTools::view(const base::Context& ctx,
                                                           const std::string& device) {
  return onWindow<std::shared_ptr<screenView>>(ctx, [&] { return viewOn(device); });
}

// ---- the device tools ----

base::Result<agentDevices> agentTools::list(const base::Context& ctx) {
  appState* sp = &state;
  // Posted without waiting for it. It captures the state pointer instead of this, because the
  // closure may run after this connection's agentTools is gone.
  kit::DoOnMain([sp] { refreshAccount(*sp); });
  return onWindow<agentDevices>(ctx, [&] {
    agentDevices d;
    d.devices = knownDevices(state);
    return base::Result<agentDevices>(std::move(d));
  });
}

// Starts or brings forward the session on the main thread, then polls its phase from the tool's
// own task until it is connected, has failed or time runs out. A second call finds the running
// session and just waits longer, which is what the timeout messages ask for.
base::Result<mcp::CallResult> agentTools::zeduvor(const base::Context& ctx,
                                                  const agentZeduvor& in) {
  auto [id, err] = onWindow<std::string>(ctx, [&]() -> base::Result<std::string> {
    auto [id, err] = findDevice(state, in.device);
    if (err) return err;
    auto w = sessionWith(state, id);
    // An empty cancel is taken to mean that no session is running yet for this device.
    if (!w->cancel) {
      runDesktop(state, usualNetwork(state), id, "", false);
    } else if (QWidget* top = w->win ? w->win->window() : nullptr) {
      // The window already there (connected, or waiting for an approval or a password) comes
      // forward, so that the person sees what the agent asks for and can stop it.
      if (top->isMinimized()) top->showNormal();
      top->raise();
      top->activateWindow();
    }
    return std::string(id);
  });
  if (err) return err;
  // Zero or a negative number gives 60 seconds, 120 stays 120, and 900 is cut to 300.
  int64_t limit = in.timeout_seconds > 0 ? in.timeout_seconds : zeduvorDefault;
  limit = std::min(limit, zeduvorMost);
  // The limit also covers the lookup and the first picture after the loop, not just the wait.
  // Every way out below calls release.
  auto [dctx, release] = base::WithTimeout(ctx, std::chrono::seconds(limit));
  struct seen {
    sessionPhase phase = sessionPhase::none;
    std::string detail;
  };
  // The last phase seen picks the message on a timeout; this start value serves when time runs out
  // before the first look.
  sessionPhase last = sessionPhase::connecting;
  for (;;) {
    auto [now, perr] = onWindow<seen>(dctx, [&] {
      seen r;
      // Remains only when no session with this ID is left; the phase is then none and the wait
      // ends with this text as the reason.
      r.detail = "the person has closed the window";
      for (const auto& w : state.sessions) {
        if (!w || w->id != id) continue;
        r.phase = w->phase;
        r.detail = w->detail;
        // Connected without a shown view still counts as connecting, so the wait goes on until the
        // view is marked as shown.
        if (r.phase == sessionPhase::connected && (!w->view || !w->view->shown))
          r.phase = sessionPhase::connecting;
        break;
      }
      return base::Result<seen>(r);
    });
    if (!perr) {
      if (now.phase == sessionPhase::connected) break;
      if (now.phase == sessionPhase::none) {
        release();
        return base::NewError("could not connect: " + now.detail);
      }
      last = now.phase;
      // An error from the pause is handled in the same place as one from the look at the window,
      // just below.
      perr = agentPause(dctx, zeduvorPoll);
    }
    if (perr) {
      release();
      // Tells a call that was itself cancelled from one whose time limit ran out: only dctx has
      // ended in the latter case.
      if (ctx.IsDone()) return ctx.Err();
      switch (last) {
        case sessionPhase::waiting:
          return base::NewError(
              "nobody has accepted on the device yet. Call zeduvor again to wait longer");
        case sessionPhase::password:
          return base::NewError(
              "the window on this computer asks for the device password. Ask the person to "
              "enter it there and to save it, then call zeduvor again");
        default:
          return base::NewError("still connecting. Call zeduvor again to wait longer");
      }
    }
  }
  // Looks the session up again, since it can end between the last poll and here, and registers the
  // agent's use of the view.
  auto [v, verr] = view(dctx, id);
  if (verr) {
    release();
    return verr;
  }
  // aboutView reads the view's fields, so it too runs on the main thread.
  auto [about, aerr] =
      onWindow<std::string>(dctx, [&] { return base::Result<std::string>(aboutView(*v)); });
  if (aerr) {
    release();
    return aerr;
  }
  auto r = show(dctx, v, "Zeduvored to " + about);
  release();
  return r;
}

// Closes each session with this ID; having none open is not an error, and the answer is the same.
base::Result<mcp::CallResult> agentTools::disconnect(const base::Context& ctx,
                                                     const agentTarget& in) {
  auto [label, err] = onWindow<std::string>(ctx, [&]() -> base::Result<std::string> {
    auto [id, err] = findDevice(state, in.device);
    if (err) return err;
    // A copy, so that the loop stays valid if close() changes state.sessions.
    auto windows = state.sessions;
    for (const auto& w : windows) {
      if (w && w->id == id) w->close();
    }
    return deviceLabel(state, id);
  });
  if (err) return err;
  return textResult("Disconnected from " + label + ".");
}

}  // namespace ui
