/*
 * Turns the command line into one outcome and its exit status: the version, the usage, a line of
 * JSON diagnostics, the command-line tool or the interface. Main tries them in that order and
 * reaches the system's permissions, probe, tool and interface through the functions of an Env,
 * which Defaults fills in. configurePreview has to succeed before the tool or the interface runs,
 * because it creates the profile folder and sets the variables that lead config::Dir to it.
 * Diagnostics do without the profile, except for the account check.
 */
#include "client/cmd/vavoziradad-preview/preview.h"

#include <unistd.h>

#include <cstdlib>

#include "agent/internal/tcc/tcc.h"
#include "base/fs.h"
#include "base/json.h"
#include "client/internal/service/service.h"
#include "client/internal/agentcli/agentcli.h"
#include "client/internal/api/api.h"
#include "client/internal/config/config.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/health/health.h"
#include "client/internal/instance/instance.h"
#include "client/internal/peer/peer.h"
#include "client/internal/permissions/permissions.h"
#include "client/internal/ui/ui.h"
#include "platform/desktop_shell.h"
#include "platform/linux/desktop_shell.h"
#include "platform/permissions.h"

namespace preview {

namespace {

// How long a probe switch waits for the saved desktop.
constexpr auto kProbeDeadline = std::chrono::seconds(6);

// A switch must be listed here for Main to treat it as a diagnostic; otherwise it goes on to the
// interface. One that is listed but has no branch in diagnose prints the plain record with status
// 2.
const char* const kDiagnosticSwitches[] = {"--diagnose", "--check-input", "--probe-saved",
                                           "--probe-saved-id", "--check-account"};
// Compared exactly, and with the first argument only, so "--json devices" is not a call of the
// tool.
const char* const kToolWords[] = {"mcp", "devices", "run", "get", "put", "open", "close", "help"};

bool isDiagnosticSwitch(const std::string& arg) {
  for (const char* s : kDiagnosticSwitches) {
    if (arg == s) return true;
  }
  return false;
}

// The account check of "--check-account": without a saved session token the user is a guest;
// otherwise the service's answer to the account's device list decides. Never fails: every
// failure is one of the four answers.
std::string checkAccount() { return api::CheckAccount(); }

// A start marked as the command-line tool's start in the background counts as a start at
// sign-in, so the interface keeps its window hidden; the rest is the system's shell. (Until
// the system's shell reads the launch marker itself.)
class markedStart final : public platform::DesktopShell {
 public:
  explicit markedStart(platform::DesktopShell& system) : system_(system) {}
  platform::WorkArea VisibleDesktop() override { return system_.VisibleDesktop(); }
  void WatchLaunch() override { system_.WatchLaunch(); }
  bool StartedAtSignIn() override { return true; }
  bool ReduceMotion() override { return system_.ReduceMotion(); }
  void ShowInDock(bool show) override { system_.ShowInDock(show); }
  void WatchApplication(std::function<void()> reopened, std::function<void()> quit) override {
    system_.WatchApplication(std::move(reopened), std::move(quit));
  }
  void InstallShortcutHandler(std::function<void(const std::string&)> link) override {
    system_.InstallShortcutHandler(std::move(link));
  }
  bool Sandboxed() override { return system_.Sandboxed(); }
  bool RequestSound() override { return system_.RequestSound(); }
  std::string StartLink() override { return system_.StartLink(); }
  bool DesktopIsActive() override { return system_.DesktopIsActive(); }
  std::string DesktopBundleID() override { return system_.DesktopBundleID(); }
  std::string Details(const std::string& build) override { return system_.Details(build); }
  std::string PaneName(int kind) override { return system_.PaneName(kind); }
  void ChooseFolder(std::function<void(const std::string&)> chosen) override {
    system_.ChooseFolder(std::move(chosen));
  }
  std::string SystemFontFile() override { return system_.SystemFontFile(); }

