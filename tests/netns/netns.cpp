/*
 * Builds small test networks from Linux network namespaces by running the ip tool. A lab is one
 * switch namespace with a bridge, plus one namespace per member whose eth0 is plugged into that
 * bridge. Names carry the process ID, so each new tag can first clear away what dead processes
 * left behind. Code runs inside a member on a thread of its own, because entering a namespace
 * moves only the calling thread. The constructor does not throw when a command fails; callers must
 * check error() before using the lab.
 */
#include "tests/netns/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace netns {

namespace {

constexpr const char* kPrefix = "vzn";  // every lab namespace name begins with it
constexpr const char* kRunDir = "/var/run/netns/";

std::atomic<int> counter{0};

std::string ip(uint32_t a) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

// Removes namespaces "vzn<pid>x..." whose process is gone.
void removeStale() {
  DIR* d = opendir(kRunDir);
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(kPrefix, 0) != 0) continue;
    // Skips the three letters of the prefix, and strtol stops at the "x": "vzn812x0s" gives 812.
    long pid = std::strtol(n.c_str() + 3, nullptr, 10);
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only tests whether the process exists. Any error other than ESRCH keeps the
    // namespace.
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) stale.push_back(n);
  }
  closedir(d);
  for (const auto& n : stale) command({"ip", "netns", "del", n});
}

}  // namespace

std::string newTag() {
  removeStale();
  return std::string(kPrefix) + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

bool enterNamespace(const std::string& name) {
  std::string path = std::string(kRunDir) + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

int command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal counts as -1, like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string unavailable() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  if (command({"ip", "-V"}) != 0) return "iproute2's ip is not installed";
  return "";
}

lab::lab(int members) {
  tag_ = newTag();
  switch_ = tag_ + "s";
  auto run = [&](const std::vector<std::string>& argv) {
    // After the first failure the later steps do nothing, so error_ names the command that failed
    // first.
    if (!error_.empty()) return;
    if (command(argv) != 0) {
      error_ = "failed:";
      for (const auto& a : argv) error_ += " " + a;
    }
  };
  run({"ip", "netns", "add", switch_});
  if (error_.empty()) created_.push_back(switch_);
  // Without snooping the bridge floods multicast to every port, so group queries arrive without
  // any membership tracking.
  run({"ip", "-n", switch_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"});
  run({"ip", "-n", switch_, "link", "set", "br0", "up"});
  for (int i = 0; i < members && error_.empty(); i++) {
    std::string ns = tag_ + char('a' + i);
    run({"ip", "netns", "add", ns});
    if (!error_.empty()) break;
    created_.push_back(ns);
    members_.push_back(ns);
    std::string port = "p" + std::to_string(i);
    run({"ip", "-n", switch_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
         ns});
    run({"ip", "-n", switch_, "link", "set", port, "master", "br0", "up"});
    run({"ip", "-n", ns, "addr", "add", prefix(i), "brd", "+", "dev", "eth0"});
    run({"ip", "-n", ns, "link", "set", "eth0", "up"});
    run({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
}

lab::~lab() {
  // Only namespaces that were really added are listed, so a half-built lab is cleared too, members
  // before the switch.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    command({"ip", "netns", "del", *it});
  }
}

std::string lab::prefix(int i) const { return addressText(i) + "/24"; }
std::string lab::addressText(int i) const { return ip(address(i)); }

bool lab::cut(int i) const {
  return command({"ip", "-n", members_.at(i), "link", "set", "eth0", "down"}) == 0;
}

bool lab::mend(int i) const {
  return command({"ip", "-n", members_.at(i), "link", "set", "eth0", "up"}) == 0;
}

bool lab::enter(int i) const { return enterNamespace(members_.at(i)); }

std::thread lab::run(int i, std::function<void()> fn) const {
  return std::thread([this, i, fn = std::move(fn)] {
    if (!enter(i)) {
      std::fprintf(stderr, "netns: cannot enter %s: %s\n", members_.at(i).c_str(),
                   std::strerror(errno));
      // Going on would run fn in the machine's own network, so the whole process stops.
      std::abort();
    }
    fn();
  });
}

}  // namespace netns
