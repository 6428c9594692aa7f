/*
 * Joins both ends of a remote session in one process, so a tool call can be followed from the
 * agent link to the input events it causes. The UI's session engine is replaced by
 * agentHost::viewer, which admits the device and then runs the host on its own thread against the
 * session callback. Tests go through call, which keeps the UI thread turning while the request
 * waits, and then read the recorded events with posted or quiet.
 */
#include "client/internal/ui/agents/agent_tools.h"
#include "client/internal/ui/testing/agent_world.h"

#include <filesystem>
#include <thread>

#include "agent/attended/extras/tools.h"
#include "agent/attended/live/screen_session.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live_quic.h"
#include "client/internal/agentlink/agentlink.h"
#include "client/internal/config/config.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/session/vault.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"

namespace ui::testing {

using namespace std::chrono_literals;

// The second display starts at x = 3840, where the first ends, so its columns run from 3840 to
// 5759.
agentHost::agentHost()
    : capture(std::make_shared<platform::SyntheticCapture>(platform::SyntheticOptions{
          .displays = {{1, 0, 0, 3840, 2160, 1}, {2, 3840, 0, 1920, 1080, 1}}})),
      poster(std::make_shared<platform::RecordingPoster>()) {
  extras.Files = attended::testing::allowFiles();
  auto tools = std::make_shared<attended::ToolAccess>();
  // Read at each check, not copied, so a test can switch the tools off during a session.
  tools->Allowed = [this] { return toolsOn.load(); };
  extras.Tools = tools;
}

base::Error agentHost::viewer(const base::Context& ctx, std::string_view id,
                              const attended::WaitCallback& wait, const attended::Session& session,
                              const attended::PasswordCallback& password) {
  // This device asks for no password: it polls until a test sets accepted or the context ends.
  // Nothing here clears accepted, so a later session passes at once.
  if (id == agentWorld::approval) {
    waits++;
    if (!wait(ctx, "12345678")) return base::ErrCanceled;
    while (!accepted && !ctx.IsDone()) std::this_thread::sleep_for(5ms);
    if (ctx.IsDone()) return ctx.Err();
  } else {
    // A declined prompt and a wrong password give the same error.
    auto [pw, ok] = password(ctx, "12345678");
    if (!ok || pw != agentWorld::secret) return attended::ErrPasswordFailed;
  }
  attended::testing::quicPair pair;
  if (pair.err) return pair.err;
  auto [hctx, hcancel] = base::WithCancel(ctx);
  attended::shareDevices devices;
  devices.permissions = [] { return attended::Access{true, true}; };
  devices.capture = [this] { return std::static_pointer_cast<platform::ScreenCapture>(capture); };
  devices.poster = [this] { return std::static_pointer_cast<platform::InputPoster>(poster); };
  devices.name = [] { return std::string("Studio"); };
  // The thread uses pair, devices and extras by reference, so it must be joined before this
  // function returns.
  std::thread share([&, hctx = hctx] {
    if (pair.acceptHost(hctx)) return;
    (void)attended::shareWith(hctx, *pair.host, false, "", &extras, devices);
  });
  base::Error err = session(ctx, *pair.viewer);
  // Cancelling and closing come before the join, so the host side is told to end before this
  // thread waits for it.
  hcancel();
  (void)pair.viewerConn->CloseWithError(0, "end");
  share.join();
  return err;
}

agentWorld::agentWorld() : store(std::make_shared<platform::MemoryKeychain>()) {
  checks.read = [] { return attended::Access{true, true}; };
  checks.networks = [] {
    return std::vector<attended::Network>{*attended::Network::parse("10.201.0.1/24")};
  };
  checks.screenWorks = [] { return true; };
  checks.inputWorks = [] { return true; };
  checks.localNetwork = [] { return attended::networkUnknown; };
  checks.openSettings = [](const std::string&) { return base::Error(); };
  // The UI gets a pointer to the member, set before the harness launches and cleared only after
  // the harness is gone.
  setSystemChecks(&checks);
  h = std::make_unique<harness>(options{
      .prefs = [](kit::Preferences& p) { p.SetBool(key::allowAgents, true); },
      .install =
          [this](appState& s) {
            // The vault is replaced during launch, so the savePassword call below works on the
            // in-memory store.
            s.vault = std::make_shared<keychain>(store);
            directWork& d = direct(s);
            d.rasterCanvas = true;
            d.engine.zeduvor = [this](const attended::Network&, const base::Context& c,
                                      std::string_view id, std::string_view,
                                      const attended::WaitCallback& w, const attended::Session& se,
                                      const attended::PasswordCallback& p) {
              return engine.viewer(c, id, w, se, p);
            };
          }});
  (void)savePassword(s(), base::Background(), saved, secret);
  s().nativeWindow = true;
  ui::refreshAgents(s());
  folder = h->profile() + "/work";
  std::filesystem::create_directories(folder);
  auto [conn, err] = agentlink::Dial(config::Dir());
  if (err) {
    // A failed dial leaves client null; call then returns this error instead of crashing.
    connectError = err;
    return;
  }
  auto [c, cerr] = mcp::Client::Connect(base::Background(), conn, {"flow-test", "", "1"});
  connectError = cerr;
  client = std::move(c);
}

agentWorld::~agentWorld() {
  client.reset();
  // Iterates over a copy, because closing a window may change the session list.
  for (auto w : std::vector<std::shared_ptr<sessionWindow>>(s().sessions)) w->close();
  h->settle();
  h.reset();
  setSystemChecks(nullptr);
}

bool agentWorld::pumpUntil(const std::function<bool()>& pred, base::Duration limit) {
  return waitFor(pred, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

base::Result<mcp::CallResult> agentWorld::call(const std::string& tool, base::Json args,
                                               base::Duration limit) {
  if (!client) return connectError ? connectError : base::ErrCanceled;
  std::atomic<bool> done{false};
  base::Result<mcp::CallResult> r;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  // The request waits on a thread of its own, since blocking the UI thread here would stall any
  // tool that needs it.
  std::thread t([&, ctx = ctx] {
    r = client->CallTool(ctx, tool, std::move(args));
    done = true;
  });
  // With the default limit the call times out at 60 s and the UI turns for up to 65 s, so a call
  // that has timed out can still finish.
  pumpUntil([&] { return done.load(); }, limit + 5s);
  t.join();
  cancel();
  return r;
}

std::shared_ptr<sessionWindow> agentWorld::window(const std::string& id) {
  for (auto& w : s().sessions) {
    if (w->id == id) return w;
  }
  return nullptr;
}

std::shared_ptr<screenView> agentWorld::view(const std::string& id) {
  auto w = window(id);
  return w ? w->view : nullptr;
}

size_t agentWorld::quiet() {
  size_t n = engine.poster->Count();
  auto still = base::SteadyClock::now();
  // Each new event restarts the 300 ms: events at 0 and 200 ms give a return at about 500 ms.
  while (base::SteadyClock::now() - still < 300ms) {
    h->settle(1);
    std::this_thread::sleep_for(5ms);
    if (size_t m = engine.poster->Count(); m != n) {
      n = m;
      still = base::SteadyClock::now();
    }
  }
  return n;
}

std::vector<std::string> agentWorld::posted(size_t from, size_t n) {
  // A timeout is not reported: with from 4 and n 2 it waits for a count of 6, then returns
  // whatever follows the first 4, be it fewer or more than 2.
  pumpUntil([&] { return engine.poster->Count() >= from + n; }, 10s);
  quiet();
  auto all = engine.poster->Strings();
  // The min keeps the start inside the list when from exceeds its size.
  return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
}

}  // namespace ui::testing
