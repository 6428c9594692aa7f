/*
 * Formats log lines and sends them to one of two loggers, each a list of descriptors behind its
 * own mutex. Write picks the file logger once Init has filled it and the standard logger until
 * then, while Print goes to the standard logger in both cases. Init needs the folder, which is
 * computed once under a separate mutex and then kept, so environment changes after the first use
 * have no effect until the testing reset. TailLines reads the same file back through its own
 * descriptor, so it works without Init.
 */
#include "client/internal/desktoplog/desktoplog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "client/internal/config/config.h"

namespace desktoplog {

namespace {

// A line logger: one prefix, a set of file descriptors, one write call per line and target.
struct lineLogger {
  // Guards both fields below and stays locked while a line is written, so lines from several
  // threads do not mix.
  std::mutex mu;
  std::vector<int> fds;
  bool withPosition = false;
};

std::mutex initMu;          // held for the whole of Init
int fileFd = -1;            // the opened log file, -1 before Init or after a failed open
lineLogger fileLogger;      // to the file only; exists when fileFd >= 0
lineLogger standardLogger;  // stderr, or file and stderr after Init

std::mutex pathMu;
// Set together under pathMu, so one being present means the other is too.
std::optional<std::string> dirOnce, pathOnce;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The isolated profile comes first, then the home folder, then the temporary folder.
std::string computeDir() {
  if (std::string profile = config::IsolatedProfileDir(); !profile.empty()) {
    return config::JoinPath(profile, "logs");
  }
  auto [home, err] = config::HomeDir();
  if (!err && !home.empty()) {
#if defined(__APPLE__)
    return config::JoinPath(home, "Library/Logs/ORVU ZEDUVOR");
#else
    // The per-user state folder of the freedesktop layout plays the part of ~/Library/Logs.
    std::string state = env("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored like an unset one, and the folder under home is used.
    if (state.empty() || state.front() != '/') state = config::JoinPath(home, ".local/state");
    return config::JoinPath(state, "ORVU ZEDUVOR");
#endif
  }
  std::string tmp = env("TMPDIR");
  // Here the log lies directly in the temporary folder with no folder of its own, for example
  // /tmp/desktop.log.
  return tmp.empty() ? "/tmp" : tmp;
}

void computePaths() {
  std::lock_guard lock(pathMu);
  if (pathOnce) return;
  dirOnce = computeDir();
  pathOnce = config::JoinPath(*dirOnce, "desktop.log");
}

// "client/internal/desktoplog/desktoplog.cpp" gives "desktoplog.cpp"; a name without a slash is
// kept whole.
std::string shortFile(const char* file) {
  std::string_view f(file);
  size_t slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

// "YYYY/MM/DD hh:mm:ss " in local time.
std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // The result is 20 characters long including the last space, and the tests cut the position out
  // by that length.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Goes on after a short write: if 25 of 40 bytes are taken, the next call sends the other 15. An
// interrupted call is repeated; on other failures the rest of the line is dropped silently.
void writeAll(int fd, const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

void output(lineLogger& logger, std::string_view message, const std::source_location& where) {
  std::string line = stamp();
  {
    std::lock_guard lock(logger.mu);
    if (logger.withPosition) {
      line += shortFile(where.file_name()) + ":" + std::to_string(where.line()) + ": ";
    }
    line += message;
    // A message that already ends in a line break gets no second one, so no blank line appears.
    if (line.empty() || line.back() != '\n') line += '\n';
    for (int fd : logger.fds) writeAll(fd, line);
  }
}

// Creates missing parents first: for /a/b/c with only /a present, it makes /a/b and then /a/b/c.
// Failures are not reported here; they show when Init cannot open the file.
void mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirAll(dir.substr(0, slash), mode);
  ::mkdir(dir.c_str(), mode);
}

// Runs before main, and after standardLogger because it is defined later in the same source, so
// Print has standard error from the start.
struct standardInit {
  standardInit() { standardLogger.fds = {STDERR_FILENO}; }
} standardInitOnce;

}  // namespace

void Init() {
  std::lock_guard lock(initMu);
  if (fileFd >= 0) return;
  std::string dir = Dir();
  mkdirAll(dir, 0755);
  int fd = ::open(Path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // Nothing has been changed yet, so both loggers keep working as before and a later Init can try
  // again.
  if (fd < 0) return;
  fileFd = fd;
  {
    std::lock_guard l(fileLogger.mu);
    fileLogger.fds = {fd};
    fileLogger.withPosition = true;
  }
  std::lock_guard l(standardLogger.mu);
  standardLogger.fds = {fd, STDERR_FILENO};
  standardLogger.withPosition = true;
}

void Write(std::string_view level, std::string_view code, std::string_view message) {
  std::string text = "[" + std::string(level) + "] ";
  if (!code.empty()) text += "code=" + std::string(code) + " ";
  text += message;
  bool haveFile;
  {
    // The lock is released before output takes the same mutex, which is not recursive and would
    // otherwise deadlock.
    std::lock_guard lock(fileLogger.mu);
    haveFile = !fileLogger.fds.empty();
  }
  // The position shown is this writing routine's, the same on every line.
  static const std::source_location here = std::source_location::current();
  if (haveFile) {
    output(fileLogger, text, here);
  } else {
    output(standardLogger, text, here);
  }
}

void Info(std::string_view message) { Write("INFO", "", message); }

void Error(std::string_view code, std::string_view message) { Write("ERROR", code, message); }

void State(std::string_view from, std::string_view to, std::string_view why) {
  Write("STATE", "", std::string(from) + " -> " + std::string(to) + " (" + std::string(why) + ")");
}

void Action(std::string_view what, std::string_view detail) {
  Write("ACTION", "", std::string(what) + ": " + std::string(detail));
}

std::string Dir() {
  computePaths();
  std::lock_guard lock(pathMu);
  return *dirOnce;
}

std::string Path() {
  computePaths();
  std::lock_guard lock(pathMu);
  return *pathOnce;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));  // the last piece, kept unchanged
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> TailLines(int n) {
  // Must come before the size_t conversion below, where a negative n would turn into a huge count
  // and return the whole log.
  if (n <= 0) return {};
  std::string path = Path();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {"(desktop.log not readable: " + base::Errno("open", {path}).Message() + ")"};
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // The error is built before close, which could change errno.
      auto err = base::Errno("read", {path});
      ::close(fd);
      return {"(desktop.log not readable: " + err.Message() + ")"};
    }
    if (r == 0) break;
    text.append(buf, size_t(r));
  }
  ::close(fd);
  std::vector<std::string> lines = SplitLines(text);
  // With 30 lines and n of 20, the first 10 are erased.
  if (lines.size() > size_t(n)) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

void Print(std::string_view message, std::source_location where) {
  output(standardLogger, message, where);
}

namespace testing {

// Both descriptor lists are emptied under their locks before the file is closed, so no writer can
// still be using the closed descriptor.
void Reset() {
  std::lock_guard lock(initMu);
  {
    std::lock_guard l(fileLogger.mu);
    fileLogger.fds.clear();
    fileLogger.withPosition = false;
  }
  {
    std::lock_guard l(standardLogger.mu);
    standardLogger.fds = {STDERR_FILENO};
    standardLogger.withPosition = false;
  }
  if (fileFd >= 0) ::close(fileFd);
  fileFd = -1;
  std::lock_guard l(pathMu);
  dirOnce.reset();
  pathOnce.reset();
}

}  // namespace testing

}  // namespace desktoplog
