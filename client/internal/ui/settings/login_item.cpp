// The start-at-sign-in item: the first-run set-up, the one-time offer and the settings section.
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "client/internal/ui/settings/login_item.h"
#include "client/internal/ui/app/run.h"
#include "platform/desktop_shell.h"

namespace ui {

// Reads the system record anew on each call, so callers that need the state after a switch call it
// again instead of keeping an old item.
platform::LoginItem platformLoginItem(appState& s) {
  return platform::SystemLoginItems().Current(appIdentifier(s.operatorOnly),
                                              platform::SystemDesktopShell().Sandboxed());
}

// The stored key marks the first run as done. It is written before the switch and the switch's
// result is ignored, so a failed attempt is not repeated at the next start, and an item the user
// later turns off stays off.
void initializeLoginItem(kit::Preferences& prefs, const platform::LoginItem& item) {
  if (item.ask || !item.defaultOn || item.key.empty() || prefs.Bool(item.key)) return;
  // An item that can neither be switched nor awaits approval leaves the key unset, so a later
  // start can still set it up.
  if (!item.set && !item.approval) return;
  prefs.SetBool(item.key, true);
  if (item.approval || item.enabled) return;
  (void)item.set(true);
}

// The key is also recorded when no question follows, for example because the item is already on;
// turning it off later does not bring the question up.
void offerLoginItem(kit::Preferences& prefs, const platform::LoginItem& item,
                    const std::function<void(std::function<void(bool)> apply)>& offer) {
  if (!item.ask || prefs.Bool(item.key)) return;
  // Recorded before asking: the question comes once, whatever the answer.
  prefs.SetBool(item.key, true);
  if (item.enabled || item.approval || !item.set) return;
  // Copied because the answer may come after the caller's item is gone.
  auto set = item.set;
  offer([set](bool yes) {
    if (yes) (void)set(true);
  });
}

void offerLogin(appState& s) {
  appState* sp = &s;
  offerLoginItem(s.app->Prefs(), platformLoginItem(s), [sp](std::function<void(bool)> apply) {
    appState& s = *sp;
    QLabel* text =
        kit::Label(s.tr("Open ORVU ZEDUVOR when you sign in to this computer?") + "\n" +
                       s.tr("This grants no remote access. You can turn it off in Settings."),
                   {.importance = kit::Importance::Low, .wrap = true});
    text->setObjectName("loginOfferText");
    // Leaves 24 pixels of the window's width free, up to 440: a 400 wide window gives 376, and no
    // window gives 464 - 24 = 440.
    int width = std::min(440, (s.window ? s.window->width() : 464) - 24);
    kit::ShowCustomConfirm(
        s.window, s.tr("Open at sign-in?"), s.tr("Enable"), s.tr("No"), text,
        [sp, apply](bool yes) {
          apply(yes);
          if (!yes) return;
          // Read after the switch, since enabling can leave the item waiting for approval; only
          // then are the system settings opened.
          platform::LoginItem now = platformLoginItem(*sp);
          if (now.approval && now.settings) now.settings();
        },
        QSize(width, 0));
  });
}

namespace {

QLabel* note(const std::string& text, const char* name) {
  QLabel* l = kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
  l->setObjectName(name);
  return l;
}

// Rebuilds the section inside the same box from the item's present state. The last argument is
// true after a failed switch and brings up the approval note.
void fillLoginControls(appState& s, QWidget* box, bool changed) {
  QLayout* layout = box->layout();
  while (QLayoutItem* it = layout->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      // Deleted later: the check box whose change refills the box may be the sender.
      w->hide();
      // Leaves the box at once, so a lookup by object name finds the new check box and not the one
      // awaiting deletion.
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete it;
  }
  platform::LoginItem item = platformLoginItem(s);
  // An item with a settings action but no switch goes on, and gets the section without a check
  // box.
  if (!item.set && !item.settings) {
    layout->addWidget(note(s.tr("Sign-in startup requires an installed app on a supported system."),
                           "loginUnsupported"));
    return;
  }
  appState* sp = &s;
  QPointer<QWidget> guard(box);
  if (item.set) {
    QCheckBox* check = kit::Check(s.tr("Open ORVU ZEDUVOR at sign-in"), item.enabled, nullptr);
    check->setObjectName("loginCheck");
    auto set = item.set;
    std::string key = item.key;
    // Attached after the check is set: the first state fires nothing.
    QObject::connect(check, &QCheckBox::toggled, box, [sp, guard, set, key](bool on) {
      // A choice made here counts as the first-run decision, so neither the automatic set-up nor
      // the question follows it.
      sp->app->Prefs().SetBool(key, true);
      bool ok = set(on);
      // The refill shows what the system reports, which after a failed switch may differ from the
      // click.
      if (guard) fillLoginControls(*sp, guard, !ok);
    });
    layout->addWidget(check);
  }
  // A missing entry takes precedence, so at most one of the two notes appears.
  if (item.missing) {
    layout->addWidget(note(s.tr("The autostart entry could not be found. Try enabling it here "
                                "again."),
                           "loginMissing"));
  } else if (changed || item.approval) {
    layout->addWidget(note(s.tr("If it does not start, check the autostart programs in the "
                                "desktop's settings."),
                           "loginApproval"));
  }
  if (item.settings) {
    QPushButton* b = kit::Button(s.tr("Manage startup in system settings"), QIcon(), item.settings);
    b->setObjectName("loginSettings");
    layout->addWidget(kit::HBox({b}));
  }
  layout->addWidget(note(s.tr("Opening the app grants no new access. The desktop's settings can "
                              "override startup."),
                         "loginFooter"));
}

}  // namespace

QWidget* loginControls(appState& s) {
  QWidget* box = kit::VBox(std::vector<QWidget*>{});
  box->setObjectName("loginControls");
  fillLoginControls(s, box, false);
  return box;
}

}  // namespace ui
