/*
 * Holds the table of preference keys and the helpers that read it. prefBool looks a key up to find
 * its default, and findPrefKey also resolves keys that are formed from a listed prefix.
 * desktopToggle joins a check box to a stored boolean, translating between the shown and the
 * stored sense in both directions. Values are read from and written to the application's
 * preference store; the table itself never changes.
 */
#include "client/internal/ui/app/prefs.h"

#include <cstring>

#include "client/internal/ui/app/state.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/reception/incoming.h"
#include "platform/desktop_shell.h"

namespace ui {

// The table is built on first use and lives until the program ends, so the row pointers from
// findPrefKey stay valid.
const std::vector<prefKey>& prefKeys() {
  using t = prefType;
  // Columns are name, type, boolean default, number default, inverted and label; those left out
  // keep the defaults of prefKey. For example, quitOnClose is stored as false by default and
  // inverted, so "Keep running when the window is closed" starts checked.
  static const std::vector<prefKey> keys = {
      {key::playStartup, t::boolean, true, 0, false, "Play startup animation"},
      {key::startFavorites, t::boolean, false, 0, false, "Open the address book at startup"},
      {key::quitOnClose, t::boolean, false, 0, true, "Keep running when the window is closed"},
      {key::backgroundExplained, t::boolean},
      {key::noFocus, t::boolean, false, 0, true, "Focus on incoming requests"},
      {key::notifyRequest, t::boolean, false, 0, false, "Show notifications for incoming requests"},
      {key::soundRequest, t::boolean, false, 0, false, "Play a sound on incoming requests"},
      {key::hideSessionKeys, t::boolean, false, 0, true, "Show system key controls"},
      {key::noRecent, t::boolean, false, 0, true, "Keep recent sessions"},
      {key::noDiscoveryHistory, t::boolean, false, 0, true,
       "Remember successful discovery while open"},
      {key::boardView, t::integer},
      {key::captureFolder, t::text},
      {key::deskRecent, t::deskList},
      {key::deskFavorites, t::deskList},
      {key::deskNamePrefix, t::text},
      {key::pauseIncoming, t::boolean, false, 0, true, "Receive requests while open"},
      {key::viewOnly, t::boolean, false, 0, false, "View only"},
      {key::startFullScreen, t::boolean, false, 0, false, "Open sessions full screen"},
      {key::hideMeter, t::boolean, false, 0, true, "Show FPS and data usage"},
      {key::macSetupScreenV1, t::boolean},
      {key::macSetupAccessibilityV1, t::boolean},
      {key::loginItemPrefix, t::boolean},
      {key::waylandGrant, t::integer},
      {key::waylandDevices, t::integer},
      {key::waylandRestoreToken, t::text},
      {key::internetIncoming, t::boolean},
      {key::internetReceptionOfferedV1, t::boolean},
      {key::noClipboard, t::boolean, false, 0, true, "Share the clipboard"},
      {key::noSound, t::boolean, false, 0, true, "Share the sound"},
      {key::noFiles, t::boolean, false, 0, true, "Allow file transfer"},
      {key::allowTools, t::boolean, false, 0, false, "Allow terminal and network services"},
      {key::viewNoClipboard, t::boolean},
      {key::viewNoSound, t::boolean},
      {key::sharePicture, t::text},
      {key::viewPicture, t::text},
      {key::ownServer, t::text},
      {key::ownServerKey, t::text},
      {key::savedPasswords, t::textList},
      {key::desktopZeduvorionSCRAMv1, t::text},
      {key::workspaceLocalCheckV1, t::text},
      {key::desktopPasswordLoginV1, t::text},
      {key::allowAgents, t::boolean},
      {key::terminalText, t::decimal, false, 13},
  };
  return keys;
}

// A listed name ending in a dot matches any longer name that begins with it: "deskName.7" finds
// the "deskName." row, while "deskName." alone finds nothing. Other names must match exactly.
const prefKey* findPrefKey(std::string_view name) {
  for (const prefKey& k : prefKeys()) {
    std::string_view n = k.name;
    bool prefix = !n.empty() && n.back() == '.';
    if (prefix ? name.substr(0, n.size()) == n && name.size() > n.size() : name == n) return &k;
  }
  return nullptr;
}

// A name without a row reads as false when nothing is stored.
bool prefBool(kit::Preferences& p, const char* name) {
  const prefKey* k = findPrefKey(name);
  return p.Bool(name, k ? k->boolDefault : false);
}

QCheckBox* desktopToggle(appState& s, const std::string& label, const char* name, bool inverted,
                         bool restart) {
  kit::Preferences& prefs = s.app->Prefs();
  // This default has to agree with the table, where playStartup is the one boolean row that starts
  // as true.
  bool stored = prefs.Bool(name, std::strcmp(name, key::playStartup) == 0);
  if (std::strcmp(name, key::viewOnly) == 0 && platform::SystemDesktopShell().Sandboxed()) {
    auto* c = kit::Check(label, true, nullptr);
    c->setEnabled(false);
    return c;
  }
  // The callback runs long after this call, so it keeps its own copy of the name instead of the
  // caller's pointer.
  std::string k = name;
  appState* sp = &s;
  return kit::Check(label, inverted ? !stored : stored, [sp, k, inverted, restart](bool on) {
    // The reverse of the negation used for display: clearing an inverted box passes on = false and
    // stores true. The value is stored before listenWhileOpen runs, so that call finds the new
    // setting.
    sp->app->Prefs().SetBool(k, inverted ? !on : on);
    if (restart) listenWhileOpen(*sp);
  });
}

}  // namespace ui
