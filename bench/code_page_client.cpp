// The benchmark's X client (see code_page.h) as a process of its own:
//   code_page_client DISPLAY SECONDS
// Shows the page at 60 frames a second for SECONDS or until SIGTERM. Prints "ready" once the
// first frame is on the screen, and at the end one "drawn FRAME NS SHOWN" line per frame drawn
// (NS: when its drawing went to the server, SHOWN: when the server had done it, 0 if never known;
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
int64_t nsOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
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
  struct frameTimes {
    uint32_t n;
    int64_t drawn, shown;
  };
  std::vector<frameTimes> drawn;
  drawn.reserve(1 << 16);
  std::string why;
  bool ok = bench::ShowCodePage(
      argv[1], 60, std::chrono::seconds(std::atoi(argv[2])), &stopping,
      [&](uint32_t n, std::chrono::steady_clock::time_point at) {
        if (drawn.empty()) {
          std::printf("ready\n");
          std::fflush(stdout);
        }
        drawn.push_back({n, nsOf(at), 0});
      },
      &why,
      [&](uint32_t n, std::chrono::steady_clock::time_point at) {
        if (!drawn.empty() && drawn.back().n == n) drawn.back().shown = nsOf(at);
      });
  if (!ok) std::fprintf(stderr, "code_page_client: %s\n", why.c_str());
  for (auto& f : drawn)
    std::printf("drawn %u %lld %lld\n", f.n, (long long)f.drawn, (long long)f.shown);
  std::printf("end\n");
  return ok ? 0 : 1;
}
