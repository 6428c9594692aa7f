#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "agent/internal/console/console.h"
#include "agent/internal/console/console_internal.h"
#include "base/signal.h"

namespace console {

namespace {

// How long a hung-up shell has before it is killed.
constexpr auto killAfter = std::chrono::seconds(2);

// Every process started from a terminal carries this entry with the terminal's own mark in
// its environment, so what left the shell's process group and session (setsid, a daemon's
// double fork) is still found when the terminal ends.
constexpr std::string_view markName = "VAVOZIRADAD_TERMINAL=";

std::string newMark() {
  uint8_t b[12] = {};
  ssize_t n = ::getrandom(b, sizeof b, 0);
  (void)n;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Kills, with SIGKILL, every process of this user that belongs to the terminal: in the
// shell's process group or session, or carrying its mark. Repeated while a pass still finds
// one, since a process may fork while the sweep runs. The shell itself is not reaped yet, so
// its id (the group's and the session's) is not reused meanwhile.
void sweep(pid_t shell, const std::string& mark) {
  const std::string entry = std::string(markName) + mark;
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  for (int pass = 0; pass < 8; pass++) {
    int killed = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long n = std::strtol(e->d_name, &end, 10);
      if (n <= 0 || *end != 0 || pid_t(n) == self || pid_t(n) == shell) continue;
      std::string dir = std::string("/proc/") + e->d_name;
      // A process that ends meanwhile is not ours to kill any more: its files read as gone.
      std::string line;
      if (!readToEnd(::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC), &line)) continue;
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0, pgrp = 0, session = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp,
                      &session) != 4 ||
          state == 'Z') {
        continue;
      }
      bool ours = pgrp == shell || session == shell;
      if (!ours) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) != 0 || info.st_uid != uid) continue;
        std::string all;
        if (!readToEnd(::open((dir + "/environ").c_str(), O_RDONLY | O_CLOEXEC), &all)) continue;
        size_t at = 0;
        while (!ours && (at = all.find(entry, at)) != std::string::npos) {
          bool starts = at == 0 || all[at - 1] == '\0';
          size_t after = at + entry.size();
          ours = starts && (after == all.size() || all[after] == '\0');
          at = after;
        }
      }
      if (ours && ::kill(pid_t(n), SIGKILL) == 0) killed++;
    }
    ::closedir(d);
    if (killed == 0) return;
  }
}

class terminal final : public Terminal {
 public:
  terminal(int file, int wake, pid_t pid, std::string mark)
      : file_(file), wake_(wake), pid_(pid), mark_(std::move(mark)) {
    waiter_ = std::thread([this] {
      code_.store(awaitEnd(pid_));
      done_.Fire();
    });
  }

