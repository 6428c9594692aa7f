// The own coordinator: the saved choice, the panel that checks and uses one, and serverText for
// every text that names the coordinator. Runs on the UI thread; the check runs on a task of its
// own.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "base/error.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/kit/kit.h"

namespace ui {

void useSavedServer(kit::Preferences& p);
std::string serverText(const std::string& text);
QWidget* ownServerPanel(appState& s, std::function<void()> changed);
std::string ownServerProblem(appState& s, const base::Error& err, const std::string& key);

}  // namespace ui