 private:
  // Not owned: the wrapped shell must outlive this object.
  platform::DesktopShell& system_;
};

}  // namespace

// Members appear in the order they are put. The input result and the account are left out when
// they were not asked for, so "--diagnose" prints neither.
std::string encodeDiagnostics(const diagnostics& d) {
  base::Json j = base::Json::object();
  base::PutString(j, "version", d.Version);
  base::PutString(j, "os", d.OS);
  base::PutBool(j, "screen", d.Screen);
  base::PutBool(j, "control", d.Control);
  // Tests whether there is a result, not what it is: a false one is still written.
  if (d.InputWorks) base::PutBool(j, "input_works", *d.InputWorks);
  base::PutString(j, "probe", d.Probe);
  base::PutString(j, "account", d.Account, /*omitEmpty=*/true);
  base::DumpOptions opts;
  opts.html_escape = true;
  opts.trailing_newline = true;
  return base::DumpJson(j, opts);
}

// Fills the record from what it is handed and creates nothing on disk. A lone "--check-account"
// matches no branch and leaves with status 2, which Main replaces once it has an account answer.
diagnosis diagnose(const std::vector<std::string>& args, const std::string& configDir, bool screen,
                   bool control, const probeFunc& probe, const std::function<bool()>& inputWorks) {
  diagnosis d;
  d.record.Version = config::Version();
  d.record.OS = std::string(config::OS);
  d.record.Screen = screen;
  d.record.Control = control;
  // Stands unless a check below really runs, so it covers a wrong number of arguments and an
  // unusable folder.
  d.status = 2;
  if (args.size() != 1) return d;
  const std::string& sw = args[0];
  if (sw == "--diagnose") {
    d.status = 0;
  } else if (sw == "--check-input") {
    bool works = inputWorks();
    d.record.InputWorks = works;
    d.status = works ? 0 : 1;
  } else if (sw == "--probe-saved" || sw == "--probe-saved-id") {
    // The folder is empty when it could not be determined. Returning here leaves the probe member
    // at its initial value.
    if (configDir.empty() || configDir.front() != '/') return d;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kProbeDeadline);
    d.record.Probe = probe(ctx, config::JoinPath(configDir, profileName), sw == "--probe-saved-id");
    cancel();
    d.status = d.record.Probe == "found" ? 0 : 1;
  }
  return d;
}

// Goes in order: refuse a relative folder, create the profile, set the variables, then confirm
// them. Any failure returns an error, and the caller must not go on to use the profile.
base::Error configurePreview(const std::string& configDir) {
  if (configDir.empty() || configDir.front() != '/') return ErrRelativeConfigDir;
  std::string profile = config::JoinPath(configDir, profileName);
  if (auto err = base::fs::MkdirAll(profile, 0700); err) return err;
  // Changing the environment must not overlap with other threads reading it, so this belongs
  // before the tool or the interface starts.
  if (::setenv("VAVOZIRADAD_PROFILE_DIR", profile.c_str(), 1) != 0) {
    return base::Errno("setenv", {"VAVOZIRADAD_PROFILE_DIR"});
  }
  if (::setenv("VAVOZIRADAD_OPERATOR_ONLY", "1", 1) != 0) {
    return base::Errno("setenv", {"VAVOZIRADAD_OPERATOR_ONLY"});
  }
  // Reads the settings back through config, so a start that would use another folder stops here.
  if (!config::OperatorOnly() || config::Dir() != profile) return ErrNotIsolated;
  return {};
}

