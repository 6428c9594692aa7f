// The Identity settings card: the own-ID card, its note and "Change my ID". Runs on the UI
// thread.
#pragma once

#include <QWidget>

#include "client/internal/ui/app/state.h"

namespace ui {

QWidget* idSettings(appState& s);

}  // namespace ui
