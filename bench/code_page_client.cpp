// The benchmark's X client (see code_page.h) as a process of its own:
//   code_page_client DISPLAY SECONDS
// Shows the page at 60 frames a second for SECONDS or until SIGTERM. Prints "ready" once the
// first frame is on the screen, and at the end one "drawn FRAME NS" line per frame drawn (NS:
// the steady clock's nanoseconds, the clock every process of the benchmark shares), then "end".
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/code_page.h"

namespace {
std::atomic<bool> stopping{false};
void onTerm(int) { stopping = true; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: code_page_client DISPLAY SECONDS\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::vector<std::pair<uint32_t, int64_t>> drawn;
  drawn.reserve(1 << 16);
  std::string why;
  bool ok = bench::ShowCodePage(
      argv[1], 60, std::chrono::seconds(std::atoi(argv[2])), &stopping,
      [&](uint32_t n, std::chrono::steady_clock::time_point at) {
        if (drawn.empty()) {
          std::printf("ready\n");
          std::fflush(stdout);
        }
        drawn.push_back(
            {n,
             std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()});
      },
      &why);
  if (!ok) std::fprintf(stderr, "code_page_client: %s\n", why.c_str());
  for (auto [n, at] : drawn) std::printf("drawn %u %lld\n", n, (long long)at);
  std::printf("end\n");
  return ok ? 0 : 1;
}
