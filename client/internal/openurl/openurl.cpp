/*
 * Forwards requests to a platform::Openers and turns its yes or no into one error. A replacement
 * set through SetOpeners is looked up anew on each call, else the system's openers are used.
 */
#include "client/internal/openurl/openurl.h"

#include <atomic>

namespace openurl {

namespace {

std::atomic<platform::Openers*> installed{nullptr};

platform::Openers& openers() {
  if (platform::Openers* o = installed.load()) return *o;
  // Created at the first call that finds no replacement, then kept; the language makes this
  // initialization thread-safe.
  static const std::unique_ptr<platform::Openers> system = platform::NewOpeners();
  return *system;
}

base::Error answer(bool ok) { return ok ? base::Error() : ErrCannotOpen; }

}  // namespace

base::Error URL(const std::string& text) { return answer(openers().OpenURL(text)); }

base::Error OpenPath(const std::string& path, bool reveal) {
  // Refused here, before the openers see it.
  if (path.empty()) return ErrCannotOpen;
  return answer(openers().OpenPath(path, reveal));
}

base::Error Path(const std::string& path) { return OpenPath(path, false); }

base::Error Reveal(const std::string& path) { return OpenPath(path, true); }

base::Error Relaunch() { return answer(openers().Relaunch()); }

void SetOpeners(platform::Openers* o) { installed.store(o); }

}  // namespace openurl
