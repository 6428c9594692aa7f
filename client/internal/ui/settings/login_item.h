// The start-at-sign-in item: switched on once by itself on a copy that does not ask, offered
// once on a copy that asks, and its settings section. Runs on the UI thread.
#pragma once

#include <QWidget>
#include <functional>

#include "client/internal/ui/app/state.h"
#include "client/internal/ui/kit/kit.h"
#include "platform/login_item.h"

namespace ui {

// The item of this program now.
platform::LoginItem platformLoginItem(appState& s);
void initializeLoginItem(kit::Preferences& prefs, const platform::LoginItem& item);
// The offer action receives the apply action, which takes the user's answer.
void offerLoginItem(kit::Preferences& prefs, const platform::LoginItem& item,
                    const std::function<void(std::function<void(bool)> apply)>& offer);
void offerLogin(appState& s);
// The settings section of the item.
QWidget* loginControls(appState& s);

}  // namespace ui
