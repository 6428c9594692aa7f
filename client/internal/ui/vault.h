// The password vault: device passwords a viewer keeps for the desktops it connects to, so the
// next connection needs no typing. The values live in the system keychain (platform/keychain.h),
// one item per device ID; the preference savedPasswords lists the IDs that have one, so the
// interface can tell without touching the keychain which desktops have a saved password.
//
// Threads: passwordSaved runs on the UI thread; savedPassword, savePassword and forgetPassword
// touch the keychain and run on short tasks (they reach the preference store through the
// waiting hand-off to the UI thread, and also work when called on it).
#pragma once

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
};

// The vault over a keychain: the key is the device ID, the value the device password.
class keychain final : public passwordVault {
 public:
  explicit keychain(std::shared_ptr<platform::Keychain> store) : store_(std::move(store)) {}
  std::string load(const std::string& key) override;
  void remove(const std::string& key) override;
  bool save(const std::string& key, const std::string& value) override;

 private:
  std::shared_ptr<platform::Keychain> store_;
};

// A vault exists and the ID is listed in savedPasswords (UI thread).
bool passwordSaved(appState& s, const std::string& id);
// The saved password when it is still a valid device password, else "" (also when ctx ends
// first).
std::string savedPassword(appState& s, const base::Context& ctx, const std::string& id);
// Keeps a password: lists the ID only after the keychain took it; a refusal changes nothing.
void savePassword(appState& s, const base::Context& ctx, const std::string& id,
                  const std::string& password);
// Drops a saved password: only a listed ID is unlisted and then removed from the keychain.
void forgetPassword(appState& s, const base::Context& ctx, const std::string& id);

}  // namespace ui
