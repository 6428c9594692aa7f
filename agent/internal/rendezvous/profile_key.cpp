// The meeting key: a 32-byte Ed25519 seed in the profile, written once, adopted by every later
// caller (also in other processes).
#include "agent/internal/rendezvous/rendezvous.h"
#include "base/fs.h"

namespace rendezvous {

namespace {

constexpr size_t seedLength = 32;
constexpr size_t readLimit = 4096;

// The key in the file; nullopt when the file is missing.
base::Result<std::optional<base::Ed25519KeyPair>> load(const std::string& path) {
  auto [data, err] = base::fs::ReadFile(path, readLimit);
  if (base::Is(err, base::ErrNotExist)) return std::optional<base::Ed25519KeyPair>();
  if (base::Is(err, base::ErrTooLong)) return ErrClaimed;
  if (err) return err;
  if (data.size() != seedLength) return ErrClaimed;
  auto [key, kerr] = base::Ed25519FromSeed(base::AsBytes(data));
  if (kerr) return ErrClaimed;
  return std::optional<base::Ed25519KeyPair>(key);
}

}  // namespace

base::Result<base::Ed25519KeyPair> ProfileKey(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return ErrClaimed;
  const std::string path = base::fs::Join(folder, meetingKeyFile);
  {
    auto [key, err] = load(path);
    if (err) return err;
    if (key) return *key;
  }
  auto [fresh, gerr] = base::Ed25519TryGenerate();
  if (gerr) return gerr;
  auto [tmp, terr] = base::fs::TempFile::Create(folder, ".meeting-*", 0600);
  if (terr) return terr;
  // The temporary file goes on every way out (TempFile removes it unless released).
  if (tmp.Write(base::ByteView(fresh.seed.data(), fresh.seed.size()))) return base::ErrShortWrite;
  if (auto cerr = tmp.Close(); cerr) return cerr;
  auto [linked, lerr] = base::fs::LinkNoReplace(tmp.path(), path);
  if (lerr) return lerr;
  (void)linked;  // false: another process was first; its key is read below
  auto [key, err] = load(path);
  if (err) return err;
  if (!key) return ErrClaimed;
  return *key;
}

}  // namespace rendezvous
