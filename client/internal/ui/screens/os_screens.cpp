// Pictures of the status page, the incoming access card and the start-at-sign-in controls for
// `make screens`, on canned reports.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>

#include "client/internal/config/config.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/service/service_start.h"
#include "client/internal/ui/settings/login_item.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/app/shell.h"
#include "platform/fake/login_items.h"

namespace ui {

namespace {

// Lets the interface run until the condition holds (at most two seconds).
void until(const std::function<bool()>& done) {
  QElapsedTimer t;
  // Each round handles waiting events for up to 20 ms. When the two seconds run out this returns
  // just the same, without telling the caller, and the picture shows whatever is there by then.
  t.start();
  while (!done() && t.elapsed() < 2000) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

template <class T = QWidget>
T* child(appState& s, const char* name) {
  // Null when there is no window or no child of that name and type, so callers test the result.
  return s.window ? s.window->findChild<T*>(name) : nullptr;
}

// The status page on a canned snapshot, after its first read.
void statusPage(appState& s, health::Snapshot snap) {
  osWork& w = osw(s);
  // Must be set before the tab is shown, or the page's first read would use the real collector.
  // The snapshot is captured by value because the function outlives this call.
  w.collect = [snap](std::string_view version) {
    health::Snapshot out = snap;
    out.AppVersion = std::string(version);
    // The last error and last action come from the real store, while the other values stay canned.
    // That is how a recipe's RecordAction and RecordError calls reach the page.
    health::Snapshot real = health::Collect(version);
    out.LastError = real.LastError;
    out.LastErrorCode = real.LastErrorCode;
    out.LastAction = real.LastAction;
    out.LastActionAt = real.LastActionAt;
    return out;
  };
  showStatusTab(s);
  // Waits until the label exists and no longer holds the loading text. The text here must equal
  // the one the page shows while it reads; if they differed, the wait would end too early.
  until([&] {
    auto* l = child<QLabel>(s, "healthSummary");
    return l && l->text() != kit::Q(s.ui.T.S("ORVU ZEDUVOR loading…"));
  });
}

health::Snapshot snapshot(const char* agent, const char* relay) {
  health::Snapshot snap;
  snap.AgentState = agent;
  snap.RelayState = relay;
  return snap;
}

screen statusHealthy{"os-status-healthy",
                     [](appState& s) {
                       // The tool makes many pictures in one process, so each recipe that shows
                       // the status page first clears what an earlier one recorded.
                       health::testing::ResetStore();
                       health::RecordAction("Background agent running");
                       statusPage(s, snapshot("running", "connected"));
                     },
                     720, true};

screen statusError{"os-status-error",
                   [](appState& s) {
                     health::testing::ResetStore();
                     (void)config::SaveAgent({"1.0.97", "studio-mac-0a1b2c3d", "Mini Studio", ""});
                     health::RecordAction("Start background service");
                     health::RecordError("AGENT-ERR", "agent did not start");
                     statusPage(s, snapshot("stopped", "disconnected"));
                     // statusPage has waited for the first read by now, so the page is built. If
                     // no such button is found, the picture is still made, without the click.
                     if (auto* b = child<QPushButton>(s, "accordionHead")) b->click();
                   },
                   820, true};

screen statusSignInFirst{"os-status-sign-in-first",
                         [](appState& s) {
                           health::testing::ResetStore();
                           statusPage(s, snapshot("stopped", "unknown"));
                         },
                         720, true};

// A macOS report on whatever system the tool runs. The first two items carry the address of a
// settings page; the last has an empty one.
permissions::Report cannedReport() {
  permissions::Report r;
  r.Platform = "darwin";
  r.Items = {
      {"screen", "Screen Recording",
       "Lets devices you approve see this screen during a remote session.", true, false,
       "x-apple.systempreferences:screen"},
      {"accessibility", "Accessibility",
       "Lets devices you approve use the keyboard and mouse during a remote session.", true, true,
       "x-apple.systempreferences:accessibility"},
      {"agent", "Background agent", "Keeps this computer reachable while the window is closed.",
       true, false, ""},
  };
  return r;
}

void deviceCard(appState& s) {
  (void)config::SaveAgent({"1.0.97", "studio-mac-0a1b2c3d", "Mini Studio", ""});
  // Replaced before the tab opens, so the card is built from the canned report and not from this
  // computer's real permissions.
  osw(s).check = [] { return cannedReport(); };
  showDeviceTab(s);
  // `renders` is read as a property of the card. While it is missing, toInt() gives 0, so the wait
  // covers both a card not yet there and one not yet filled.
  until([&] {
    auto* c = child(s, "permissionsCard");
    return c && c->property("renders").toInt() > 0;
  });
}

screen accessCard{"os-access-card", [](appState& s) { deviceCard(s); }, 900, true};

screen accessCardInfo{"os-access-card-info",
                      [](appState& s) {
                        deviceCard(s);
                        if (auto* b = child<QPushButton>(s, "permissionsInfo")) b->click();
                      },
                      720, true};

screen agentFailed{"os-agent-failed",
                   [](appState& s) {
                     health::testing::ResetStore();
                     statusPage(s, snapshot("stopped", "unknown"));
                     // Shown after the status page has settled, so that the page is what lies
                     // behind the dialog.
                     showAgentStartFailedDialog(
                         s, base::NewError("Background agent did not start — open Status, then "
                                           "tap Start background service."));
                   },
                   720, true};

// The settings section on a fake system record.
void loginPage(appState& s, int status, bool settings) {
  // Static, so that a pointer kept by the controls stays valid after this function returns. The
  // login recipes below share this one record, which is why both fields are set on every call.
  static platform::FakeLoginItems items;
  items.status = status;
  items.hasSettings = settings;
  // Installed before loginControls builds the section, and taken out again right after, so that
  // later pictures do not meet this fake.
  platform::SetLoginItems(&items);
  QWidget* box =
      kit::VBox({glassHeading(s.tr("Open at sign-in"), "subHeadingText"), loginControls(s)});
  platform::SetLoginItems(nullptr);
  skinned p = glassPage(s.app, box, 508, false);
  s.refreshBrand = p.refresh;
  setContentPane(s, p.object);
}

// The status number picks the case: 0 is off, 1 on, 2 waiting for approval, 3 missing and -1
// unsupported. The autostart recipe also passes false for hasSettings.
screen loginOff{"os-login-controls", [](appState& s) { loginPage(s, 0, true); }, 720, true};
screen loginApproval{"os-login-controls-approval", [](appState& s) { loginPage(s, 2, true); }, 720,
                     true};
screen loginMissing{"os-login-controls-missing", [](appState& s) { loginPage(s, 3, true); }, 720,
                    true};
screen loginLinux{"os-login-controls-autostart", [](appState& s) { loginPage(s, 1, false); }, 720,
                  true};
screen loginUnsupported{"os-login-controls-unsupported",
                        [](appState& s) { loginPage(s, -1, true); }, 720, true};

screen loginOffer{"os-login-offer",
                  [](appState& s) {
                    // A record of its own, separate from the one in loginPage, so neither changes
                    // the other. It is static because the offer stays on screen after this
                    // function ends.
                    static platform::FakeLoginItems items;
                    items.status = 0;
                    platform::SetLoginItems(&items);
                    offerLogin(s);
                    platform::SetLoginItems(nullptr);
                  },
                  720, true};

}  // namespace

}  // namespace ui
