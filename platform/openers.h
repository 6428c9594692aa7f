// System openers: hand a URL or a file to the desktop, show a file in the file manager, start a
// new instance of this program.
//
// Contract:
// - OpenURL(url): true when the system accepted the URL for the application registered for its
//   scheme. Text that is not a URL (no scheme, blanks or control characters) is refused at once.
// - OpenPath(path, reveal): false at once for an empty path or one where nothing exists.
//   Without reveal the file or folder opens in its default application; with reveal the file
//   manager shows it selected.
// - Relaunch(): starts a new instance of the running program; true once it runs. Blocks for at
//   most 10 seconds.
// Each call answers only yes or no; callers report their own error. All may be called from any
// thread and need no main thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class Openers {
 public:
  virtual ~Openers() = default;
  virtual bool OpenURL(const std::string& url) = 0;
  virtual bool OpenPath(const std::string& path, bool reveal) = 0;
  virtual bool Relaunch() = 0;
};

// The backend of this system (Linux: xdg-open, the freedesktop FileManager1 interface on the
// session bus, and /proc/self/exe).
std::unique_ptr<Openers> NewOpeners();

// True when text has the form of an absolute URL: a scheme (a letter, then letters, digits,
// "+", "-" or "."), ":", and no blanks or control characters anywhere.
bool LooksLikeURL(const std::string& text);

// A file URL of an absolute path, with every byte outside the unreserved set and "/" escaped.
std::string FileURL(const std::string& absolutePath);

}  // namespace platform
