// The desktop portal's grant in the profile: what its sharing dialog answered and the restore
// token of the next session, so that a new start of the program shares without asking again.
// The token is no password (it only lets this user's desktop skip its dialog), so it stays in
// the preference store of the profile, and nowhere else.
#include "client/internal/ui/settings/wayland_grant.h"

#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/state.h"

namespace ui {

platform::PortalGrant storedPortalGrant(kit::Preferences& p) {
  platform::PortalGrant g;
  int state = p.Int(key::waylandGrant, 0);
  if (state == 1 || state == 2) g.state = platform::PortalGrantState(state);
  g.devices = uint32_t(p.Int(key::waylandDevices, 0)) & 3u;
  g.token = p.String(key::waylandRestoreToken);
  return g;
}

void storePortalGrant(const std::string& prefsPath, const platform::PortalGrant& g) {
  // The stores of one file share their contents, so the program's own store reads it too.
  kit::Preferences p(prefsPath);
  p.SetInt(key::waylandGrant, int(g.state));
  p.SetInt(key::waylandDevices, int(g.devices));
  p.SetString(key::waylandRestoreToken, g.token);
}

// The grant is saved from the thread that started a session, through a store of its own on
// the same file.
void setUpWaylandGrant(appState& s) {
  std::string path = s.app->Prefs().Path();
  if (path.empty()) return;
  platform::SetPortalGrantStore(storedPortalGrant(s.app->Prefs()),
                                [path](const platform::PortalGrant& g) {
                                  storePortalGrant(path, g);
                                });
}

}  // namespace ui
