// The exported entry that the native host calls on the process's first thread.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/vavoziradad-preview/preview.h"

namespace {

// The toolkit's main task: the thread that runs its event loop and its main-thread hand-off.
std::atomic<std::thread::id> toolkitMainThread{};

bool onProcessMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

[[noreturn]] void refuseThread() {
  // Ends at once: other threads may be running, so no exit handlers run.
  std::fputs("ORVU ZEDUVOR needs the AppKit main thread\n", stderr);
  std::fflush(stderr);
  ::_exit(2);
}

}  // namespace

// Records the calling thread as the toolkit's main thread and answers whether it is.
bool AttachAppleMainThread() {
  toolkitMainThread.store(std::this_thread::get_id());
  return toolkitMainThread.load() == std::this_thread::get_id();
}

extern "C" __attribute__((visibility("default"))) void JQDesktop(int argc, char** argv) {
  // The calling thread stays bound to this call until the main routine returns.
  if (!onProcessMainThread()) refuseThread();
  if (!AttachAppleMainThread()) refuseThread();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  int status = preview::Main(args, preview::Defaults());
  if (status != 0) {
    std::fflush(nullptr);
    std::exit(status);
  }
}
