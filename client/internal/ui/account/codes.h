// The e-mail code page, the approval page of a new computer (its link code, polled until
// another device lets it in) and the approval of another computer ("Add device"), and the
// sign-in's completion they all end in. Runs on the UI thread; the polls sleep on the account
// part's clock (account_work.h).
#pragma once

#include <string>

#include "client/internal/ui/app/state.h"

namespace ui {

// Takes a sign-in answer: stores the account (raising the account generation) and starts the
// account setup.
void completeAuth(appState& s, const api::LoginResponse& answer);
// The page asking for the code the service mailed to email.
void showCode(appState& s, const std::string& email, const std::string& challenge);
// The page showing this computer's link code while it waits for an approval.
void showLink(appState& s);
// The dialog that lets another computer into the account by its link code.
void addDevice(appState& s);

}  // namespace ui
