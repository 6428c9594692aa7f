// The user's store of secrets: one text per account name under this program's service, such as
// the device passwords a viewer keeps for the desktops it connects to.
//
// Contract:
// - Load(account) is the stored text, or nothing when there is none or it cannot be read (a
//   damaged or non-UTF-8 value counts as none). Save(account, value) replaces the stored text
//   with the value up to its first zero byte and answers whether the store took it. Remove
//   deletes it; removing what is not there is no error.
// - Every call may block (a D-Bus round trip, a file write): call them on short tasks, never on
//   the UI thread. The backends are safe to call from several tasks at once.
//
// Backends:
// - SecretServiceKeychain: the freedesktop Secret Service (gnome-keyring, KWallet) through
//   libsecret. Items carry the attributes "service" and "account", the label given, and go to
//   the default collection.
// - FileKeychain: one JSON object {account: value} in a file of the profile, mode 0600, written
//   to a temporary file that is renamed over it. For systems without a Secret Service.
// - MemoryKeychain: in memory, for tests; it can be told to refuse writes.
// - SystemKeychain(profileDir): at its first call asks whether a Secret Service answers on the
//   session bus, and from then on uses it, else the file "device-passwords.private.json" in the
//   profile folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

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
};

class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain(std::string service, std::string label);
  // Whether a Secret Service answers on the session bus (opens a session with it).
  static bool Answers();
  std::optional<std::string> Load(const std::string& account) override;
  bool Save(const std::string& account, const std::string& value) override;
  void Remove(const std::string& account) override;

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
  size_t Size();
  // Calls so far (tests check that nothing ran on the UI thread, or at all).
  int Calls();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
  bool refuse_ = false;
  int calls_ = 0;
};

// The value as stored: up to its first zero byte.
std::string StoredSecret(const std::string& value);

// The system's store for a profile (see above).
std::unique_ptr<Keychain> SystemKeychain(const std::string& profileDir);

}  // namespace platform
