/*
 * Opens URLs and paths in the user's desktop programs, shows a file selected in the file manager,
 * and starts this program again. OpenURL and OpenPath check their argument first, then hand it to
 * the configured opener through startDetached. A reveal goes over D-Bus instead, with FileURL
 * turning the absolute path into the URI that showItem sends. The openers keep no state but their
 * configuration, and failures come back as false.
 */
#include "platform/linux/openers.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/linux/spawn.h"

namespace platform {

namespace {

// How long a call waits for the started program to report.
constexpr auto kStartLimit = std::chrono::seconds(10);

bool startDetached(const std::vector<std::string>& args, waitFor what) {
  return StartDetached(args, what, kStartLimit);
}

// Puts the working directory before a relative path: in "/tmp", "a.txt" becomes "/tmp/a.txt".
// Nothing is normalised, and an empty result means the directory could not be read.
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return {};
  return std::string(cwd) + "/" + path;
}

// Asks the file manager to show one item selected (org.freedesktop.FileManager1.ShowItems).
bool showItem(const std::string& uri) {
  DBusError err;
  dbus_error_init(&err);
  // A private connection belongs to this call, so it may be closed below; libdbus forbids closing
  // the shared one.
  DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (!conn) {
    dbus_error_free(&err);
    return false;
  }
  // libdbus ends the process when a bus connection drops unless this is turned off.
  dbus_connection_set_exit_on_disconnect(conn, false);
  bool ok = false;
  DBusMessage* msg =
      dbus_message_new_method_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1", "ShowItems");
  if (msg) {
    DBusMessageIter args, array;
    dbus_message_iter_init_append(msg, &args);
    const char* item = uri.c_str();
    const char* startup = "";
    if (dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &array) &&
        dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &item) &&
        dbus_message_iter_close_container(&args, &array) &&
        dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &startup)) {
      int timeoutMs = int(std::chrono::milliseconds(kStartLimit).count());
      DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, timeoutMs, &err);
      if (reply) {
        ok = true;
        dbus_message_unref(reply);
      }
    }
    dbus_message_unref(msg);
  }
  dbus_error_free(&err);
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return ok;
}

class xdgOpeners final : public Openers {
 public:
  explicit xdgOpeners(XdgOpenersConfig c) : config_(std::move(c)) {}

  bool OpenURL(const std::string& url) override {
    if (!LooksLikeURL(url)) return false;
    return startDetached({config_.opener, url}, waitFor::exit);
  }

  bool OpenPath(const std::string& path, bool reveal) override {
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    std::string abs = absolute(path);
    if (abs.empty()) return false;
    if (reveal) {
      return config_.useFileManagerBus && showItem(FileURL(abs));
    }
    return startDetached({config_.opener, abs}, waitFor::exit);
  }

  bool Relaunch() override {
    char self[PATH_MAX];
    // readlink writes no terminator, so n sets the string's length; when self is no link, n is -1
    // and the configured path is started as it is.
    ssize_t n = ::readlink(config_.self.c_str(), self, sizeof self - 1);
    std::string program = config_.self;
    if (n > 0) program.assign(self, size_t(n));
    return startDetached({program}, waitFor::exec);
  }

 private:
  XdgOpenersConfig config_;
};

}  // namespace

// Takes text as a URL when a scheme stands before the first colon and something follows it. The
// leading letter also keeps out text starting with "-", which the opener could read as an option.
bool LooksLikeURL(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  if (colon + 1 == text.size()) return false;
  // Spaces and control characters are refused anywhere; bytes from 0x80 up pass.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string FileURL(const std::string& absolutePath) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolutePath) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      // The high half of the byte, then the low: 0xC3 gives "%C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::unique_ptr<Openers> NewXdgOpeners(XdgOpenersConfig config) {
  return std::make_unique<xdgOpeners>(std::move(config));
}

std::unique_ptr<Openers> NewOpeners() { return NewXdgOpeners({}); }

}  // namespace platform
