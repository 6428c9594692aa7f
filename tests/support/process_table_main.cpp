// A GoogleTest main for tests that look processes up by name across the whole system (the
// service manager, the process table): the tests run inside a PID namespace of their own with
// its own /proc, so they see only the processes they started themselves, never those of other
// test runs on the same machine, and whatever they leave running ends with them.
//
// The calling process stays outside and only relays the exit status: it forks a child that
// enters new PID and mount namespaces; that child's child is the namespace's first process
// (it mounts the namespace's /proc and reaps orphans, as an init does); the tests run in a
// child of that, so a program started "detached" is not the test's child. Each level dies
// with its parent, so a test killed for its time-out takes everything in it along.
//
// Without the right to make namespaces (not root, no user namespaces) the tests run in the
// calling process as they are, after a note on stderr.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return exitCode(status);
}

// Dies with the parent (after a check that the parent is still the one that forked it).
void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// New PID and mount namespaces for the caller's next children: as root directly, otherwise
// inside a new user namespace that maps this user (and group) to itself.
const char* unshareNamespaces() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) return nullptr;
  if (errno != EPERM) return "unshare";
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) return "unshare";
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return "user namespace maps";
  }
  return nullptr;
}

// Reports to the outermost process: "R" when the tests are about to run in the namespace,
// otherwise the step that failed and its errno.
void report(int fd, const std::string& what) {
  ssize_t w = ::write(fd, what.data(), what.size());
  (void)w;
  ::close(fd);
}

// Returns in the process that runs the tests: inside the namespace (true), or in the caller
// when the namespace could not be made (false). The caller's own process otherwise waits and
// exits with the tests' status.
bool enterOwnProcessTable() {
  std::fflush(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  pid_t outer = ::getpid();
  pid_t relay = ::fork();
  if (relay < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return false;
  }
  if (relay == 0) {
    ::close(pipeFds[0]);
    dieWithParent(outer);
    if (const char* step = unshareNamespaces()) {
      report(pipeFds[1], std::string(step) + ": " + std::strerror(errno));
      ::_exit(0);
    }
    pid_t init = ::fork();
    if (init < 0) {
      report(pipeFds[1], std::string("fork: ") + std::strerror(errno));
      ::_exit(0);
    }
    if (init == 0) {
      dieWithParent(0);  // its parent is outside the namespace, so it has no number here
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        report(pipeFds[1], std::string("mount /proc: ") + std::strerror(errno));
        ::_exit(0);
      }
      pid_t tests = ::fork();
      if (tests < 0) {
        report(pipeFds[1], std::string("fork: ") + std::strerror(errno));
        ::_exit(0);
      }
      if (tests == 0) {
        dieWithParent(1);
        report(pipeFds[1], "R");
        return true;
      }
      ::close(pipeFds[1]);
      // The first process of the namespace: reaps every orphan until the tests end; its end
      // ends every process left in the namespace.
      while (true) {
        int status = 0;
        pid_t done = ::waitpid(-1, &status, 0);
        if (done == tests) ::_exit(exitCode(status));
        if (done < 0 && errno != EINTR) ::_exit(127);
      }
    }
    ::close(pipeFds[1]);
    ::_exit(waitFor(init));
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    answer.append(buf, size_t(n));
  }
  ::close(pipeFds[0]);
  int code = waitFor(relay);
  if (answer == "R") {
    std::fflush(nullptr);
    ::_exit(code);
  }
  std::fprintf(stderr, "note: the tests run without a process table of their own (%s)\n",
               answer.empty() ? "no answer" : answer.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  (void)enterOwnProcessTable();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
