// Processes on Linux with real programs: the process table, detached starts, runs, and the
// command lines of the background-job and administrator-removal backends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "platform/processes.h"

// Runs the process layer against real programs. Each test gets its own temporary folder, fills it
// with scripts or a renamed copy of sleep, and checks what the process table, a log file or an
// exit status shows afterwards. The tests of the systemctl and pkexec backends put that folder at
// the front of PATH, so a script of the same name is found first and writes its arguments to a
// file that the test reads back. Teardown ends leftover sleepers, restores PATH and deletes the
// folder, in that order.
extern char** environ;

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's with the name it made, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/processes-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    // Detached sleepers live on for 30 seconds by themselves, so a test that stops at a failed
    // ASSERT would leave them running.
    for (int pid : procs().Find(longName_)) procs().Signal(pid, SIGKILL);
    ::setenv("PATH", oldPath_.c_str(), 1);
    stdfs::remove_all(dir_);
  }
  Processes& procs() { return SystemProcesses(); }

  // A copy of sleep under a name longer than the kernel's 15-byte process name.
  std::string sleeper() {
    std::string path = dir_ + "/" + longName_;
    // The copy keeps the permission bits, so it can be run. copy_file throws when the target
    // exists, so call this once per test.
    stdfs::copy_file("/bin/sleep", path);
    return path;
  }
  void script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream closes the file at the end of this statement; a script still open for
    // writing could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  std::string read(const std::string& name) { return base::fs::ReadFile(dir_ + "/" + name).value; }
  // A signal is delivered asynchronously, so this polls: 100 rounds of 20 ms, about 2 seconds,
  // before it gives up.
  bool waitGone(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      if (procs().Find(name).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The tests run in a process table of their own (process_table_main.cpp); the test
  // process's number in the name keeps test processes apart where that table cannot be made.
  const std::string longName_ = "VZProcessesTestSleeper" + std::to_string(::getpid());
  std::string dir_;
  std::string oldPath_;
};

TEST_F(ProcessesTest, FindsByTheWholeExecutableNameAndSignals) {
  std::string prog = sleeper();
  ASSERT_TRUE(procs().Find(longName_).empty());
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the program was
  // started.
  ASSERT_FALSE(procs().StartDetached({{prog, "30"}, "", "/"}));
  ASSERT_FALSE(procs().StartDetached({{prog, "30"}, "", "/"}));
  // There is no polling here: a start must not return before the new process can be found under
  // its own name.
  auto pids = procs().Find(longName_);
  ASSERT_EQ(pids.size(), 2u);
  // Neither the name the kernel keeps (its first 15 bytes) nor a shorter prefix matches.
  EXPECT_TRUE(procs().Find(longName_.substr(0, 15)).empty());
  EXPECT_TRUE(procs().Find(longName_.substr(0, 14)).empty());
  EXPECT_TRUE(procs().Find("sleep").size() < 100);  // other processes are not ours
  for (int pid : pids) EXPECT_TRUE(procs().Signal(pid, SIGTERM));
  EXPECT_TRUE(waitGone(longName_));
}

TEST_F(ProcessesTest, ZombiesDoNotCount) {
  std::string prog = sleeper();
  pid_t pid;
  std::vector<std::string> args{prog, "0"};
  char* argv[] = {args[0].data(), args[1].data(), nullptr};
  // Spawned directly and not through StartDetached, because waitid only accepts the caller's own
  // children.
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
  // Wait for its end without reaping it: it stays a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(procs().Find(longName_).empty());
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ProcessesTest, DetachedStartGetsAFreshSessionAndOnlyItsThreeStreams) {
  // In /proc/PID/stat, field 4 is the parent and field 6 the session. Splitting at blanks works
  // because the shell's name, field 2, contains none.
  std::string body =
      "echo out\necho err >&2\n"
      "read line && echo \"input: $line\"\n"
      // Straight into the log: a pipe here would be the shell's own descriptor while ls looks.
      "ls /proc/$$/fd\n"
      "set -- $(cat /proc/$$/stat)\necho \"session $6 parent $4\"\n"
      "pwd\n";
  // A descriptor of the caller that must not reach the program.
  int leak = ::open("/dev/null", O_RDONLY);
  // Text already in the log shows whether the start appends to it or truncates it.
  ASSERT_FALSE(base::fs::WriteFile(dir_ + "/log", "before\n"));
  ASSERT_FALSE(procs().StartDetached({{"/bin/sh", "-c", body}, dir_ + "/log", dir_}));
  ::close(leak);
  std::string log;
  // Waits up to 10 seconds (500 times 20 ms). pwd runs last, so once the folder's path shows up
  // the lines before it are there too.
  for (int i = 0; i < 500 && log.find(dir_) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = read("log");
  }
  // 7 + 4 + 4 = 15 characters: the old text, then standard output and standard error in the order
  // they were written.
  EXPECT_EQ(log.substr(0, 15), "before\nout\nerr\n") << log;
  // The read must meet the end of input at once, so its echo never runs.
  EXPECT_EQ(log.find("input:"), std::string::npos) << log;
  // A descriptor inherited from the test would add a line between 2 and the session.
  EXPECT_NE(log.find("\nerr\n0\n1\n2\nsession "), std::string::npos) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("session ([0-9]+) parent ([0-9]+)"))) << log;
  EXPECT_NE(std::stoi(m[1]), int(::getsid(0)));
  EXPECT_NE(std::stoi(m[2]), int(::getpid()));
  EXPECT_NE(log.find(dir_ + "\n"), std::string::npos);
}

