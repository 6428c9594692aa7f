/*
 * Keeps secrets by account name in a JSON file, in memory, or in the keyring service when one
 * answers. The store from SystemKeychain decides at its first use, moves the old file's values
 * into the keyring and from then on stores there. Without a keyring it still loads and removes
 * values of the file but refuses new ones. The file and memory stores hold their mutex for a whole
 * read or change, so concurrent calls on one object do not mix.
 */
#include "platform/keychain.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "platform/clipboard.h"

namespace platform {

std::string StoredSecret(const std::string& value) {
  size_t zero = value.find('\0');
  return zero == std::string::npos ? value : value.substr(0, zero);
}

// ---- the file ----

FileKeychain::FileKeychain(std::string path) : path_(std::move(path)) {}

// Callers hold mu_. A read error, broken JSON (the parser is told not to throw) or a top level
// that is no object gives an empty map, and members that are not strings are skipped.
std::map<std::string, std::string> FileKeychain::read() {
  std::map<std::string, std::string> all;
  auto [text, err] = base::fs::ReadFile(path_, 1 << 20);
  if (err) return all;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return all;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) all[it.key()] = it.value().get<std::string>();
  }
  return all;
}

// Replaces the whole file, so callers hold mu_ and pass the complete map, not just the changed
// entry.
bool FileKeychain::write(const std::map<std::string, std::string>& all) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : all) j[k] = v;
  if (base::Error e = base::fs::MkdirAll(base::fs::DirName(path_), 0700)) return false;
  return !base::fs::WriteFileAtomic(path_, j.dump(2) + "\n", 0600);
}

std::map<std::string, std::string> FileKeychain::All() {
  std::lock_guard<std::mutex> l(mu_);
  return read();
}

std::optional<std::string> FileKeychain::Load(const std::string& account) {
  std::lock_guard<std::mutex> l(mu_);
  auto all = read();
  auto it = all.find(account);
  if (it == all.end() || !ValidUTF8(it->second)) return std::nullopt;
  return it->second;
}

bool FileKeychain::Save(const std::string& account, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  // Cut before the check, so bytes after the first zero cannot cause a refusal: "ab", a zero and a
  // stray 0xFF are stored as "ab".
  std::string v = StoredSecret(value);
  if (!ValidUTF8(v)) return false;
  auto all = read();
  all[account] = v;
  return write(all);
}

void FileKeychain::Remove(const std::string& account) {
  std::lock_guard<std::mutex> l(mu_);
  auto all = read();
  if (all.erase(account) == 0) return;
  // When the file cannot be deleted, the write below leaves an empty object in it instead.
  if (all.empty() && !base::fs::Remove(path_)) return;  // the last value goes with the file
  (void)write(all);  // a failed removal leaves the old value, as a refused keychain would
}

// ---- memory ----

std::optional<std::string> MemoryKeychain::Load(const std::string& account) {
  std::lock_guard<std::mutex> l(mu_);
  calls_++;
  auto it = items_.find(account);
  if (it == items_.end() || !ValidUTF8(it->second)) return std::nullopt;
  return it->second;
}

bool MemoryKeychain::Save(const std::string& account, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  // Counted before the refusal check, so refused saves count as well; Put and the setters do not
  // count.
  calls_++;
  std::string v = StoredSecret(value);
  if (refuse_ || !ValidUTF8(v)) return false;
  items_[account] = v;
  return true;
}

void MemoryKeychain::Remove(const std::string& account) {
  std::lock_guard<std::mutex> l(mu_);
  calls_++;
  items_.erase(account);
}

void MemoryKeychain::Put(const std::string& account, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  items_[account] = value;
}

void MemoryKeychain::SetRefuse(bool refuse) {
  std::lock_guard<std::mutex> l(mu_);
  refuse_ = refuse;
}

void MemoryKeychain::SetRefusal(base::Error why) {
  std::lock_guard<std::mutex> l(mu_);
  why_ = std::move(why);
}

base::Error MemoryKeychain::Store(const std::string& account, const std::string& value) {
  // Save locks mu_ itself and the mutex is not recursive, so the lock for why_ is taken only after
  // it returns.
  if (Save(account, value)) return {};
  std::lock_guard<std::mutex> l(mu_);
  return why_;
}

size_t MemoryKeychain::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return items_.size();
}

int MemoryKeychain::Calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

// ---- the system's choice ----

namespace {

class chosenKeychain final : public Keychain {
 public:
  explicit chosenKeychain(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> Load(const std::string& account) override {
    if (Keychain* k = backend()) return k->Load(account);
    return old().Load(account);
  }
  bool Save(const std::string& account, const std::string& value) override {
    // An error converts to true when it is set, hence the negation.
    return !Store(account, value);
  }
  base::Error Store(const std::string& account, const std::string& value) override {
    if (Keychain* k = backend()) return k->Store(account, value);
    return ErrNoKeyring;  // never in the clear
  }
  void Remove(const std::string& account) override {
    if (Keychain* k = backend()) k->Remove(account);
    // Done even with a keyring, because a value the keyring refused during the move is still in
    // the file.
    old().Remove(account);
  }
  bool Available() override { return backend() != nullptr; }

 private:
  FileKeychain& old() {
    std::call_once(oldOnce_, [this] {
      old_ = std::make_unique<FileKeychain>(base::fs::Join(dir_, kPasswordFile));
    });
    return *old_;
  }
  // The Secret Service, or nullptr when none answers.
  Keychain* backend() {
    // Callers arriving meanwhile wait here until the choice and the move are both finished. A
    // missing service is remembered too: returning early completes the call_once, so this object
    // does not ask again.
    std::call_once(once_, [this] {
      if (!SecretServiceKeychain::Answers()) return;
      chosen_ = std::make_unique<SecretServiceKeychain>(kPasswordService, kPasswordLabel);
      // Runs after chosen_ is set, since it stores through it. It must not call backend(), which
      // would enter once_ again and deadlock.
      moveOld();
    });
    return chosen_.get();
  }
  // Moves the values of the old file into the keyring; the file goes once it is empty.
  void moveOld() {
    FileKeychain& file = old();
    if (!base::fs::Exists(file.path()).value) return;
    // A value leaves the file only after the keyring took it, so with two accounts and the second
    // refused, the file keeps just the second. All returns a copy, so removing inside the loop
    // does not disturb it.
    for (const auto& [account, value] : file.All()) {
      if (!chosen_->Store(account, value)) file.Remove(account);
    }
    if (file.All().empty()) (void)base::fs::Remove(file.path());
  }
  std::string dir_;
  // Two flags, because moveOld calls old() while once_ is still running.
  std::once_flag once_, oldOnce_;
  std::unique_ptr<Keychain> chosen_;
  std::unique_ptr<FileKeychain> old_;
};

}  // namespace

std::unique_ptr<Keychain> SystemKeychain(const std::string& profileDir) {
  return std::make_unique<chosenKeychain>(profileDir);
}

}  // namespace platform