  ~terminal() override {
    (void)Close();
    if (killer_.joinable()) killer_.join();
    waiter_.join();
    ::close(wake_);
  }

  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (buf.empty()) return size_t(0);
    std::shared_lock<std::shared_mutex> l(use_);
    for (;;) {
      if (closed_.load()) return base::ErrClosed;
      ssize_t n = ::read(file_, buf.data(), buf.size());
      if (n > 0) return size_t(n);
      if (n == 0) return base::ErrEOF;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!await(POLLIN)) return base::ErrClosed;
        continue;
      }
      // The pseudo-terminal reports EIO once no process holds its other side any more.
      if (errno == EIO) return base::ErrEOF;
      return base::Errno("read terminal");
    }
  }

  base::Result<size_t> Write(base::ByteView data) override {
    std::shared_lock<std::shared_mutex> l(use_);
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return {done, base::ErrClosed};
      ssize_t n = ::write(file_, data.data() + done, data.size() - done);
      if (n >= 0) {
        done += size_t(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!await(POLLOUT)) return {done, base::ErrClosed};
        continue;
      }
      return {done, base::Errno("write terminal")};
    }
    return done;
  }

  size_t TryWrite(base::ByteView data) override {
    if (data.empty()) return 0;
    // Never waits, not even for a Close under way.
    std::shared_lock<std::shared_mutex> l(use_, std::try_to_lock);
    if (!l.owns_lock() || closed_.load()) return 0;
    for (;;) {
      ssize_t n = ::write(file_, data.data(), data.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return 0;
    }
  }

  base::Result<size_t> TryRead(base::MutableByteView buf) override {
    if (buf.empty()) return size_t(0);
    // Never waits: only Close holds the lock alone, and it has marked the terminal closed.
    std::shared_lock<std::shared_mutex> l(use_, std::try_to_lock);
    if (!l.owns_lock() || closed_.load()) {
      if (closed_.load()) return base::ErrClosed;
      return size_t(0);
    }
    for (;;) {
      ssize_t n = ::read(file_, buf.data(), buf.size());
      if (n > 0) return size_t(n);
      if (n == 0) return base::ErrEOF;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return size_t(0);
      if (errno == EIO) return base::ErrEOF;
      return base::Errno("read terminal");
    }
  }

  int PollFD() override {
    std::shared_lock<std::shared_mutex> l(use_);
    return closed_.load() ? -1 : file_;
  }

  base::Error Resize(int cols, int rows) override {
    std::shared_lock<std::shared_mutex> l(use_);
    if (closed_.load()) return base::ErrClosed;
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(clampCols(cols));
    ws.ws_row = static_cast<unsigned short>(clampRows(rows));
    if (::ioctl(file_, TIOCSWINSZ, &ws) != 0) return base::Errno("resize terminal");
    return base::Error();
  }

  int Wait() override {
    done_.Wait();
    return code_.load();
  }

  base::Error Close() override {
    std::call_once(close_, [this] {
      closed_.store(true);
      ::kill(-pid_, SIGHUP);
      // Wake blocked reads and writes; the descriptor is closed once they have let go.
      uint64_t one = 1;
      ssize_t n = ::write(wake_, &one, sizeof one);
      (void)n;
      {
        std::unique_lock<std::shared_mutex> l(use_);
        ::close(file_);
        file_ = -1;
      }
      killer_ = std::thread([this] {
        if (!done_.WaitUntil(base::SteadyClock::now() + killAfter)) {
          ::kill(-pid_, SIGKILL);
          done_.Wait();
        }
        // What the shell started goes with it, also what ignores the hang-up (nohup) or left
        // its group and session (setsid).
        sweep(pid_, mark_);
        // Until now the shell was a zombie, so its process group's id could not be reused.
        reap(pid_);
      });
    });
    return base::Error();
  }

 private:
  // Waits until the terminal is ready for events; false when Close woke the wait.
  bool await(short events) {
    struct pollfd fds[2] = {{file_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      return (fds[1].revents & POLLIN) == 0;
    }
  }

  int file_;
  const int wake_;
  const pid_t pid_;
  const std::string mark_;
  base::Signal done_;
  std::atomic<int> code_{-1};
  std::atomic<bool> closed_{false};
  std::once_flag close_;
  // Read, Write and Resize hold it shared while they use file_; Close holds it alone to close.
  std::shared_mutex use_;
  std::thread waiter_;
  std::thread killer_;
};

}  // namespace

base::Result<std::shared_ptr<Terminal>> Open(int cols, int rows) {
  int file = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return base::Errno("open pseudo-terminal");
  char name[128];
  if (::grantpt(file) != 0 || ::unlockpt(file) != 0 || ::ptsname_r(file, name, sizeof name) != 0) {
    auto err = base::Errno("open pseudo-terminal");
    ::close(file);
    return err;
  }
  // The parent holds the other side until the shell has it, so the terminal is never seen
  // without one.
  int tty = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    auto err = base::Errno("open", {name});
    ::close(file);
    return err;
  }
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(clampCols(cols));
  ws.ws_row = static_cast<unsigned short>(clampRows(rows));
  ::ioctl(file, TIOCSWINSZ, &ws);

  spawnSpec spec;
  spec.path = program();
  spec.args = {spec.path, "-l"};
  auto env = processEnvironment();
  std::vector<std::string> add;
  if (auto locale = localeEntry(env); !locale.empty()) add.push_back(locale);
  add.push_back("TERM=xterm-256color");
  add.push_back("COLORTERM=truecolor");
  std::string mark = newMark();
  add.push_back(std::string(markName) + mark);
  for (auto& entry : environment(env, add)) {
    if (entry.rfind("TERM_PROGRAM", 0) != 0) spec.env.push_back(std::move(entry));
  }
  spec.dir = homeFolder();
  spec.fds[0] = spec.fds[1] = spec.fds[2] = tty;
  spec.session = true;

  auto [pid, err] = spawn(spec);
  ::close(tty);
  if (err) {
    ::close(file);
    return err;
  }
  ::fcntl(file, F_SETFL, ::fcntl(file, F_GETFL) | O_NONBLOCK);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // Without a way to wake blocked calls the terminal cannot be closed safely.
    auto werr = base::Errno("eventfd");
    ::kill(-pid, SIGKILL);
    awaitEnd(pid);
    reap(pid);
    ::close(file);
    return werr;
  }
  return std::shared_ptr<Terminal>(std::make_shared<terminal>(file, wake, pid, mark));
}

}  // namespace console
