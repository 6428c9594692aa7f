// The settings folder, the profile and the defaults taken from the environment.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "client/internal/config/config.h"

namespace config {

namespace {

// The release version file's text, trimmed once at start.
constexpr std::string_view kReleaseVersionFile = "1.0.97\n";

// An unset variable and one set to nothing both come back as empty text, so the callers need only
// one test.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

const std::string& Version() {
  // TrimSpace takes off the line break and leaves "1.0.97". The static is built on the first call
  // and lives as long as the process, so the returned reference stays valid.
  static const std::string v(base::TrimSpace(kReleaseVersionFile));
  return v;
}

// Works on the text alone and never asks the file system, so symbolic links are not followed.
// "/a/./b//../c" becomes "/a/c", and "a/.." becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot cancel another, so "../../x" stays as it is. Above the root there is
      // nothing, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// A leading slash in b does not restart the path: "/p" and "/logs" give "/p/logs", because
// CleanPath drops the doubled slash.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string IsolatedProfileDir() {
  std::string v = env("VAVOZIRADAD_PROFILE_DIR");
  // A relative value counts as no profile at all, so the folder cannot depend on the working
  // directory.
  if (v.empty() || v.front() != '/') return {};
  return CleanPath(v);
}

bool OperatorOnly() {
  // The switch counts only together with a valid profile folder, and only as exactly "1".
  return !IsolatedProfileDir().empty() && env("VAVOZIRADAD_OPERATOR_ONLY") == "1";
}

std::string Dir() {
  if (std::string p = IsolatedProfileDir(); !p.empty()) return p;
  auto [home, err] = HomeDir();
  // Without a home folder the settings go to a path relative to the working directory.
  if (err || home.empty()) return ".vavoziradad";
  return JoinPath(home, ".vavoziradad");
}

std::string DesktopPath() { return JoinPath(Dir(), "desktop.json"); }

std::string AgentPath() {
  if (std::string p = IsolatedProfileDir(); !p.empty()) return JoinPath(p, "agent.json");
  return JoinPath(Dir(), "agent.json");
}

std::string DefaultAPIBase() {
  if (std::string v = env("DIDEVOREDOR_ARU_DORO"); !v.empty()) return v;
  return "https://" + std::string(WebSiteHost) + "/api";
}

std::string DefaultRelayURL() {
  if (std::string v = env("VAVOZIRADAD_RELAY_URL"); !v.empty()) return v;
  return {};
}

base::Result<std::string> HomeDir() {
  std::string home = env("HOME");
  if (home.empty()) return ErrNoHomeDir;
  return home;
}

base::Result<std::string> UserConfigDir() {
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  std::string home = env("HOME");
  if (home.empty()) return ErrNoUserConfigDir;
  return home + "/.config";
}

}  // namespace config
