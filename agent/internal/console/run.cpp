#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/internal/console/console.h"
#include "agent/internal/console/console_internal.h"

namespace console {

namespace {

// How long the copying may go on after the command has ended.
constexpr auto drainFor = std::chrono::seconds(2);
constexpr size_t copyBlock = 32768;

const base::Error errWait = base::NewError("waiting for the command failed");

// The command's process group, killed when the context ends. The shell is reaped only at
// the end of Run, so until then the group's id stays its own.
struct group {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;

  void kill() {
    std::lock_guard<std::mutex> l(mu);
    if (!reaped) ::kill(-pid, SIGKILL);
  }
  void reapNow() {
    std::lock_guard<std::mutex> l(mu);
    reap(pid);
    reaped = true;
  }
};

// The threads that copy the command's input and outputs.
class copying {
 public:
  copying() : stopFd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~copying() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  bool ok() const { return stopFd_ >= 0; }

  void output(int fd, base::Writer* w) {
    start([this, fd, w] { copyOut(fd, w); });
  }
  void input(base::Reader* r, int fd) {
    start([this, r, fd] { copyIn(r, fd); });
  }

  // Waits until every copy has finished or until the time; true when they all finished.
  bool waitUntil(base::TimePoint until) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, until, [&] { return running_ == 0; });
  }

  // Makes the copies stop at their next wait on a descriptor.
  void stop() {
    stopped_.store(true);
    uint64_t one = 1;
    ssize_t n = ::write(stopFd_, &one, sizeof one);
    (void)n;
  }

  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  base::Error err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

 private:
  void start(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++running_;
    }
    threads_.emplace_back([this, f = std::move(f)] {
      f();
      std::lock_guard<std::mutex> l(mu_);
      --running_;
      cv_.notify_all();
    });
  }

  void fail(base::Error e) {
    if (stopped_.load()) return;  // errors of the stop itself are not the command's
    std::lock_guard<std::mutex> l(mu_);
    if (!err_) err_ = std::move(e);
  }

  // Waits until fd is ready; false when stopped.
  bool await(int fd, short events) {
    struct pollfd fds[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (fds[1].revents & POLLIN) == 0;
    }
  }

  void copyOut(int fd, base::Writer* w) {
    std::vector<uint8_t> buf(copyBlock);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        if (auto r = w->Write(base::ByteView(buf.data(), size_t(n))); r.err) {
          fail(r.err);
          break;
        }
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!await(fd, POLLIN)) break;
        continue;
      }
      fail(base::Errno("read command output"));
      break;
    }
    // Closing also tells a command that still writes that nobody reads any more.
    ::close(fd);
  }

  void copyIn(base::Reader* r, int fd) {
    // A write into a pipe whose reader has gone raises SIGPIPE in the writing thread: keep it
    // pending here and take it back, and see EPIPE instead.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

    std::vector<uint8_t> buf(copyBlock);
    bool open = true;
    while (open) {
      auto [n, err] = r->Read(base::MutableByteView(buf.data(), buf.size()));
      size_t done = 0;
      while (open && done < n) {
        ssize_t w = ::write(fd, buf.data() + done, n - done);
        if (w >= 0) {
          done += size_t(w);
        } else if (errno == EINTR) {
        } else if (errno == EAGAIN) {
          open = await(fd, POLLOUT);
        } else {
          // EPIPE: the command does not read its input any more, which is not a failure.
          if (errno == EPIPE) {
            struct timespec zero {};
            sigtimedwait(&pipeSet, nullptr, &zero);
          } else {
            fail(base::Errno("write command input"));
          }
          open = false;
        }
      }
      if (err) {
        if (!base::Is(err, base::ErrEOF)) fail(err);
        break;
      }
    }
    ::close(fd);  // the command sees the end of its input
  }

  int stopFd_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  base::Error err_;
  std::vector<std::thread> threads_;
};

struct fdPair {
  int fd[2] = {-1, -1};
  ~fdPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  int take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

}  // namespace

base::Result<int> Run(const base::Context& ctx, const std::string& line, const std::string& folder,
                      base::Reader* input, base::Writer* output, base::Writer* errorOutput) {
  if (ctx.IsDone()) return {-1, ctx.Cause()};

  spawnSpec spec;
  spec.path = program();
  spec.args = {spec.path, "-l", "-c", line};
  auto env = processEnvironment();
  std::vector<std::string> add;
  if (auto locale = localeEntry(env); !locale.empty()) add.push_back(locale);
  add.push_back("TERM=dumb");
  spec.env = environment(env, add);
  spec.dir = folder.empty() ? homeFolder() : folder;

  // The child's ends, and ours. What is absent is the null device for the child.
  fdPair null, in, out, errOut;
  null.fd[0] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null.fd[0] < 0) return {-1, base::Errno("open", {"/dev/null"})};
  auto makePipe = [](fdPair& p) -> base::Error {
    if (::pipe2(p.fd, O_CLOEXEC) != 0) return base::Errno("pipe");
    return base::Error();
  };
  if (input) {
    if (auto e = makePipe(in); e) return {-1, e};
  }
  if (output) {
    if (auto e = makePipe(out); e) return {-1, e};
  }
  if (errorOutput) {
    if (auto e = makePipe(errOut); e) return {-1, e};
  }
  spec.fds[0] = input ? in.fd[0] : null.fd[0];
  spec.fds[1] = output ? out.fd[1] : null.fd[0];
  spec.fds[2] = errorOutput ? errOut.fd[1] : null.fd[0];

  copying copies;
  if (!copies.ok()) return {-1, base::Errno("eventfd")};

  auto [pid, err] = spawn(spec);
  if (err) return {-1, err};
  auto g = std::make_shared<group>();
  g->pid = pid;
  base::StopFunc stopKill = base::AfterFunc(ctx, [g] { g->kill(); });

  // Only our ends stay open here.
  ::close(in.take(0));
  ::close(out.take(1));
  ::close(errOut.take(1));
  auto ours = [](fdPair& p, int i) {
    int f = p.take(i);
    ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
    return f;
  };
  if (input) copies.input(input, ours(in, 1));
  if (output) copies.output(ours(out, 0), output);
  if (errorOutput) copies.output(ours(errOut, 0), errorOutput);

  int code = awaitEnd(pid);
  bool drained = !copies.waitUntil(base::SteadyClock::now() + drainFor);
  if (drained) {
    copies.stop();
    if (auto* c = dynamic_cast<base::Closer*>(input)) (void)c->Close();
  }
  copies.join();
  stopKill();
  g->reapNow();

  if (ctx.IsDone()) return {-1, ctx.Cause()};
  if (code < 0) return {-1, errWait};
  if (code == 0) {
    if (auto e = copies.err(); e) return {-1, e};
  }
  return code;
}

}  // namespace console
