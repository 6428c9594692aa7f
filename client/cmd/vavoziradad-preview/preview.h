// The main routine of the executable: the version, the diagnostic switches, the isolation of
// the operator profile, the command-line tool and the interface.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace preview {

// The folder of the operator profile inside the user configuration folder.
inline constexpr const char* profileName = "com.orvu.zeduvor.preview";

inline const base::Error ErrRelativeConfigDir =
    base::NewError("preview requires an absolute user configuration directory");
inline const base::Error ErrNotIsolated = base::NewError("unable to isolate the preview profile");

// The record a diagnostic switch prints, in key order.
struct diagnostics {
  std::string Version;
  std::string OS;
  bool Screen = false;
  bool Control = false;
  std::optional<bool> InputWorks;  // "input_works", only for --check-input
  std::string Probe = "not_requested";
  std::string Account;  // omitted when empty
};

// One JSON line (with its line break), '<', '>' and '&' escaped.
std::string encodeDiagnostics(const diagnostics& d);

using probeFunc =
    std::function<std::string(const base::Context&, const std::string& profile, bool byID)>;

struct diagnosis {
  diagnostics record;
  int status = 2;
};

// Answers one diagnostic switch (args: the arguments after the program path).
diagnosis diagnose(const std::vector<std::string>& args, const std::string& configDir, bool screen,
                   bool control, const probeFunc& probe, const std::function<bool()>& inputWorks);

// Creates the operator profile in the configuration folder (0700) and announces it through
// VAVOZIRADAD_PROFILE_DIR and VAVOZIRADAD_OPERATOR_ONLY.
base::Error configurePreview(const std::string& configDir);

// What the main routine calls beyond its own steps. Each part has a default (see Defaults).
struct Env {
  std::function<bool()> screenGranted;
  std::function<bool()> accessibilityGranted;
  std::function<bool()> inputWorks;
  probeFunc probe;
  // The account check: "guest", "signed_in", "sign_in_again" or "unreachable".
  std::function<std::string()> accountCheck;
  // The command-line tool: whether a word is one of its commands, and its run.
  std::function<bool(const std::string&)> toolWants;
  std::function<int(const std::vector<std::string>& args)> runTool;
  // The tool's start in the background (HiddenStartArgument alone): handOverHidden asks the
  // interface that runs in the profile to stay as it is and answers whether one did; when none
  // did, markStartedAtSignIn makes the interface start as at sign-in, without its window.
  std::function<bool(const std::string& profile)> handOverHidden;
  std::function<void()> markStartedAtSignIn;
  // The interface; returns when the user quits, with the process's exit status.
  std::function<int(const std::string& version)> runInterface;
  FILE* out = stdout;
};

// The defaults also give the permission report and the health picture the background service
// manager's search for the service and its check of the running service.
Env Defaults();

// The main routine; returns the process's exit status.
int Main(const std::vector<std::string>& argv, const Env& env);

}  // namespace preview
