/*
 * Asks the system for the sharing permissions and finds out whether a new process of this program
 * would be granted more than the running one. For that a worker runs the program's own executable
 * with --diagnose, reads the JSON it prints and hands the result to the main thread, which
 * compares it with a current reading. A gain sets the reopen mark in the shared monitor state, and
 * that mark stops further prompts and checks. The monitor state is changed on the main thread
 * only, so workers go through onMain.
 */
#include "client/internal/ui/settings/request_access.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "base/json.h"
#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/reception/incoming.h"
#include "platform/desktop_shell.h"
#include "platform/processes.h"

extern char** environ;

namespace ui {

namespace {

// Null means the system's own. Atomic, because workers read it too; the object is not owned.
std::atomic<const localAccess*> installedAccess{nullptr};

// Shares its name with the view function in permissions_page.h; the empty argument list selects
// this one.
const localAccess& systemAccess() {
  static const localAccess a{
      .askScreen = [] { attended::AskForScreen(); },
      .askAccessibility = [] { attended::AskForAccessibility(); },
      .executable = [] { return platform::RunningExecutable(); },
      .installed = [] { return platform::RunsInstalled(); },
      .active = [] { return platform::SystemDesktopShell().DesktopIsActive(); },
      .clock = &base::SystemClock(),
  };
  return a;
}

// Runs a program with arguments and collects its standard output; killed at the limit.
base::Result<std::string> runFor(const std::string& program, const std::vector<std::string>& args,
                                 base::Duration limit) {
  int out[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile, where an open write end
  // would hold back the end of file. The copy made as descriptor 1 stays open in the child.
  if (::pipe2(out, O_CLOEXEC) != 0) return {{}, base::SysError("pipe", errno)};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These point into the strings above, so that list must not change before the program has
  // started.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's write end is closed next, also on failure; while it is open, reading would never
  // reach the end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // posix_spawn returns its error number and need not set errno, so rc is what gets reported.
  if (rc != 0) {
    ::close(out[0]);
    return {{}, base::SysError("start " + program, rc)};
  }
  std::string text;
  // One deadline for the whole run, not for each read: with a limit of 10 s and 4 s gone, the next
  // wait is at most 6 s.
  auto until = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    // Output beyond the cap is still read and dropped, so the child does not block on a full pipe.
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // One line is expected; a program that floods is cut off.
    if (text.size() < (1 << 20)) text.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  // Must come before the wait, which would otherwise last as long as the child runs.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return {{}, base::NewError(program + " --diagnose: time limit exceeded")};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {{},
            base::NewError(program + " --diagnose: exit status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1))};
  }
  return {text, {}};
}


// The profile's file as a new process would find it: its size and time of change, or "" when
// it cannot be read.
std::string grantStoreStamp(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

bool viewOnly(appState& s) {
  return shareViewOnly(s.app->Prefs());
}

}  // namespace

const localAccess& currentLocalAccess() {
  // Loaded once, so the pointer tested is the one used.
  const localAccess* a = installedAccess.load();
  return a ? *a : systemAccess();
}

void setLocalAccess(const localAccess* access) { installedAccess.store(access); }

void requestLocalAccess(const std::string& kind) {
  const localAccess& a = currentLocalAccess();
  if (kind == "screen" && a.askScreen) a.askScreen();
  if (kind == "accessibility" && a.askAccessibility) a.askAccessibility();
}

// Blocks until the child ends or the limit passes, so it belongs on a worker. The access counts
// only when no error comes with it.
freshResult freshAccess() {
  const localAccess& a = currentLocalAccess();
  std::string exe = a.executable ? a.executable() : std::string();
  if (exe.empty()) return {{}, ErrNoExecutable};
  auto [text, err] = runFor(exe, {"--diagnose"}, kFreshLimit);
  if (err) return {{}, err};
  auto [json, perr] = base::ParseJson(text);
  if (perr) return {{}, perr};
  if (!json.is_object()) return {{}, base::JsonTypeError("value", "", "object")};
  attended::Access seen;
  base::Error e1 = base::GetBool(json, "screen", seen.Screen);
  base::Error e2 = base::GetBool(json, "control", seen.Control);
  return {seen, e1 ? e1 : e2};
}

void needsReopen(appState& s) {
  s.accessMonitor.reopen = true;
  Q_EMIT s.events->accessChanged(s.accessMonitor.last);
}

void startMacPermissionSetup(appState& s) {
  accessMonitorState& m = s.accessMonitor;
  const localAccess& a = currentLocalAccess();
  // After a reopen mark no more prompts are made, since only a new process can use what was
  // granted.
  if (!s.nativeWindow || s.closingRemoteWindow || !s.operatorOnly || m.reopen || m.notice) return;
  if (!a.installed || !a.installed()) return;
  if (!a.active || !a.active()) return;
  std::string kind = nextMacPrompt(s.app->Prefs(), m.last.Screen, m.last.Control);
  if (kind.empty()) return;
  requestLocalAccess(kind);
  Q_EMIT s.events->accessChanged(m.last);
}

void checkFreshAccess(appState& s) {
  accessMonitorState& m = s.accessMonitor;
  const localAccess& a = currentLocalAccess();
  // With view only, a missing control permission does not count: screen on and control off then
  // starts no check.
  bool missing = !m.last.Screen || (!m.last.Control && !viewOnly(s));
  if (!s.nativeWindow || m.freshCheck || m.reopen || !missing) return;
  if (!s.app->Prefs().Bool(key::macSetupScreenV1, false)) return;
  if (!a.installed || !a.installed()) return;
  base::Clock* clock = a.clock ? a.clock : &base::SystemClock();
  if (clock->Now() < m.nextFresh) return;
  // The desktop portal's grant is kept in the profile, which this process reads too: a new
  // process can see more only once the profile changed since the last one read it (another
  // process of this program wrote the grant, or the user asked the portal again), so a refused
  // grant starts no process every few seconds.
  std::string store;
  if (currentSharingPath() == sharingPath::portal) {
    store = grantStoreStamp(s.app->Prefs().Path());
    if (store == m.freshGrantStore) return;
  }
  // Set before the worker starts, so calls made during the run return early. The stamp was taken
  // before it too: a grant written during the run changes the stamp and allows another check.
  m.freshCheck = true;
  work(s).start([&s, clock, store](const base::Context&) {
    freshResult r = freshAccess();
    onMain(s, [r, clock, store](appState& s) {
      accessMonitorState& m = s.accessMonitor;
      // The spacing counts from the end of a run, and this state is reset before the error is
      // looked at, so a failed run does not block later ones.
      m.nextFresh = clock->Now() + kFreshSpacing;
      m.freshCheck = false;
      m.freshGrantStore = store;
      // Read again, because a permission may have reached this process during the run; then
      // nothing is gained and no reopening is needed.
      attended::Access now = readAccess(s);
      if (r.err) return;
      bool gained = (r.access.Screen && !now.Screen) || (r.access.Control && !now.Control);
      if (gained) needsReopen(s);
    });
  });
}

void confirmInput(appState& s) {
  work(s).start([&s](const base::Context&) {
    const systemChecks& c = currentChecks();
    // A missing check counts as input that does not work, and so leads to the reopen step.
    bool works = c.inputWorks ? c.inputWorks() : false;
    if (!works) onMain(s, [](appState& s) { needsReopen(s); });
  });
}

base::Error revealRunningBundle() {
  const localAccess& a = currentLocalAccess();
  if (!a.installed || !a.installed()) return base::ErrNotExist;
  return openurl::OpenPath(a.executable ? a.executable() : std::string(), true);
}

}  // namespace ui
