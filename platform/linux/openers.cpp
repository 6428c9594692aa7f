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

namespace platform {

namespace {

// How long a call waits for the started program to report.
constexpr auto kStartLimit = std::chrono::seconds(10);

enum class waitFor { exit, exec };

// Starts argv in a session of its own, detached so that no zombie is left behind: the child
// forks the program and leaves at once; the program's exec (or, with waitFor::exit, its exit
// status, reported by a watching grandchild) comes back through a close-on-exec pipe. Answers
// true when the program was started and, with waitFor::exit, ended with status 0 or was still
// running at the limit.
bool startDetached(const std::vector<std::string>& args, waitFor what) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;

  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(pipefd[0]);
    ::setsid();
    pid_t watcher = ::fork();
    if (watcher != 0) ::_exit(watcher < 0 ? 1 : 0);
    if (what == waitFor::exit) {
      pid_t prog = ::fork();
      if (prog == 0) {
        ::close(pipefd[1]);
        int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
      }
      int status = 0;
      unsigned char code = 127;
      if (prog > 0) {
        while (::waitpid(prog, &status, 0) < 0 && errno == EINTR) {
        }
        code = WIFEXITED(status) ? (unsigned char)WEXITSTATUS(status) : 126;
      }
      ssize_t w = ::write(pipefd[1], &code, 1);
      (void)w;
      ::_exit(0);
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execvp(argv[0], argv.data());
    unsigned char failed = 1;
    ssize_t w = ::write(pipefd[1], &failed, 1);
    (void)w;
    ::_exit(127);
  }

  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  bool forked = WIFEXITED(status) && WEXITSTATUS(status) == 0;

  bool ok = false;
  if (forked) {
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ok = true;  // still running at the limit: the program took the item
        break;
      }
      pollfd p{pipefd[0], POLLIN, 0};
      int r = ::poll(&p, 1, int(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      unsigned char byte = 0;
      ssize_t n = ::read(pipefd[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (what == waitFor::exec) {
        ok = n == 0;  // the pipe closed on exec
      } else {
        ok = n == 1 && byte == 0;
      }
      break;
    }
  }
  ::close(pipefd[0]);
  return ok;
}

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
  DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (!conn) {
    dbus_error_free(&err);
    return false;
  }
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
    ssize_t n = ::readlink(config_.self.c_str(), self, sizeof self - 1);
    std::string program = config_.self;
    if (n > 0) program.assign(self, size_t(n));
    return startDetached({program}, waitFor::exec);
  }

 private:
  XdgOpenersConfig config_;
};

}  // namespace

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
