// The program as a user runs it: it makes its certificate, prints its pin, answers a client
// that pins it, and ends on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "base/fs.h"
#include "tests/coordinator/coordinator.h"

// Starts the built program as a child process with its standard output on a pipe and checks it
// from outside. One test walks through its life in order: a first start in an empty directory, a
// client exchange, a stop by signal, a second start on the same files and a call with wrong
// arguments. The later steps depend on the directory and the pin left by the first.
extern char** environ;

namespace {

struct running {
  pid_t pid = -1;
  std::vector<std::string> lines;
  int status = -1;
};

// Starts the program and reads its output up to the pin line (or its end).
running start(const std::vector<std::string>& args) {
  running r;
  int out[2];
  if (pipe(out) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  std::string bin = VZ_COORDINATOR_BINARY;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&r.pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must be closed, or reading would never reach the end of the
  // output after the child exits.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[1024];
  while (r.pid > 0 && fgets(line, sizeof line, f)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    r.lines.push_back(s);
    // The program keeps running after this line with its output open, so another read would block.
    if (s.rfind("key pin: ", 0) == 0) break;
  }
  fclose(f);
  return r;
}

TEST(CoordinatorBinary, MakesItsCertificatePrintsThePinAndAnswers) {
  char tmpl[] = "/tmp/vz-coordbin-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::mt19937 rng(std::random_device{}());
  running r;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5; attempt++) {
    // Gives a port from 20000 to 59999. If it is taken, the program ends without printing a pin,
    // and the loop reaps it and tries another.
    port = uint16_t(20000 + rng() % 40000);
    r = start({"127.0.0.1:" + std::to_string(port), dir + "/cert.pem", dir + "/key.pem"});
    if (r.pid > 0 && !r.lines.empty() && r.lines.back().rfind("key pin: ", 0) == 0) break;
    if (r.pid > 0) waitpid(r.pid, nullptr, 0);
    r.pid = -1;
  }
  ASSERT_GT(r.pid, 0) << "the coordinator did not start";
  ASSERT_GE(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0].rfind("made a new certificate", 0), 0u) << r.lines[0];
  // The prefix "key pin: " is 9 characters long.
  std::string pin = r.lines.back().substr(9);
  EXPECT_EQ(pin.size(), 39u) << pin;

  // A client that pins the printed key reaches it.
  auto [own, perr] = rendezvous::ParseOwn("127.0.0.1:" + std::to_string(port), pin);
  ASSERT_FALSE(perr) << perr.Message();
  auto [ep, rerr] = own.Resolve(base::Background());
  ASSERT_FALSE(rerr);
  int fd = quic::OpenUDPSocket(quic::Addr::FromIP("127.0.0.1", 0).value).value;
  auto tr = quic::Transport::New(fd, true).value;
  rendezvous::Request probe;
  probe.Action = "probe";
  probe.Locator = rendezvous::Locator("123456789012");
  // Nobody registered this locator, so this particular error proves that the request reached the
  // coordinator and its answer came back.
  EXPECT_TRUE(base::Is(ep.Exchange(base::Background(), tr, nullptr, nullptr, probe).err,
                       rendezvous::ErrNotRegistered));
  (void)tr->Close();

  kill(r.pid, SIGTERM);
  int st = 0;
  waitpid(r.pid, &st, 0);
  // A normal exit with 0 shows that the program took the signal itself and was not killed by it.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  // The second start loads the same files: the same pin.
  for (int attempt = 0; attempt < 5; attempt++) {
    port = uint16_t(20000 + rng() % 40000);
    r = start({"127.0.0.1:" + std::to_string(port), dir + "/cert.pem", dir + "/key.pem"});
    if (r.pid > 0 && !r.lines.empty() && r.lines.back().rfind("key pin: ", 0) == 0) break;
    if (r.pid > 0) waitpid(r.pid, nullptr, 0);
    r.pid = -1;
  }
  ASSERT_GT(r.pid, 0);
  EXPECT_EQ(r.lines.back().substr(9), pin);
  kill(r.pid, SIGTERM);
  waitpid(r.pid, nullptr, 0);

  // Wrong arguments: usage and a non-zero exit.
  r = start({"only-one"});
  // The usage text goes to standard error, so the pipe ends without a line and start returns once
  // the child has exited.
  int bad = 0;
  waitpid(r.pid, &bad, 0);
  EXPECT_TRUE(WIFEXITED(bad) && WEXITSTATUS(bad) == 2);
  (void)base::fs::RemoveAll(dir);
}

}  // namespace
