// Hands a URL or a file to the system, reveals a file in the file manager, or starts a new
// instance of the application. Every failure is the one error ErrCannotOpen; the system's own
// reason is not reported. Safe to call from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/openers.h"

namespace openurl {

inline const base::Error ErrCannotOpen = base::NewError("the system could not open this item");

// Opens the URL in the application registered for it.
base::Error URL(const std::string& text);
// Opens a file or folder in its default application.
base::Error Path(const std::string& path);
// Shows the file or folder selected in a file-manager window.
base::Error Reveal(const std::string& path);
// Opens an existing path, or with reveal shows it selected.
base::Error OpenPath(const std::string& path, bool reveal);
// Starts a new instance of the running application (blocks for at most 10 seconds).
base::Error Relaunch();

// Replaces the system's openers for the whole process (tests); nullptr restores them. The caller
// keeps the replacement alive while it is installed.
void SetOpeners(platform::Openers* openers);

}  // namespace openurl
