// Reading and writing the settings files.
#include "base/fs.h"
#include "client/internal/config/config.h"

namespace config {

namespace {

// Writes a settings file whole: a hidden temporary file in the same folder, flushed and renamed
// into place, so that a crash never leaves a half-written session token or device identity.
// A new file gets mode 0600; an existing file keeps its mode.
base::Error writeSettingsFile(const std::string& path, std::string_view data) {
  if (auto err = base::fs::MkdirAll(base::fs::DirName(path), 0755); err) return err;
  mode_t mode = 0600;
  if (auto [info, err] = base::fs::Stat(path); !err && info.is_regular()) mode = info.perm();
  return base::fs::WriteFileAtomic(path, data, mode);
}

}  // namespace

base::Result<Desktop> LoadDesktop() {
  auto [text, err] = base::fs::ReadFile(DesktopPath());
  if (err) {
    if (base::Is(err, base::ErrNotExist)) return Desktop{};
    return err;
  }
  return DecodeDesktop(text);
}

base::Error SaveDesktop(const Desktop& d) {
  return writeSettingsFile(DesktopPath(), EncodeDesktop(d));
}

base::Error SaveAgent(const Agent& a) { return writeSettingsFile(AgentPath(), EncodeAgent(a)); }

base::Result<Agent> LoadAgent() {
  auto [text, err] = base::fs::ReadFile(AgentPath());
  if (err) return err;
  return DecodeAgent(text);
}

bool AgentConfigExists() {
  auto [info, err] = base::fs::Stat(AgentPath());
  return !err && info.size > 0;
}

}  // namespace config
