// The status of a running listener, and the access and display settings fields.
#include <QLabel>

#include "agent/internal/rendezvous/rendezvous.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/own_server.h"
#include "client/internal/ui/reception/session_access.h"

namespace ui {

// Only the first placeholder is filled, and a text without one comes back unchanged.
std::string withHost(std::string text, const std::string& host) {
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, host);
  return text;
}

// The order of the branches matters: success is tested first, then the two specific errors, then
// any other error. With the general test first, a claimed ID or a changed key would read as an
// unreachable server.
std::pair<std::string, kit::Importance> reception::describe(appState& s) const {
  using kit::Importance;
  const std::string host = rendezvous::DefaultHost();
  bool claimed = base::Is(problem, rendezvous::ErrClaimed);
  bool keyChanged = base::Is(problem, rendezvous::ErrKeyMismatch);
  std::string text;
  Importance imp = Importance::Success;
  if (local && online) {
    text = s.tr("Ready · local network and internet");
  } else if (online) {
    text = s.tr("Ready for internet requests");
  } else if (!local && claimed) {
    // The early returns belong to states in which no request can arrive, so they leave out the
    // admission rule that is appended at the end.
    return {s.tr("Internet ID unavailable. Check this profile or change your ID."),
            Importance::Warning};
  } else if (claimed) {
    text = s.tr(
        "Ready on this network · internet ID is in use elsewhere. Change your ID in "
        "Settings.");
  } else if (!local && keyChanged) {
    return {s.tr("The coordinator's key has changed, so internet requests cannot arrive. Check "
                 "the server and its key in Settings → Access."),
            Importance::Warning};
  } else if (keyChanged) {
    text = s.tr(
        "Ready on this network · the coordinator's key has changed. Check the server and "
        "its key in Settings → Access.");
    // The one state with a ready local receiver that is still a warning; the others keep Success
    // because local requests work.
    imp = Importance::Warning;
  } else if (!local && problem) {
    // The default host is filled in first, because serverText looks for that name in the finished
    // text and puts the server in use in its place.
    return {serverText(withHost(s.tr("Cannot reach %s. Retrying…"), host)), Importance::Warning};
  } else if (!local) {
    return {s.tr("Starting…"), Importance::Low};
  } else if (problem) {
    text = serverText(withHost(s.tr("Ready on this network · waiting for %s"), host));
  } else if (internet) {
    text = serverText(withHost(s.tr("Ready on this network · connecting to %s…"), host));
  } else {
    text = s.tr("Ready on this network");
  }
  // With the rule "Password or your approval" the badge gets a second line below the status.
  if (!rule.empty()) text += "\n" + rule;
  return {text, imp};
}

QWidget* accessFields(appState& s) {
  auto note = [](const std::string& t) {
    return kit::Label(t, {.importance = kit::Importance::Low, .wrap = true});
  };
  // The box shows the opposite of its key: unticking it stores pauseIncoming as true.
  QCheckBox* receive =
      desktopToggle(s, s.tr("Receive requests while open"), key::pauseIncoming, true, true);
  receive->setObjectName("receiveRequests");
  QCheckBox* internet = desktopToggle(
      s, serverText(withHost(s.tr("Accept internet requests via %s"), rendezvous::DefaultHost())),
      key::internetIncoming, false, true);
  internet->setObjectName("internetRequests");
  QCheckBox* view = desktopToggle(s, s.tr("View only"), key::viewOnly, false, true);
  view->setObjectName("viewOnly");
  std::vector<QWidget*> items = {
      receive, internet,
      note(s.tr("The coordinator matches your ID and shares connection addresses with the other "
                "device. Screen and input travel directly between devices.")),
      view};
  {
    // extraFields may return null, and then the column simply has no such row.
    if (QWidget* extras = extraFields(s)) items.push_back(extras);
  }
  items.push_back(
      note(s.tr("For automatic access, set a device password in Access on the "
                "computer you want to control.")));
  QWidget* box = kit::VBox(items);
  box->setObjectName("accessFields");
  return box;
}

namespace {

struct pictureOption {
  const char* english;
  const char* mode;
};
// The position in this table is also the index in the combo box, so labels and stored modes must
// stay in one row each.
const pictureOption kPictureOptions[] = {
    {"Automatic", ""},
    {"Prioritize motion", "motion"},
    {"Prioritize detail", "detail"},
    {"Data saver · up to 15 FPS", "saver"},
};

}  // namespace

QComboBox* pictureSelector(appState& s) {
  std::vector<std::string> options;
  // An empty or unknown stored mode matches no later row and leaves index 0, Automatic.
  int chosen = 0;
  std::string stored = s.app->Prefs().String(key::sharePicture);
  for (size_t i = 0; i < std::size(kPictureOptions); ++i) {
    options.push_back(s.tr(kPictureOptions[i].english));
    if (stored == kPictureOptions[i].mode) chosen = static_cast<int>(i);
  }
  appState* sp = &s;
  QComboBox* select = kit::Select(options, chosen, [sp](int i) {
    // Guards the table access against an index of -1, which Qt uses for no selection, and against
    // one past the end.
    if (i < 0 || static_cast<size_t>(i) >= std::size(kPictureOptions)) return;
    sp->app->Prefs().SetString(key::sharePicture, kPictureOptions[i].mode);
    // Reception is decided again so that the new picture mode takes effect at once.
    listenWhileOpen(*sp);
  });
  select->setObjectName("pictureSelector");
  return select;
}

QWidget* displayFields(appState& s) {
  auto low = [](const std::string& t) {
    return kit::Label(t, {.importance = kit::Importance::Low, .wrap = true});
  };
  QComboBox* select = pictureSelector(s);
  QLabel* saver =
      low(s.tr("Data saver targets 1.2 Mbit/s for images. Automatic targets 3 Mbit/s."));
  saver->setObjectName("saverNote");
  saver->setVisible(s.app->Prefs().String(key::sharePicture) == "saver");
  appState* sp = &s;
  // The label and the combo box are separate widgets of one column, so the handler holds the label
  // weakly in case it is destroyed first.
  QPointer<QLabel> sl(saver);
  // Visibility follows the stored mode and not the index, so the selector's own callback must have
  // stored the choice before this runs. Picking index 3 stores "saver" and shows the note.
  QObject::connect(select, qOverload<int>(&QComboBox::activated), select, [sp, sl](int) {
    if (sl) sl->setVisible(sp->app->Prefs().String(key::sharePicture) == "saver");
  });
  // Stored inverted like pauseIncoming, so a store without the key shows the meter.
  QCheckBox* meter = desktopToggle(s, s.tr("Show FPS and data usage"), key::hideMeter, true, false);
  meter->setObjectName("showMeter");
  QCheckBox* full =
      desktopToggle(s, s.tr("Open sessions full screen"), key::startFullScreen, false, false);
  full->setObjectName("fullScreen");
  QCheckBox* play =
      desktopToggle(s, s.tr("Play startup animation"), key::playStartup, false, false);
  play->setObjectName("playStartup");
  QWidget* box =
      kit::VBox({low(s.tr("Quality when sharing this screen")), select, saver, meter, full, play});
  box->setObjectName("displayFields");
  return box;
}

}  // namespace ui
