// The sign-in form: e-mail and password, or the account creation form, with the code and
// approval routes it leads to. Runs on the UI thread.
#pragma once

#include "client/internal/ui/app/state.h"

namespace ui {

// Shows the sign-in form as the window's page.
void showLogin(appState& s);
// The sign-in form, or the account creation form when registerMode.
page buildAuthView(appState& s, bool registerMode);

}  // namespace ui
