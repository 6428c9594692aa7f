// The permission report of the background service executable, which records the screen and
// injects input for remote sessions in the full mode: the service is asked through its switches
// what it has been granted, and the answer becomes a report of three items. Also opens the
// System Settings pane that grants an item.
//
// Check, the requests and runPermcheck start a child process and wait for it: call them on a
// worker task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "client/internal/openurl/openurl.h"

namespace permissions {

struct Item {
  std::string ID;
  std::string Name;
  std::string Description;
  bool Required = false;
  bool Granted = false;
  std::string SettingsURL;  // omitted from JSON when empty

  bool operator==(const Item&) const = default;
};

struct Report {
  std::string Platform;
  bool Ready = false;
  std::vector<Item> Items;
};

// Settings panes are a macOS facility; elsewhere OpenSettings answers this (it is also
// openurl::ErrCannotOpen for callers that only know that one).
inline const base::Error ErrNoSettingsPane =
    base::WrapAs(openurl::ErrCannotOpen, "System Settings panes exist only on macOS");

// The report: screen recording, accessibility and the background agent, all required. Never
// fails: a failed check counts as not granted.
Report Check();
// {"platform":…,"ready":…,"items":[{"id","name","description","required","granted",
// "settings_url"}…]} with '<', '>' and '&' escaped.
std::string EncodeReport(const Report& r);

// Ask the service to request the right from the user; true when it is granted.
base::Result<bool> RequestScreenCapture();
base::Result<bool> RequestAccessibility();

// Opens the System Settings pane for an item id ("files", "screen", "localNetwork",
// "accessibility"; anything else opens the general security pane).
base::Error OpenSettings(const std::string& id);
// The pane URL OpenSettings opens for an id.
std::string SettingsURLFor(const std::string& id);

// The service's answer to a permission check.
struct Granted {
  bool Screen = false;
  bool Accessibility = false;
};
// Runs the service with the switches ("-permcheck" when none are given) and decodes its answer.
base::Result<Granted> runPermcheck(const std::vector<std::string>& switches = {});

// Where the background service executable is ("" when it is not installed). The service
// manager installs its finder; without one there is no service executable. nullptr restores
// that.
void SetAgentBinaryFinder(std::function<std::string()> finder);

}  // namespace permissions
