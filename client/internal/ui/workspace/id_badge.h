// The own-ID card: this computer's device ID with a copy button, or an error line.
#pragma once

#include <QWidget>
#include <string>

#include "base/error.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// The card for this computer's stored device ID.
QWidget* idBadge(appState& s);
// The card for id, or the error line when err is set.
QWidget* renderID(appState& s, const std::string& id, const base::Error& err);

}  // namespace ui
