// Starting the application in the background: this executable again, in a session of its own.
#include <unistd.h>
#include <climits>

#include "client/internal/agentcli/agentcli.h"
#include "platform/processes.h"

namespace agentcli {

base::Error Start() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Errno("readlink", {"/proc/self/exe"});
  std::string exe(buf, size_t(n));
  // A program replaced since it started (an update) is started in its new form.
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() &&
      exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
    exe.resize(exe.size() - deleted.size());
  }
  return startHidden(exe);
}

base::Error startHidden(const std::string& program) {
  return platform::SystemProcesses().StartDetached({{program, HiddenStartArgument}, "", "/"});
}

}  // namespace agentcli
