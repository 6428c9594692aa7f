/*
 * Locates the background service executable, keeps a link to it in the config folder, and starts,
 * restarts or removes the service. StartAgent and Restart first settle which executable to use,
 * then take startMu_, disable the registered job and launch a detached process that startLocked
 * confirms by looking for it by name. Processes, jobs and administrator deletions go through the
 * interfaces given to the constructor, while ordinary files are handled directly. Most deletions
 * ignore their errors, so clean-up carries on past files that are absent.
 */
#include "client/internal/service/service.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "client/internal/config/config.h"

namespace service {

namespace {

// Older names of the service executable.
constexpr const char* kOlderNames[] = {"TESQ-service", "vavoziradad-agent", "VAVOZIRADAD"};
// Files that older installations put outside the user's reach.
constexpr const char* kSystemFiles[] = {"/usr/local/bin/vavoziradad-agent",
                                        "/usr/local/bin/vavoziradad-desktop",
                                        "/usr/local/bin/TESQ-service"};
// How far up from the running program a bundle is looked for.
constexpr int kBundleWalk = 6;

// Service candidates inside a bundle, in order.
std::vector<std::string> bundleCandidates(const std::string& b) {
  // The current executable name comes before the older layouts, and the first file that exists is
  // taken.
  return {b + "/Contents/MacOS/VAVOZiradadService",
          b + "/Contents/Resources/ORVU ZEDUVOR.app/Contents/MacOS/VAVOZiradadService",
          b + "/Contents/Resources/ORVU ZEDUVOR Service.app/Contents/MacOS/VAVOZiradadService",
          b + "/Contents/Resources/TESQ-service.app/Contents/MacOS/TESQ-service",
          b + "/Contents/Resources/TESQ-service"};
}

// Service candidates beside a running program's folder f.
std::vector<std::string> besideCandidates(const std::string& f) {
  // When f is a bundle's Contents/MacOS, "/../Resources" leads to that bundle's
  // Contents/Resources.
  return {f + "/VAVOZiradadService",
          f + "/../VAVOZiradadService",
          f + "/../Resources/ORVU ZEDUVOR.app/Contents/MacOS/VAVOZiradadService",
          f + "/../Resources/ORVU ZEDUVOR Service.app/Contents/MacOS/VAVOZiradadService",
          f + "/../Resources/TESQ-service.app/Contents/MacOS/TESQ-service",
          f + "/../Resources/TESQ-service"};
}

// The path exists (links followed) and is not a folder.
bool isFile(const std::string& path) {
  auto [info, err] = base::fs::Stat(path);
  return !err && !info.is_dir();
}

// Absolute and cleaned; a relative path is taken against the working folder.
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return config::CleanPath(path);
  char cwd[PATH_MAX];
  // Without a working folder the path is cleaned but stays relative.
  if (!::getcwd(cwd, sizeof cwd)) return config::CleanPath(path);
  return config::JoinPath(cwd, path);
}

// The order of the list is the priority; the answer is empty when no candidate is a file.
std::string firstFile(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (isFile(c)) return absolute(c);
  }
  return {};
}

// Gives the link's own text, which may be relative or point to nothing. It is empty when path is
// not a link, and ensureLink relies on that.
std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts long text without an error, so a completely filled buffer
  // is treated as a failure.
  if (n <= 0 || size_t(n) >= sizeof buf) return {};
  return std::string(buf, size_t(n));
}

// realpath needs the whole path to exist, so a dangling link gives an empty string.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// A relative value is ignored, as the XDG base directory rules require. With no usable variable
// and no home the result is empty, and Uninstall then skips that folder.
std::string xdg(const char* var, const std::string& home, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return config::CleanPath(v);
  return home.empty() ? std::string() : config::JoinPath(home, fallback);
}

}  // namespace

