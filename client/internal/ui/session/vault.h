// The password vault: device passwords a viewer keeps for the desktops it connects to, so the
// next connection needs no typing. The values live in the system keychain (platform/keychain.h),
// one item per device ID; the preference savedPasswords lists the IDs that have one, so the
// interface can tell without touching the keychain which desktops have a saved password.
//
// Threads: passwordSaved runs on the UI thread; savedPassword, savePassword and forgetPassword
// touch the keychain and run on short tasks (they reach the preference store through the
// waiting hand-off to the UI thread, and also work when called on it).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "platform/keychain.h"

namespace ui {

struct appState;

// The store behind the vault.
class passwordVault {
 public:
  virtual ~passwordVault() = default;
  // The stored value; empty when there is none or it cannot be read.
  virtual std::string load(const std::string& key) = 0;
  virtual void remove(const std::string& key) = 0;
  // Replaces the stored value; true when it was stored.
  virtual bool save(const std::string& key, const std::string& value) = 0;
  // save with the reason of a refusal; the empty error when stored.
  virtual base::Error store(const std::string& key, const std::string& value) {
    return save(key, value) ? base::Error() : platform::ErrNotStored;
  }
  // Finds out once whether the store can keep anything (blocks; on a task). savedPassword does
  // it before the password page is shown.
  virtual void probe() {}
  // The store is known to keep nothing (never blocks): this computer has no keyring.
  virtual bool missing() const { return false; }

  // The refusal of the last save per device ID, until a save succeeds (UI thread).
  std::map<std::string, base::Error> refused;
};

// The vault over a keychain: the key is the device ID, the value the device password.
class keychain final : public passwordVault {
 public:
  explicit keychain(std::shared_ptr<platform::Keychain> store) : store_(std::move(store)) {}
  std::string load(const std::string& key) override;
  void remove(const std::string& key) override;
  bool save(const std::string& key, const std::string& value) override;
  base::Error store(const std::string& key, const std::string& value) override;
  void probe() override;
  bool missing() const override;

 private:
  std::shared_ptr<platform::Keychain> store_;
  std::atomic<int> available_{-1};  // -1 not known yet
};

// A vault exists and the ID is listed in savedPasswords (UI thread).
bool passwordSaved(appState& s, const std::string& id);
// The saved password when it is still a valid device password, else "" (also when ctx ends
// first).
std::string savedPassword(appState& s, const base::Context& ctx, const std::string& id);
// Keeps a password: lists the ID only after the keychain took it; a refusal changes nothing
// and is the result (also kept for the ID's next password page, see saveProblem).
base::Error savePassword(appState& s, const base::Context& ctx, const std::string& id,
                         const std::string& password);
// The line the password page shows for an ID whose password could not be saved ("Could not
// save the password: …"), or "" (UI thread).
std::string saveProblem(appState& s, const std::string& id);
// The line shown in place of "Save on this computer" when the computer has no keyring.
std::string noKeyringText(appState& s);
// Drops a saved password: only a listed ID is unlisted and then removed from the keychain.
void forgetPassword(appState& s, const base::Context& ctx, const std::string& id);

// Sets up the store of saved device passwords (the system's keyring) and its workers.
void setUpVault(appState& s);

}  // namespace ui
