// A stand-in for the background service in the manager's tests. It prints "started" and its
// arguments, then runs until SIGTERM. VZ_TEST_SERVICE chooses other ways: "exit" ends at once,
// "stubborn" ends 2 seconds after the first SIGTERM, "deaf" ignores SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  std::printf("started");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  std::fflush(stdout);
  const char* mode = std::getenv("VZ_TEST_SERVICE");
  std::string m = mode ? mode : "";
  if (m == "exit") return 0;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  while (true) {
    int sig = 0;
    sigwait(&term, &sig);
    if (m == "deaf") continue;
    if (m == "stubborn") std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
  }
}
