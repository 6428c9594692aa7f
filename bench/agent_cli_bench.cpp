// The command-line tool end to end: "devices" against the fake tool server on a real agent
// link, from process start to exit, beside "--version" of the same executable in the same run
// (50 runs each, alternating). Target: devices' p95 at most 30 ms above --version's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fakes/agent_tools.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int kRuns = 50;
constexpr double kTargetMs = 30;

// Runs the executable with the arguments; milliseconds from the start to the exit, or -1.
double runOnce(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> all{VZ_PREVIEW_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers borrow the text of all and env, which must stay unchanged until the spawn; both
  // arrays have to end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's output goes to /dev/null, so the speed of a terminal or pipe stays out of the
  // timing.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Taken after the arguments and file actions are built, so the time covers the spawn, the run
  // and the wait.
  auto start = clk::now();
  pid_t pid;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(clk::now() - start).count();
  // A signal or a nonzero exit code counts as a failure, so a command that fails quickly cannot
  // pass for a fast run.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank: for 50 values, p = 0.95 gives 0.95 * 49 + 0.5 = 47.05, so index
  // 47, and p = 0.5 gives index 25. v must not be empty.
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/agent-cli-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string profile = root + "/xdg/com.orvu.zeduvor.preview";
  std::filesystem::create_directories(profile);
  ::setenv("VAVOZIRADAD_PROFILE_DIR", profile.c_str(), 1);
  ::setenv("VAVOZIRADAD_OPERATOR_ONLY", "1", 1);
  std::vector<fakes::agentDevice> devices;
  for (int i = 0; i < 20; ++i) {
    devices.push_back({std::to_string(123456789000LL + i), "Device " + std::to_string(i), "macOS",
                       i % 2 ? "online" : "offline", i % 3 == 0, "none"});
  }
  fakes::AgentTools tools(devices);
  auto [listener, err] = tools.Listen(profile);
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  // The children get these three variables and nothing else; what setenv changed above stays in
  // this process. XDG_CONFIG_HOME is the directory above the profile that was passed to Listen.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root,
                                  "XDG_CONFIG_HOME=" + root + "/xdg"};
  // One of each first, so that the page cache is warm for both.
  runOnce({"--version"}, env);
  runOnce({"devices"}, env);
  std::vector<double> version, listing;
  for (int i = 0; i < kRuns; ++i) {
    // Taking turns spreads a drift in the machine's load over both samples.
    double v = runOnce({"--version"}, env);
    double d = runOnce({"devices"}, env);
    // A -1 among the samples would pull the percentiles down, so one failed run ends the
    // benchmark.
    if (v < 0 || d < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    version.push_back(v);
    listing.push_back(d);
  }
  listener.reset();
  std::filesystem::remove_all(root);

  double v50 = percentile(version, 0.5), v95 = percentile(version, 0.95);
  double d50 = percentile(listing, 0.5), d95 = percentile(listing, 0.95);
  std::printf("process start to exit, %d runs each (ms)\n", kRuns);
  std::printf("%-28s %8s %8s\n", "", "p50", "p95");
  std::printf("%-28s %8.2f %8.2f\n", "--version (reference)", v50, v95);
  std::printf("%-28s %8.2f %8.2f\n", "devices (fake tool server)", d50, d95);
  // Subtracts one percentile from the other; it is not the percentile of the paired differences.
  std::printf("%-28s %8.2f %8.2f\n", "difference", d50 - v50, d95 - v95);
  std::printf("target: devices p95 at most %.0f ms above --version p95: %s\n", kTargetMs,
              d95 - v95 <= kTargetMs ? "met" : "NOT met");
  return 0;
}
