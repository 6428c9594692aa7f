/*
 * Keeps device passwords in the keychain and the list of their IDs in the preferences. Preferences
 * and the refused map are touched in hand-offs to the UI thread, while the keychain, which may
 * block, is called outside them. Saving writes the keychain first and the list second; forgetting
 * unlists first and removes second. A failure between the two steps therefore leaves at worst an
 * unlisted item, which savedPassword does not read.
 */
#include "client/internal/ui/session/vault.h"

#include <algorithm>

#include "agent/attended/link/password.h"
#include "client/internal/config/config.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/state.h"

namespace ui {

std::string keychain::load(const std::string& key) { return store_->Load(key).value_or(""); }

void keychain::remove(const std::string& key) { store_->Remove(key); }

bool keychain::save(const std::string& key, const std::string& value) {
  return store_->Save(key, value);
}

base::Error keychain::store(const std::string& key, const std::string& value) {
  base::Error err = store_->Store(key, value);
  // Overrides an earlier probe that found a keyring, so missing() turns true. Other refusals leave
  // available_ as it was.
  if (base::Is(err, platform::ErrNoKeyring)) available_ = 0;
  return err;
}

void keychain::probe() {
  // The store is asked only while the answer is unknown; a 0 or 1 stays without another blocking
  // call.
  if (available_ == -1) available_ = store_->Available() ? 1 : 0;
}

bool keychain::missing() const { return available_ == 0; }

namespace {

bool listed(appState& s, const std::string& id) {
  std::vector<std::string> ids = s.app->Prefs().StringList(key::savedPasswords);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool passwordSaved(appState& s, const std::string& id) { return s.vault && listed(s, id); }

std::string savedPassword(appState& s, const base::Context& ctx, const std::string& id) {
  std::shared_ptr<passwordVault> vault;
  bool saved = false;
  // One hand-off reads both, so the listing and the vault belong to the same moment. The shared
  // pointer then keeps the vault alive outside the UI thread.
  if (!onMainAndWait(s, ctx, [&](appState& s) {
        saved = passwordSaved(s, id);
        vault = s.vault;
      }))
    return {};
  if (!vault) return {};
  // Before the password page: whether it can offer to save at all.
  vault->probe();
  if (!saved) return {};
  std::string password = vault->load(id);
  // A stored value that does not pass the password rule counts as none.
  return attended::ValidZeduvorionPassword(password) ? password : std::string();
}

base::Error savePassword(appState& s, const base::Context& ctx, const std::string& id,
                         const std::string& password) {
  std::shared_ptr<passwordVault> vault;
  if (!onMainAndWait(s, ctx, [&](appState& s) { vault = s.vault; }) || !vault)
    return platform::ErrNoKeyring;
  base::Error err = vault->store(id, password);
  if (err) {
    desktoplog::Info("The password for " + id + " was not saved: " + err.Message());
    (void)onMainAndWait(s, ctx, [&](appState&) { vault->refused[id] = err; });
    return err;
  }
  (void)onMainAndWait(s, ctx, [&](appState& s) {
    // Erased before the listing check, so that an ID already listed loses its old refusal too.
    vault->refused.erase(id);
    // A newer password for a listed ID replaces only the keychain value; the list gets no
    // duplicate.
    if (listed(s, id)) return;
    std::vector<std::string> ids = s.app->Prefs().StringList(key::savedPasswords);
    ids.push_back(id);
    s.app->Prefs().SetStringList(key::savedPasswords, ids);
  });
  return {};
}

std::string noKeyringText(appState& s) {
  return s.tr("This computer has no keyring, so passwords are not saved here.");
}

std::string saveProblem(appState& s, const std::string& id) {
  if (!s.vault) return {};
  auto it = s.vault->refused.find(id);
  if (it == s.vault->refused.end()) return {};
  const base::Error& err = it->second;
  // This case has a whole sentence of its own; the ones below only fill in the reason.
  if (base::Is(err, platform::ErrNoKeyring)) return noKeyringText(s);
  std::string why = err.Message();
  if (base::Is(err, platform::ErrKeyringLocked))
    why = s.tr("the keyring stayed locked");
  else if (base::Is(err, platform::ErrNoKeyringCollection))
    why = s.tr("the keyring has no collection to keep it in");
  return i18n::Fill(s.tr("Could not save the password: %s"), {why});
}

void forgetPassword(appState& s, const base::Context& ctx, const std::string& id) {
  std::shared_ptr<passwordVault> vault;
  bool was = false;
  (void)onMainAndWait(s, ctx, [&](appState& s) {
    if (!passwordSaved(s, id)) return;
    std::vector<std::string> ids = s.app->Prefs().StringList(key::savedPasswords);
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    s.app->Prefs().SetStringList(key::savedPasswords, ids);
    // Taken only for a listed ID, so an unlisted one never reaches the keychain removal below.
    vault = s.vault;
    was = true;
  });
  if (was && vault) vault->remove(id);
}

void setUpVault(appState& s) {
  work(s);
  s.vault = std::make_shared<keychain>(
      std::shared_ptr<platform::Keychain>(platform::SystemKeychain(config::Dir())));
}

}  // namespace ui