Places Places::FromEnvironment() {
  Places p;
  auto [home, err] = config::HomeDir();
  // An unknown home stays empty, which the methods below test before they build a path from it.
  if (!err) p.home = home;
  p.executable = platform::RunningExecutable();
  p.configHome = xdg("XDG_CONFIG_HOME", p.home, ".config");
  p.cacheHome = xdg("XDG_CACHE_HOME", p.home, ".cache");
  p.dataHome = xdg("XDG_DATA_HOME", p.home, ".local/share");
  return p;
}

Manager::Manager(Places places, platform::Processes& procs, platform::ServiceJobs& jobs,
                 platform::AdminRemover& admin, Timing timing)
    : places_(std::move(places)), procs_(procs), jobs_(jobs), admin_(admin), timing_(timing) {}

std::string Manager::LinkPath() const {
  return config::JoinPath(config::Dir(), "bin/VAVOZiradadService");
}

// ---- locating ----

std::string Manager::installedAgent() {
  // The user's own Applications folder is searched before the system one.
  std::vector<std::string> roots;
  if (!places_.home.empty()) roots.push_back(places_.home + "/Applications/" + BundleName);
  roots.push_back(places_.systemApplications + "/" + BundleName);
  for (const auto& b : roots) {
    if (std::string s = firstFile(bundleCandidates(b)); !s.empty()) return s;
  }
  return {};
}

// Climbs from the program's folder to find the bundle around it. From <bundle>/Contents/MacOS the
// third pass reaches the bundle; the limit of 6 passes covers the folder and five levels above it.
std::string Manager::runningProgramAgent() {
  if (places_.executable.empty()) return {};
  std::string folder = base::fs::DirName(places_.executable);
  std::string dir = folder;
  for (int i = 0; i < kBundleWalk; ++i) {
    // Once the bundle is found its result is final, even when it is empty; the candidates beside
    // the program are then not tried.
    if (base::fs::BaseName(dir) == BundleName) return firstFile(bundleCandidates(dir));
    if (dir == "/" || dir.empty()) break;
    dir = base::fs::DirName(dir);
  }
  // Uses folder and not dir, which has moved upwards by now.
  return firstFile(besideCandidates(folder));
}

base::Error Manager::ensureLink(const std::string& target) {
  std::string bin = config::JoinPath(config::Dir(), "bin");
  if (auto err = base::fs::MkdirAll(bin, 0755); err) return err;
  // The older links are removed on each call, even when the current link is already right.
  for (const char* old : {"TESQ-service", "vavoziradad-agent"}) {
    (void)base::fs::Remove(config::JoinPath(bin, old));
  }
  // A relative link text would be read from the bin folder and not from the working folder, so the
  // link stores an absolute path.
  std::string abs = absolute(target);
  std::string link = LinkPath();
  std::string text = readLink(link);
  // Empty text means that there is no link, or that an ordinary file is in its place; both are
  // replaced. Comparing the text as well as the resolved path keeps a link whose target itself
  // passes through another link.
  if (!text.empty() && (resolved(link) == abs || text == target || text == abs)) return {};
  (void)base::fs::RemoveAll(link);
  if (::symlink(abs.c_str(), link.c_str()) != 0) return base::Errno("symlink", {abs, link});
  return {};
}

// Prefers an installed bundle, then the link, then a service near the running program. If none of
// them exists the answer is still the link path, so a result that is not empty does not prove that
// the file is there.
std::string Manager::AgentBinary() {
  if (std::string s = installedAgent(); !s.empty()) {
    (void)ensureLink(s);
    return s;
  }
  std::string link = LinkPath();
  if (isFile(link)) {
    std::string target = readLink(link);
    // Relative link text counts from the folder that holds the link.
    if (!target.empty() && target.front() != '/') {
      target = config::JoinPath(base::fs::DirName(link), target);
    }
    if (!target.empty() && isFile(target)) return target;
    // The link still leads to a file, although its own text could not be used.
    return link;
  }
  if (std::string s = runningProgramAgent(); !s.empty()) return s;
  return link;
}

