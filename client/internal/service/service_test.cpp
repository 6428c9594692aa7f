// The service manager with real processes: a test service named VAVOZiradadService in
// bundles built under a temporary home.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/internal/service/service.h"
#include "client/internal/config/config.h"
#include "platform/fake/processes.h"

// Runs the manager against real processes in a throwaway folder under /tmp, while background jobs
// and administrator removals go to fakes that record the calls. Each test copies the test service
// to the places it wants searched, writes the service record through signIn, calls the manager,
// and then compares the process list, the service's log and the files on disk. The fixture steers
// the manager through process-wide environment variables and matches services by executable name,
// so its tests cannot run side by side in separate processes. Services are killed before and after
// each test, since a leftover one would change what the next test counts.
extern char** environ;

namespace service {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Passes every call on, except SIGKILL to the chosen process.
class swallowingKill final : public platform::Processes {
 public:
  // Keeps only a reference, so the wrapped object must outlive this one.
  explicit swallowingKill(platform::Processes& real) : real_(real) {}
  std::vector<int> Find(const std::string& n) override { return real_.Find(n); }
  bool Signal(int pid, int sig) override {
    // Reports success without sending anything, whichever pid is given. To the manager this looks
    // like a SIGKILL that was delivered and survived, while SIGTERM still reaches the service.
    if (sig == SIGKILL) return true;
    return real_.Signal(pid, sig);
  }
  base::Error StartDetached(const platform::DetachedStart& s) override {
    return real_.StartDetached(s);
  }
  base::Result<platform::RunResult> Run(const std::vector<std::string>& a) override {
    return real_.Run(a);
  }

