// The Secret Service backend of the keychain, through libsecret's simple password calls.
#include <libsecret/secret.h>

#include "platform/clipboard.h"
#include "platform/keychain.h"

namespace platform {

namespace {

const SecretSchema* passwordSchema() {
  static const SecretSchema schema = {
      "com.orvu.zeduvor.DevicePassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

void clear(GError*& err) {
  if (err) g_error_free(err);
  err = nullptr;
}

// The library's shared session-bus connection would end the process (SIGTERM) when the bus
// goes away; the program decides itself what to do when its session ends.
void keepProcessOnBusClose() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
}

// The service's own words for a failure, else the fixed error.
base::Error problem(GError*& err, const base::Error& otherwise) {
  base::Error e = err && err->message && *err->message ? base::NewError(err->message) : otherwise;
  clear(err);
  return e;
}

// The default collection, unlocked: asks the service to unlock it (its prompt asks the user for
// the keyring's password) or to make one when there is none.
base::Error unlockedDefault(SecretService* svc) {
  GError* err = nullptr;
  SecretCollection* c = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &err);
  clear(err);
  if (!c) {
    c = secret_collection_create_sync(svc, "Login", SECRET_COLLECTION_DEFAULT,
                                      SECRET_COLLECTION_CREATE_NONE, nullptr, &err);
    clear(err);
    if (!c) return ErrNoKeyringCollection;
  }
  base::Error result;
  if (secret_collection_get_locked(c)) {
    GList one{};
    one.data = c;
    GList* unlocked = nullptr;
    (void)secret_service_unlock_sync(svc, &one, nullptr, &unlocked, &err);
    clear(err);
    if (g_list_length(unlocked) == 0) result = ErrKeyringLocked;
    g_list_free_full(unlocked, g_object_unref);
  }
  g_object_unref(c);
  return result;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string service, std::string label)
    : service_(std::move(service)), label_(std::move(label)) {}

bool SecretServiceKeychain::Answers() {
  keepProcessOnBusClose();
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  bool ok = svc != nullptr && err == nullptr;
  clear(err);
  if (svc) g_object_unref(svc);
  return ok;
}

std::optional<std::string> SecretServiceKeychain::Load(const std::string& account) {
  keepProcessOnBusClose();
  GError* err = nullptr;
  gchar* found = secret_password_lookup_sync(passwordSchema(), nullptr, &err, "service",
                                             service_.c_str(), "account", account.c_str(),
                                             nullptr);
  bool failed = err != nullptr;
  clear(err);
  if (failed || !found) {
    if (found) secret_password_free(found);
    return std::nullopt;
  }
  std::string text(found);
  secret_password_free(found);
  if (!ValidUTF8(text)) return std::nullopt;
  return text;
}

bool SecretServiceKeychain::Save(const std::string& account, const std::string& value) {
  return !Store(account, value);
}

base::Error SecretServiceKeychain::Store(const std::string& account, const std::string& value) {
  std::string v = StoredSecret(value);
  if (!ValidUTF8(v)) return ErrNotStored;
  keepProcessOnBusClose();
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!svc) return problem(err, ErrNoKeyring);
  clear(err);
  base::Error ready = unlockedDefault(svc);
  g_object_unref(svc);
  if (ready) return ready;
  Remove(account);
  gboolean ok = secret_password_store_sync(passwordSchema(), SECRET_COLLECTION_DEFAULT,
                                           label_.c_str(), v.c_str(), nullptr, &err, "service",
                                           service_.c_str(), "account", account.c_str(), nullptr);
  if (!ok || err) return problem(err, ErrNotStored);
  return {};
}

void SecretServiceKeychain::Remove(const std::string& account) {
  GError* err = nullptr;
  (void)secret_password_clear_sync(passwordSchema(), nullptr, &err, "service", service_.c_str(),
                                   "account", account.c_str(), nullptr);
  clear(err);  // nothing to remove, or a refusal: the item stays as it was
}

}  // namespace platform
