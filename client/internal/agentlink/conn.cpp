// TCP connections with deadlines. A waiting call polls the socket together with a wake
// descriptor of its own thread; Close and every deadline change write to the wake descriptors
// of the calls waiting at that moment, which then look at the new state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "client/internal/agentlink/agentlink.h"

namespace agentlink {

namespace {

// One wake descriptor per thread, made on first use.
struct threadWake {
  int fd = -1;
  // Non-blocking matters on both sides: the draining loop in waitFor ends when the counter is
  // empty, and wake never stalls on a full counter while it holds mu_. If eventfd fails, fd stays
  // -1 and waitFor reports it.
  threadWake() { fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~threadWake() {
    if (fd >= 0) ::close(fd);
  }
};

// One descriptor per thread is enough because a thread waits in one call at a time, whichever
// connection that is.
int wakeFD() {
  thread_local threadWake w;
  return w.fd;
}

// Zero stands for "no deadline" in the atomics, so a default time point clears one.
int64_t ticks(base::TimePoint t) {
  return t == base::TimePoint{} ? 0 : t.time_since_epoch().count();
}

// Milliseconds until the deadline for poll: -1 without one, 0 when it has passed.
int pollTimeout(int64_t deadline) {
  if (deadline == 0) return -1;
  auto left = base::TimePoint(base::Duration(deadline)) - base::SteadyClock::now();
  if (left <= base::Duration::zero()) return 0;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and waitFor would spin until the
  // deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A wait cut to INT_MAX does no harm in waitFor, which works out the rest on its next round.
  return int(std::min<int64_t>(ms, INT_MAX));
}

bool passed(int64_t deadline) {
  return deadline != 0 && base::SteadyClock::now() >= base::TimePoint(base::Duration(deadline));
}

std::string sockAddress(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0 || a.sin_family != AF_INET) return {};
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

Conn::Conn(int fd) : fd_(fd) {}

// The descriptor is closed here and not in Close, so its number can't be reused while another call
// is still polling or reading it.
Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::wake() {
  // Held during the writes too: a waiter must take mu_ to remove its descriptor before it returns,
  // so its thread can't end and close that descriptor under the write.
  std::lock_guard l(mu_);
  uint64_t one = 1;
  for (int w : waiters_) {
    ssize_t n = ::write(w, &one, sizeof one);
    (void)n;  // a full counter is awake anyway
  }
}

// Success means only that the socket is worth another try. Read and Write then repeat their system
// call, which yields the data or the actual error.
base::Error Conn::waitFor(short events, const std::atomic<int64_t>& deadline) {
  int w = wakeFD();
  if (w < 0) return base::Errno("eventfd");
  {
    std::lock_guard l(mu_);
    waiters_.push_back(w);
  }
  base::Error err;
  while (true) {
    // Registered first, then the state: a change after this look wakes the poll below.
    if (closed_.load()) {
      err = base::ErrClosed;
      break;
    }
    int64_t d = deadline.load();
    if (passed(d)) {
      err = base::ErrDeadline;
      break;
    }
    pollfd p[2] = {{fd_, events, 0}, {w, POLLIN, 0}};
    // A timeout needs no branch of its own: no revents are set, and the next round finds the
    // deadline passed.
    int r = ::poll(p, 2, pollTimeout(d));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = base::Errno("poll");
      break;
    }
    // Looked at before the socket, so that a close or a new deadline wins when both are ready. A
    // wake left over from an earlier wait costs just one extra round.
    if (p[1].revents) {
      uint64_t v;
      while (::read(w, &v, sizeof v) > 0) {
      }
      continue;
    }
    if (p[0].revents) break;
  }
  {
    std::lock_guard l(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  }
  return err;
}

base::Result<size_t> Conn::Read(base::MutableByteView buf) {
  // A zero-length recv returns 0, which would be taken for the end of the stream below.
  if (buf.empty()) return size_t(0);
  while (true) {
    if (closed_.load()) return base::Result<size_t>(base::ErrClosed);
    if (passed(readDeadline_.load())) return base::Result<size_t>(base::ErrDeadline);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return size_t(n);
    // The shutdown in Close also makes recv return 0; the flag tells a local close from the peer's
    // end of stream.
    if (n == 0) return base::Result<size_t>(closed_.load() ? base::ErrClosed : base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Result<size_t>(base::Errno("read"));
    if (auto err = waitFor(POLLIN, readDeadline_); err) return base::Result<size_t>(err);
  }
}

// An error comes with the count already sent: if 60 of 100 bytes went out before the deadline, the
// result is 60 with ErrDeadline.
base::Result<size_t> Conn::Write(base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return base::Result<size_t>(done, base::ErrClosed);
    if (passed(writeDeadline_.load())) return base::Result<size_t>(done, base::ErrDeadline);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto err = waitFor(POLLOUT, writeDeadline_); err) return base::Result<size_t>(done, err);
      continue;
    }
    return base::Result<size_t>(done, base::Errno("write"));
  }
  return done;
}

base::Error Conn::Close() {
  // The flag is set before the wake, so a woken call sees it; a second Close does nothing.
  if (closed_.exchange(true)) return {};
  ::shutdown(fd_, SHUT_RDWR);
  wake();
  return {};
}

base::Error Conn::CloseWrite() {
  if (closed_.load()) return base::ErrClosed;
  if (::shutdown(fd_, SHUT_WR) != 0) return base::Errno("shutdown");
  return {};
}

base::Error Conn::SetDeadline(base::TimePoint t) {
  // Stored before the wake, or a waiter could look at the old deadline and go back to sleep on it.
  readDeadline_.store(ticks(t));
  writeDeadline_.store(ticks(t));
  wake();
  return {};
}

base::Error Conn::SetReadDeadline(base::TimePoint t) {
  readDeadline_.store(ticks(t));
  wake();
  return {};
}

base::Error Conn::SetWriteDeadline(base::TimePoint t) {
  writeDeadline_.store(ticks(t));
  wake();
  return {};
}

std::string Conn::LocalAddress() const { return sockAddress(fd_, false); }
std::string Conn::RemoteAddress() const { return sockAddress(fd_, true); }

base::Result<std::shared_ptr<Conn>> DialTCP(const std::string& address, base::Duration within) {
  using R = base::Result<std::shared_ptr<Conn>>;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return R(base::ErrInvalid);
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  // At most five digits keeps stoi from throwing; the largest value, 99999, is left to the range
  // check below.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos) {
    return R(base::ErrInvalid);
  }
  int port = std::stoi(portText);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  // This also catches ports that the cast above has wrapped, such as 70000, which becomes 4464.
  if (port < 1 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return R(base::ErrInvalid);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return R(base::Errno("socket"));
  // The connection owns the descriptor from here on, so every early return closes it.
  auto conn = std::make_shared<Conn>(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return R(base::Errno("connect", {address}));
    // A fixed end time, so polls repeated after a signal don't lengthen the wait.
    auto deadline = base::SteadyClock::now() + within;
    while (true) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, pollTimeout(ticks(deadline)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return R(base::Errno("poll"));
      if (r == 0) return R(base::Wrap(base::ErrDeadline, "connect " + address));
      break;
    }
    // The socket also becomes ready when connecting fails; SO_ERROR tells which it was.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return R(base::SysError("connect", soerr, {address}));
  }
  return conn;
}

}  // namespace agentlink
