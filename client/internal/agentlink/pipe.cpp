// The relay between the link and a pair of descriptors (standard input and output of "mcp").
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "client/internal/agentlink/agentlink.h"

namespace agentlink {

namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

base::Error WriteAll(int fd, base::ByteView bytes) {
  const uint8_t* data = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return base::Errno("write");
    }
    data += w;
    n -= size_t(w);
  }
  return {};
}

namespace {

// Copies the input to the connection until the input ends (then half-closes the connection),
// the connection fails or the wake descriptor is written.
void copyInput(const std::shared_ptr<Conn>& conn, int input, int wake) {
  std::vector<uint8_t> buf(kChunk);
  while (true) {
    pollfd p[2] = {{input, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    ssize_t n = ::read(input, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    if (n == 0) {
      // The end of the input: the application sees the end of the stream.
      (void)conn->CloseWrite();
      return;
    }
    if (conn->Write(base::ByteView(buf.data(), size_t(n))).err) return;
  }
}

}  // namespace

base::Error Pipe(const std::shared_ptr<Conn>& conn, int input, int output) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    (void)conn->Close();
    return base::Errno("eventfd");
  }
  std::thread in([conn, input, wake] { copyInput(conn, input, wake); });

  base::Error result;
  std::vector<uint8_t> buf(kChunk);
  while (true) {
    auto [n, err] = conn->Read(buf);
    if (n > 0) {
      if (auto werr = WriteAll(output, base::ByteView(buf.data(), n)); werr) {
        result = werr;
        break;
      }
    }
    if (err) {
      if (!base::Is(err, base::ErrEOF)) result = err;
      break;
    }
  }
  // Closing first lets go of a write to the connection that waits; the wake ends the poll.
  (void)conn->Close();
  uint64_t one = 1;
  ssize_t w = ::write(wake, &one, sizeof one);
  (void)w;
  in.join();
  ::close(wake);
  return result;
}

}  // namespace agentlink
