#include "client/internal/instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>
#include <thread>

namespace instance {

namespace {

// A peer has this long for its whole line.
constexpr auto kPeerTime = std::chrono::seconds(2);
// A sender waits longer than one silent peer can hold the listener.
constexpr int kAnswerTimeoutMs = 5000;

std::string socketPath(const std::string& dir) { return dir + "/" + std::string(kSocketName); }

base::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) return {a, ErrPathTooLong};
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return {a, {}};
}

std::string encode(const Request& r) {
  std::string line = r.word;
  if (!r.text.empty()) line += " " + r.text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (line.size() > kMaxLine - 1) line.resize(kMaxLine - 1);
  return line + "\n";
}

Request decode(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {std::string(line), {}};
  return {std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))};
}

// Reads one line within the time limit (for the whole line); false on a timeout, an error or
// an overlong line.
bool readLine(int fd, std::string& out, int timeoutMs) {
  out.clear();
  char buf[256];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n <= 0) return false;
    ssize_t got = ::read(fd, buf, sizeof(buf));
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') return true;
      out.push_back(buf[i]);
      if (out.size() >= kMaxLine) return false;
    }
  }
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Connects to a listener; -1 with errno when nobody listens.
int dial(const sockaddr_un& a) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

base::Error exchange(int fd, const Request& r) {
  std::string answer;
  bool ok = writeAll(fd, encode(r)) && readLine(fd, answer, kAnswerTimeoutMs) && answer == "ok";
  ::close(fd);
  return ok ? base::Error() : ErrNoAnswer;
}

// Peers of the listener: each has one deadline for its whole line, and a few of them are read
// side by side on the listener's task, so no peer (a trickle of bytes included) holds up the
// next start for longer than an instant.
constexpr size_t kMaxPeers = 16;  // the oldest is dropped when another arrives

struct peerLine {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string line;
};

class primary final : public Primary {
 public:
  primary(int fd, std::string path, std::function<void(const Request&)> handler)
      : fd_(fd), path_(std::move(path)), handler_(std::move(handler)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    task_ = std::thread([this] { loop(); });
  }
  ~primary() override {
    stop_ = true;
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    task_.join();
    ::close(fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    ::unlink(path_.c_str());
  }
  std::string Path() const override { return path_; }

 private:
  // Reads what a peer has sent; false when it is done with (answered, failed or overlong).
  bool readPeer(peerLine& p) {
    char buf[256];
    for (;;) {
      ssize_t got = ::recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) return false;
      for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] == '\n') {
          (void)::send(p.fd, "ok\n", 3, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (handler_) handler_(decode(p.line));
          return false;
        }
        p.line.push_back(buf[i]);
        if (p.line.size() >= kMaxLine) return false;
      }
    }
  }

  void loop() {
    std::deque<peerLine> peers;  // oldest first
    auto drop = [](peerLine& p) { ::close(p.fd); };
    std::vector<pollfd> fds;
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      for (auto it = peers.begin(); it != peers.end();) {
        if (it->deadline <= now) {
          drop(*it);
          it = peers.erase(it);
        } else {
          ++it;
        }
      }
      int timeout = 1000;
      fds.assign({{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
      for (auto& p : peers) {
        fds.push_back({p.fd, POLLIN, 0});
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        timeout = std::min(timeout, int(ms));
      }
      int n = ::poll(fds.data(), nfds_t(fds.size()), timeout);
      if (n < 0 && errno != EINTR) break;
      if (stop_) break;
      if (n <= 0) continue;
      size_t i = 2;
      for (auto it = peers.begin(); it != peers.end(); i++) {
        if (fds[i].revents && !readPeer(*it)) {
          drop(*it);
          it = peers.erase(it);
        } else {
          ++it;
        }
      }
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      // Only this user's processes may ask (the folder is private too).
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(c);
        continue;
      }
      if (peers.size() >= kMaxPeers) {
        drop(peers.front());
        peers.pop_front();
      }
      peers.push_back({c, std::chrono::steady_clock::now() + kPeerTime, {}});
    }
    for (auto& p : peers) drop(p);
  }

  int fd_;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::function<void(const Request&)> handler_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

}  // namespace

base::Error Send(const std::string& profileDir, const Request& request) {
  auto [a, err] = address(socketPath(profileDir));
  if (err) return err;
  int fd = dial(a);
  if (fd < 0) return base::Errno("connect", {socketPath(profileDir)});
  return exchange(fd, request);
}

base::Result<std::unique_ptr<Primary>> Start(const std::string& profileDir, const Request& hello,
                                             std::function<void(const Request&)> handler) {
  std::string path = socketPath(profileDir);
  auto [a, err] = address(path);
  if (err) return {nullptr, err};
  for (int attempt = 0; attempt < 3; ++attempt) {
    int c = dial(a);
    if (c >= 0) {
      if (auto e = exchange(c, hello); e) return {nullptr, e};
      return {nullptr, ErrRunning};
    }
    // Nobody listens: a socket file left behind by an ended process is taken over.
    if (errno == ECONNREFUSED) ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {nullptr, base::Errno("socket")};
    mode_t old = ::umask(0177);
    int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    int bindErr = errno;
    ::umask(old);
    if (b == 0 && ::listen(fd, 8) == 0) {
      return {std::make_unique<primary>(fd, path, std::move(handler)), {}};
    }
    ::close(fd);
    // Another start bound it first: ask that one on the next round.
    if (b != 0 && bindErr != EADDRINUSE) return {nullptr, base::SysError("bind", bindErr, {path})};
  }
  return {nullptr, base::NewError("could not claim the instance socket")};
}

}  // namespace instance