base::Result<std::string> Manager::EnsureAgentInstalled() {
  // Here the running program's own service comes before an installed bundle, the reverse of
  // AgentBinary. The first one found becomes the link's target, and a link that cannot be made
  // does not stop the caller from using it.
  for (const std::string& s : {runningProgramAgent(), installedAgent()}) {
    if (s.empty()) continue;
    (void)ensureLink(s);
    return s;
  }
  std::string link = LinkPath();
  // With neither found, a link from an earlier run still serves as long as it leads to a file.
  if (isFile(link)) return link;
  return base::Result<std::string>(ErrServiceMissing);
}

base::Error Manager::WriteConfig(const std::string& deviceID, const std::string& deviceName) {
  // Starts from a default Agent; no earlier record is read here to carry values over.
  config::Agent a;
  a.Version = config::Version();
  a.DeviceID = deviceID;
  a.DeviceName = deviceName;
  a.RelayURL = config::DefaultRelayURL();
  return config::SaveAgent(a);
}

// ---- running ----

bool Manager::IsRunning() {
  // A process under either name counts, so a service with the legacy name keeps a second one from
  // being started.
  return !procs_.Find(ServiceName).empty() || !procs_.Find(LegacyServiceName).empty();
}

// Looks once before it checks the time, so a zero duration still gives one real answer.
bool Manager::WaitRunning(base::Duration d) {
  auto deadline = base::SteadyClock::now() + d;
  while (true) {
    if (IsRunning()) return true;
    auto now = base::SteadyClock::now();
    if (now >= deadline) return false;
    // The sleep is cut to the time left: with a recheck of 500 ms and 200 ms to go it sleeps 200
    // ms, then looks a last time.
    std::this_thread::sleep_for(std::min<base::Duration>(timing_.recheck, deadline - now));
  }
}

// The job is stopped before its definition is removed. Both callers do this before the detached
// start, so the job does not run the service beside it.
void Manager::disableJob() {
  if (places_.home.empty()) return;
  jobs_.StopAndDisable(JobLabel);
  jobs_.RemoveDefinition(JobLabel);
}

// The caller must hold startMu_, so that two starts cannot both find nothing running and launch
// twice.
base::Error Manager::startLocked(const std::string& service) {
  if (IsRunning()) return {};
  std::string record = config::AgentPath();
  // Checked before anything is launched, so a missing record gives an error that names the path.
  if (!base::fs::Exists(record).value) {
    return base::WrapAs(ErrConfigMissing, "agent config missing at " + record + " — sign in first");
  }
  // For a service in Contents/MacOS this is Contents/Resources/start-mac-agent.sh. When the script
  // exists it is run without arguments in place of the service.
  std::string script =
      config::JoinPath(base::fs::DirName(service), "../Resources/start-mac-agent.sh");
  platform::DetachedStart start;
  if (isFile(script)) {
    start.argv = {script};
  } else {
    start.argv = {service, "-config", record};
  }
  std::string logs = config::JoinPath(config::Dir(), "logs");
  // MkdirAll returns an error, so "!" means success. Without the folder the service still starts,
  // with no log path set.
  if (!base::fs::MkdirAll(logs, 0755)) start.logPath = config::JoinPath(logs, "agent.log");
  if (auto err = procs_.StartDetached(start); err) return err;
  // A successful launch does not show that the service stayed up; the second look after this pause
  // notices one that ended at once.
  std::this_thread::sleep_for(timing_.settle);
  if (IsRunning()) return {};
  return ErrDidNotStart;
}

base::Error Manager::StartAgent() {
  auto [service, err] = EnsureAgentInstalled();
  if (err) return err;
  std::lock_guard l(startMu_);
  // A caller that waited for the lock may find the service started by the one before it, and then
  // leaves the job alone.
  if (IsRunning()) return {};
  disableJob();
  return startLocked(service);
}

