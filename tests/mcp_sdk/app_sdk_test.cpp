// The TypeScript MCP SDK's client (node, tests/mcp_sdk) drives the real executable's "mcp"
// relay against the application's own tool server, whose session runs against a host engine
// on loopback.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "client/internal/config/config.h"
#include "client/internal/ui/testing/agent_world.h"

// Runs a node script as a child process against a tool world that lives in this test's own
// process. The world comes first, then a folder with one file in it and a config directory linked
// to the world's profile, and only then the spawn. While the child runs, the test keeps pumping
// the world instead of blocking. The verdict comes from the child's exit status and from its log.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;

TEST(SDKAppClient, DrivesTheApplicationsToolServer) {
  const std::string dir = VZ_SDK_TEST_DIR;
  ASSERT_TRUE(stdfs::exists(dir + "/node_modules/@modelcontextprotocol/sdk"))
      << "the SDK is not installed: scripts/install-deps runs npm ci in " << dir;
  ui::testing::agentWorld w;
  ASSERT_FALSE(w.connectError) << w.connectError.Message();
  std::string folder = w.folder + "/listed";
  stdfs::create_directories(folder);
  std::ofstream(folder + "/note.txt") << "hello";

  // The executable finds the profile under XDG_CONFIG_HOME, as the interface's own start does.
  std::string xdg = w.h->profile() + "-xdg";
  stdfs::create_directories(xdg);
  stdfs::create_directory_symlink(config::Dir(), xdg + "/com.orvu.zeduvor.preview");
  std::string out = w.h->profile() + "-node.log";
  const char* path = std::getenv("PATH");
  std::vector<std::string> envText = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                      "HOME=" + w.h->profile(), "XDG_CONFIG_HOME=" + xdg,
                                      "VAVOZIRADAD_PROFILE_DIR=" + config::Dir()};
  // These pointers aim into the strings of envText, so that vector must stay alive and unchanged
  // until the spawn; the null entry ends the array.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"node", dir + "/app_client.mjs", VZ_PREVIEW_BINARY,
                                   ui::testing::agentWorld::saved, folder};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so descriptor 1 is already the log here and
  // errors land in it too.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0) << "node is not installed";
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so the
  // world is pumped between polls.
  bool ended = w.pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                           std::chrono::seconds(100));
  // After a timeout the child is still unreaped; the blocking wait follows the kill, and ended
  // stays false, so the test still fails.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  EXPECT_NE(text.str().find("all passed"), std::string::npos) << text.str();
}

}  // namespace
