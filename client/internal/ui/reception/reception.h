// What the reception status and the access settings show: one incoming listener's state and
// its status line, the access and display settings fields, and withHost for the texts that
// name a host. Runs on the UI thread.
#pragma once

#include <QComboBox>
#include <QWidget>
#include <string>
#include <utility>

#include "base/error.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/kit/kit.h"

namespace ui {

// What one incoming listener knows; the session runner keeps it up to date.
struct reception {
  bool local = false;     // the local-network receiver is ready
  bool internet = false;  // internet reception was asked for
  bool online = false;    // the coordinator registration last reported success
  base::Error problem;    // the registration's last error
  std::string rule;       // the admission rule line

  // The status of the listener: text and importance.
  std::pair<std::string, kit::Importance> describe(appState& s) const;
};

// (desktopToggle, the generic preference check box, is in prefs.h.)
QWidget* accessFields(appState& s);
QWidget* displayFields(appState& s);
QComboBox* pictureSelector(appState& s);

// The text with its first "%s" replaced by the host name.
std::string withHost(std::string text, const std::string& host);

}  // namespace ui
