// The freedesktop form of the sign-in item: an autostart entry.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>

#include "base/fs.h"
#include "platform/login_item.h"

#include "platform/desktop_shell.h"

namespace platform {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Whether an entry text switches the entry off.
bool entryOff(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool inMain = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (!t.empty() && t[0] == '[') {
      // Keys count only while the last header seen is the main group, so Hidden=true under another
      // group, such as [Desktop Action x], leaves the entry on.
      inMain = t == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(t.substr(0, eq)), v = trim(t.substr(eq + 1));
    // Spaces around "=" are trimmed, so "Hidden = true" matches, but the comparison is
    // case-sensitive. One match decides at once; a later line cannot switch the entry back on.
    if (k == "Hidden" && v == "true") return true;
    if (k == "X-GNOME-Autostart-enabled" && v == "false") return true;
  }
  return false;
}

}  // namespace

XdgLoginItems::Places XdgLoginItems::Places::FromEnvironment() {
  Places p;
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the returned length bounds the copy. On failure the path
  // stays empty, and Installed then refuses it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) p.executable.assign(buf, static_cast<size_t>(n));
  const char* x = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative value is ignored in favour of HOME. With neither usable, configHome stays empty,
  // EntryPath returns "" and Current reports status -1.
  if (x && x[0] == '/') {
    p.configHome = x;
  } else if (home && home[0] == '/') {
    p.configHome = std::string(home) + "/.config";
  }
  return p;
}

bool XdgLoginItems::Installed(const std::string& executable, const std::string& installed) {
  if (executable.empty() || executable[0] != '/') return false;
  // The paths are compared as text, with no links or ".." resolved, so another spelling of the
  // installed path does not match.
  return executable == (installed.empty() ? InstalledExecutable() : installed);
}

std::string XdgLoginItems::EntryPath(const std::string& appID) const {
  if (places_.configHome.empty()) return "";
  return places_.configHome + "/autostart/" + appID + ".desktop";
}

std::string DesktopExecQuote(const std::string& arg) {
  // Reserved characters make the argument quoted; inside quotes ", `, $ and \ are escaped. A
  // "%" is doubled, since the key reads field codes.
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  std::string out;
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    // A "%" alone does not cause quoting: /opt/100%/app becomes /opt/100%%/app, without quotes.
    if (c == '%') out += '%';
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string XdgLoginItems::EntryText() const {
  std::string exec = DesktopExecQuote(places_.executable);
  if (!places_.argument.empty()) exec += " " + DesktopExecQuote(places_.argument);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=ORVU ZEDUVOR\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

LoginItem XdgLoginItems::Current(const std::string& appID, bool sandboxed) {
  std::string path = EntryPath(appID);
  if (!LoginItemIdentifier(appID) || !Installed(places_.executable, places_.installed) ||
      path.empty()) {
    return LoginItemFor(appID, sandboxed, -1, nullptr, nullptr);
  }
  int status = 0;
  auto text = base::fs::ReadFile(path, 64 * 1024);
  if (!text.err) {
    // A readable entry gives 1 or 0; an absent one keeps the initial 0, off but switchable. Other
    // read errors give -1, since the state is then unknown.
    status = entryOff(text.value) ? 0 : 1;
  } else if (!base::Is(text.err, base::ErrNotExist)) {
    return LoginItemFor(appID, sandboxed, -1, nullptr, nullptr);
  }
  std::string entry = EntryText();
  // Path and text are captured by value, so the callback can outlive this object. It writes the
  // executable path as it was at this call.
  auto set = [path, entry](bool on) -> bool {
    if (!on) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string dir = path.substr(0, path.rfind('/'));
    if (base::fs::MkdirAll(dir, 0755)) return false;
    // The file helpers return an error that tests true on failure, hence the negation. The
    // directory comes first, because the autostart folder may not exist yet.
    return !base::fs::WriteFileAtomic(path, entry, 0644);
  };
  // There is no system question of its own here: the user is always asked first.
  LoginItem item = LoginItemFor(appID, sandboxed, status, set, nullptr);
  item.ask = true;
  return item;
}

}  // namespace platform
