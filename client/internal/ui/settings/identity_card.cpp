// The Identity settings card: this device's ID, what it is for, and "Change my ID", which puts
// a fresh random ID in its place after a confirmation.
#include <QLabel>
#include <QPushButton>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/config/config.h"
#include "client/internal/ui/settings/identity_card.h"
#include "client/internal/ui/workspace/id_badge.h"
#include "client/internal/ui/app/shell.h"

namespace ui {

QWidget* idSettings(appState& s) {
  auto [id, err] = deviceid::Load(config::Dir());
  appState* sp = &s;
  std::string seen = err ? std::string() : id;
  QPushButton* change = kit::Button(s.tr("Change my ID"), QIcon(), [sp, seen] {
    if (!sp->window) return;
    kit::ShowConfirm(sp->window, sp->tr("Change your ID?"), sp->tr("The old ID will stop working."),
                     sp->tr("Change"), sp->tr("Cancel"), [sp, seen](bool yes) {
                       if (!yes) return;
                       auto [fresh, bad] = deviceid::Change(config::Dir(), seen);
                       if (bad) {
                         if (sp->window)
                           kit::ShowInformation(sp->window, sp->tr("ID unchanged"),
                                                sp->tr("Check the profile folder and try again."),
                                                sp->tr("OK"));
                         return;
                       }
                       showSettingsTab(*sp);
                     });
  });
  change->setObjectName("changeID");
  // An unreadable profile cannot be changed; a damaged ID file can.
  if (err && !base::Is(err, deviceid::ErrInvalidDesktopID)) change->setEnabled(false);
  QLabel* note = kit::Label(s.tr("This ID stays the same until you change it. Use a separate "
                                 "password for each device."),
                            {.importance = kit::Importance::Low, .wrap = true});
  QWidget* box = kit::VBox({renderID(s, id, err), note, change});
  box->setObjectName("idSettings");
  return box;
}

}  // namespace ui
