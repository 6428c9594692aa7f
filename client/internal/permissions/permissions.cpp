/*
 * Asks the service executable about its rights by running it with a switch and reading what it
 * prints, then builds and encodes a report from the answer. Check and the two requests go through
 * runPermcheck, which finds the program through the installed finder and starts it with run.
 * Output counts for more than the exit status: a failed run that printed something is still
 * decoded. The finder is the shared state, guarded by a mutex; opening a settings pane is
 * independent of the service.
 */
#include "client/internal/permissions/permissions.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/json.h"
#include "client/internal/config/product.h"
#include "client/internal/health/health.h"

// Passed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace permissions {

namespace {

constexpr const char* kScreenURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
constexpr const char* kAccessibilityURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

std::mutex finderMu;
std::function<std::string()> binaryFinder;

std::string agentBinary() {
  // Copied under the lock and called outside it, so a slow finder blocks nobody and one that calls
  // SetAgentBinaryFinder does not deadlock.
  std::function<std::string()> f;
  {
    std::lock_guard lock(finderMu);
    f = binaryFinder;
  }
  return f ? f() : std::string();
}

base::Error missingService() {
  return base::NewError("ORVU ZEDUVOR service missing — reinstall from " +
                        std::string(config::WebSiteHost));
}

struct runResult {
  std::string output;  // standard output and standard error together
  base::Error err;     // the start failure or "exit status N"
};

// Runs the program with the arguments (no shell) and collects its output.
runResult run(const std::string& program, const std::vector<std::string>& args) {
  runResult r;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer to the strings in all, which must not change before the spawn. The
  // closing null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copies that dup2 makes on
  // standard output and error do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = base::Errno("pipe");
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file at once instead of waiting on this process's
  // input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and takes program as a path
  // without searching PATH.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.err = base::SysError("fork/exec", rc, {program});
    return r;
  }
  char buf[4096];
  // End of file comes once each copy of the write end is closed, which is why the parent closed
  // its own first. Reading before waitpid matters too: a child that prints more than the pipe
  // holds would block and never exit.
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  // A signal may interrupt the wait; repeating it makes sure that the child is reaped and status
  // is filled in.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.err = base::NewError("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    r.err = base::NewError("signal: " + std::string(strsignal(WTERMSIG(status))));
  }
  return r;
}

// Checks first and asks the user just when the right is not already there. The member pointer
// selects which field of the answer counts.
base::Result<bool> request(const std::string& requestSwitch, bool Granted::*right) {
  // A failed check does not end the request; the service is still asked.
  if (auto [g, err] = runPermcheck({"-permcheck"}); !err && g.*right) return true;
  std::string binary = agentBinary();
  if (binary.empty()) return {false, missingService()};
  runResult r = run(binary, {requestSwitch});
  if (r.err && r.output.empty()) return {false, r.err};
  // The match is exact: "true" with at most one line feed. "true \n" means not granted, without an
  // error.
  return r.output == "true" || r.output == "true\n";
}

}  // namespace

void SetAgentBinaryFinder(std::function<std::string()> finder) {
  std::lock_guard lock(finderMu);
  binaryFinder = std::move(finder);
}

base::Result<Granted> runPermcheck(const std::vector<std::string>& switches) {
  std::string binary = agentBinary();
  if (binary.empty()) return missingService();
  runResult r = run(binary, switches.empty() ? std::vector<std::string>{"-permcheck"} : switches);
  // "exit status 3" with no output is a failure, but {"screen":true} followed by exit status 1 is
  // taken as the answer.
  if (r.err && r.output.empty()) return base::Wrap(r.err, "permission check failed");
  auto invalid = [&] { return base::NewError("permission output invalid: " + r.output); };
  auto [doc, err] = base::ParseJson(r.output);
  if (err) return invalid();
  Granted g;
  // A key that is absent leaves its right false; a value of the wrong type makes the whole output
  // invalid.
  base::JsonFields f(doc);
  f.Bool("screen", g.Screen).Bool("accessibility", g.Accessibility);
  if (f.err()) return invalid();
  return g;
}

Report Check() {
  auto [g, err] = runPermcheck();
  if (err) g = Granted{};
  bool running = health::AgentRunning();
  Report r;
  r.Platform = std::string(config::OS);
  // The order is fixed: screen, accessibility, agent. The tests index the items by it.
  r.Items = {
      {"screen", "Screen Recording",
       "Tap Request access, then enable the ORVU ZEDUVOR service row in System Settings → "
       "Privacy → Screen Recording.",
       true, g.Screen, kScreenURL},
      {"accessibility", "Accessibility",
       "Tap Request access, then enable the ORVU ZEDUVOR service row in System Settings → "
       "Privacy → Accessibility (the service injects mouse/keyboard).",
       true, g.Accessibility, kAccessibilityURL},
      {"agent", "Background Agent", "Keeps this device online for remote desktop and SSH sessions.",
       true, running, ""},
  };
  r.Ready = g.Screen && g.Accessibility && running;
  return r;
}

std::string EncodeReport(const Report& r) {
  base::Json j = base::Json::object();
  base::PutString(j, "platform", r.Platform);
  base::PutBool(j, "ready", r.Ready);
  base::Json items = base::Json::array();
  for (const Item& it : r.Items) {
    base::Json o = base::Json::object();
    base::PutString(o, "id", it.ID);
    base::PutString(o, "name", it.Name);
    base::PutString(o, "description", it.Description);
    base::PutBool(o, "required", it.Required);
    base::PutBool(o, "granted", it.Granted);
    // The agent item has no pane, so its object has no settings_url key.
    base::PutString(o, "settings_url", it.SettingsURL, /*omitEmpty=*/true);
    items.push_back(std::move(o));
  }
  j["items"] = std::move(items);
  return base::DumpJson(j);
}

base::Result<bool> RequestScreenCapture() { return request("-request-screen", &Granted::Screen); }

base::Result<bool> RequestAccessibility() {
  return request("-request-accessibility", &Granted::Accessibility);
}

std::string SettingsURLFor(const std::string& id) {
  const std::string base = "x-apple.systempreferences:com.apple.preference.security";
  if (id == "files") return base + "?Privacy_FilesAndFolders";
  if (id == "screen") return base + "?Privacy_ScreenCapture";
  if (id == "localNetwork") return base + "?Privacy_LocalNetwork";
  if (id == "accessibility") return base + "?Privacy_Accessibility";
  return base;
}

base::Error OpenSettings(const std::string& id) {
#if defined(__APPLE__)
  return openurl::URL(SettingsURLFor(id));
#else
  (void)id;
  return ErrNoSettingsPane;
#endif
}

}  // namespace permissions
