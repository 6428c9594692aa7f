// The one-time offer to receive internet requests.
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "agent/internal/rendezvous/rendezvous.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/reception/internet_consent.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/access_page.h"
#include "client/internal/ui/settings/own_server.h"
#include "client/internal/ui/workspace/desktop_workspace.h"

namespace ui {

// Nothing is stored by this test, so it can be asked at any time without using up the offer.
bool internetUndecided(kit::Preferences& p) {
  // The two reads of internetIncoming differ only in the fallback. With nothing stored they give
  // false and true, so both tests pass; a stored true fails the first and a stored false fails the
  // second.
  return !p.Bool(key::pauseIncoming) && !p.Bool(key::internetIncoming, false) &&
         p.Bool(key::internetIncoming, true);
}

void offerInternetChoice(
    kit::Preferences& p,
    const std::function<void(bool passwordLogin, std::function<void(bool)> choice)>& show,
    const std::function<void()>& accepted) {
  if (p.Bool(key::internetReceptionOfferedV1) || !internetUndecided(p)) return;
  // Marked before the dialog shows, so a dialog that is declined or lost with its window still
  // counts as the one offer.
  p.SetBool(key::internetReceptionOfferedV1, true);
  // The dialog's wording depends on login, so login and grant are kept and the answer counts only
  // while both are still the same.
  bool login = passwordLoginEnabled(p);
  std::string grant = grantFor(p);
  kit::Preferences* pp = &p;
  show(login, [pp, login, grant, accepted](bool yes) {
    if (!yes || !internetUndecided(*pp) || passwordLoginEnabled(*pp) != login ||
        grantFor(*pp) != grant)
      return;
    pp->SetBool(key::internetIncoming, true);
    if (accepted) accepted();
  });
}

void offerInternetReception(appState& s) {
  accessMonitorState& m = s.accessMonitor;
  if (!s.nativeWindow || !s.workspace || s.workspace->id.empty() || s.closingRemoteWindow ||
      !s.operatorOnly || !s.window)
    return;
  // These early returns come before the mark is set, so the offer is only postponed to a later
  // call.
  if (m.noticeDialog || m.notice || m.internetPrompt) return;
  if (kit::OverlayShown(s.window)) return;
  if (!m.last.CanShare(viewOnlySharing(s))) return;
  appState* sp = &s;
  auto show = [sp](bool login, std::function<void(bool)> choice) {
    appState& s = *sp;
    std::string first = serverText(withHost(
        s.tr("While the app is open, %s matches your ID and shares your public network address "
             "with a requester before approval. Screen and input go directly between devices."),
        rendezvous::DefaultHost()));
    std::string second =
        login ? s.tr(
                    "Your existing device password will also allow internet access without "
                    "further approval.")
              : s.tr("Each session requires your approval.");
    std::string third = s.tr("Change this later in Settings → Access.");
    // A 400 wide window gives 368; a 280 wide one is raised to 300 and a 900 wide one is cut to
    // 460.
    int width = std::clamp((s.window ? s.window->width() : 0) - 32, 300, 460);
    QPointer<desktopWorkspace> page = s.workspace;
    s.accessMonitor.internetPrompt = openMonitorDialog(
        s, s.tr("Receive internet requests?"), s.tr("Allow requests"), s.tr("Keep local"),
        first + "\n\n" + second + "\n" + third, QSize(width, 0), [sp, page, choice](bool pressed) {
          appState& s = *sp;
          // Cleared for yes and no alike, since a prompt left set would hold back every later
          // call.
          s.accessMonitor.internetPrompt = nullptr;
          // Permissions are read afresh here, because they can change while the dialog is open.
          bool ok = pressed && page && s.workspace == page && !s.closingRemoteWindow &&
                    readAccess(s).CanShare(viewOnlySharing(s));
          choice(ok);
        });
  };
  offerInternetChoice(s.app->Prefs(), show, [sp] { listenWhileOpen(*sp); });
}

}  // namespace ui
