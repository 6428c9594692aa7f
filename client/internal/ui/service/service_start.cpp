// The background service's start routine, the button start and the watchdog.
//
// agentRunning and agentStartError are written on the UI thread only: the workers post their
// changes there. The routine gets the device ID and name through a waiting hand-off to the UI
// thread, so it never reads the settings record while forgetAccount may replace it.
#include "agent/attended/permissions.h"
#include "client/internal/service/service.h"
#include "client/internal/config/config.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/diagnostics/diagnostics.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/service/service_start.h"

namespace ui {

namespace {

using namespace std::chrono_literals;

// Brings the background service up, keeps it up and records the outcome in the state for the
// pages. The button start and the watchdog both run on workers and share ensureAgentRunningRobust,
// which writes the agent record, starts or restarts the service and waits for it; only a button
// start on a running service restarts it directly. Workers hold osWork by shared pointer but the
// state by plain pointer, so the state must outlive them. osw has to run before the routine, which
// refuses to work without an osWork.
constexpr base::Duration kWatchdogTick = 30s;
// With ticks 30 s apart, an attempt at 30 s blocks the tick at 60 s, and the one at 90 s may try
// again because the gap is no longer below 60 s.
constexpr base::Duration kStartSpacing = 60s;
constexpr base::Duration kWaitRunning = 20s;

const char* kOperatorProfile =
    "local background agent is disabled for this isolated operator profile";
const char* kNoDeviceID = "device ID missing — restart the app";
const char* kDidNotStart =
    "Background agent did not start — open Status, then tap Start background service.";

// The process's service manager.
class systemService final : public backgroundService {
 public:
  bool IsRunning() override { return service::Default().IsRunning(); }
  base::Error WriteConfig(const std::string& id, const std::string& name) override {
    return service::Default().WriteConfig(id, name);
  }
  base::Error StartAgent() override { return service::Default().StartAgent(); }
  base::Error Restart() override { return service::Default().Restart(); }
  base::Error ReloadAgentProcess() override { return service::Default().ReloadAgentProcess(); }
  bool WaitRunning(const base::Context& ctx, base::Duration d) override {
    base::Clock& clock = base::SystemClock();
    base::TimePoint until = clock.Now() + d;
    while (true) {
      // The service is checked before the deadline, so even a zero wait checks once and a service
      // that comes up during the last sleep still counts. The min keeps that last sleep from
      // running past the deadline.
      if (IsRunning()) return true;
      if (clock.Now() >= until) return false;
      base::TimePoint next = std::min(until, clock.Now() + base::Duration(1s));
      if (clock.SleepUntil(ctx, next)) return false;
    }
  }
};

// Posts the service's known state to the UI thread.
void setAgentState(appState& s, bool running, const std::string& error) {
  onMain(s, [running, error](appState& s) {
    s.agentRunning = running;
    s.agentStartError = error;
  });
}

std::string trim(const std::string& t) {
  // Text of blanks only has to return early, since substr throws when it starts at npos. For " ab
  // " the first and last kept positions are 1 and 2, which gives length 2.
  size_t b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::shared_ptr<backgroundService> systemBackgroundService() { return std::make_shared<systemService>(); }

osWork& osw(appState& s) {
  if (!s.osWork) s.osWork = std::make_shared<osWork>();
  osWork& w = *s.osWork;
  // Only unset members are filled, so replacements made by tests survive later calls.
  if (!w.service) w.service = systemBackgroundService();
  if (!w.operatorOnly) w.operatorOnly = [] { return config::OperatorOnly(); };
  if (!w.collect) w.collect = [](std::string_view v) { return health::Collect(v); };
  if (!w.report) w.report = [](std::string_view v) { return diagnostics::BuildReport(v); };
  if (!w.check) w.check = [] { return permissions::Check(); };
  if (!w.requestScreen) w.requestScreen = [] { return permissions::RequestScreenCapture(); };
  if (!w.requestAccessibility) {
    w.requestAccessibility = [] { return permissions::RequestAccessibility(); };
  }
  if (!w.openSettings)
    w.openSettings = [](const std::string& id) { return permissions::OpenSettings(id); };
  if (!w.linkDevice) w.linkDevice = [](const std::string& link) { return shortcutDeviceID(link); };
  return w;
}

base::Error ensureAgentRunningRobust(appState& s) {
  return ensureAgentRunningRobust(s, work(s).life);
}

base::Error ensureAgentRunningRobust(appState& s, const base::Context& ctx) {
  // The local shared pointer keeps the service and its functions alive for the whole blocking run.
  std::shared_ptr<osWork> w = s.osWork;
  if (!w) return base::NewError("interface ended");
  if (w->operatorOnly()) return base::NewError(kOperatorProfile);
  std::string id, name;
  if (!onMainAndWait(s, ctx, [&id, &name](appState& s) {
        id = s.desktop.DeviceID;
        name = s.desktop.DeviceName;
      })) {
    // A failed hand-off must give a real error even when the context has not ended, because an
    // empty error means success to the callers.
    return ctx.IsDone() ? ctx.Err() : base::ErrCanceled;
  }
  if (trim(id).empty()) return base::NewError(kNoDeviceID);
  backgroundService& svc = *w->service;

  // The record is read before WriteConfig, since afterwards a missing record could no longer be
  // noticed. A running service without a readable record is restarted below.
  bool configRead = !config::LoadAgent().err;
  if (base::Error e = svc.WriteConfig(id, name)) {
    base::Error err = base::Wrap(e, "write agent config");
    // The sanitized text goes to the state and the health record, while the log keeps the original
    // message.
    std::string text = health::SanitizeCustomerMessage(err.Message());
    setAgentState(s, false, text);
    health::RecordError("", text);
    desktoplog::Error("", "write agent config: " + e.Message());
    return err;
  }

  bool running = svc.IsRunning();
  if (running && configRead) {
    setAgentState(s, true, "");
    return {};
  }
  health::RecordAction("Starting background agent");
  desktoplog::Action("agent_start", "verified profile");
  base::Error e = running ? svc.Restart() : svc.StartAgent();
  if (e) {
    // The process decides, not the returned error: a start that reports "exit status 3" but leaves
    // the service running counts as success.
    if (svc.IsRunning()) {
      setAgentState(s, true, "");
      desktoplog::State("starting", "running", "start returned error but process up");
      return {};
    }
    std::string text = health::SanitizeCustomerMessage(e.Message());
    setAgentState(s, false, text);
    health::RecordError("", text);
    desktoplog::Error("", "agent start failed: " + e.Message());
    return e;
  }

  if (svc.WaitRunning(ctx, kWaitRunning)) {
    setAgentState(s, true, "");
    health::RecordAction("Background agent running");
    desktoplog::State("starting", "running", "wait running ok");
    return {};
  }
  setAgentState(s, false, kDidNotStart);
  health::RecordError("AGENT-TIMEOUT", kDidNotStart);
  desktoplog::Error("AGENT-TIMEOUT", kDidNotStart);
  return base::NewError(kDidNotStart);
}

void startAgentFromUI(appState& s, std::function<void(base::Error)> completion) {
  std::shared_ptr<osWork> w = s.osWork ? s.osWork : std::shared_ptr<osWork>();
  if (!w) {
    osw(s);
    w = s.osWork;
  }
  appState* sp = &s;
  work(s).start([sp, w, completion](const base::Context& ctx) {
    backgroundService& svc = *w->service;
    // A running service is restarted here because the routine would leave it alone when its record
    // is readable.
    base::Error err = svc.IsRunning() ? svc.Restart() : ensureAgentRunningRobust(*sp, ctx);
    if (!err) {
      // Up to twelve rounds of one second, each sleeping before it checks: a service that is up
      // after 3 s ends the wait in the third round.
      for (int i = 0; i < 12; ++i) {
        if (w->clock->Sleep(ctx, 1s)) break;
        if (svc.IsRunning()) break;
      }
    }
    // Running out of rounds is not an error. The completion then gets an empty err, but
    // AgentAutoStart stays as it was.
    bool up = !err && svc.IsRunning();
    onMain(*sp, [up, err, completion](appState& s) {
      if (up) {
        s.desktop.AgentAutoStart = true;
        (void)config::SaveDesktop(s.desktop);  // a failed save only loses the preference
      }
      if (completion) completion(err);
    });
  });
}

void startAgentWatchdog(appState& s) {
  osWork& ow = osw(s);
  agentWatch& watch = ow.watch;
  // At most one watchdog: a later sign-in finds it running.
  if (watch.task.joinable()) return;
  ++ow.watchdogsStarted;
  std::shared_ptr<osWork> w = s.osWork;
  // The context is a child of the account part's life, so the watchdog ends with that life or
  // through its own cancel.
  auto [ctx, cancel] = base::WithCancel(work(s).life);
  watch.cancel = cancel;
  appState* sp = &s;
  watch.task = std::jthread([sp, w, ctx] {
    base::Clock& clock = *w->clock;
    backgroundService& svc = *w->service;
    base::TimePoint next = clock.Now() + kWatchdogTick;
    while (!clock.SleepUntil(ctx, next) && !ctx.IsDone()) {
      // Ticks that passed during a long attempt are skipped, not made up: with next at 30 s and
      // now at 95 s, next moves to 120 s.
      base::TimePoint now = clock.Now();
      while (next <= now) next += kWatchdogTick;
      if (svc.IsRunning()) {
        onMain(*sp, [](appState& s) {
          if (s.agentRunning) return;
          s.agentRunning = true;
          s.agentStartError.clear();
        });
        continue;
      }
      {
        // The lock covers only the check and the stamp, not the start, which can block for about
        // 20 s. The stamp is set before the attempt, so failed attempts count for the spacing too,
        // and the zero time lets the first one through.
        std::lock_guard<std::mutex> l(w->watch.agentStartMu);
        base::TimePoint last = w->watch.lastAgentStartAttempt;
        if (last != base::TimePoint{} && now - last < kStartSpacing) continue;
        w->watch.lastAgentStartAttempt = now;
      }
      if (ensureAgentRunningRobust(*sp, ctx)) continue;  // recorded by the routine
      onMain(*sp, [](appState& s) {
        s.agentRunning = true;
        s.agentStartError.clear();
      });
    }
  });
}

void stopAgentWatchdog(appState& s) {
  if (!s.osWork) return;
  agentWatch& watch = s.osWork->watch;
  // Cancel has to come before the join: the task may be asleep or waiting for a hand-off to the
  // very thread that joins it here, and only the ended context releases it.
  if (watch.cancel) watch.cancel();
  // A thread cannot join itself, so a call from the watchdog's own task only cancels.
  if (watch.task.joinable() && watch.task.get_id() != std::this_thread::get_id()) {
    watch.task.join();
  }
}

void showAgentStartFailedDialog(appState& s, const base::Error& err) {
  kit::ShowInformation(s.window, std::string(s.ui.T.S("Background service failed")),
                       s.ui.AgentStartFailed(err.Message()), std::string(s.ui.T.S("OK")));
}

void setUpOsIntegration(appState& s) {
  osw(s);
}

}  // namespace ui
