/*
 * Starts a program through a chain of forks, reports how the start went, and resolves program
 * names against PATH. The caller reaps the first child, which leaves as soon as it has forked the
 * next process. That orphan either becomes the program or starts it and waits for it. The outcome
 * comes back as one byte or as end-of-file on a pipe, which the caller polls until the limit.
 */
#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

// The child forks the program and leaves at once, so no zombie is left behind; the program's
// exec (or, with waitFor::exit, its exit status, reported by a watching grandchild) comes back
// through a close-on-exec pipe.
bool StartDetached(const std::vector<std::string>& args, waitFor what,
                   std::chrono::milliseconds limit) {
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers refer to the strings in args.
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
        // The copy that dup2 makes on standard input is not close-on-exec, so it survives the exec
        // while devnull itself closes.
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
        // A program killed by a signal reports 126 and a failed fork keeps 127, so the caller
        // answers false for both.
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
    auto deadline = std::chrono::steady_clock::now() + limit;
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
      // A timeout goes round again, and the check of the remaining time ends the loop.
      if (r <= 0) continue;
      unsigned char byte = 0;
      ssize_t n = ::read(pipefd[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (what == waitFor::exec) {
        ok = n == 0;  // the pipe closed on exec
      } else {
        // A watcher that dies without writing gives n == 0, which is a failure here although it
        // means success for waitFor::exec.
        ok = n == 1 && byte == 0;
      }
      break;
    }
  }
  ::close(pipefd[0]);
  return ok;
}

std::string FindProgram(const std::string& name) {
  auto runnable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // Empty and relative entries are skipped, so a result found on PATH is an absolute path.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      if (runnable(candidate)) return candidate;
    }
    // For "/a:/b" (5 characters) start goes 0, 3, 6, and 6 ends the loop after the last entry.
    start = end + 1;
  }
  return {};
}

}  // namespace platform
