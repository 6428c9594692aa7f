// Starting the application in the background: this executable again, in a session of its own.
#include <unistd.h>
#include <climits>

#include "client/internal/agentcli/agentcli.h"
#include "platform/processes.h"

namespace agentcli {

base::Error Start() {
  std::string exe = platform::RunningExecutable();
  if (exe.empty()) return base::Errno("readlink", {"/proc/self/exe"});
  return startHidden(exe);
}

base::Error startHidden(const std::string& program) {
  return platform::SystemProcesses().StartDetached({{program, HiddenStartArgument}, "", "/"});
}

}  // namespace agentcli
