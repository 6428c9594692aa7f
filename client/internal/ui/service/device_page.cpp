// The full mode's device page ("This device"), its settings form, and the defaults of this
// computer's account identity.
#include <QPushButton>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/service/device_page.h"
#include "client/internal/ui/workspace/id_badge.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/look/board.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/service/permissions_card.h"
#include "client/internal/ui/look/theme.h"
#include "client/internal/ui/service/uninstall.h"
#include "client/internal/ui/look/widgets.h"

namespace ui {

// Builds the device page or, with settingsForm set, the settings form, after filling in whichever
// of the device's ID and name is still empty. Values already there are kept, and the new ones live
// in memory only. The widgets are gathered into a column, put on a glass page and returned with a
// cancel function, which the caller runs when the page is left. Operator-only mode leaves out the
// access card and the uninstall button.
void ensureDeviceIdentity(appState& s) {
  platform::ComputerNames& names = *work(s).names;
  if (s.desktop.DeviceID.empty()) {
    // A failed load is not reported: accountName() then gets an empty ID next to the host name, so
    // the page can still be built.
    auto [id, err] = deviceid::Load(config::Dir());
    s.desktop.DeviceID = accountName(names.HostName(), err ? std::string() : id);
  }
  if (s.desktop.DeviceName.empty()) s.desktop.DeviceName = platform::DeviceName(names);
}

page buildDeviceView(appState& s, bool settingsForm) {
  // The button callbacks run long after this function has returned. They hold this pointer, so the
  // state must outlive the page.
  appState* sp = &s;
  // Ends with the returned cancel or with the life context, whichever is first. Of the two forms
  // only the device page hands it on, to the access card, but both return the cancel, so the
  // caller can treat them alike.
  auto [ctx, cancel] = base::WithCancel(work(s).life);
  ensureDeviceIdentity(s);
  QWidget* box;
  if (!settingsForm) {
    QLabel* heading = glassHeading(s.tr("This device"), "headingText");
    heading->setObjectName("heading");
    QLabel* name = glassDetail(s.desktop.DeviceName);
    name->setObjectName("deviceName");
    QLabel* details = glassDetail(s.ui.DeviceInfo(s.desktop.DeviceName, s.desktop.DeviceID));
    details->setObjectName("deviceDetails");
    QPushButton* restart =
        kit::Button(s.tr("Restart app"), QIcon(), [sp] { restartApplication(*sp); });
    restart->setObjectName("restartApp");
    std::vector<QWidget*> actions{restart};
    if (!s.operatorOnly) {
      QPushButton* uninstall = kit::Button(
          std::string(s.ui.T.S("Uninstall ORVU ZEDUVOR")), QIcon(), [sp] { confirmUninstall(*sp); },
          kit::Importance::Low);
      uninstall->setObjectName("uninstall");
      actions.push_back(uninstall);
    }
    // The row scrolls sideways, so the buttons stay reachable in a narrow window.
    kit::Scroll* strip = kit::HScroll(kit::HBox(actions));
    // The strip lies on the card: its content paints no background of its own.
    strip->widget()->setAutoFillBackground(false);
    QWidget* more = kit::VBox({details, strip});
    // The incoming access card belongs to the full mode, where the background service runs.
    QWidget* access = s.operatorOnly ? nullptr : buildPermissionsCard(s, ctx);
    std::vector<QWidget*> parts{heading,        name,        verticalGap(5), idBadge(s),
                                verticalGap(6), separator(), verticalGap(6)};
    // The card is null in operator-only mode and must not get into the list of widgets.
    if (access) parts.push_back(access);
    parts.push_back(verticalGap(4));
    parts.push_back(accordion(s.tr("Device details"), more));
    box = kit::VBox(parts);
  } else {
    std::vector<QWidget*> parts{glassHeading(s.tr("Settings"), "headingText"),
                                preferenceFields(s, false),
                                verticalGap(6),
                                separator(),
                                verticalGap(6),
                                verticalGap(4)};
    // The removal is offered outside the operator-only mode only.
    if (!s.operatorOnly) {
      QPushButton* uninstall = kit::Button(
          std::string(s.ui.T.S("Uninstall ORVU ZEDUVOR")), QIcon(), [sp] { confirmUninstall(*sp); },
          kit::Importance::Low);
      uninstall->setObjectName("uninstall");
      parts.push_back(separator());
      parts.push_back(kit::HBox({uninstall}));
    }
    box = kit::VBox(parts);
  }
  skinned p = glassPage(s.app, box, 508, false);
  p.object->setObjectName(settingsForm ? "deviceSettingsPage" : "devicePage");
  // Replaces the hook of the page shown before, so a change of brand repaints this page.
  s.refreshBrand = p.refresh;
  return {p.object, cancel};
}

}  // namespace ui
