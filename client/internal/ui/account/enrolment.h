// The account setup after a sign-in: the setup page, the device enrolment with its retries and
// its one replacement ID after a clash, and the device report sent with it. Runs on the UI
// thread unless it says otherwise; the retry sleeps on the account part's clock.
#pragma once

#include <string>

#include "base/error.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// Shows the setup page and starts the enrolment.
void activateSession(appState& s);
// The setup page alone ("Setting up your free account…"), without starting the enrolment.
void showSetupPage(appState& s);
// This computer's report for the service, its Renew set to renew.
api::DeviceReport deviceReport(appState& s, bool renew);
// A failed enrolment: shown, and retried after a doubling delay when the failure passes.
void activationFailed(appState& s, const base::Error& err);
void showActivationError(appState& s, const std::string& message);

// The enrolment request, with one replacement ID after a clash (on a worker).
struct enrolment {
  api::DeviceEnrollment answer;
  std::string id;  // the account device ID that was used
  base::Error err;
};
enrolment enroll(appState& s, const std::string& token, api::DeviceReport report);

}  // namespace ui
