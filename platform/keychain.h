// The user's store of secrets: one text per account name under this program's service, such as
// the device passwords a viewer keeps for the desktops it connects to.
//
// Contract:
// - Load(account) is the stored text, or nothing when there is none or it cannot be read (a
//   damaged or non-UTF-8 value counts as none). Save(account, value) replaces the stored text
//   with the value up to its first zero byte and answers whether the store took it. Remove
//   deletes it; removing what is not there is no error.
// - Store is Save with the reason of a refusal: the empty error when stored.
// - Available answers whether the store can keep anything at all (it may block).
// - Every call may block (a D-Bus round trip, a file write): call them on short tasks, never on
//   the UI thread. The backends are safe to call from several tasks at once.
//
// Backends:
// - SecretServiceKeychain: the freedesktop Secret Service (gnome-keyring, KWallet) through
//   libsecret. Items carry the attributes "service" and "account", the label given, and go to
//   the default collection. Storing asks the service to unlock that collection when it is
//   locked (the service prompts for the keyring's password), or to create it when there is
//   none; when it stays locked or missing the store refuses with ErrKeyringLocked or
//   ErrNoKeyringCollection.
// - FileKeychain: one JSON object {account: value} in a file of the profile, mode 0600, written
//   to a temporary file that is renamed over it. Older versions kept passwords there on
//   systems without a Secret Service; it is read now only to move them into the keyring.
// - MemoryKeychain: in memory, for tests; it can be told to refuse writes.
// - SystemKeychain(profileDir): at its first call asks whether a Secret Service answers on the
//   session bus, and from then on uses it; the values of the old file
//   "device-passwords.private.json" in the profile folder are then moved into it and the file
//   removed. Without a Secret Service nothing is stored (Store: ErrNoKeyring, Available: false);
//   values of the old file can still be loaded and removed, and stay until a keyring appears.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

inline const base::Error ErrNoKeyring = base::NewError("this computer has no keyring");
inline const base::Error ErrKeyringLocked = base::NewError("the keyring stayed locked");
inline const base::Error ErrNoKeyringCollection =
    base::NewError("the keyring has no collection to keep it in");
inline const base::Error ErrNotStored = base::NewError("the keyring refused it");

// The service and label of the device passwords.
inline constexpr const char* kPasswordService = "com.orvu.zeduvor.device-password";
inline constexpr const char* kPasswordLabel = "ORVU ZEDUVOR";
// The file of the fallback store inside the profile folder.
inline constexpr const char* kPasswordFile = "device-passwords.private.json";

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual std::optional<std::string> Load(const std::string& account) = 0;
  virtual bool Save(const std::string& account, const std::string& value) = 0;
  virtual void Remove(const std::string& account) = 0;
  virtual base::Error Store(const std::string& account, const std::string& value) {
    return Save(account, value) ? base::Error() : ErrNotStored;
  }
  virtual bool Available() { return true; }
};

class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain(std::string service, std::string label);
  // Whether a Secret Service answers on the session bus (opens a session with it).
  static bool Answers();
  std::optional<std::string> Load(const std::string& account) override;
  bool Save(const std::string& account, const std::string& value) override;
  void Remove(const std::string& account) override;
  base::Error Store(const std::string& account, const std::string& value) override;

 private:
  std::string service_, label_;
};

class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::string path);
  std::optional<std::string> Load(const std::string& account) override;
  bool Save(const std::string& account, const std::string& value) override;
  void Remove(const std::string& account) override;
  const std::string& path() const { return path_; }
  // Every value in the file.
  std::map<std::string, std::string> All();

 private:
  std::map<std::string, std::string> read();
  bool write(const std::map<std::string, std::string>& all);
  std::string path_;
  std::mutex mu_;
};

class MemoryKeychain final : public Keychain {
 public:
  std::optional<std::string> Load(const std::string& account) override;
  bool Save(const std::string& account, const std::string& value) override;
  void Remove(const std::string& account) override;
  // Puts a value in as it is (damaged or short values for tests).
  void Put(const std::string& account, const std::string& value);
  void SetRefuse(bool refuse);
  // The reason Store gives for a refusal (ErrNotStored unless set).
  void SetRefusal(base::Error why);
  base::Error Store(const std::string& account, const std::string& value) override;
  size_t Size();
  // Calls so far (tests check that nothing ran on the UI thread, or at all).
  int Calls();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
  bool refuse_ = false;
  base::Error why_ = ErrNotStored;
  int calls_ = 0;
};

// The value as stored: up to its first zero byte.
std::string StoredSecret(const std::string& value);

// The system's store for a profile (see above).
std::unique_ptr<Keychain> SystemKeychain(const std::string& profileDir);

}  // namespace platform
