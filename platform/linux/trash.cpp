/*
 * Moves files to the desktop's trash through GIO and works out where the user's standard folders
 * are. UserFolders reads user-dirs.dirs into key and value pairs, passes the matching values
 * through expand, and uses a default name under home for keys the file does not set. The result
 * keeps the order of the kinds table and leaves out folders without a usable path of their own.
 */
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/trash.h"

namespace platform {
namespace {

class gioTrash final : public Trash {
 public:
  bool MoveToTrash(const std::string& path) override {
    GFile* f = g_file_new_for_path(path.c_str());
    GError* err = nullptr;
    gboolean ok = g_file_trash(f, nullptr, &err);
    if (err) g_error_free(err);
    g_object_unref(f);
    return ok;
  }
};

// "$HOME/Desktop" or "/abs/path" from one value of user-dirs.dirs; "" when unusable.
std::string expand(const std::string& value, const std::string& home) {
  std::string v = value;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string out;
  if (v.rfind("$HOME", 0) == 0) {
    // Five characters are "$HOME", so "$HOME/Desktop" with home "/home/ana" becomes
    // "/home/ana/Desktop".
    out = home + v.substr(5);
  } else if (!v.empty() && v.front() == '/') {
    out = v;
  } else {
    return "";
  }
  std::string unescaped;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\\' && i + 1 < out.size()) i++;
    unescaped += out[i];
  }
  while (unescaped.size() > 1 && unescaped.back() == '/') unescaped.pop_back();
  return unescaped;
}

}  // namespace

std::unique_ptr<Trash> NewTrash() { return std::make_unique<gioTrash>(); }

std::vector<std::pair<std::string, std::string>> UserFolders(const std::string& home) {
  struct kind {
    const char* kind;
    const char* key;
    const char* fallback;
  };
  static const kind kinds[] = {
      {"desktop", "XDG_DESKTOP_DIR", "Desktop"},
      {"documents", "XDG_DOCUMENTS_DIR", "Documents"},
      {"downloads", "XDG_DOWNLOAD_DIR", "Downloads"},
      {"pictures", "XDG_PICTURES_DIR", "Pictures"},
      {"movies", "XDG_VIDEOS_DIR", "Videos"},
      {"music", "XDG_MUSIC_DIR", "Music"},
  };
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && c[0] == '/') {
    config = c;
  } else {
    config = home + "/.config";
  }
  std::vector<std::pair<std::string, std::string>> configured;
  {
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    // When the file is missing the loop does not run, and each kind gets its default.
    while (in && std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      configured.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& k : kinds) {
    std::string path;
    bool found = false;
    // There is no break, so the last of several lines with the same key wins.
    for (const auto& [key, value] : configured) {
      if (key == k.key) {
        path = expand(value, home);
        found = true;
      }
    }
    if (!found) path = home + "/" + k.fallback;
    // A value of "$HOME/" loses its trailing slash, equals home and is left out. So is a key whose
    // value expand rejects, since the default is only for absent keys.
    if (path.empty() || path == home) continue;
    out.emplace_back(k.kind, path);
  }
  return out;
}

}  // namespace platform
