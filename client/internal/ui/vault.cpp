/*
 * Keeps a saved password in two places that must agree: the value in the keychain and the device
 * ID in the savedPasswords preference. The free functions hop to the UI thread for the list and
 * the vault pointer, then make the keychain call on the calling thread, outside the hand-off. Each
 * copies the shared pointer during the hop, so the vault stays alive for that call even if the
 * state drops its own. The feature at the end creates the vault and hooks the functions into the
 * state.
 */
#include "client/internal/ui/vault.h"

#include <algorithm>

#include "agent/attended/link/password.h"
#include "client/internal/config/config.h"
#include "client/internal/ui/account.h"
#include "client/internal/ui/prefs.h"
#include "client/internal/ui/registry.h"
#include "client/internal/ui/state.h"

namespace ui {

std::string keychain::load(const std::string& key) { return store_->Load(key).value_or(""); }

void keychain::remove(const std::string& key) { store_->Remove(key); }

bool keychain::save(const std::string& key, const std::string& value) {
  return store_->Save(key, value);
}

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
  // The lambda fills the locals by reference, which works because the call waits for it. One hop
  // reads both the list and the pointer, so they belong to the same moment.
  if (!onMainAndWait(s, ctx, [&](appState& s) {
        saved = passwordSaved(s, id);
        vault = s.vault;
      }))
    return {};
  if (!saved || !vault) return {};
  std::string password = vault->load(id);
  return attended::ValidZeduvorionPassword(password) ? password : std::string();
}

void savePassword(appState& s, const base::Context& ctx, const std::string& id,
                  const std::string& password) {
  std::shared_ptr<passwordVault> vault;
  if (!onMainAndWait(s, ctx, [&](appState& s) { vault = s.vault; }) || !vault) return;
  if (!vault->save(id, password)) return;
  (void)onMainAndWait(s, ctx, [&](appState& s) {
    // Saving again for a listed ID replaces only the keychain value, so the list never gains a
    // duplicate here.
    if (listed(s, id)) return;
    std::vector<std::string> ids = s.app->Prefs().StringList(key::savedPasswords);
    ids.push_back(id);
    s.app->Prefs().SetStringList(key::savedPasswords, ids);
  });
}

void forgetPassword(appState& s, const base::Context& ctx, const std::string& id) {
  std::shared_ptr<passwordVault> vault;
  bool was = false;
  (void)onMainAndWait(s, ctx, [&](appState& s) {
    // For an unlisted ID, or when the hand-off does not run, was stays false and the keychain is
    // left alone.
    if (!passwordSaved(s, id)) return;
    std::vector<std::string> ids = s.app->Prefs().StringList(key::savedPasswords);
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    s.app->Prefs().SetStringList(key::savedPasswords, ids);
    vault = s.vault;
    was = true;
  });
  if (was && vault) vault->remove(id);
}

namespace {

feature vaultFeature{"password vault", 50, [](appState& s) {
                       work(s);
                       s.vault = std::make_shared<keychain>(
                           std::shared_ptr<platform::Keychain>(
                               platform::SystemKeychain(config::Dir())));
                       appState* sp = &s;
                       s.passwordSaved = [sp](const std::string& id) {
                         return passwordSaved(*sp, id);
                       };
                       // The hook takes no context from its caller and uses the one in
                       // work(*sp).life instead.
                       s.forgetPassword = [sp](const std::string& id) {
                         forgetPassword(*sp, work(*sp).life, id);
                       };
                     }};

}  // namespace

}  // namespace ui
