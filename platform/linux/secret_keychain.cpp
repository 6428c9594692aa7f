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

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string service, std::string label)
    : service_(std::move(service)), label_(std::move(label)) {}

bool SecretServiceKeychain::Answers() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  bool ok = svc != nullptr && err == nullptr;
  clear(err);
  if (svc) g_object_unref(svc);
  return ok;
}

std::optional<std::string> SecretServiceKeychain::Load(const std::string& account) {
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
  std::string v = StoredSecret(value);
  if (!ValidUTF8(v)) return false;
  Remove(account);
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(passwordSchema(), SECRET_COLLECTION_DEFAULT,
                                           label_.c_str(), v.c_str(), nullptr, &err, "service",
                                           service_.c_str(), "account", account.c_str(), nullptr);
  bool failed = err != nullptr;
  clear(err);
  return ok && !failed;
}

void SecretServiceKeychain::Remove(const std::string& account) {
  GError* err = nullptr;
  (void)secret_password_clear_sync(passwordSchema(), nullptr, &err, "service", service_.c_str(),
                                   "account", account.c_str(), nullptr);
  clear(err);  // nothing to remove, or a refusal: the item stays as it was
}

}  // namespace platform
