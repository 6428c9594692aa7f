// The account setup after a sign-in (and at start with a stored session): the device
// enrolment, its automatic retry after passing failures, and the "Account setup failed" page.
#include <QPushButton>
#include <algorithm>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/config/product.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/account/enrolment.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/service/device_page.h"
#include "client/internal/ui/workspace/id_badge.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/shell.h"

namespace ui {

namespace {

// The automatic retry waits twice the last delay, within these bounds.
constexpr base::Duration kFirstRetry = std::chrono::seconds(5);
constexpr base::Duration kLongestRetry = std::chrono::seconds(60);

// The page the content pane shows now (nullptr when none).
QWidget* shownPage(appState& s) {
  // The pane's first layout item is its page. An empty layout gives a null item, which ends as
  // nullptr below.
  if (!s.contentStack || !s.contentStack->layout()) return nullptr;
  QLayoutItem* it = s.contentStack->layout()->itemAt(0);
  return it ? it->widget() : nullptr;
}

// Starts the enrolment worker for the current sign-in.
void finishActivation(appState& s) {
  appState* sp = &s;
  // Taken on the UI thread before the worker starts, so the result is tied to the sign-in that
  // asked for it.
  uint64_t generation = s.accountGeneration;
  work(s).start([sp, generation](const base::Context& ctx) {
    std::string token;
    api::DeviceReport report;
    // The worker may not read the state itself, so the UI thread fills these locals. Capturing
    // them by reference works because the call waits; false means nothing was filled in, and the
    // worker ends.
    if (!onMainAndWait(*sp, ctx, [&](appState& s) {
          token = s.desktop.Token;
          report = deviceReport(s, false);
        })) {
      return;
    }
    enrolment e = enroll(*sp, token, report);
    onMain(*sp, [generation, e](appState& s) {
      // Signed out (or signed in anew) meanwhile: this outcome belongs to the old account.
      if (s.accountGeneration != generation) return;
      if (e.err) {
        activationFailed(s, e.err);
        return;
      }
      // Success resets the delay, so a later failure starts again at five seconds.
      s.retryActivation = base::Duration{};
      // This may be the replacement ID from enroll(), so it has to be stored. An empty connection
      // code in the answer leaves the earlier one in place.
      s.desktop.DeviceID = e.id;
      if (!e.answer.ConnectionCode.empty()) s.desktop.ZeduvorionCode = e.answer.ConnectionCode;
      (void)config::SaveDesktop(s.desktop);
      sessionReady(s);
    });
  });
}

}  // namespace

void showSetupPage(appState& s) {
  QLabel* label =
      kit::Label(std::string(s.ui.T.S("Setting up your free account…")), {.wrap = true});
  label->setObjectName("setupText");
  skinned p = glassPage(s.app, kit::VBox({idBadge(s), label}), 392, true);
  p.object->setObjectName("setupPage");
  s.refreshBrand = p.refresh;
  setContentPane(s, p.object);
}

// The identity comes first because deviceReport() reads the device ID from the state. Retries come
// through here too and keep the account generation, as they belong to the same sign-in.
void activateSession(appState& s) {
  ensureDeviceIdentity(s);
  showSetupPage(s);
  finishActivation(s);
}

// Reads the state and the preferences, so it runs on the UI thread. When the ID can't be loaded,
// the report goes out with an empty one instead of failing.
api::DeviceReport deviceReport(appState& s, bool renew) {
  api::DeviceReport r;
  r.ID = s.desktop.DeviceID;
  r.Name = s.desktop.DeviceName;
  r.Platform = std::string(config::OS);
  auto [id, err] = deviceid::Load(config::Dir());
  r.ZeduvorID = err ? std::string() : id;
  r.Reachable = !prefBool(s.app->Prefs(), key::pauseIncoming);
  r.Renew = renew;
  return r;
}

// Blocks on the service, so it runs on a worker. Only ErrOtherAccount leads to a second try, under
// a new device ID; whatever that try brings is final. The ID returned is the one last sent.
enrolment enroll(appState& s, const std::string& token, api::DeviceReport report) {
  api::Client client = s.api;
  auto first = client.VerifyDevice(token, report);
  if (!base::Is(first.err, api::ErrOtherAccount)) return {first.value, report.ID, first.err};
  report.ID = replacementDeviceID(work(s).names->HostName());
  auto second = client.VerifyDevice(token, report);
  return {second.value, report.ID, second.err};
}

void activationFailed(appState& s, const base::Error& err) {
  // Repeating won't cure a lasting failure, so the page shows its message and leaves the next step
  // to the user.
  if (!api::Temporary(err)) {
    showActivationError(s, err.Message());
    return;
  }
  showActivationError(
      s, i18n::Fill(s.tr("No connection to %s yet. ORVU ZEDUVOR tries again by itself."),
                    {config::WebSiteHost}));
  // Must follow showActivationError(), so that the page remembered is the error page just shown.
  // QPointer turns null when the page is deleted.
  QPointer<QWidget> remembered(shownPage(s));
  // With no earlier delay, 2 * 0 is raised to 5 seconds; further failures wait 10, 20 and 40, and
  // then 80 is cut to 60.
  base::Duration delay =
      std::clamp<base::Duration>(2 * s.retryActivation, kFirstRetry, kLongestRetry);
  s.retryActivation = delay;
  appState* sp = &s;
  uint64_t generation = s.accountGeneration;
  base::Clock* clock = work(s).clock;
  base::TimePoint at = clock->Now() + delay;
  work(s).start([sp, clock, at, remembered, generation](const base::Context& ctx) {
    // A wait that is cut short ends the worker without a retry.
    if (clock->SleepUntil(ctx, at)) return;
    onMain(*sp, [remembered, generation](appState& s) {
      if (s.closingRemoteWindow || s.accountGeneration != generation) return;
      // Pressing "Try again" replaces the page but not the generation, so only this comparison
      // keeps the timer from starting a second setup.
      if (remembered && shownPage(s) == remembered.data()) activateSession(s);
    });
  });
}

void showActivationError(appState& s, const std::string& message) {
  appState* sp = &s;
  QLabel* label = kit::Label(message, {.wrap = true});
  label->setObjectName("setupError");
  QPushButton* retry = kit::Button(
      std::string(s.ui.T.S("Try again")), QIcon(), [sp] { activateSession(*sp); },
      kit::Importance::High);
  retry->setObjectName("tryAgain");
  QPushButton* signIn = kit::Button(std::string(s.ui.T.S("Sign in")), QIcon(), [sp] {
    appState& s = *sp;
    // Leaving the account: whatever the setup still brings back is dropped.
    ++s.accountGeneration;
    // The token is cleared before saving, so the stored settings no longer hold the session. The
    // device ID stays for the next sign-in.
    s.desktop.Token.clear();
    (void)config::SaveDesktop(s.desktop);
    setAuthenticatedUI(s, false);
    showLogin(s);
  });
  signIn->setObjectName("signInAgain");
  QLabel* heading = glassHeading(std::string(s.ui.T.S("Account setup failed")), "headingText");
  heading->setObjectName("heading");
  QWidget* box = kit::VBox({idBadge(s), heading, label, retry, signIn});
  skinned p = glassPage(s.app, box, 408, true);
  p.object->setObjectName("setupFailedPage");
  s.refreshBrand = p.refresh;
  setContentPane(s, p.object);
}

}  // namespace ui
