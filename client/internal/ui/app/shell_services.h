// The shell's small services around the operating system: the view-only rule, the order of
// the privacy prompts and the privacy page's request, system notifications (over
// org.freedesktop.Notifications) and connect links "vavoziradad://zeduvor/<device>". Runs on
// the UI thread.
#pragma once

#include <functional>
#include <string>

#include "client/internal/ui/app/state.h"
#include "client/internal/ui/kit/kit.h"

namespace ui {

// ---- privacy prompts ----

// The view-only rule, the one place it is decided: this computer shares its screen view only
// when the program runs sandboxed or the preference viewOnly is on. Every part that asks
// (reception, request page, connect page, permission pages) asks here.
bool shareViewOnly(kit::Preferences& prefs);
void requestMacGrant(kit::Preferences& prefs, const std::string& kind, bool screen, bool control,
                     const std::function<void(const std::string& kind)>& request);
std::string nextMacPrompt(kit::Preferences& prefs, bool screen, bool control);

// ---- notifications ----

inline constexpr const char* notificationTitle = "ORVU ZEDUVOR";
// The notification body: the text, with "&", "<" and ">" escaped for a server that reads
// markup in the body.
std::string notificationBody(const std::string& text, bool markup);
// Sends a notification on the session bus; one that is not delivered is not reported.
void notify(appState& s, const std::string& text);

// ---- connect links ----

std::string shortcutDeviceID(const std::string& link);
void openZeduvorShortcut(appState& s, const std::string& id);

}  // namespace ui