// Ends every process of the current name and waits until they are gone.
base::Error Manager::stopService() {
  // Looks before it checks the time, so even a zero grace period gets one look.
  auto gone = [this](base::Duration within) {
    auto deadline = base::SteadyClock::now() + within;
    while (true) {
      if (procs_.Find(ServiceName).empty()) return true;
      if (base::SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(timing_.poll);
    }
  };
  for (int pid : procs_.Find(ServiceName)) procs_.Signal(pid, SIGTERM);
  if (gone(timing_.stopGrace)) return {};
  // The processes are looked up again, so the kill goes to those that are there now and not to
  // numbers noted before the wait.
  for (int pid : procs_.Find(ServiceName)) procs_.Signal(pid, SIGKILL);
  if (gone(timing_.killGrace)) return {};
  return ErrDidNotStop;
}

base::Error Manager::Restart() {
  // Settled before anything is stopped: when no executable is found, a running service is left as
  // it is.
  auto [service, err] = EnsureAgentInstalled();
  if (err) return err;
  std::lock_guard l(startMu_);
  disableJob();
  // A service that would not stop ends the restart; starting now would find the old process and
  // report success.
  if (auto serr = stopService(); serr) return serr;
  return startLocked(service);
}

// ---- clean-up and removal ----

void Manager::CleanupLegacyInstall() {
  // Without a home the system bundle is left alone too.
  if (places_.home.empty()) return;
  std::string bin = places_.home + "/.vavoziradad/bin";
  for (const char* name : kOlderNames) {
    std::string p = bin + "/" + name;
    auto [info, err] = base::fs::Lstat(p);
    // Lstat describes the entry itself, so links under the older names are kept and real files or
    // folders go.
    if (!err && !info.is_symlink()) (void)base::fs::RemoveAll(p);
  }
  std::string sys = places_.systemApplications + "/" + BundleName;
  (void)base::fs::RemoveAll(sys + "/Contents/Resources/ORVU ZEDUVOR Service.app");
  (void)base::fs::RemoveAll(sys + "/Contents/Resources/TESQ-service.app");
  (void)base::fs::Remove(sys + "/Contents/Resources/TESQ-service");
  (void)base::fs::Remove(sys + "/Contents/MacOS/VAVOZIRADAD");

  std::string mine = places_.home + "/Applications/" + BundleName;
  // When both paths name the same bundle, the test below must not delete the user's own copy.
  if (config::CleanPath(mine) == config::CleanPath(sys)) return;
  auto [info, err] = base::fs::Stat(sys);
  if (err) return;
  // A bundle path that is not a folder is broken. A folder is broken when it has neither the main
  // program nor the nested service, and its MacOS folder holds the old VAVOZIRADAD file, cannot be
  // listed or is empty. With neither program but some other file in MacOS it is kept.
  bool broken = false;
  if (!info.is_dir()) {
    broken = true;
  } else if (!isFile(sys + "/Contents/MacOS/ORVU ZEDUVOR") &&
             !isFile(sys +
                     "/Contents/Resources/ORVU ZEDUVOR.app/Contents/MacOS/VAVOZiradadService")) {
    auto [names, lerr] = base::fs::ReadDirNames(sys + "/Contents/MacOS");
    broken = isFile(sys + "/Contents/MacOS/VAVOZIRADAD") || lerr || names.empty();
  }
  if (broken) (void)base::fs::RemoveAll(sys);
}

// Sends the signal and returns; unlike stopService it neither waits nor kills.
void Manager::stopByName(const std::string& name) {
  for (int pid : procs_.Find(name)) procs_.Signal(pid, SIGTERM);
}

base::Error Manager::removeAdmin(const std::string& path) {
  auto [r, err] = admin_.Remove(path);
  // Removal can fail in two ways: the helper reports an error, or it ran and ended with a status
  // other than zero.
  if (!err && r.status == 0) return {};
  std::string cause = err ? err.Message() : "exit status " + std::to_string(r.status);
  std::string out = r.output;
  size_t b = out.find_first_not_of(" \t\r\n");
  size_t e = out.find_last_not_of(" \t\r\n");
  // Trims white space at both ends: for " denied\n" b is 1 and e is 6, which keeps the six letters
  // "denied". Output of white space alone becomes empty.
  out = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  base::Error failure = err ? err : base::NewError(cause);
  // With status 1 and that output the text reads "remove <path>: exit status 1 (denied)".
  return base::WrapAs(failure, "remove " + path + ": " + cause + " (" + out + ")");
}

base::Error Manager::Uninstall(bool removeApplication) {
  // The job goes first, so it cannot start the service again after the signals below. This step is
  // done even when the home is unknown.
  jobs_.StopAndDisable(JobLabel);
  if (places_.home.empty()) return config::ErrNoHomeDir;
  // The older names by their executables (never by a word of a command line), and the
  // service of the current name too, whose files go now.
  for (const char* name : kOlderNames) stopByName(name);
  stopByName(ServiceName);
  jobs_.RemoveDefinition(JobLabel);

  (void)base::fs::RemoveAll(config::Dir());
  const std::string& id = places_.appID;
  // An empty base would turn these paths into entries at the root of the file system.
  if (!places_.configHome.empty()) {
    (void)base::fs::Remove(places_.configHome + "/" + id + "/preferences.conf");
    (void)base::fs::Remove(places_.configHome + "/" + id);  // only when it is empty now
    (void)base::fs::Remove(places_.configHome + "/autostart/" + id + ".desktop");
  }
  if (!places_.cacheHome.empty()) {
    (void)base::fs::RemoveAll(places_.cacheHome + "/" + id);
    (void)base::fs::RemoveAll(places_.cacheHome + "/" + id + ".agent");
  }
  if (!places_.dataHome.empty()) {
    (void)base::fs::RemoveAll(places_.dataHome + "/" + id);
    (void)base::fs::RemoveAll(places_.dataHome + "/ORVU ZEDUVOR");
  }

  // Failures here are ignored, while a failure to remove the application below is returned.
  for (const char* f : kSystemFiles) (void)removeAdmin(f);

  if (!removeApplication) return {};
  std::vector<std::string> bundles;
  std::string macos = base::fs::DirName(places_.executable);
  const std::string suffix = ".app/Contents/MacOS";
  // The strict size test demands a name before ".app". For /Applications/X.app/Contents/MacOS, two
  // steps up give /Applications/X.app.
  if (macos.size() > suffix.size() &&
      macos.compare(macos.size() - suffix.size(), suffix.size(), suffix) == 0) {
    bundles.push_back(base::fs::DirName(base::fs::DirName(macos)));
  } else {
    // The program does not run from a bundle, so both usual places are tried.
    bundles.push_back(places_.systemApplications + "/" + BundleName);
    bundles.push_back(places_.home + "/Applications/" + BundleName);
  }
  for (const auto& b : bundles) {
    // Lstat also finds a link whose target is gone. A bundle that is absent is skipped without
    // calling the administrator helper, and the first failure ends the loop.
    if (!base::fs::Lstat(b).err) {
      if (auto err = removeAdmin(b); err) return err;
    }
  }
  return {};
}

Manager& Default() {
  // Built once, on the first call, and in this order, because the jobs need configHome and the
  // manager refers to both helpers. Local statics are destroyed in reverse, so the manager goes
  // before what it uses.
  static Places places = Places::FromEnvironment();
  static std::unique_ptr<platform::ServiceJobs> jobs =
      platform::NewServiceJobs(platform::SystemProcesses(), places.configHome);
  static std::unique_ptr<platform::AdminRemover> admin =
      platform::NewAdminRemover(platform::SystemProcesses());
  static Manager m(places, platform::SystemProcesses(), *jobs, *admin);
  return m;
}

}  // namespace service
