// The listener, the dialler, the greeting and the invitation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/scope.h"
#include "client/internal/agentlink/agentlink.h"
#include "client/internal/config/config.h"

namespace agentlink {

namespace {

// Timing of the link.
constexpr auto kGreetingTime = std::chrono::seconds(5);
constexpr auto kDialTime = std::chrono::seconds(3);
// An invitation is a short JSON object; anything larger is not one.
constexpr size_t kInvitationLimit = 4096;

constexpr std::string_view kCaller = "caller";
constexpr std::string_view kHost = "host";

}  // namespace

std::string InvitationName() { return config::OperatorOnly() ? "agent.json" : "agent-link.json"; }

std::string InvitationPath(const std::string& folder) {
  return config::JoinPath(folder, InvitationName());
}

std::string EncodeInvitation(const Invitation& inv) {
  base::Json j = base::Json::object();
  base::PutString(j, "address", inv.Address);
  base::PutBytes(j, "secret", inv.Secret);
  return base::DumpJson(j);
}

base::Result<Invitation> DecodeInvitation(std::string_view text) {
  auto [j, err] = base::ParseJson(text);
  if (err) return base::Result<Invitation>(err);
  Invitation inv;
  base::JsonFields f(j);
  f.String("address", inv.Address).Bytes("secret", inv.Secret);
  if (f.err()) return base::Result<Invitation>(f.err());
  return inv;
}

Proof proof(base::ByteView secret, std::string_view role, base::ByteView hostNonce,
            base::ByteView callerNonce) {
  base::Bytes msg;
  msg.reserve(greetingLabel.size() + role.size() + hostNonce.size() + callerNonce.size());
  msg.insert(msg.end(), greetingLabel.begin(), greetingLabel.end());
  msg.insert(msg.end(), role.begin(), role.end());
  msg.insert(msg.end(), hostNonce.begin(), hostNonce.end());
  msg.insert(msg.end(), callerNonce.begin(), callerNonce.end());
  return base::HmacSha256(secret, msg);
}

base::Error greet(base::ReadWriter& conn, base::ByteView secret, bool asHost) {
  auto* deadlines = dynamic_cast<base::DeadlineSetter*>(&conn);
  // The deadlines are cleared again on every way out.
  base::ScopeExit clear([deadlines] {
    if (deadlines) (void)deadlines->SetDeadline(base::TimePoint{});
  });
  if (deadlines) {
    if (auto err = deadlines->SetDeadline(base::SteadyClock::now() + kGreetingTime); err) {
      return err;
    }
  }
  std::array<uint8_t, nonceSize> own{}, peer{};
  if (auto err = base::RandomBytes(own); err) return err;
  if (auto err = conn.Write(own).err; err) return err;
  if (auto err = base::ReadFull(conn, peer); err) return err;
  base::ByteView hostNonce = asHost ? base::ByteView(own) : base::ByteView(peer);
  base::ByteView callerNonce = asHost ? base::ByteView(peer) : base::ByteView(own);

  Proof got{};
  if (asHost) {
    if (auto err = base::ReadFull(conn, got); err) return err;
    Proof want = proof(secret, kCaller, hostNonce, callerNonce);
    if (!base::ConstantTimeEqual(got, want)) return ErrWrongSecret;
    Proof mine = proof(secret, kHost, hostNonce, callerNonce);
    return conn.Write(mine).err;
  }
  Proof mine = proof(secret, kCaller, hostNonce, callerNonce);
  if (auto err = conn.Write(mine).err; err) return err;
  if (auto err = base::ReadFull(conn, got); err) return err;
  Proof want = proof(secret, kHost, hostNonce, callerNonce);
  if (!base::ConstantTimeEqual(got, want)) return ErrWrongSecret;
  return {};
}

// ---- listener ----

namespace {

// Bounds of the listener: any local user can open connections to the loopback port, so the
// ones still greeting are few and cheap (no task of their own), and those that proved the
// secret are capped too.
constexpr size_t kMaxGreeting = 32;  // the oldest is closed when another arrives
constexpr size_t kMaxServed = 16;

// A connection greeting on the accepting task: the host's nonce goes out at once, then the
// caller's nonce and proof (64 bytes) come in, then the host's proof goes out.
struct greeting {
  int fd = -1;
  base::TimePoint deadline;
  std::array<uint8_t, nonceSize> own{};
  std::array<uint8_t, nonceSize + 32> in{};
  size_t got = 0;
  base::Bytes out;  // what is still to be written
  bool proven = false;

