/*
 * Picks the shell, folder and environment for a child process, starts it, and later collects its
 * end. The helpers supply the parts of a spawnSpec; spawn turns it into a running program and
 * returns its pid, or an error the child sent back through a pipe. The end is taken in two steps:
 * awaitEnd learns the exit code but leaves a zombie, and reap removes it. Signal the child's group
 * before reap, while its id cannot be reused.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "agent/internal/console/console_internal.h"
#include "base/error.h"

extern char** environ;

namespace console {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The result is a view into entry. "A=b=c" gives "A"; without "=" the whole entry is the name.
std::string_view nameOf(std::string_view entry) {
  // A name may itself begin with "=" (as some systems' hidden variables do).
  size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// What the child tells the parent when it cannot run the program.
struct childFailure {
  int step;  // 0 folder, 1 terminal, 2 execute
  int err;
};

// Call it directly after the failed call, since it reads errno. It leaves by _exit so that exit
// handlers and stdio buffers inherited from the parent are not run or flushed here.
[[noreturn]] void childFail(int pipeFd, int step) {
  childFailure f{step, errno};
  ssize_t n = ::write(pipeFd, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

}  // namespace

int clampCols(int cols) { return std::clamp(cols, MinCols, MaxCols); }
int clampRows(int rows) { return std::clamp(rows, MinRows, MaxRows); }

// An absolute shell is taken without asking exists; "zsh" or "" falls through to the candidates.
std::string program(std::string_view shell, const std::function<bool(const std::string&)>& exists) {
  if (!shell.empty() && shell[0] == '/') return std::string(shell);
  for (const char* candidate : {"/bin/zsh", "/bin/bash"}) {
    if (exists(candidate)) return candidate;
  }
  return "/bin/sh";
}

std::string program() {
  const char* shell = ::getenv("SHELL");
  return program(shell ? shell : "", [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  });
}

std::string localeEntry(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    std::string_view name = nameOf(entry);
    // "LANG=" has size 5 and its name 4, so it counts as unset and the search goes on.
    if (name.size() == entry.size() || entry.size() == name.size() + 1) continue;  // no value
    if (name == "LC_ALL" || name == "LC_CTYPE" || name == "LANG") return "";
  }
  return "LANG=en_US.UTF-8";
}

std::vector<std::string> environment(const std::vector<std::string>& env,
                                     const std::vector<std::string>& add) {
  std::vector<std::string> all;
  for (const auto& entry : env) {
    // Only inherited entries are filtered; add goes in whole, so a caller can still pass on an
    // entry with this prefix.
    if (!startsWith(entry, "VAVOZIRADAD_")) all.push_back(entry);
  }
  all.insert(all.end(), add.begin(), add.end());
  // Keep the last entry of each name, in the order of those last entries.
  std::vector<std::string> out;
  // Holds views into all, which must not change meanwhile. A=1, B=2, A=3 is walked backward,
  // keeping A=3 and B=2, then reversed to B=2, A=3.
  std::unordered_set<std::string_view> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(nameOf(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string homeFolder() {
  const char* home = ::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

base::Result<pid_t> spawn(const spawnSpec& spec) {
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* path = spec.path.c_str();
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();

  // A successful execve closes the write end, so the parent reads end of file; a failure arrives
  // as a childFailure.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Errno("pipe");

  pid_t pid = ::fork();
  if (pid < 0) {
    auto err = base::Errno("fork");
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) {
    // The child: default signal handling, an empty signal mask.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // A signal ignored in the parent would otherwise stay ignored across execve.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Either way the child is to lead a group whose id is its own pid, so that callers can signal
    // -pid.
    if (spec.session) {
      if (::setsid() < 0 || ::ioctl(spec.fds[0], TIOCSCTTY, 0) < 0) childFail(report[1], 1);
    } else {
      ::setpgid(0, 0);
    }
    // Move the standard descriptors out of the way first, so that one of them being 0, 1 or
    // 2 already cannot be overwritten before it is used.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
      moved[i] = ::fcntl(spec.fds[i], F_DUPFD_CLOEXEC, 3);
      if (moved[i] < 0) childFail(report[1], 2);
    }
    for (int i = 0; i < 3; ++i) {
      // dup2 leaves close-on-exec off, so 0 to 2 survive execve while the moved copies do not.
      if (::dup2(moved[i], i) < 0) childFail(report[1], 2);
    }
    if (dir && ::chdir(dir) != 0) childFail(report[1], 0);
    // No descriptor of this process beyond the three reaches the program.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::execve(path, argv.data(), envp.data());
    childFail(report[1], 2);
  }

  ::close(report[1]);
  childFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n <= 0) return pid;  // the program runs (the descriptor closed on execute)

  // The failed child is reaped here, so a caller that gets an error has no process to wait for.
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  switch (failure.step) {
    case 0:
      return base::SysError("chdir", failure.err, {spec.dir});
    case 1:
      return base::SysError("set controlling terminal", failure.err);
    default:
      return base::SysError("fork/exec", failure.err, {spec.path});
  }
}

// A signal's number is added to 128, so SIGKILL (9) gives 137; -1 stands for an end that is not
// known.
int exitCode(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return info.si_status;
    case CLD_KILLED:
    case CLD_DUMPED:
      return 128 + info.si_status;
    default:
      return -1;
  }
}

// Takes over fd and closes it; a failed open's -1 may be passed in. On false, out may already hold
// part of the data.
bool readToEnd(int fd, std::string* out) {
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ok = n == 0;
    break;
  }
  ::close(fd);
  return ok;
}

// WNOWAIT leaves the child a zombie, so its pid stays taken until reap.
int awaitEnd(pid_t pid) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0) return exitCode(info);
    if (errno != EINTR) return -1;
  }
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace console
