// The TypeScript MCP SDK's client (node, tests/mcp_sdk) drives the real executable's "mcp"
// relay against the fake tool server on a real agent link.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/fakes/agent_tools.h"

// Serves a fake tool server from a temporary profile, runs a node script against the executable
// and checks three things: the exit status, the printed text and the server's own log. The server
// has to listen before the spawn and stay up until the child has ended. The child's output is read
// to its end first and its status collected afterwards.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;

TEST(SDKClient, DrivesTheRelayAgainstTheToolServer) {
  const std::string dir = VZ_SDK_TEST_DIR;
  ASSERT_TRUE(stdfs::exists(dir + "/node_modules/@modelcontextprotocol/sdk"))
      << "the SDK is not installed: scripts/install-deps runs npm ci in " << dir;

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/sdk-client-test-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  // The profile sits below root/xdg because the child gets root/xdg as its XDG_CONFIG_HOME, not
  // the profile's own path.
  std::string profile = root + "/xdg/com.orvu.zeduvor.preview";
  stdfs::create_directories(profile);
  ::setenv("VAVOZIRADAD_PROFILE_DIR", profile.c_str(), 1);
  ::setenv("VAVOZIRADAD_OPERATOR_ONLY", "1", 1);
  fakes::AgentTools tools({{"123456789012", "Studio", "macOS", "online", true, "connected"},
                           {"345678901234", "Laptop A", "", "", false, "none"},
                           {"456789012345", "Laptop B", "Windows", "online", false, "none"}});
  auto [listener, err] = tools.Listen(profile);
  ASSERT_FALSE(err) << err.Message();

  std::string script = dir + "/client.mjs";
  std::string binary = VZ_PREVIEW_BINARY;
  const char* path = std::getenv("PATH");
  std::vector<std::string> envText = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                      "HOME=" + root, "XDG_CONFIG_HOME=" + root + "/xdg"};
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"node", script, binary};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors share one pipe, so a failure message shows them together.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ASSERT_EQ(rc, 0) << "node is not installed";
  std::string text;
  char buf[4096];
  // Reading goes on until every write end is closed, which is why the parent closes its own first.
  // Waiting for the child before reading could hang: a full pipe would block its writes.
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("all passed"), std::string::npos) << text;

  auto log = tools.Log();
  // The script's success is its own claim; this entry shows that the list_devices call reached the
  // fake server.
  EXPECT_NE(std::find(log.begin(), log.end(), "Agent tool list_devices (sdk-test)"), log.end());
  // The listener was opened on the profile directory, so it goes before that directory is removed.
  listener.reset();
  ::unsetenv("VAVOZIRADAD_PROFILE_DIR");
  ::unsetenv("VAVOZIRADAD_OPERATOR_ONLY");
  stdfs::remove_all(root);
}

}  // namespace