TEST_F(ProcessesTest, FailedStartsAreReported) {
  base::Error err = procs().StartDetached({{dir_ + "/missing"}, "", "/"});
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  // script() makes the file executable and the chmod below takes that away, so the file exists but
  // cannot be run.
  script("noexec", "exit 0\n");
  ::chmod((dir_ + "/noexec").c_str(), 0644);
  if (::geteuid() != 0) {
    EXPECT_TRUE(
        base::Is(procs().StartDetached({{dir_ + "/noexec"}, "", "/"}), base::ErrPermission));
  }
  EXPECT_TRUE(procs().StartDetached({{"/bin/true"}, "", dir_ + "/no-such-folder"}));
}

TEST_F(ProcessesTest, RunGivesStatusAndOutput) {
  script("three", "echo hello\necho oops >&2\nexit 3\n");
  ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  auto [r, err] = procs().Run({"three"});
  ASSERT_FALSE(err) << err.Message();
  // A non-zero exit is a result and not an error; err is kept for programs that could not be run,
  // as in the last check.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "hello\noops\n");
  auto [r2, err2] = procs().Run({"sh", "-c", "kill -TERM $$"});
  ASSERT_FALSE(err2);
  // A program ended by a signal is reported the way a shell does it: 128 + 15 = 143 for SIGTERM.
  EXPECT_EQ(r2.status, 128 + SIGTERM);
  EXPECT_TRUE(procs().Run({"vz-no-such-program"}).err);
}

TEST_F(ProcessesTest, ServiceJobsCallSystemctlOnlyForAPresentUnit) {
  script("systemctl", "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n");
  ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  std::string config = dir_ + "/config";
  auto jobs = NewServiceJobs(procs(), config);
  // No unit file exists yet, so the script must not run and its calls file must not appear.
  jobs->StopAndDisable("com.orvu.zeduvor.agent");
  EXPECT_FALSE(base::fs::Exists(dir_ + "/calls").value);
  ASSERT_FALSE(base::fs::MkdirAll(config + "/systemd/user"));
  ASSERT_FALSE(base::fs::WriteFile(config + "/systemd/user/com.orvu.zeduvor.agent.service", "x"));
  jobs->StopAndDisable("com.orvu.zeduvor.agent");
  // The exact match also fixes the order, stop before disable, and one call for each.
  EXPECT_EQ(read("calls"),
            "--user stop com.orvu.zeduvor.agent.service\n"
            "--user disable com.orvu.zeduvor.agent.service\n");
  jobs->RemoveDefinition("com.orvu.zeduvor.agent");
  EXPECT_FALSE(base::fs::Exists(config + "/systemd/user/com.orvu.zeduvor.agent.service").value);
}

TEST_F(ProcessesTest, AdminRemovalPassesThePathAsOneArgument) {
  // Each argument is printed in its own brackets, so a path split at its blanks would show up as
  // extra pairs.
  script("pkexec",
         "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
         "echo denied; exit 126\n");
  ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  auto remover = NewAdminRemover(procs());
  // Quotes, blanks, a command substitution and a semicolon would each change the command if a
  // shell read the path.
  std::string path = "/Applications/it's \"x\" $(touch y); ORVU ZEDUVOR.app";
  auto [r, err] = remover->Remove(path);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.status, 126);
  EXPECT_EQ(r.output, "denied\n");
  EXPECT_EQ(read("args"), "[/bin/rm][-rf][--][" + path + "]");
}

}  // namespace
}  // namespace platform