 private:
  platform::Processes& real_;
};

// GoogleTest makes a new fixture for each test, so the call lists of the fakes start empty. The
// environment variables belong to the whole process, which is why SetUp clears as well as sets
// them.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, because mkdtemp writes the chosen name over the X's in place. The folder comes
    // with mode 0700 and is widened afterwards, so that the process of another user in a later
    // test can reach the service inside.
    char tmpl[] = "/tmp/agent-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    // Only the path is fixed here. The folder does not exist until a manager call or a test makes
    // it, which lets the tests begin without a service record.
    settings_ = root_ + "/settings";
    ::setenv("VAVOZIRADAD_PROFILE_DIR", settings_.c_str(), 1);
    ::unsetenv("VAVOZIRADAD_OPERATOR_ONLY");
    ::unsetenv("VZ_TEST_SERVICE");
    places_.home = root_ + "/home";
    // No file is created at this path. It only tells the manager where to look beside the running
    // program, so a service in build/ or directly in the root is found from it.
    places_.executable = root_ + "/build/vavoziradad-preview";
    places_.systemApplications = root_ + "/Applications";
    places_.configHome = root_ + "/home/.config";
    places_.cacheHome = root_ + "/home/.cache";
    places_.dataHome = root_ + "/home/.local/share";
    stdfs::create_directories(places_.home);
    stdfs::create_directories(root_ + "/build");
    killAll();
  }
  // Services end first, because a running one could still write its log under root_ while the tree
  // is being removed.
  void TearDown() override {
    killAll();
    ::unsetenv("VAVOZIRADAD_PROFILE_DIR");
    ::unsetenv("VZ_TEST_SERVICE");
    stdfs::remove_all(root_);
  }

  // SIGKILL is used because some test services do not end on SIGTERM. Killing takes effect
  // asynchronously, so the loop waits until neither name is found, up to 100 rounds of 10 ms,
  // about one second, and then returns either way.
  static void killAll() {
    auto& p = platform::SystemProcesses();
    for (const char* n : {ServiceName, LegacyServiceName}) {
      for (int pid : p.Find(n)) p.Signal(pid, SIGKILL);
    }
    for (int i = 0; i < 100; ++i) {
      if (p.Find(ServiceName).empty() && p.Find(LegacyServiceName).empty()) return;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Manager holds a std::mutex and can be neither copied nor moved. Returning the temporary
  // directly works because C++17 builds it in the caller's variable; naming it first would not
  // compile. The manager refers to this fixture's fakes and must not outlive them.
  Manager manager(Timing t = {}) {
    return Manager(places_, platform::SystemProcesses(), jobs_, admin_, t);
  }

  // Puts the test service at path (folders made as needed).
  std::string service(const std::string& path) {
    // A copy under the wanted name gives the process an executable of that name, which is what the
    // search for services goes by.
    stdfs::create_directories(stdfs::path(path).parent_path());
    stdfs::copy_file(VZ_TEST_SERVICE_BINARY, path, stdfs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string homeBundle() { return places_.home + "/Applications/ORVU ZEDUVOR.app"; }
  std::string sysBundle() { return places_.systemApplications + "/ORVU ZEDUVOR.app"; }
  // Looks for the current name only, so a running TESQ-service does not appear in this list.
  std::vector<int> running() { return platform::SystemProcesses().Find(ServiceName); }
  std::string log() { return base::fs::ReadFile(settings_ + "/logs/agent.log").value; }
  // An error tests as true, so ASSERT_FALSE means success here and throughout. A failed assertion
  // in a helper leaves only the helper: the test is marked failed but continues with its next
  // line.
  void signIn(Manager& m) { ASSERT_FALSE(m.WriteConfig("123456789012", "Studio")); }
  bool waitGone(int pid) {
    for (int i = 0; i < 200; ++i) {
      auto pids = running();
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string root_, settings_;
  Places places_;
  platform::FakeServiceJobs jobs_;
  platform::FakeAdminRemover admin_;
};

TEST_F(ManagerTest, Locating) {
  // Paths are relative to the root so that the table can be written before the temporary folder's
  // name matters; the lambda full turns them into absolute ones.
  struct row {
    std::string name;
    std::vector<std::string> services;  // files to create (relative to the test root)
    std::string executable;             // relative; "" keeps the default
    std::string staleLink;              // the installed link points here (relative) first
    std::string binary;                 // AgentBinary (relative; "link" for the link path)
    std::string installed;              // EnsureAgentInstalled ("missing" for the error)
  };
  const std::string H = "home/Applications/ORVU ZEDUVOR.app";
  const std::string S = "Applications/ORVU ZEDUVOR.app";
  const std::string O = "own/ORVU ZEDUVOR.app";
  // The two lookups differ on purpose. With all three bundles present, the first row expects the
  // home's service for checks but the running program's own for a start. The last row's program
  // lies three folders below Resources, so its bundle is found by going up through the parents.
  const row rows[] = {
      {"home bundle wins for checks, the running program's for starts",
       {H + "/Contents/MacOS/VAVOZiradadService", S + "/Contents/MacOS/VAVOZiradadService",
        O + "/Contents/MacOS/VAVOZiradadService"},
       O + "/Contents/MacOS/ORVU ZEDUVOR",
       "",
       H + "/Contents/MacOS/VAVOZiradadService",
       O + "/Contents/MacOS/VAVOZiradadService"},
      {"system bundle when the home has none",
       {S + "/Contents/Resources/TESQ-service"},
       "",
       "",
       S + "/Contents/Resources/TESQ-service",
       S + "/Contents/Resources/TESQ-service"},
      {"candidates in order inside a bundle",
       {H + "/Contents/Resources/TESQ-service.app/Contents/MacOS/TESQ-service",
        H + "/Contents/Resources/ORVU ZEDUVOR Service.app/Contents/MacOS/VAVOZiradadService"},
       "",
       "",
       H + "/Contents/Resources/ORVU ZEDUVOR Service.app/Contents/MacOS/VAVOZiradadService",
       H + "/Contents/Resources/ORVU ZEDUVOR Service.app/Contents/MacOS/VAVOZiradadService"},
      {"beside the running program, one folder up",
       {"VAVOZiradadService"},
       "",
       "",
       "VAVOZiradadService",
       "VAVOZiradadService"},
      {"a stale link falls through to the running program",
       {"build/VAVOZiradadService"},
       "",
       "gone/VAVOZiradadService",
       "build/VAVOZiradadService",
       "build/VAVOZiradadService"},
      {"a good link gives its target",
       {"elsewhere/VAVOZiradadService"},
       "",
       "elsewhere/VAVOZiradadService",
       "elsewhere/VAVOZiradadService",
       "link"},
      {"nothing at all", {}, "", "", "link", "missing"},
      {"a bundle deep above the running program",
       {O + "/Contents/Resources/ORVU ZEDUVOR.app/Contents/MacOS/VAVOZiradadService"},
       O + "/Contents/Resources/x/y/z/prog",
       "",
       O + "/Contents/Resources/ORVU ZEDUVOR.app/Contents/MacOS/VAVOZiradadService",
       O + "/Contents/Resources/ORVU ZEDUVOR.app/Contents/MacOS/VAVOZiradadService"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row begins with no service in reach. The settings folder goes too, because the link
    // made by the previous row would otherwise be found first. Removing something that does not
    // exist is not an error for either call.
    stdfs::remove_all(root_ + "/home/Applications");
    stdfs::remove_all(root_ + "/Applications");
    stdfs::remove_all(root_ + "/own");
    stdfs::remove_all(root_ + "/elsewhere");
    stdfs::remove_all(settings_);
    stdfs::remove(root_ + "/VAVOZiradadService");
    stdfs::remove(root_ + "/build/VAVOZiradadService");
    for (const auto& s : r.services) service(root_ + "/" + s);
    Places p = places_;
    if (!r.executable.empty()) p.executable = root_ + "/" + r.executable;
    Manager m(p, platform::SystemProcesses(), jobs_, admin_);
    std::string link = settings_ + "/bin/VAVOZiradadService";
    if (!r.staleLink.empty()) {
      stdfs::create_directories(settings_ + "/bin");
      // A symbolic link can be made without its target. In the stale row gone/VAVOZiradadService
      // does not exist, so the link dangles.
      stdfs::create_symlink(root_ + "/" + r.staleLink, link);
    }
    auto full = [&](const std::string& rel) { return rel == "link" ? link : root_ + "/" + rel; };
    // Asked before EnsureAgentInstalled, which rewrites the link and would change the answer. With
    // nothing installed the result is the link's path although no file is there, so a returned
    // path is no proof that a service exists.
    EXPECT_EQ(m.AgentBinary(), full(r.binary));
    auto [installed, err] = m.EnsureAgentInstalled();
    // The sentinel and the text are both checked, since the text is what a caller can show to the
    // user.
    if (r.installed == "missing") {
      EXPECT_TRUE(base::Is(err, ErrServiceMissing));
      EXPECT_EQ(err.Message(), "ORVU ZEDUVOR service binary missing — reinstall the application");
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(installed, full(r.installed));
      // The installed link leads to what a start uses.
      if (r.installed != "link") {
        // read_symlink gives the stored target without following it. In the stale row the link
        // pointed at gone/ before the call and must now name build/VAVOZiradadService. A row
        // expecting "link" is left out because there the returned path is the link itself.
        EXPECT_EQ(stdfs::read_symlink(link), full(r.installed));
      }
    }
  }
}

TEST_F(ManagerTest, StartNeedsTheRecordAndStartsOneDetachedService) {
  std::string svc = service(root_ + "/build/VAVOZiradadService");
  Manager m = manager();
  // This failing call must leave the background job alone. StartAgent is called three times in
  // this test, yet the list at the end holds two stop and remove pairs, so the record is checked
  // before the job is touched.
  base::Error err = m.StartAgent();
  EXPECT_TRUE(base::Is(err, ErrConfigMissing));
  EXPECT_EQ(err.Message(), "agent config missing at " + settings_ + "/agent.json — sign in first");
  EXPECT_FALSE(m.IsRunning());

  signIn(m);
  ASSERT_FALSE(m.StartAgent());
  auto pids = running();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(m.IsRunning());
  // A zero wait still has to make one check, otherwise a running service would be reported as
  // absent.
  EXPECT_TRUE(m.WaitRunning(0s));
  // The service logs one line per start with its arguments, so comparing the whole file proves
  // both the command line and that it was started once.
  EXPECT_EQ(log(), "started -config " + settings_ + "/agent.json\n");
  auto [logInfo, lerr] = base::fs::Stat(settings_ + "/logs/agent.log");
  EXPECT_EQ(logInfo.perm(), 0644u);
  // Not our child: ending it leaves no zombie of ours behind.
  EXPECT_EQ(::waitpid(pids[0], nullptr, WNOHANG), -1);
  ASSERT_FALSE(m.StartAgent());
  EXPECT_EQ(running(), pids);
  // The older installations' job was switched off before each of the two starts.
  EXPECT_EQ(jobs_.Calls(), (std::vector<std::string>{
                               "stop com.orvu.zeduvor.agent", "remove com.orvu.zeduvor.agent",
                               "stop com.orvu.zeduvor.agent", "remove com.orvu.zeduvor.agent"}));
}

TEST_F(ManagerTest, ServiceThatEndsAtOnceIsNotRunning) {
  service(root_ + "/build/VAVOZiradadService");
  ::setenv("VZ_TEST_SERVICE", "exit", 1);
  Manager m = manager();
  signIn(m);
  // The start has to sit out the settle time before it looks for the service. That is 1500 ms by
  // default; the bound of 1400 ms leaves some slack. Without the wait, a service about to end
  // would count as started.
  auto start = base::SteadyClock::now();
  EXPECT_TRUE(base::Is(m.StartAgent(), ErrDidNotStart));
  EXPECT_GE(base::SteadyClock::now() - start, 1400ms);
  EXPECT_FALSE(m.IsRunning());
  EXPECT_FALSE(m.WaitRunning(1200ms));
  // One line shows that the service did run before it ended and that no second attempt was made.
  EXPECT_EQ(log(), "started -config " + settings_ + "/agent.json\n");
}

TEST_F(ManagerTest, StartScriptReplacesTheCommandLine) {
  std::string svc = service(homeBundle() + "/Contents/MacOS/VAVOZiradadService");
  std::string script = homeBundle() + "/Contents/Resources/start-mac-agent.sh";
  stdfs::create_directories(homeBundle() + "/Contents/Resources");
  // The script uses exec, so the shell is replaced by the service and the process has the
  // executable name the manager looks for. It also passes on its own arguments after from-script,
  // so the log line expected below shows that the manager gave it none.
  std::ofstream(script) << "#!/bin/sh\nexec \"$(dirname \"$0\")/../MacOS/VAVOZiradadService\" "
                           "from-script \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  Manager m = manager();
  signIn(m);
  ASSERT_FALSE(m.StartAgent());
  EXPECT_EQ(log(), "started from-script\n");
}

TEST_F(ManagerTest, RestartWaitsForAStubbornService) {
  service(root_ + "/build/VAVOZiradadService");
  ::setenv("VZ_TEST_SERVICE", "stubborn", 1);
  Manager m = manager();
  signIn(m);
  ASSERT_FALSE(m.StartAgent());
  auto before = running();
  ASSERT_EQ(before.size(), 1u);
  auto start = base::SteadyClock::now();
  ASSERT_FALSE(m.Restart());
  // The settle time after the new start accounts for only 1.5 s. Reaching 2 s means at least half
  // a second went into waiting for the old service to end.
  EXPECT_GE(base::SteadyClock::now() - start, 2s);
  auto after = running();
  ASSERT_EQ(after.size(), 1u);
  // A different pid together with a count of one shows that the old service was replaced, not
  // joined by a second.
  EXPECT_NE(after, before);
  EXPECT_EQ(log(), "started -config " + settings_ + "/agent.json\nstarted -config " + settings_ +
                       "/agent.json\n");
}

TEST_F(ManagerTest, RestartKillsADeafServiceAndFailsWhenItSurvives) {
  service(root_ + "/build/VAVOZiradadService");
  ::setenv("VZ_TEST_SERVICE", "deaf", 1);
  // Shortened waits keep the test quick: a service that ignores SIGTERM costs 300 ms before
  // SIGKILL, and one that survives that costs up to 300 ms more before the restart fails.
  Timing quick;
  quick.stopGrace = 300ms;
  quick.killGrace = 300ms;
  quick.settle = 300ms;
  Manager m = manager(quick);
  signIn(m);
  ASSERT_FALSE(m.StartAgent());
  auto first = running();
  ASSERT_FALSE(m.ReloadAgentProcess());
  auto second = running();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  swallowingKill stubborn(platform::SystemProcesses());
  // A second manager can restart the service of the first, because services are found by
  // executable name and not by a remembered pid. The deaf service outlasts SIGTERM, the SIGKILL is
  // swallowed, and so the restart must give up.
  Manager m2(places_, stubborn, jobs_, admin_, quick);
  EXPECT_TRUE(base::Is(m2.Restart(), ErrDidNotStop));
  EXPECT_EQ(running(), second);  // nothing new was started
}

TEST_F(ManagerTest, ConcurrentStartsRunOneService) {
  service(root_ + "/build/VAVOZiradadService");
  // All three threads share this one manager, since the lock that orders starts and restarts is a
  // member of it. Whichever call goes first, the later ones must find or replace its service,
  // leaving one.
  Manager m = manager();
  signIn(m);
  base::Error a, b, c;
  std::thread t1([&] { a = m.StartAgent(); });
  std::thread t2([&] { b = m.Restart(); });
  std::thread t3([&] { c = m.StartAgent(); });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(c);
  EXPECT_EQ(running().size(), 1u);
}

// A process of another user running a copy of the service.
struct otherUsersService {
  pid_t pid = -1;
  explicit otherUsersService(const std::string& path) {
    // The group is changed before the user, because after giving up root the process may no longer
    // change its group. The child leaves through _exit on failure, so that it does not run the
    // test program's exit handlers.
    pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      ::execl(path.c_str(), path.c_str(), "other", nullptr);
      ::_exit(127);
    }
  }
  // With WNOHANG, waitpid gives 0 while the child runs. Once it has ended, the call collects it
  // and returns its pid, and further calls return -1, so the answer stays false.
  bool alive() { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  ~otherUsersService() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(ManagerTest, AnotherUsersServiceIsNeitherCountedNorSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  std::string svc = service(root_ + "/build/VAVOZiradadService");
  ::chmod((root_ + "/build").c_str(), 0755);
  otherUsersService other(svc);
  // Gives the child time to change user and load the service. If either step failed it has exited
  // by now, and the assertion stops the test before the later checks could pass for want of a
  // process.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(other.alive());
  Manager m = manager();
  EXPECT_FALSE(m.IsRunning());
  signIn(m);
  ASSERT_FALSE(m.StartAgent());
  EXPECT_EQ(running().size(), 1u);
  ASSERT_FALSE(m.Restart());
  EXPECT_TRUE(other.alive());
  admin_.SetAnswer({0, ""}, false);
  EXPECT_FALSE(m.Uninstall(false));
  // A signal sent by mistake would need a moment to end the process, so the check waits before
  // trusting that it is alive.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(other.alive());
}

TEST_F(ManagerTest, UninstallStopsByExecutableAndRemovesTheFiles) {
  // A legacy service, the current one, and a decoy whose command line holds the old name.
  std::string legacy = service(root_ + "/old/TESQ-service");
  ASSERT_FALSE(platform::SystemProcesses().StartDetached({{legacy}, "", "/"}));
  service(root_ + "/build/VAVOZiradadService");
  Manager m = manager();
  signIn(m);
  ASSERT_FALSE(m.StartAgent());
  // The shell's executable is sh, and the service names appear only as arguments to the colon
  // command, which ignores them. The command after sleep also keeps the shell from replacing
  // itself with sleep, which would lose the names from the command line.
  std::string decoyScript = "sleep 30; : TESQ-service VAVOZIRADAD vavoziradad-agent";
  char* decoyArgv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), decoyScript.data(),
                       nullptr};
  // In a process group of its own, so that its sleep ends with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose number is its own pid. The later kill
  // with the negative pid then reaches both the shell and its sleep.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t decoy;
  int spawned = ::posix_spawn(&decoy, "/bin/sh", nullptr, &attr, decoyArgv, environ);
  // Released before the assertion, which would return from the test on failure. posix_spawn gives
  // its error number as the return value, so the result is kept in spawned.
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);

  // What the uninstall removes, and something beside it that stays.
  const auto& c = places_.configHome;
  // The first six files lie in places the uninstall must clear. The last two sit beside them, one
  // in its own folder and one in the shared autostart folder, and catch a removal that takes a
  // whole parent folder.
  for (const std::string& f :
       {c + "/com.orvu.zeduvor/preferences.conf", c + "/autostart/com.orvu.zeduvor.desktop",
        places_.cacheHome + "/com.orvu.zeduvor/a", places_.cacheHome + "/com.orvu.zeduvor.agent/b",
        places_.dataHome + "/com.orvu.zeduvor/c", places_.dataHome + "/ORVU ZEDUVOR/d",
        c + "/other/keep", c + "/autostart/other.desktop"}) {
    stdfs::create_directories(stdfs::path(f).parent_path());
    std::ofstream(f) << "x";
  }
  service(homeBundle() + "/Contents/MacOS/VAVOZiradadService");

  ASSERT_FALSE(m.Uninstall(false));
  // The services may need a moment to end after the signal, so the test allows up to 100 rounds of
  // 20 ms, two seconds.
  for (int i = 0; i < 100 && (m.IsRunning()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(m.IsRunning());
  EXPECT_EQ(::waitpid(decoy, nullptr, WNOHANG), 0);  // the decoy still runs
  ::kill(-decoy, SIGKILL);
  ::waitpid(decoy, nullptr, 0);

  EXPECT_FALSE(stdfs::exists(settings_));
  EXPECT_FALSE(stdfs::exists(c + "/com.orvu.zeduvor"));
  EXPECT_FALSE(stdfs::exists(c + "/autostart/com.orvu.zeduvor.desktop"));
  EXPECT_FALSE(stdfs::exists(places_.cacheHome + "/com.orvu.zeduvor"));
  EXPECT_FALSE(stdfs::exists(places_.cacheHome + "/com.orvu.zeduvor.agent"));
  EXPECT_FALSE(stdfs::exists(places_.dataHome + "/com.orvu.zeduvor"));
  EXPECT_FALSE(stdfs::exists(places_.dataHome + "/ORVU ZEDUVOR"));
  EXPECT_TRUE(stdfs::exists(c + "/other/keep"));
  EXPECT_TRUE(stdfs::exists(c + "/autostart/other.desktop"));
  EXPECT_TRUE(stdfs::exists(homeBundle()));  // without the flag the application stays
  const std::vector<std::string> systemFiles = {"/usr/local/bin/vavoziradad-agent",
                                                "/usr/local/bin/vavoziradad-desktop",
                                                "/usr/local/bin/TESQ-service"};
  // The comparison is exact, so it also shows that the user's own folders were removed without
  // asking the administrator remover.
  EXPECT_EQ(admin_.Paths(), systemFiles);
  auto calls = jobs_.Calls();
  // The earlier StartAgent recorded its own stop and remove, so only the last two calls are
  // compared.
  EXPECT_EQ(
      std::vector<std::string>(calls.end() - 2, calls.end()),
      (std::vector<std::string>{"stop com.orvu.zeduvor.agent", "remove com.orvu.zeduvor.agent"}));
}

TEST_F(ManagerTest, UninstallWithTheApplication) {
  struct row {
    std::string name;
    std::string executable;  // relative to the root
    std::vector<std::string> bundles;
    std::vector<std::string> removed;  // after the three system files
  };
  // The first row has two bundles on disk but expects only the one the program runs from. The
  // second has none around the program, so both installed bundles go, the system's before the
  // home's.
  const row rows[] = {
      {"running from a bundle removes that bundle",
       "own/ORVU ZEDUVOR.app/Contents/MacOS/ORVU ZEDUVOR",
       {"own/ORVU ZEDUVOR.app", "Applications/ORVU ZEDUVOR.app"},
       {"own/ORVU ZEDUVOR.app"}},
      {"otherwise the installed bundles that exist",
       "build/vavoziradad-preview",
       {"Applications/ORVU ZEDUVOR.app", "home/Applications/ORVU ZEDUVOR.app"},
       {"Applications/ORVU ZEDUVOR.app", "home/Applications/ORVU ZEDUVOR.app"}},
      {"only the home's",
       "build/vavoziradad-preview",
       {"home/Applications/ORVU ZEDUVOR.app"},
       {"home/Applications/ORVU ZEDUVOR.app"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh fake for each row keeps its path list to this row's removals.
    platform::FakeAdminRemover admin;
    admin.SetAnswer({0, ""}, true);
    for (const auto& b : r.bundles) stdfs::create_directories(root_ + "/" + b + "/Contents/MacOS");
    stdfs::create_directories(root_ + "/" + stdfs::path(r.executable).parent_path().string());
    Places p = places_;
    p.executable = root_ + "/" + r.executable;
    Manager m(p, platform::SystemProcesses(), jobs_, admin);
    EXPECT_FALSE(m.Uninstall(true));
    std::vector<std::string> want = {"/usr/local/bin/vavoziradad-agent",
                                     "/usr/local/bin/vavoziradad-desktop",
                                     "/usr/local/bin/TESQ-service"};
    // Bundles come after the system files in the expected list, so the order of removal is checked
    // too. The second row expects 3 + 2 = 5 paths.
    for (const auto& b : r.removed) want.push_back(root_ + "/" + b);
    EXPECT_EQ(admin.Paths(), want);
    stdfs::remove_all(root_ + "/own");
    stdfs::remove_all(root_ + "/Applications");
    stdfs::remove_all(root_ + "/home/Applications");
  }
  // A refused removal of a bundle is the error; refusals of the system files are not.
  platform::FakeAdminRemover refusing;
  // The spaces and the line break around the text are there to be trimmed: the error below reads
  // "(Not authorized)".
  refusing.SetAnswer({126, "  Not authorized\n"}, false);
  stdfs::create_directories(sysBundle());
  Manager m(places_, platform::SystemProcesses(), jobs_, refusing);
  base::Error err = m.Uninstall(true);
  EXPECT_EQ(err.Message(), "remove " + sysBundle() + ": exit status 126 (Not authorized)");
  // Three system files and one bundle make four requests, so the refusals of the first three did
  // not stop the uninstall from going on to the bundle.
  EXPECT_EQ(refusing.Paths().size(), 4u);

  Places noHome = places_;
  // Without a home folder the user's files cannot be located, and the uninstall has to report
  // that.
  noHome.home = "";
  Manager m2(noHome, platform::SystemProcesses(), jobs_, refusing);
  EXPECT_TRUE(base::Is(m2.Uninstall(true), config::ErrNoHomeDir));
}

TEST_F(ManagerTest, CleanupLegacyInstall) {
  const std::string sys = sysBundle();
  // Writes plain files without execute permission, so the cleanup results below depend on paths
  // and presence, not on whether a file could run.
  auto make = [&](const std::string& f) {
    stdfs::create_directories(stdfs::path(f).parent_path());
    std::ofstream(f) << "x";
  };
  std::string bin = places_.home + "/.vavoziradad/bin";
  make(bin + "/TESQ-service");
  make(bin + "/vavoziradad-agent");
  make(bin + "/other");
  stdfs::create_directories(bin);
  stdfs::create_symlink("/bin/true", bin + "/VAVOZIRADAD");
  make(sys + "/Contents/Resources/ORVU ZEDUVOR Service.app/Contents/MacOS/VAVOZiradadService");
  make(sys + "/Contents/Resources/TESQ-service.app/Contents/MacOS/TESQ-service");
  make(sys + "/Contents/Resources/TESQ-service");
  make(sys + "/Contents/MacOS/ORVU ZEDUVOR");
  make(sys + "/Contents/MacOS/VAVOZIRADAD");
  Manager m = manager();
  m.CleanupLegacyInstall();
  EXPECT_FALSE(stdfs::exists(bin + "/TESQ-service"));
  EXPECT_FALSE(stdfs::exists(bin + "/vavoziradad-agent"));
  // is_symlink looks at the link itself and not at its target, so this fails if the link is gone
  // even though /bin/true exists.
  EXPECT_TRUE(stdfs::is_symlink(bin + "/VAVOZIRADAD"));  // links stay
  EXPECT_TRUE(stdfs::exists(bin + "/other"));
  EXPECT_FALSE(stdfs::exists(sys + "/Contents/Resources/ORVU ZEDUVOR Service.app"));
  EXPECT_FALSE(stdfs::exists(sys + "/Contents/Resources/TESQ-service.app"));
  EXPECT_FALSE(stdfs::exists(sys + "/Contents/Resources/TESQ-service"));
  EXPECT_FALSE(stdfs::exists(sys + "/Contents/MacOS/VAVOZIRADAD"));
  EXPECT_TRUE(stdfs::exists(sys + "/Contents/MacOS/ORVU ZEDUVOR"));  // a working bundle stays

  // Broken system bundles go; a working one and a missing one are left alone.
  struct row {
    std::string name;
    std::function<void()> build;
    bool removed;
  };
  // A system bundle is kept when its MacOS folder holds anything, even the plain file x, or when a
  // service lies at one of the candidate paths. The last row has no MacOS folder of its own and
  // stays only because of the nested service.
  const row rows[] = {
      {"a file in its place", [&] { make(sys); }, true},
      {"an empty MacOS folder", [&] { stdfs::create_directories(sys + "/Contents/MacOS"); }, true},
      {"no MacOS folder", [&] { stdfs::create_directories(sys + "/Contents"); }, true},
      {"something else in MacOS", [&] { make(sys + "/Contents/MacOS/x"); }, false},
      {"the service inside",
       [&] {
         make(sys + "/Contents/Resources/ORVU ZEDUVOR.app/Contents/MacOS/VAVOZiradadService");
       },
       false},
  };
  for (const auto& r : rows) {
    // Clears what the row before left, since a kept bundle would add its files to the next case.
    stdfs::remove_all(sys);
    r.build();
    m.CleanupLegacyInstall();
    EXPECT_EQ(!stdfs::exists(sys), r.removed) << r.name;
  }
}

}  // namespace
}  // namespace service
