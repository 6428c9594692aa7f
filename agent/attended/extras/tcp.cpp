/*
 * Opens, accepts and drives TCP sockets for the port forwards. dialTCP resolves the name and gives
 * its addresses one by one to connectOne, which connects without blocking so that the deadline and
 * the context can end the wait, then returns a blocking socket for tcpConn. Reads, writes and
 * accepts look at closed_ again after a system call fails or ends, so that a shutdown by Close is
 * reported as ErrClosed and not as the peer's doing.
 */
#include "agent/attended/extras/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/scope.h"

namespace attended {
namespace {

// Sends small writes at once instead of collecting them. A failure is ignored, since it costs only
// delay.
void noDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// An eventfd that the end of a context makes readable; it stays open while a late callback
// may still write to it.
struct wakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~wakeFd() {
    if (fd >= 0) ::close(fd);
  }
  // An eventfd takes exactly eight bytes per write. Nothing reads the count back, so the
  // descriptor stays readable from then on.
  void wake() const {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
};

// Connects one socket to one address; the socket comes back blocking, or -1 and the error.
base::Result<int> connectOne(const addrinfo* ai, const wakeFd& wake, base::TimePoint until,
                             const base::Context& ctx, const std::string& address) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return base::Errno("socket");
  // Closes the socket on every error return. The error is built before this runs, so close cannot
  // overwrite the errno it reports.
  base::ScopeExit closeFd([&] {
    if (fd >= 0) ::close(fd);
  });
  // A connect that succeeds at once skips the wait below.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
    if (errno != EINPROGRESS) return base::Errno("dial", {address});
    for (;;) {
      if (ctx.IsDone()) return ctx.Err();
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - base::SteadyClock::now());
      if (left.count() <= 0) return base::SysError("dial", ETIMEDOUT, {address});
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake.fd, POLLIN, 0}};
      // The milliseconds are rounded down, so one is added: with 250.7 ms left, poll waits 251 and
      // not 250, which would wake it just before the deadline. With 5000 ms left it waits 1000 and
      // checks again.
      int r = ::poll(p, 2, int(std::min<int64_t>(left.count() + 1, 1000)));
      if (r < 0 && errno != EINTR) return base::Errno("poll");
      // A wake from the context does not leave the loop here; the next round sees it through
      // IsDone.
      if (r > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
    }
    // Readiness only says that the attempt is over; whether it succeeded is in SO_ERROR.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return base::Errno("getsockopt");
    if (soerr != 0) return base::SysError("dial", soerr, {address});
  }
  // Read and Write wait inside recv and send, which needs the socket blocking again.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return base::Errno("fcntl");
  noDelay(fd);
  int out = fd;
  // Disarms closeFd, so the descriptor now belongs to the caller.
  fd = -1;
  return out;
}

}  // namespace

tcpConn::~tcpConn() { ::close(fd_); }

base::Result<size_t> tcpConn::Read(base::MutableByteView buf) {
  // recv into an empty buffer could return 0, which would be taken for the end of the stream
  // below.
  if (buf.empty()) return size_t(0);
  for (;;) {
    if (closed_.load()) return base::ErrClosed;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return size_t(n);
    if (n < 0 && errno == EINTR) continue;
    // Close shuts the socket down, which also makes recv return 0, so this check has to come
    // before the one for ErrEOF.
    if (closed_.load()) return base::ErrClosed;
    if (n == 0) return base::ErrEOF;
    return base::Errno("read");
  }
}

base::Result<size_t> tcpConn::TryRead(base::MutableByteView buf) {
  if (buf.empty()) return size_t(0);
  for (;;) {
    if (closed_.load()) return base::ErrClosed;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return size_t(n);
    if (n < 0 && errno == EINTR) continue;
    if (closed_.load()) return base::ErrClosed;
    if (n == 0) return base::ErrEOF;
    // Nothing has arrived yet; the end of the stream has returned ErrEOF above, so the two stay
    // distinct.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t(0);
    return base::Errno("read");
  }
}

