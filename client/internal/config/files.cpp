// Reading and writing the settings files.
#include <algorithm>
#include <chrono>
#include <vector>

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

// The temporaries of the files written whole in the settings folder: "." + the file's name +
// "-" for base::fs::WriteFileAtomic, and the patterns of the writers that make their own.
const std::vector<std::string>& temporaryPrefixes() {
  static const std::vector<std::string> all = {
      ".desktop.json-",          // the desktop settings (session token)
      ".agent.json-",            // the agent settings, and the operator's invitation
      ".agent-link.json-",       // the agent link's invitation
      ".device-passwords.private.json-",  // the file keychain
      ".desktop-lan-",           // the device ID
      ".meeting-",               // the meeting key
      ".peer-",                  // the saved direct peer
  };
  return all;
}

constexpr auto staleAfter = std::chrono::seconds(60);

}  // namespace

int RemoveStaleTemporaries() {
  auto [names, err] = base::fs::ReadDirNames(Dir());
  if (err) return 0;
  const auto cutoff = std::chrono::system_clock::now() - staleAfter;
  int removed = 0;
  for (const auto& name : names) {
    bool ours = false;
    for (const auto& p : temporaryPrefixes()) {
      if (name.size() <= p.size() || name.size() > p.size() + 10 || name.compare(0, p.size(), p)) {
        continue;
      }
      ours = std::all_of(name.begin() + long(p.size()), name.end(),
                         [](char c) { return c >= '0' && c <= '9'; });
      if (ours) break;
    }
    if (!ours) continue;
    std::string path = base::fs::Join(Dir(), name);
    auto [info, serr] = base::fs::Lstat(path);
    if (serr || !info.is_regular()) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(info.mtime_ns)));
    if (modified > cutoff) continue;
    if (!base::fs::Remove(path)) removed++;
  }
  return removed;
}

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
