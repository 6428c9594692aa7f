// The application's start-at-sign-in item, as the system reports it at the moment of asking.
//
// Contract:
// - Current(appID, sandboxed) describes the item of the running program for that application
//   identifier. A program that cannot have one (not an installed copy, another identifier, an
//   unknown system status) gets the empty record: no key, every flag false, no actions.
// - key is "loginItem." + the identifier; enabled, approval (waits for the user's approval in
//   the system settings) and missing (the system cannot find the item) are the system's status;
//   defaultOn is true for a supported item; ask is true when the user is asked before the item
//   is switched on (the identifier "com.orvu.zeduvor", or a sandboxed program).
// - set(on) switches the item on or off and answers whether that worked; none while approval is
//   pending. settings opens the system's own settings of sign-in items; none where the system
//   has no such page.
//
// Backends: XdgLoginItems is the freedesktop form (an autostart entry in
// $XDG_CONFIG_HOME/autostart); FakeLoginItems (platform/fake/login_items.h, for tests) answers what a test sets and records the calls.
// SetLoginItems installs one for the whole process; the default is XdgLoginItems of this
// process's environment.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct LoginItem {
  std::string key;
  bool enabled = false;
  bool approval = false;
  bool missing = false;
  bool defaultOn = false;
  bool ask = false;
  std::function<bool(bool on)> set;
  std::function<void()> settings;
};

class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual LoginItem Current(const std::string& appID, bool sandboxed) = 0;
};

// The item for a system status: -1 unknown (the empty record), 0 not registered, 1 enabled,
// 2 waits for approval, 3 not found. set and settings are attached as given (set only when the
// status is not 2).
LoginItem LoginItemFor(const std::string& appID, bool sandboxed, int status,
                       std::function<bool(bool)> set, std::function<void()> settings);

// The identifiers that may have a sign-in item.
bool LoginItemIdentifier(const std::string& appID);

// An autostart entry "<appID>.desktop" in <configHome>/autostart that starts the executable
// with the sign-in argument. Only the installed program has an item: the executable at the path
// the build installs it at (a program run from a build or source folder has none, so trying it
// out never adds it to the user's sign-in). The item is always offered with a question. The entry
// counts as enabled unless it says Hidden=true or X-GNOME-Autostart-enabled=false. There is no
// system settings page to open.
class XdgLoginItems final : public LoginItems {
 public:
  struct Places {
    std::string executable;  // the running program, links resolved
    std::string configHome;  // XDG configuration folder ("" when unknown)
    // The argument the entry starts the program with.
    std::string argument = "--started-at-sign-in";
    // The installed program's path (the build's when empty).
    std::string installed = {};
    static Places FromEnvironment();
  };
  explicit XdgLoginItems(Places p) : places_(std::move(p)) {}
  LoginItem Current(const std::string& appID, bool sandboxed) override;

  // The entry's path for an identifier ("" when the configuration folder is unknown).
  std::string EntryPath(const std::string& appID) const;
  // The entry's text.
  std::string EntryText() const;
  // Whether an executable is the installed program (installed: its path, the build's when
  // empty).
  static bool Installed(const std::string& executable, const std::string& installed = {});

 private:
  Places places_;
};

// Quotes one argument for the Exec key of a desktop entry.
std::string DesktopExecQuote(const std::string& arg);

LoginItems& SystemLoginItems();
// nullptr restores the default. The caller keeps the backend alive while installed.
void SetLoginItems(LoginItems* items);

}  // namespace platform
