// The background service's start routine, the button start and the watchdog, on a fake clock
// and a fake service manager.
#include <gtest/gtest.h>

#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/service/service_start.h"
#include "client/internal/ui/service/os_fixture_test.h"
#include "client/internal/ui/app/shell.h"

namespace ui {
namespace {

using ostest::fixture;
using namespace std::chrono_literals;

const char* kDidNotStart =
    "Background agent did not start — open Status, then tap Start background service.";

bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// The operator profile and a record without device ID fail at once and change nothing.
TEST(AgentStart, RefusalsChangeNothing) {
  {
    fixture f;
    f.s().osWork->operatorOnly = [] { return true; };
    size_t lines = f.h->logLines().size();
    base::Error err = f.onWorker([&] { return ensureAgentRunningRobust(f.s()); });
    EXPECT_EQ(err.Message(),
              "local background agent is disabled for this isolated operator profile");
    EXPECT_EQ(f.h->logLines().size(), lines);
    EXPECT_TRUE(f.service->written().empty());
  }
  {
    config::Desktop d;
    d.ThemeMode = "light";
    fixture f({.desktop = d});
    size_t lines = f.h->logLines().size();
    base::Error err = f.onWorker([&] { return ensureAgentRunningRobust(f.s()); });
    EXPECT_EQ(err.Message(), "device ID missing — restart the app");
    EXPECT_EQ(f.h->logLines().size(), lines);
    health::Snapshot snap = health::Collect("");
    EXPECT_EQ(snap.LastError, "");
    EXPECT_EQ(snap.LastAction, "");
    EXPECT_TRUE(f.service->written().empty());
    EXPECT_EQ(f.service->startCount(), 0);
  }
}

// How each outcome of the start operation is reported.
TEST(AgentStart, OutcomesOfTheStart) {
  struct row {
    const char* what;
    bool runningBefore;
    base::Error writeErr, startErr;
    bool upDespiteError;
    std::string error, stateError, lastError, lastCode, logPart;
    bool running;
    int starts, restarts;
  } rows[] = {
      {"comes up",
       false,
       {},
       {},
       false,
       "",
       "",
       "",
       "",
       "starting -> running (wait running ok)",
       true,
       1,
       0},
      {"already running with its record", true, {}, {}, false, "", "", "", "", "", true, 0, 0},
      {"start error but the process is up",
       false,
       {},
       base::NewError("exit status 3"),
       true,
       "",
       "",
       "",
       "",
       "starting -> running (start returned error but process up)",
       true,
       1,
       0},
      {"start error",
       false,
       {},
       base::NewError("exit status 3"),
       false,
       "exit status 3",
       "exit status 3",
       "exit status 3",
       "",
       "[ERROR] agent start failed: exit status 3",
       false,
       1,
       0},
      {"record not written",
       false,
       base::NewError("disk full"),
       {},
       false,
       "write agent config: disk full",
       "write agent config: disk full",
       "write agent config: disk full",
       "",
       "[ERROR] write agent config: disk full",
       false,
       0,
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fixture f;
    f.service->writeErr = r.writeErr;
    f.service->startErr = r.startErr;
    f.service->upDespiteError = r.upDespiteError;
    if (r.runningBefore) {
      f.service->setRunning(true);
      ASSERT_FALSE(config::SaveAgent({"1", "x", "y", ""}));
    }
    f.s().agentStartError = "old";
    base::Error err = f.onWorker([&] { return ensureAgentRunningRobust(f.s()); });
    EXPECT_EQ(err.Message(), r.error);
    f.until([&] { return f.s().agentStartError != "old"; });
    EXPECT_EQ(f.s().agentRunning, r.running);
    EXPECT_EQ(f.s().agentStartError, r.stateError);
    EXPECT_EQ(f.service->written(), std::vector<std::string>{"studio-mac-0a1b2c3d|Mini Studio"});
    EXPECT_EQ(f.service->startCount(), r.starts);
    EXPECT_EQ(f.service->restartCount(), r.restarts);
    health::Snapshot snap = health::Collect("");
    EXPECT_EQ(snap.LastError, r.lastError);
    EXPECT_EQ(snap.LastErrorCode, r.lastCode);
    if (!r.logPart.empty()) {
      EXPECT_TRUE(hasLine(f.h->logLines(), r.logPart)) << r.logPart;
    }
  }
}

// A running service whose record cannot be read is restarted.
TEST(AgentStart, RunningWithoutReadableRecordRestarts) {
  fixture f;
  f.service->setRunning(true);
  base::Error err = f.onWorker([&] { return ensureAgentRunningRobust(f.s()); });
  EXPECT_FALSE(err);
  EXPECT_EQ(f.service->restartCount(), 1);
  EXPECT_EQ(f.service->startCount(), 0);
  EXPECT_TRUE(hasLine(f.h->logLines(), "[ACTION] agent_start: verified profile"));
}

// A start that comes up only after 25 s: the routine gives the time-out; the next tick finds
// the service running.
TEST(AgentWatchdog, LateStartTimesOutThenATickSetsRunning) {
  fixture f;
  f.service->upAfter = 25s;
  startAgentWatchdog(f.s());
  f.tick(30s);
  ASSERT_TRUE(f.until([&] { return f.s().agentStartError == kDidNotStart; }));
  EXPECT_FALSE(f.s().agentRunning);
  EXPECT_EQ(f.service->startCount(), 1);
  health::Snapshot snap = health::Collect("");
  EXPECT_EQ(snap.LastErrorCode, "AGENT-TIMEOUT");
  EXPECT_EQ(snap.LastError, kDidNotStart);
  EXPECT_TRUE(hasLine(f.h->logLines(), std::string("[ERROR] code=AGENT-TIMEOUT ") + kDidNotStart));

  f.tick(30s);
  ASSERT_TRUE(f.until([&] { return f.s().agentRunning; }));
  EXPECT_EQ(f.s().agentStartError, "");
  EXPECT_EQ(f.service->startCount(), 1);
}

// Down on ticks 30 s apart: one attempt, the next one at least 60 s later.
TEST(AgentWatchdog, AtMostOneAttemptPerMinute) {
  fixture f;
  f.service->upAfter = 1h;
  startAgentWatchdog(f.s());
  EXPECT_EQ(f.service->startCount(), 0) << "the first check comes after 30 s";
  f.tick(30s);
  EXPECT_EQ(f.service->startCount(), 1);
  f.tick(30s);
  EXPECT_EQ(f.service->startCount(), 1);
  f.tick(30s);
  EXPECT_EQ(f.service->startCount(), 2);
}

// Three sign-ins start one watchdog; quitting ends it and waits for its task.
TEST(AgentWatchdog, OneWatchdogJoinedAtQuit) {
  fixture f;
  for (int i = 0; i < 3; ++i) sessionReady(f.s());
  f.h->settle();
  EXPECT_EQ(f.s().osWork->watchdogsStarted, 1);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.idle(50);
  EXPECT_EQ(f.clock.Sleepers(), 1u);
  EXPECT_TRUE(f.s().osWork->watch.task.joinable());
  closeRemoteWindow(f.s());
  EXPECT_FALSE(f.s().osWork->watch.task.joinable()) << "joined in the finish step";
  EXPECT_EQ(f.clock.Sleepers(), 0u);
}

// A quit while the watchdog's start waits for the UI thread does not hang.
TEST(AgentWatchdog, QuitDuringAStartAttempt) {
  fixture f;
  startAgentWatchdog(f.s());
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(30s);
  // The watchdog's hand-off for the device ID waits for this thread, which quits instead.
  closeRemoteWindow(f.s());
  EXPECT_FALSE(f.s().osWork->watch.task.joinable());
}

// The button start: a running service is restarted; the wait of up to 12 s decides whether
// the record remembers to start the service.
TEST(AgentStartFromUI, WaitDecidesAutoStart) {
  struct row {
    base::Duration upAfter;
    bool autoStart;
  } rows[] = {{1h, false}, {3s, true}};
  for (const auto& r : rows) {
    fixture f;
    f.service->setRunning(true);
    f.service->upAfter = r.upAfter;
    bool done = false;
    base::Error got = base::NewError("not called");
    startAgentFromUI(f.s(), [&](base::Error err) {
      got = err;
      done = true;
    });
    // Each second of the wait: the worker sleeps, wakes and checks the service.
    int seconds = 0;
    while (!done) {
      ASSERT_TRUE(f.until([&] { return done || f.clock.Sleepers() == 1; }));
      if (done) break;
      int checks = f.service->checkCount();
      f.clock.Advance(1s);
      ++seconds;
      ASSERT_TRUE(f.until([&] { return done || f.service->checkCount() > checks; }));
    }
    EXPECT_EQ(seconds, r.autoStart ? 3 : 12);
    ASSERT_TRUE(f.until([&] { return done; }));
    EXPECT_FALSE(got) << got.Message();
    EXPECT_EQ(f.service->restartCount(), 1);
    EXPECT_EQ(f.s().desktop.AgentAutoStart, r.autoStart);
    EXPECT_EQ(config::LoadDesktop().value.AgentAutoStart, r.autoStart);
  }
}

// A failed button start hands its error to the completion and sets nothing.
TEST(AgentStartFromUI, FailureSkipsTheWait) {
  fixture f;
  f.service->startErr = base::NewError("exit status 3");
  base::Error got;
  bool done = false;
  startAgentFromUI(f.s(), [&](base::Error err) {
    got = err;
    done = true;
  });
  ASSERT_TRUE(f.until([&] { return done; }));
  EXPECT_EQ(got.Message(), "exit status 3");
  EXPECT_FALSE(f.s().desktop.AgentAutoStart);
}

}  // namespace
}  // namespace ui