  greeting() = default;
  greeting(greeting&& o) noexcept { *this = std::move(o); }
  greeting& operator=(greeting&& o) noexcept {
    std::swap(fd, o.fd);
    deadline = o.deadline;
    own = o.own;
    in = o.in;
    got = o.got;
    out = std::move(o.out);
    proven = o.proven;
    return *this;
  }
  ~greeting() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Writes what it can of g.out; false when the connection failed.
bool flush(greeting& g) {
  while (!g.out.empty()) {
    ssize_t n = ::send(g.fd, g.out.data(), g.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      g.out.erase(g.out.begin(), g.out.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

struct Listener::impl {
  int fd = -1;
  int wake = -1;
  std::string path;
  base::Context ctx;
  base::CancelFunc cancel;
  Handler handler;
  Proof secretHolder{};  // the secret (32 bytes)
  dev_t invitationDev = 0;  // the invitation file this listener wrote
  ino_t invitationIno = 0;

  std::mutex mu;
  bool closed = false;
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<task> tasks;
  std::thread acceptor;

  ~impl() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  void reap() {
    std::list<task> finished;
    {
      std::lock_guard l(mu);
      for (auto it = tasks.begin(); it != tasks.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks, it);
        it = next;
      }
    }
    for (auto& t : finished) t.thread.join();
  }

  void serve(std::shared_ptr<Conn> conn) {
    // The connection closes when the listener's context ends.
    base::StopFunc stop = base::AfterFunc(ctx, [conn] { (void)conn->Close(); });
    handler(ctx, conn);
    (void)conn->Close();
    stop();
  }

  // Whether as many connections are served as may be.
  bool full() {
    reap();
    std::lock_guard l(mu);
    return tasks.size() >= kMaxServed;
  }

  // Hands a connection that passed the greeting to a task of its own. Beyond the cap, or when
  // no task can be started, it is closed (the caller sees the link end).
  void start(int c) {
    auto conn = std::make_shared<Conn>(c);
    reap();
    std::lock_guard l(mu);
    if (closed || tasks.size() >= kMaxServed) return;  // conn goes out of scope and is closed
    auto done = std::make_shared<std::atomic<bool>>(false);
    task t;
    t.done = done;
    try {
      t.thread = std::thread([this, conn, done] {
        serve(conn);
        done->store(true);
      });
    } catch (const std::system_error&) {
      return;  // out of threads for now: this connection is refused, the listener goes on
    }
    tasks.push_back(std::move(t));
  }

  // Moves a greeting on after its socket became ready; false when it is over (failed, or
  // handed on).
  bool step(greeting& g) {
    if (!flush(g)) return false;
    if (g.proven) {
      if (!g.out.empty()) return true;
      start(g.release());
      return false;
    }
    while (g.got < g.in.size()) {
      ssize_t n = ::recv(g.fd, g.in.data() + g.got, g.in.size() - g.got, MSG_DONTWAIT);
      if (n > 0) {
        g.got += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;  // the end of the stream, or an error
    }
    base::ByteView callerNonce(g.in.data(), nonceSize);
    Proof got{};
    std::copy(g.in.begin() + nonceSize, g.in.end(), got.begin());
    Proof want = proof(secretHolder, kCaller, g.own, callerNonce);
    if (!base::ConstantTimeEqual(got, want)) return false;
    if (full()) return false;  // refused like a wrong secret: no proof, the link closes
    Proof mine = proof(secretHolder, kHost, g.own, callerNonce);
    g.out.assign(mine.begin(), mine.end());
    g.proven = true;
    return step(g);
  }

  // The accepting task: accepts connections and runs every greeting, with one poll over the
  // listener, the wake descriptor and the greeting connections.
  void acceptLoop() {
    std::deque<greeting> pending;  // oldest first
    std::vector<pollfd> fds;
    while (true) {
      auto now = base::SteadyClock::now();
      // Stalled greetings end at their deadline.
      std::erase_if(pending, [&](const greeting& g) { return g.deadline <= now; });
      int timeout = -1;
      fds.assign({{fd, POLLIN, 0}, {wake, POLLIN, 0}});
      for (auto& g : pending) {
        fds.push_back({g.fd, short(g.out.empty() ? POLLIN : POLLOUT), 0});
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(g.deadline - now).count();
        timeout = timeout < 0 ? int(ms) : std::min(timeout, int(ms));
      }
      int r = ::poll(fds.data(), nfds_t(fds.size()), timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents) break;
      // Greetings first (their places in fds are those in the queue, after the first two).
      size_t i = 2;
      for (auto it = pending.begin(); it != pending.end(); i++) {
        if (fds[i].revents && !step(*it)) {
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      if (!(fds[0].revents & POLLIN)) continue;
      for (int round = 0; round < 64; round++) {  // a backlog is taken in bounded turns
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of resources for now: try again shortly rather than give up listening.
            if (ctx.WaitUntil(base::SteadyClock::now() + std::chrono::milliseconds(100))) return;
            break;
          }
          return;  // the listener was closed
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        greeting g;
        g.fd = c;
        g.deadline = base::SteadyClock::now() + kGreetingTime;
        if (base::RandomBytes(g.own)) continue;
        g.out.assign(g.own.begin(), g.own.end());
        if (!flush(g)) continue;
        if (pending.size() >= kMaxGreeting) pending.pop_front();
        pending.push_back(std::move(g));
      }
    }
  }

  void close() {
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
    }
    // Only this listener's own invitation: another interface may have put its own in place
    // since (its agents must still find it).
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == invitationDev && st.st_ino == invitationIno) {
      (void)base::fs::Remove(path);
    }
    cancel();
    ::shutdown(fd, SHUT_RDWR);
    uint64_t one = 1;
    ssize_t n = ::write(wake, &one, sizeof one);
    (void)n;
  }

  void wait() {
    if (acceptor.joinable()) acceptor.join();
    std::list<task> all;
    {
      std::lock_guard l(mu);
      all.swap(tasks);
    }
    for (auto& t : all) t.thread.join();
  }
};

Listener::~Listener() {
  if (!p_) return;
  Close();
  Wait();
}

void Listener::Close() { p_->close(); }
void Listener::Wait() { p_->wait(); }

base::Result<std::unique_ptr<Listener>> Listen(const std::string& folder, Handler handler) {
  using R = base::Result<std::unique_ptr<Listener>>;
  auto p = std::make_shared<Listener::impl>();
  if (auto err = base::RandomBytes(p->secretHolder); err) return R(err);

  p->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p->fd < 0) return R(base::Errno("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(p->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return R(base::Errno("listen tcp 127.0.0.1:0"));
  }
  if (::listen(p->fd, SOMAXCONN) != 0) return R(base::Errno("listen tcp 127.0.0.1:0"));
  socklen_t len = sizeof a;
  if (::getsockname(p->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return R(base::Errno("getsockname"));
  }
  p->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake < 0) return R(base::Errno("eventfd"));

  Invitation inv;
  inv.Address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  inv.Secret.assign(p->secretHolder.begin(), p->secretHolder.end());
  p->path = InvitationPath(folder);
  // Written whole (a temporary file renamed into place), so a dialler never reads half of it;
  // the rename replaces an invitation that an earlier listener left behind.
  if (auto err = base::fs::WriteFileAtomic(p->path, EncodeInvitation(inv), 0600); err) {
    return R(err);
  }
  struct stat st{};
  if (::stat(p->path.c_str(), &st) == 0) {
    p->invitationDev = st.st_dev;
    p->invitationIno = st.st_ino;
  }

  std::tie(p->ctx, p->cancel) = base::WithCancel(base::Background());
  p->handler = std::move(handler);
  std::unique_ptr<Listener> l(new Listener());
  l->address_ = inv.Address;
  l->path_ = p->path;
  l->p_ = p;
  try {
    p->acceptor = std::thread([raw = p.get()] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    p->close();  // removes the invitation again
    return R(base::SysError("start the agent link", e.code().value(), {}));
  }
  return R(std::move(l));
}

// ---- dialler ----

base::Result<std::shared_ptr<Conn>> Dial(const std::string& folder) {
  using R = base::Result<std::shared_ptr<Conn>>;
  auto [text, rerr] = base::fs::ReadFile(InvitationPath(folder), kInvitationLimit);
  if (rerr) return R(ErrNotAccepted);
  auto [inv, derr] = DecodeInvitation(text);
  if (derr) return R(ErrNotAccepted);
  size_t colon = inv.Address.rfind(':');
  if (inv.Secret.size() < secretSize || colon == std::string::npos ||
      inv.Address.substr(0, colon) != "127.0.0.1") {
    return R(ErrNotAccepted);
  }
  auto [conn, cerr] = DialTCP(inv.Address, kDialTime);
  if (cerr) return R(ErrNotAccepted);
  if (greet(*conn, inv.Secret, /*asHost=*/false)) {
    (void)conn->Close();
    return R(ErrNotAccepted);
  }
  return conn;
}

}  // namespace agentlink
