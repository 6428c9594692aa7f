// A UDP relay for tests: it passes datagrams between one client and a server, dropping,
// delaying and so reordering them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "quic/quic.h"

namespace quic::testutil {

// Runs a background thread that forwards UDP datagrams between two loopback sockets, the front one
// facing the client and the back one facing the server. Each datagram read is either dropped at
// random or put in a queue ordered by due time, from which the same thread later sends it out of
// the other socket. Only that thread touches the client address, the random generator and the
// queue; the stop flag and counters are atomic because other threads use them.
class Relay {
 public:
  // loss: probability of dropping a datagram; delays are uniform in [0, maxDelay].
  Relay(const Addr& server, double loss, std::chrono::microseconds maxDelay, uint32_t seed = 1)
      : server_(server), loss_(loss), maxDelay_(maxDelay), rng_(seed) {
    front_ = OpenUDPSocket(Addr::FromIP("127.0.0.1", 0).value).value;
    back_ = OpenUDPSocket(Addr::FromIP("127.0.0.1", 0).value).value;
    th_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    // Joining first ensures run() no longer uses the sockets when they are closed; datagrams still
    // queued are discarded.
    th_.join();
    close(front_);
    close(back_);
  }
  // The front socket was opened with port 0, so the real port has to be asked of the kernel.
  Addr addr() const {
    sockaddr_storage ss{};
    socklen_t l = sizeof(ss);
    getsockname(front_, reinterpret_cast<sockaddr*>(&ss), &l);
    return Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), l);
  }
  uint64_t dropped() const { return dropped_; }
  uint64_t passed() const { return passed_; }

 private:
  struct pkt {
    bool toServer;
    Bytes data;
  };
  void run() {
    std::multimap<std::chrono::steady_clock::time_point, pkt> q;
    std::vector<uint8_t> buf(65536);
    std::uniform_real_distribution<double> u(0, 1);
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      while (!q.empty() && q.begin()->first <= now) {
        auto& p = q.begin()->second;
        if (p.toServer) {
          sendto(back_, p.data.data(), p.data.size(), 0, server_.sa(), server_.len);
        } else if (client_.Valid()) {
          sendto(front_, p.data.data(), p.data.size(), 0, client_.sa(), client_.len);
        }
        q.erase(q.begin());
      }
      // With datagrams queued, poll returns at once and the loop spins, so short delays are not
      // rounded up to milliseconds; when idle, the 5 ms limit bounds how long stop_ goes
      // unnoticed.
      int timeout = q.empty() ? 5 : 0;
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, timeout) <= 0 && q.empty()) continue;
      for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (int k = 0; k < 64; k++) {
          sockaddr_storage ss{};
          socklen_t l = sizeof(ss);
          ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&ss), &l);
          if (n <= 0) break;
          // Learned before the loss draw, so even a dropped datagram updates where replies go; the
          // latest sender wins.
          if (i == 0) client_ = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), l);
          if (u(rng_) < loss_) {
            dropped_++;
            continue;
          }
          // Counts datagrams queued, not sent.
          passed_++;
          // With maxDelay_ at 2000 and a draw of 0.25, the delay is 500 microseconds.
          auto delay = std::chrono::microseconds(int64_t(u(rng_) * double(maxDelay_.count())));
          q.emplace(std::chrono::steady_clock::now() + delay,
                    pkt{i == 0, Bytes(buf.begin(), buf.begin() + n)});
        }
      }
    }
  }

  Addr server_, client_;
  double loss_;
  std::chrono::microseconds maxDelay_;
  std::mt19937 rng_;
  int front_ = -1, back_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0}, passed_{0};
  std::thread th_;
};

}  // namespace quic::testutil
