// The desktop's Trash and the user's standard folders.
//
// Contract:
// - Trash::MoveToTrash(path): moves the file or folder at an absolute path to the Trash of the
//   desktop (on Linux the freedesktop.org Trash: the home Trash, or the Trash folder at the top
//   of another mount); true once it is there. Nothing is deleted when it fails.
// - UserFolders(): the user's standard folders by kind ("desktop", "documents", "downloads",
//   "pictures", "movies", "music"), as the desktop names them (Linux: the XDG user
//   directories, with the usual English names where none are configured). Folders that the
//   desktop has switched off (set to the home folder) are left out. Existence is not checked.
// Both may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Trash {
 public:
  virtual ~Trash() = default;
  virtual bool MoveToTrash(const std::string& path) = 0;
};

// The system's Trash (Linux: GIO's g_file_trash).
std::unique_ptr<Trash> NewTrash();

// Pairs of kind and absolute path; home is the user's home folder.
std::vector<std::pair<std::string, std::string>> UserFolders(const std::string& home);

}  // namespace platform
