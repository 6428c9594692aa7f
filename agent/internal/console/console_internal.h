// Private parts of the console: the shell choice, the children's environment, starting a
// process and turning its end into an exit code.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/console/console.h"
#include "base/result.h"

namespace console {

int clampCols(int cols);
int clampRows(int rows);

// The shell for a value of SHELL: the value when it begins with "/", else the first of
// /bin/zsh and /bin/bash for which exists() holds, else /bin/sh.
std::string program(std::string_view shell, const std::function<bool(const std::string&)>& exists);
// The shell for this process's SHELL and file system.
std::string program();

// "LANG=en_US.UTF-8" when none of LC_ALL, LC_CTYPE and LANG has a non-empty value in env,
// else "".
std::string localeEntry(const std::vector<std::string>& env);
// env in its order without the entries beginning with "VAVOZIRADAD_", then add in its order.
// Each name appears once: a later entry replaces an earlier one of the same name.
std::vector<std::string> environment(const std::vector<std::string>& env,
                                     const std::vector<std::string>& add);
// This process's environment.
std::vector<std::string> processEnvironment();

// The user's home folder; "" when it cannot be determined.
std::string homeFolder();

// What to start. fds are the child's standard input, output and error (they may be the same
// descriptor). With session the child leads a new session whose controlling terminal is
// fds[0]; else it leads a new process group. An empty dir keeps the current folder.
struct spawnSpec {
  std::string path;
  std::vector<std::string> args;  // args[0] is the program's name for itself
  std::vector<std::string> env;
  std::string dir;
  int fds[3] = {-1, -1, -1};
  bool session = false;
};

// Starts the process and returns its id once it runs the program; a failure to change folder
// or to execute is reported here (and the failed child is reaped).
base::Result<pid_t> spawn(const spawnSpec& spec);

// Waits, without reaping, until the process has ended and returns its exit code. The process
// stays a zombie, so its id (and its process group's) cannot be taken by another process
// until reap.
int awaitEnd(pid_t pid);
void reap(pid_t pid);

// The exit code of a waitid result.
int exitCode(const siginfo_t& info);

// Reads an open descriptor to its end into out, and closes it. False when a read fails: a
// file under /proc of a process that ended after it was opened gives ESRCH.
bool readToEnd(int fd, std::string* out);

}  // namespace console
