// The device page's card "Incoming access": what the background service executable needs so
// that other devices can reach this computer, with the one action that helps for each item.
// Runs on the UI thread.
#pragma once

#include <QWidget>
#include <string>

#include "base/context.h"
#include "client/internal/permissions/permissions.h"
#include "client/internal/ui/app/state.h"

namespace ui {

std::string permissionName(appState& s, const permissions::Item& item);
QWidget* buildPermissionsCard(appState& s, const base::Context& ctx);

}  // namespace ui
