/*
 * Checks the order in which tool programs are tried and how names are found on PATH, using small
 * shell scripts in place of real desktop programs. Each test owns a fakePath, which swaps PATH for
 * a temporary folder and restores it at the end. The scripts append their calls to one log, and
 * the tests compare it with the expected sequence.
 */
#include "platform/system_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/linux/spawn.h"

namespace platform {
namespace {

// A folder of stand-in programs put first on PATH for the test's life.
class fakePath {
 public:
  // PATH becomes this folder alone, so programs installed on the machine cannot be picked up. The
  // scripts still run because they name /bin/sh in full and echo is built into the shell.
  fakePath() {
    char t[] = "/tmp/system-tools-XXXXXX";
    dir_ = ::mkdtemp(t);
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~fakePath() {
    ::setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // A program that notes its name and arguments in the log, then exits with the status.
  void program(const std::string& name, int status) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho " << name << " \"$@\" >> " << log() << "\nexit "
                        << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string log() const { return dir_ + "/calls.log"; }
  std::string calls() const {
    std::ifstream in(log());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, old_;
};

TEST(SystemTools, TriesTheInstalledProgramsInOrder) {
  fakePath path;
  auto tools = NewSystemTools();
  EXPECT_FALSE(tools->Open("sound")) << "nothing installed";

  // The settings program fails (another desktop), the mixer starts.
  path.program("gnome-control-center", 1);
  path.program("pavucontrol", 0);
  EXPECT_TRUE(tools->Open("sound"));
  // Open waits for each script to exit, so its line is already in the log when the call returns.
  EXPECT_EQ(path.calls(), "gnome-control-center sound\npavucontrol\n");

  path.program("gnome-screenshot", 0);
  EXPECT_TRUE(tools->Open("capture"));
  EXPECT_FALSE(tools->Open("printers")) << "the only installed printer tool fails";
  // An unknown name falls back to the settings list, where gnome-control-center runs without
  // arguments and exits with 1.
  EXPECT_FALSE(tools->Open("anything else"));
  EXPECT_EQ(path.calls(),
            "gnome-control-center sound\npavucontrol\ngnome-screenshot --interactive\n"
            "gnome-control-center printers\ngnome-control-center\n");
}

TEST(SystemTools, FindProgram) {
  fakePath path;
  path.program("tool", 0);
  EXPECT_EQ(FindProgram("tool"), path.dir() + "/tool");
  EXPECT_EQ(FindProgram("missing"), "");
  EXPECT_EQ(FindProgram(path.dir() + "/tool"), path.dir() + "/tool");
  // A folder passes the X_OK check, so it is the regular-file test that rejects it.
  EXPECT_EQ(FindProgram(path.dir()), "") << "a folder is no program";
}

}  // namespace
}  // namespace platform
