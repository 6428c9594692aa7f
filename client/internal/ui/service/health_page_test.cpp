// The status page on a fake clock, with a scripted health snapshot.
#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/service/os_fixture_test.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using ostest::fixture;
using I = kit::Importance;

// Shows the status page and lets its first read (200 ms later) land.
void showAndRead(fixture& f) {
  // The page's first read and its ticker both sleep on the fixture's fake clock, so nothing is
  // collected until the clock is advanced below.
  showStatusTab(f.s());
  EXPECT_EQ(f.text("healthSummary"), "ORVU ZEDUVOR loading…");
  // Both tasks must already be asleep before the clock moves; one that fell asleep after the
  // advance would count its delay from the new time and stay pending.
  ASSERT_TRUE(f.clock.WaitForSleepers(2)) << "the first read and the 8 s ticker";
  // Taken before the advance, so that only a read made after it can end the wait.
  int before = f.collected();
  f.clock.Advance(200ms);
  // The count rises inside the collect call, before the snapshot can reach the widgets, so the
  // enabled Refresh button is awaited as well.
  ASSERT_TRUE(f.until([&] {
    auto* r = f.find<QPushButton>("healthRefresh");
    return f.collected() > before && r && r->isEnabled();
  }));
}

// Each row gets a fresh fixture, whose constructor resets the health store, so an error recorded
// for one row cannot colour the next. The rows show the precedence: a recorded error replaces even
// the healthy summary, and the detail text "secret detail" must not appear in either label.
TEST(StatusPage, SummaryAndErrorTable) {
  struct row {
    const char* what;
    std::string agent, relay, errorCode, errorText;
    bool blocked, config, signedIn;
    std::string error;
    I errorI;
    std::string summary;
    I summaryI;
    bool start;
  } rows[] = {
      {"healthy", "running", "connected", "", "", false, true, false, "No errors recorded.",
       I::Success, "Background service and relay are healthy.", I::Success, false},
      {"relay pending", "running", "unknown", "", "", false, true, false, "No errors recorded.",
       I::Medium, "Agent is running — waiting for relay connection.", I::Warning, false},
      {"stopped with its record", "stopped", "unknown", "", "", false, true, false,
       "No errors recorded.", I::Low, "Action required — start the background service below.",
       I::Warning, true},
      {"stopped, signed out", "stopped", "unknown", "", "", false, false, false,
       "No errors recorded.", I::Low,
       "Sign in first — the background service needs your account before it can start.", I::Warning,
       false},
      {"stopped, signed in without record", "stopped", "unknown", "", "", false, false, true,
       "No errors recorded.", I::Low,
       "Agent config not found — sign in (or tap Sign in in the header), then try again.",
       I::Warning, false},
      {"error with code, although healthy", "running", "connected", "AGENT-ERR", "secret detail",
       false, true, false, "Last error · AGENT-ERR", I::Danger, "Last error · AGENT-ERR", I::Danger,
       false},
      {"error without code", "stopped", "unknown", "", "secret detail", false, true, false,
       "Last error", I::Danger, "Last error", I::Danger, true},
      {"blocked by security software", "stopped", "unknown", "", "blocked", true, true, false,
       "Security software blocked the background service. Contact support with code SB-12.",
       I::Danger,
       "Security software blocked the background service. Contact support with code SB-12.",
       I::Danger, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fixture f;
    health::Snapshot snap;
    snap.AgentState = r.agent;
    snap.RelayState = r.relay;
    snap.SecurityBlocked = r.blocked;
    snap.SupportCode = r.blocked ? "SB-12" : "";
    f.setSnapshot(snap);
    // The error goes through the store because the fixture's collect overwrites the snapshot's
    // last error and action with the store's; values set on snap would be lost.
    if (!r.errorText.empty()) health::RecordError(r.errorCode, r.errorText);
    // The agent record decides what a stopped service offers: with it the Start button appears,
    // without it the summary asks for a sign-in instead.
    if (r.config) {
      ASSERT_FALSE(config::SaveAgent({"1", "id", "name", ""}));
    }
    f.s().authenticated = r.signedIn;
    showAndRead(f);
    EXPECT_EQ(f.text("healthError"), r.error);
    EXPECT_EQ(kit::ImportanceOf(f.find("healthError")), r.errorI);
    EXPECT_EQ(f.text("healthSummary"), r.summary);
    EXPECT_EQ(kit::ImportanceOf(f.find("healthSummary")), r.summaryI);
    // isHidden() reports the button's own hidden state, whereas isVisible() would also depend on
    // every parent being shown.
    EXPECT_EQ(!f.find("healthStart")->isHidden(), r.start);
    // The fixture copies the version passed to collect into the snapshot, so this checks what the
    // page passes.
    EXPECT_EQ(f.text("healthVersion"), "App version: 1.0.97");
    EXPECT_EQ(f.text("healthService"), r.agent == "running" ? "Background service is running"
                                                            : "Background service is stopped");
    EXPECT_EQ(f.text("healthAction"), "Last action: —");
    EXPECT_EQ(kit::Utf8(f.find<QPlainTextEdit>("healthDetails")->toPlainText()),
              "(not applicable on this platform)");
    EXPECT_FALSE(f.find<QPlainTextEdit>("healthDetails")->isEnabled());
  }
}

TEST(StatusPage, LastActionAndPeriodicRead) {
  fixture f;
  // Recorded after the fixture is built, since its constructor empties the store.
  health::RecordAction("Copy diagnostic report");
  showAndRead(f);
  std::string action = f.text("healthAction");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(action.rfind("Last action: Copy diagnostic report at ", 0), 0u) << action;
  EXPECT_NE(action.find("20"), std::string::npos) << "with its time";
  EXPECT_EQ(f.collected(), 1);
  health::Snapshot snap;
  snap.AgentState = "running";
  snap.RelayState = "connected";
  f.setSnapshot(snap);
  // The clock stands at 0.2 s, so this moves it to 8.2 s: past the tick at 8 s but short of the
  // one at 16 s, hence exactly two reads.
  f.advance(8s);
  ASSERT_TRUE(f.until([&] { return f.text("healthService") == "Background service is running"; }));
  EXPECT_EQ(f.collected(), 2);
}

// Leaving within 200 ms: nothing is collected, now or later.
TEST(StatusPage, LeavingEarlyCollectsNothing) {
  fixture f;
  showStatusTab(f.s());
  // Makes sure both tasks are really pending, so that leaving the page has something to cancel.
  ASSERT_TRUE(f.clock.WaitForSleepers(2));
  showDeviceTab(f.s());
  f.clock.Advance(200ms);
  f.clock.Advance(8s);
  f.clock.Advance(8s);
  // An absence cannot be waited for with until(), so real time is given for a stray read to show
  // itself.
  f.idle(200);
  EXPECT_EQ(f.collected(), 0);
}

// A failed start: AGENT-ERR, the dialog, and the next read shows the error.
TEST(StatusPage, FailedStartShowsTheDialog) {
  fixture f;
  // Without an agent record the Start button would stay hidden and could not be clicked.
  ASSERT_FALSE(config::SaveAgent({"1", "id", "name", ""}));
  f.service->startErr = base::NewError("exit status 3");
  showAndRead(f);
  auto* start = f.find<QPushButton>("healthStart");
  ASSERT_TRUE(start && !start->isHidden());
  start->click();
  // click() runs the handler synchronously and no events have been processed since, so the state
  // between press and result can be checked here.
  EXPECT_FALSE(start->isEnabled());
  EXPECT_EQ(kit::Utf8(start->text()), "Starting…");
  EXPECT_EQ(f.text("healthSummary"), "Starting background agent — please wait up to 20 seconds…");
  ASSERT_TRUE(f.until([&] { return kit::OverlayShown(f.window()); }));
  auto texts = ostest::overlayTexts(f.window());
  EXPECT_TRUE(ostest::contains(texts, "Background service failed"));
  EXPECT_TRUE(ostest::contains(texts, "Background agent failed to start: exit status 3"));
  EXPECT_EQ(f.s().agentStartError, "exit status 3");
  EXPECT_EQ(health::Collect("").LastErrorCode, "AGENT-ERR");
  EXPECT_TRUE(start->isEnabled());
  EXPECT_EQ(kit::Utf8(start->text()), "Start background service");
  // The clock has not moved since the first read, so this summary comes from a read that the
  // failed start caused, not from the ticker.
  ASSERT_TRUE(f.until([&] { return f.text("healthSummary") == "Last error · AGENT-ERR"; }));
  EXPECT_EQ(f.text("healthError"), "Last error · AGENT-ERR");
}

TEST(StatusPage, CopyDiagnosticReport) {
  fixture f;
  showAndRead(f);
  f.find<QPushButton>("healthCopy")->click();
  // The fixture replaces both the report and the clipboard, so the system's clipboard is not
  // touched.
  EXPECT_EQ(f.copied, "report 1.0.97\n");
  EXPECT_EQ(f.text("healthCopyNote"),
            "Diagnostic report copied — paste into email to support@zeduvor.orvu.example");
  EXPECT_EQ(health::Collect("").LastAction, "Copy diagnostic report");
}

}  // namespace
}  // namespace ui