base::Result<size_t> tcpConn::Write(base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return {done, base::ErrClosed};
    // send may take only a part: of 10000 bytes with 4096 taken, the next round sends the 5904
    // from offset 4096. MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (closed_.load()) return {done, base::ErrClosed};
      return {done, base::Errno("write")};
    }
    done += size_t(n);
  }
  return done;
}

size_t tcpConn::TryWrite(base::ByteView data) {
  if (data.empty() || closed_.load()) return 0;
  for (;;) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return 0;
  }
}

base::Error tcpConn::CloseWrite() {
  if (closed_.load()) return base::ErrClosed;
  // closed_ stays false, so Read still delivers what the peer sends.
  if (::shutdown(fd_, SHUT_WR) < 0) return base::Errno("shutdown");
  return {};
}

base::Error tcpConn::Close() {
  // The exchange lets just one caller reach the shutdown, even when several close at once.
  if (closed_.exchange(true)) return {};
  (void)::shutdown(fd_, SHUT_RDWR);
  return {};
}

base::Result<std::shared_ptr<tcpConn>> dialTCP(const base::Context& ctx, const std::string& address,
                                               base::Duration limit) {
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    // For "[::1]:80", end is 4, so the host is the three characters "::1" and the port starts at
    // 6. The brackets keep the colons of the address apart from the one before the port.
    size_t end = address.find("]:");
    if (end == std::string::npos) return base::SysError("dial", EINVAL, {address});
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return base::SysError("dial", EINVAL, {address});
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // One deadline for all addresses, set before the name lookup, so time spent there is taken from
  // the connects.
  auto until = base::SteadyClock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    return base::NewError("dial " + address + ": " + ::gai_strerror(gai));
  }
  base::ScopeExit freeList([&] { ::freeaddrinfo(list); });
  auto wake = std::make_shared<wakeFd>();
  if (wake->fd < 0) return base::Errno("eventfd");
  // The callback holds its own share of wake, so the descriptor outlives this function if the
  // callback is still running.
  base::StopFunc unhook = base::AfterFunc(ctx, [wake] { wake->wake(); });
  base::ScopeExit stopWatch([&] { unhook(); });
  base::Error last = base::SysError("dial", EADDRNOTAVAIL, {address});
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto [fd, err] = connectOne(ai, *wake, until, ctx, address);
    if (!err) return std::make_shared<tcpConn>(fd);
    last = err;
    // Further addresses would fail at once for the same reason, so the last error is returned.
    if (ctx.IsDone() || base::SteadyClock::now() >= until) break;
  }
  return last;
}

base::Result<std::shared_ptr<tcpListener>> tcpListener::Listen(int port) {
  if (port < 0 || port > 65535) return base::SysError("listen", EINVAL);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno("socket");
  // Allows the port to be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string at = "127.0.0.1:" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 || ::listen(fd, 128) < 0) {
    // Taken before close, which may change errno.
    base::Error err = base::Errno("listen", {at});
    ::close(fd);
    return err;
  }
  return std::make_shared<tcpListener>(fd);
}

tcpListener::~tcpListener() { ::close(fd_); }

base::Result<std::shared_ptr<tcpConn>> tcpListener::Accept() {
  for (;;) {
    if (closed_.load()) return base::ErrClosed;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Close may have come after accept4 had already taken a connection; that connection is
      // dropped, not handed out.
      if (closed_.load()) {
        ::close(fd);
        return base::ErrClosed;
      }
      noDelay(fd);
      return std::make_shared<tcpConn>(fd);
    }
    // ECONNABORTED means that a client gave up while queued; the listener itself still works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_.load()) return base::ErrClosed;
    return base::Errno("accept");
  }
}

void tcpListener::Close() {
  if (closed_.exchange(true)) return;
  (void)::shutdown(fd_, SHUT_RDWR);
}

std::string tcpListener::Addr() const {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  // Asks the socket for its port, so after Listen(0) the answer holds the one the system chose; ""
  // when the query fails.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) < 0) return "";
  return "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
}

}  // namespace attended
