// Test and benchmark support: a live session stream (the admitted plainStream) over a real QUIC
// connection on loopback with the session's QUIC settings, optionally through a relay that
// delays every datagram by a settable time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "agent/attended/framing.h"
#include "agent/attended/link/admission.h"
#include "agent/attended/link/lan.h"
#include "quic/quic.h"
#include "quic/testutil.h"

namespace attended::testing {

// A UDP relay between one client and a server that holds every datagram for the current delay
// before passing it on, in arrival order per direction.
class delayRelay {
 public:
  explicit delayRelay(const quic::Addr& server) : server_(server) {
    front_ = quic::OpenUDPSocket(quic::testutil::loopback()).value;
    back_ = quic::OpenUDPSocket(quic::testutil::loopback()).value;
    int big = 8 << 20;
    for (int fd : {front_, back_}) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    }
    th_ = std::thread([this] { run(); });
  }
  ~delayRelay() {
    stop_ = true;
    th_.join();
    close(front_);
    close(back_);
  }
  quic::Addr addr() const {
    sockaddr_storage ss{};
    socklen_t l = sizeof(ss);
    getsockname(front_, reinterpret_cast<sockaddr*>(&ss), &l);
    return quic::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), l);
  }
  // The delay added to every datagram from now on, each way.
  void setDelay(base::Duration d) {
    delayNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  struct pkt {
    base::TimePoint due;
    bool toServer;
    base::Bytes data;
  };
  void run() {
    std::deque<pkt> q[2];  // 0: to the server, 1: to the client
    base::Bytes buf(65536);
    while (!stop_) {
      auto now = base::SteadyClock::now();
      int timeout = 5;
      for (int d = 0; d < 2; d++) {
        while (!q[d].empty() && q[d].front().due <= now) {
          auto& p = q[d].front();
          if (p.toServer) {
            sendto(back_, p.data.data(), p.data.size(), 0, server_.sa(), server_.len);
          } else if (client_.Valid()) {
            sendto(front_, p.data.data(), p.data.size(), 0, client_.sa(), client_.len);
          }
          q[d].pop_front();
        }
        if (!q[d].empty()) {
          auto wait =
              std::chrono::duration_cast<std::chrono::milliseconds>(q[d].front().due - now).count();
          timeout = std::min<int>(timeout, int(std::max<int64_t>(wait, 0)));
        }
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, timeout) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (int k = 0; k < 256; k++) {
          sockaddr_storage ss{};
          socklen_t l = sizeof(ss);
          ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&ss), &l);
          if (n <= 0) break;
          if (i == 0) client_ = quic::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), l);
          auto due = base::SteadyClock::now() + std::chrono::nanoseconds(delayNs_.load());
          q[i].push_back(pkt{due, i == 0, base::Bytes(buf.begin(), buf.begin() + n)});
        }
      }
    }
  }

  quic::Addr server_, client_;
  int front_ = -1, back_ = -1;
  std::atomic<int64_t> delayNs_{0};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A host end and a viewer end of one live session stream over QUIC on loopback; with
// relayed, the viewer reaches the host through a delayRelay.
struct quicPair {
  std::shared_ptr<quic::Transport> hostTransport, viewerTransport;  // closed after the rest
  std::shared_ptr<quic::Listener> listener;
  std::unique_ptr<delayRelay> relay;
  std::shared_ptr<quic::Connection> hostConn, viewerConn;
  std::shared_ptr<plainStream> host, viewer;
  base::Error err;

  explicit quicPair(bool relayed = false, std::string media = std::string(mediaLive)) {
    auto cert = quic::testutil::makeCert();
    quic::Config cfg = sessionConfig();
    cfg.maxIdleTimeout = std::chrono::seconds(30);
    auto [listening, lerr] =
        quic::ListenAddr(quic::testutil::loopback(), quic::testutil::serverTLS(cert, {media}), cfg);
    if (lerr) {
      err = lerr;
      return;
    }
    hostTransport = listening.transport;
    listener = listening.listener;
    auto& ln = listener;
    quic::Addr to = ln->Addr();
    if (relayed) {
      relay = std::make_unique<delayRelay>(to);
      to = relay->addr();
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    auto [dialed, derr] = quic::DialAddr(ctx, to, quic::testutil::clientTLS(cert, {media}), cfg);
    if (derr) {
      err = derr;
      cancel();
      return;
    }
    viewerTransport = dialed.transport;
    viewerConn = dialed.conn;
    auto& vc = viewerConn;
    auto [hc, aerr] = ln->Accept(ctx);
    if (aerr) {
      err = aerr;
      cancel();
      return;
    }
    hostConn = hc;
    auto [vs, oerr] = vc->OpenStreamSync(ctx);
    cancel();
    if (oerr) {
      err = oerr;
      return;
    }
    viewer = std::make_shared<plainStream>(vs, vc, vc->State().negotiatedProtocol);
  }
  // The host's end: the stream the viewer opened, once its first bytes arrived.
  base::Error acceptHost(const base::Context& ctx) {
    auto [hs, err2] = hostConn->AcceptStream(ctx);
    if (err2) return err2;
    host = std::make_shared<plainStream>(hs, hostConn, hostConn->State().negotiatedProtocol);
    return {};
  }
  ~quicPair() {
    if (viewerConn) (void)viewerConn->CloseWithError(0, "end");
    if (hostConn) (void)hostConn->CloseWithError(0, "end");
    if (listener) (void)listener->Close();
  }
};

}  // namespace attended::testing
