// TCP for the port forwards: a connection with a half-close, a dial with a time limit bound
// to a context, and a listener.
//
// Close of a connection or listener may come from any thread while another blocks in Read,
// Write or Accept: it shuts the socket down, which wakes those calls, and the descriptor
// itself is closed by the destructor, once nothing can be using it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace attended {

class tcpConn final : public base::ReadWriter, public base::Closer {
 public:
  explicit tcpConn(int fd) : fd_(fd) {}
  int FD() const { return fd_; }
  ~tcpConn() override;
  tcpConn(const tcpConn&) = delete;
  tcpConn& operator=(const tcpConn&) = delete;

  // What has arrived (at least one byte); ErrEOF at the peer's end of sending; ErrClosed
  // after Close.
  base::Result<size_t> Read(base::MutableByteView buf) override;
  // What has arrived, without waiting: 0 when nothing has; ErrEOF at the peer's end of
  // sending; ErrClosed after Close.
  base::Result<size_t> TryRead(base::MutableByteView buf);
  // All of data, or the error.
  base::Result<size_t> Write(base::ByteView data) override;
  // What the socket takes at once, without waiting: the count, 0 when it is full, closed or
  // has failed (a Write then waits for room or reports why).
  size_t TryWrite(base::ByteView data);
  // Ends the sending direction (the peer reads its end); reading goes on.
  base::Error CloseWrite();
  // Ends both directions. Later calls do nothing.
  base::Error Close() override;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// Connects to "host:port" ("[host]:port" for IPv6; the host a name or an address), trying
// each address of the name in turn, within the time limit and until ctx ends.
base::Result<std::shared_ptr<tcpConn>> dialTCP(const base::Context& ctx, const std::string& address,
                                               base::Duration limit);

class tcpListener {
 public:
  // Listens on 127.0.0.1 at the port (0: one the system chooses).
  static base::Result<std::shared_ptr<tcpListener>> Listen(int port);
  explicit tcpListener(int fd) : fd_(fd) {}
  ~tcpListener();
  tcpListener(const tcpListener&) = delete;
  tcpListener& operator=(const tcpListener&) = delete;

  // The next connection; ErrClosed after Close.
  base::Result<std::shared_ptr<tcpConn>> Accept();
  // Stops accepting; wakes a waiting Accept. Later calls do nothing.
  void Close();
  // "127.0.0.1:<port>".
  std::string Addr() const;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace attended
