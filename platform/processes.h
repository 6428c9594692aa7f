// Processes, the user's background jobs and removal with administrator rights.
//
// Contract of Processes:
// - Find(name): the PIDs of this real user's processes whose executable has the file name
//   `name` (the file of the running executable, else the first argument's last part), in
//   increasing order. Zombies and the calling process are left out. Process names cut by the
//   system (15 bytes on Linux) do not matter: the whole file name is compared.
// - Signal(pid, sig): true when the signal was sent.
// - StartDetached(start): starts the program (argv[0] is its path, no search) in a new session
//   of its own, never as a child of the caller (so nothing has to wait for it and it never
//   stays a zombie), in `workingDir`, with its standard input on /dev/null, its standard
//   output and error appended to `logPath` (created 0644) or on /dev/null when that is empty
//   or cannot be opened, no other descriptor and default signal handling. Returns when the
//   program runs (its exec succeeded); a program that cannot be started is the error.
// - Run(argv): runs a program to its end, looked up on PATH, without a shell, its input on
//   /dev/null; its exit status (128 + the signal when a signal ended it) and both output
//   streams together. An error only when it could not be started.
//
// ServiceJobs: the user's background job of an older installation, by its launchd label.
// - StopAndDisable(label): stops it and switches it off, when it is present; results are not
//   reported. RemoveDefinition(label): removes its definition file.
//
// AdminRemover: Remove(path) removes the path and everything below it with administrator
// rights, the system asking the user; the runner's result.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

struct DetachedStart {
  std::vector<std::string> argv;
  std::string logPath;
  std::string workingDir = "/";
};

struct RunResult {
  int status = 0;
  std::string output;
};

class Processes {
 public:
  virtual ~Processes() = default;
  virtual std::vector<int> Find(const std::string& name) = 0;
  virtual bool Signal(int pid, int sig) = 0;
  virtual base::Error StartDetached(const DetachedStart& start) = 0;
  virtual base::Result<RunResult> Run(const std::vector<std::string>& argv) = 0;
};

class ServiceJobs {
 public:
  virtual ~ServiceJobs() = default;
  virtual void StopAndDisable(const std::string& label) = 0;
  virtual void RemoveDefinition(const std::string& label) = 0;
};

class AdminRemover {
 public:
  virtual ~AdminRemover() = default;
  virtual base::Result<RunResult> Remove(const std::string& path) = 0;
};

// Linux: /proc, fork and exec.
Processes& SystemProcesses();
// The running program's absolute path, links resolved ("" when unknown); after the program was
// replaced on disk, the path of its new form.
std::string RunningExecutable();
// Linux: systemd user units "<label>.service" in `userConfigDir`/systemd/user, stopped and
// disabled with "systemctl --user" only when the unit file is there.
std::unique_ptr<ServiceJobs> NewServiceJobs(Processes& procs, std::string userConfigDir);
// Linux: "pkexec /bin/rm -rf -- PATH", an argument list.
std::unique_ptr<AdminRemover> NewAdminRemover(Processes& procs);

}  // namespace platform
