// Processes on Linux: the process table from /proc, detached starts by double fork.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "platform/processes.h"

// Finds, signals and starts processes, and builds user-service control and privileged removal on
// top of that. The scan reads several files per process and treats an unreadable one as no match,
// since a process can exit midway. Detached starts return once the program has replaced the forked
// child or failed to, while Run blocks and collects the output. The service and removal classes
// hold a reference to a Processes object and call its Run, so that object must outlive them.
extern char** environ;

namespace platform {

namespace {

std::string baseName(std::string path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The real user ID from /proc/PID/status, or -1.
long realUID(const std::string& dir) {
  auto [text, err] = base::fs::ReadFile(dir + "/status", 64 * 1024);
  if (err) return -1;
  size_t at = text.find("\nUid:");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + 5, nullptr, 10);
}

// The state letter from /proc/PID/stat (after the name in parentheses), or 0.
char state(const std::string& dir) {
  auto [text, err] = base::fs::ReadFile(dir + "/stat", 64 * 1024);
  if (err) return 0;
  // The name may itself contain parentheses, so the last one counts: "42 (a) b) S 1" yields 'S'.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// The path behind a process's link to its executable; a program replaced since it started is
// named by its path (without the " (deleted)" the system adds). "" when it cannot be read.
std::string exeLink(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length comes from its result.
  std::string path(buf, size_t(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

// The executable's file name: the link /proc/PID/exe, else the first argument.
std::string exeName(const std::string& dir) {
  if (std::string path = exeLink(dir + "/exe"); !path.empty()) return baseName(path);
  auto [cmd, err] = base::fs::ReadFile(dir + "/cmdline", 64 * 1024);
  if (err || cmd.empty()) return {};
  // Arguments in cmdline are separated by zero bytes, so c_str() ends at the first one.
  return baseName(std::string(cmd.c_str()));
}

class linuxProcesses final : public Processes {
 public:
  // Returns the caller's own processes, by real user ID, whose executable name equals name
  // exactly, in ascending order and without this process. If /proc cannot be opened the list is
  // empty.
  std::vector<int> Find(const std::string& name) override {
    std::vector<int> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    long uid = long(::getuid());
    int self = int(::getpid());
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (!*n || std::strspn(n, "0123456789") != std::strlen(n)) continue;
      int pid = std::atoi(n);
      if (pid == self) continue;
      std::string dir = std::string("/proc/") + n;
      if (realUID(dir) != uid) continue;
      if (exeName(dir) != name) continue;
      char s = state(dir);
      // Zombies and dead entries still have a directory in /proc but no longer run; 0 means the
      // process vanished during the scan.
      if (s == 0 || s == 'Z' || s == 'X' || s == 'x') continue;
      pids.push_back(pid);
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  // kill takes 0 and negative numbers as process groups or everything reachable, so only positive
  // IDs pass.
  bool Signal(int pid, int sig) override { return pid > 0 && ::kill(pid, sig) == 0; }

  // The middle process exits at once, so the program is not left as this process's child to reap.
  // A relative argv[0] is resolved after the chdir, thus against workingDir or "/", and PATH is
  // not searched; a relative logPath is resolved against the caller's directory.
  base::Error StartDetached(const DetachedStart& start) override {
    if (start.argv.empty()) return base::ErrInvalid;
    std::vector<char*> argv;
    for (const auto& a : start.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* dir = start.workingDir.empty() ? "/" : start.workingDir.c_str();

    // Everything the child needs is opened here: after fork only async-signal-safe calls.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return base::Errno("open", {"/dev/null"});
    int log = -1;
    if (!start.logPath.empty()) {
      log = ::open(start.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    // A log that cannot be opened does not stop the start; output then goes to /dev/null.
    int out = log >= 0 ? log : devnull;
    // Both ends close on exec: end of file tells the parent that exec happened, while an int read
    // from the pipe is the errno of the step that failed.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      base::Error err = base::Errno("pipe");
      ::close(devnull);
      if (log >= 0) ::close(log);
      return err;
    }

    pid_t middle = ::fork();
    if (middle == 0) {
      ::setsid();
      // The second child is not a session leader, so it cannot acquire a controlling terminal by
      // opening one.
      pid_t prog = ::fork();
      if (prog != 0) ::_exit(prog < 0 ? 1 : 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // Ignored signals would stay ignored across exec. The calls for SIGKILL and SIGSTOP fail
      // harmlessly.
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
      int code = 0;
      if (::dup2(devnull, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
          ::dup2(out, STDERR_FILENO) < 0) {
        code = errno;
      }
      // Every other descriptor goes at exec; the report pipe with it, telling the parent.
      if (!code && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        long max = ::sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 1 << 20) max = 1 << 20;
        for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      if (!code && ::chdir(dir) != 0) code = errno;
      if (!code) {
        ::execv(argv[0], argv.data());
        code = errno;
      }
      ssize_t w = ::write(report[1], &code, sizeof code);
      (void)w;
      ::_exit(127);
    }
    ::close(report[1]);
    ::close(devnull);
    if (log >= 0) ::close(log);
    if (middle < 0) {
      base::Error err = base::Errno("fork");
      ::close(report[0]);
      return err;
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    do {
      // The parent has closed its own write end by now; otherwise this read would never see end of
      // file.
      n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof code) return base::SysError("start", code, {start.argv[0]});
    // With nothing reported, a nonzero exit of the middle process means that the second fork
    // failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return base::SysError("fork", EAGAIN, {start.argv[0]});
    }
    return {};
  }

  // Looks args[0] up in PATH and returns standard output and error interleaved in one string. A
  // command that starts but fails is no error here; its exit code is in status.
  base::Result<RunResult> Run(const std::vector<std::string>& args) override {
    using R = base::Result<RunResult>;
    if (args.empty()) return R(base::ErrInvalid);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return R(base::Errno("pipe"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (rc != 0) {
      ::close(fds[0]);
      return R(base::SysError("exec", rc, {args[0]}));
    }
    RunResult r;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past 1 MiB the output is dropped but still read, because a full pipe would block the child
      // and the wait below would never end. The size is tested before appending, so the result can
      // exceed the limit by up to 4095 bytes.
      if (r.output.size() < (1 << 20)) r.output.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal follows the shell's convention: signal 15 gives 143.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }
};

class linuxServiceJobs final : public ServiceJobs {
 public:
  linuxServiceJobs(Processes& procs, std::string dir) : procs_(procs), dir_(std::move(dir)) {}

  void StopAndDisable(const std::string& label) override {
    std::string unit = label + ".service";
    // Without its unit file a service is left alone, so this must run before RemoveDefinition,
    // which deletes that file.
    if (!base::fs::Exists(unitPath(label)).value) return;
    (void)procs_.Run({"systemctl", "--user", "stop", unit});
    (void)procs_.Run({"systemctl", "--user", "disable", unit});
  }

  void RemoveDefinition(const std::string& label) override {
    (void)base::fs::Remove(unitPath(label));
  }

 private:
  std::string unitPath(const std::string& label) const {
    return dir_ + "/systemd/user/" + label + ".service";
  }
  Processes& procs_;
  std::string dir_;
};

class linuxAdminRemover final : public AdminRemover {
 public:
  explicit linuxAdminRemover(Processes& procs) : procs_(procs) {}
  base::Result<RunResult> Remove(const std::string& path) override {
    // No shell is involved, so spaces and wildcards in path stay literal, and "--" keeps a leading
    // dash from being read as an option.
    return procs_.Run({"pkexec", "/bin/rm", "-rf", "--", path});
  }

 private:
  Processes& procs_;
};

}  // namespace

std::string RunningExecutable() { return exeLink("/proc/self/exe"); }

Processes& SystemProcesses() {
  // Created on first use and shared by all callers until the program exits.
  static linuxProcesses p;
  return p;
}

std::unique_ptr<ServiceJobs> NewServiceJobs(Processes& procs, std::string userConfigDir) {
  return std::make_unique<linuxServiceJobs>(procs, std::move(userConfigDir));
}

std::unique_ptr<AdminRemover> NewAdminRemover(Processes& procs) {
  return std::make_unique<linuxAdminRemover>(procs);
}

}  // namespace platform