// Besides building the Env, this installs the process-wide desktop shell and two hooks, so it has
// effects even if the result is not used.
Env Defaults() {
  // The desktop shell of this system, read from the process's own arguments and environment.
  static platform::LinuxDesktopShell desktopShell(
      platform::LinuxDesktopShell::Places::FromProcess());
  platform::SetDesktopShell(&desktopShell);
  Env env;
  env.screenGranted = [] { return tcc::ScreenGranted(); };
  env.accessibilityGranted = [] { return tcc::AccessibilityGranted(); };
  env.inputWorks = [] { return platform::SystemPermissions().InputWorks(); };
  env.probe = [](const base::Context& ctx, const std::string& profile, bool byID) {
    return peer::ProbeSavedDesktop(ctx, profile, byID);
  };
  env.accountCheck = checkAccount;
  env.toolWants = [](const std::string& word) {
    for (const char* w : kToolWords) {
      if (word == w) return true;
    }
    return false;
  };
  // The folder is read when the tool runs, not when the Env is built, because configurePreview
  // sets it only in between.
  env.runTool = [](const std::vector<std::string>& args) {
    agentcli::App app;
    app.Folder = config::Dir();
    app.Version = config::Version();
    app.Start = agentcli::Start;
    return app.Main(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  };
  env.handOverHidden = [](const std::string& profile) {
    // Send returns an error on failure, so true means that a running interface took the message.
    return !instance::Send(profile, {std::string(instance::kHidden), ""});
  };
  env.markStartedAtSignIn = [] {
    // The current shell is fetched before the wrapper replaces it; the other way round, the
    // wrapper would forward to itself. It is static because the pointer stays in use after this
    // call.
    static markedStart shell(platform::SystemDesktopShell());
    platform::SetDesktopShell(&shell);
  };
  permissions::SetAgentBinaryFinder([] { return service::Default().AgentBinary(); });
  health::SetAgentRunningCheck([] { return service::Default().IsRunning(); });
  env.runInterface = [](const std::string& version) { return ui::Run(version); };
  return env;
}

int Main(const std::vector<std::string>& argv, const Env& env) {
  // Drops the program's name. An argv that is empty or holds only the name gives an empty list.
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  const std::string& version = config::Version();

  if (args.size() == 1 && args[0] == "--version") {
    std::string line = version + "\n";
    std::fwrite(line.data(), 1, line.size(), env.out);
    std::fflush(env.out);
    return 0;
  }

  // The usage, before anything else is looked at or started: with or without a display.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::string text = agentcli::UsageText();
    size_t n = std::fwrite(text.data(), 1, text.size(), env.out);
    // A short write and a failed flush both count, since buffered text may fail only when it is
    // flushed.
    return n == text.size() && std::fflush(env.out) == 0 ? 0 : 1;
  }

  // An error is kept for later instead of ending here, because the diagnostic switches still print
  // their record without a folder.
  auto [configDir, configErr] = config::UserConfigDir();

  if (!args.empty() && isDiagnosticSwitch(args[0])) {
    bool screen = env.screenGranted();
    bool control = env.accessibilityGranted();
    diagnosis d = diagnose(args, configErr ? std::string() : configDir, screen, control, env.probe,
                           env.inputWorks);
    // The order of the conditions matters: configurePreview comes last, so the profile is created
    // only for a lone account check with a known folder.
    if (args.size() == 1 && args[0] == "--check-account" && !configErr &&
        !configurePreview(configDir)) {
      d.record.Account = env.accountCheck();
      d.status = d.record.Account == "signed_in" ? 0 : 1;
    }
    std::string line = encodeDiagnostics(d.record);
    size_t n = std::fwrite(line.data(), 1, line.size(), env.out);
    if (n != line.size() || std::fflush(env.out) != 0) return 2;
    return d.status;
  }

  if (configErr) {
    desktoplog::Print(configErr.Message());
    return 1;
  }
  if (auto err = configurePreview(configDir); err) {
    desktoplog::Print(err.Message());
    return 1;
  }

  if (!args.empty() && env.toolWants(args[0])) return env.runTool(args);

  // The tool's start in the background: an interface that runs already keeps to itself.
  if (args.size() == 1 && args[0] == agentcli::HiddenStartArgument) {
    // Either function may be left empty in an Env. If no interface takes the message, this process
    // becomes the interface itself, marked so that its window stays hidden.
    if (env.handOverHidden && env.handOverHidden(config::Dir())) return 0;
    if (env.markStartedAtSignIn) env.markStartedAtSignIn();
  }

  return env.runInterface(version);
}

}  // namespace preview
