// The listener, the dialler, the greeting and the invitation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

struct Listener::impl {
  int fd = -1;
  int wake = -1;
  std::string path;
  base::Context ctx;
  base::CancelFunc cancel;
  Handler handler;
  Proof secretHolder{};  // the secret (32 bytes)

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
    if (!greet(*conn, secretHolder, /*asHost=*/true)) handler(ctx, conn);
    (void)conn->Close();
    stop();
  }

  void acceptLoop() {
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) break;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of resources for now: try again shortly rather than give up listening.
          if (ctx.WaitUntil(base::SteadyClock::now() + std::chrono::milliseconds(100))) break;
          continue;
        }
        break;  // the listener was closed
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<Conn>(c);
      reap();
      std::lock_guard l(mu);
      if (closed) break;  // conn goes out of scope and is closed
      auto done = std::make_shared<std::atomic<bool>>(false);
      task t;
      t.done = done;
      t.thread = std::thread([this, conn, done] {
        serve(conn);
        done->store(true);
      });
      tasks.push_back(std::move(t));
    }
  }

  void close() {
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
    }
    (void)base::fs::Remove(path);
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

  std::tie(p->ctx, p->cancel) = base::WithCancel(base::Background());
  p->handler = std::move(handler);
  std::unique_ptr<Listener> l(new Listener());
  l->address_ = inv.Address;
  l->path_ = p->path;
  l->p_ = p;
  p->acceptor = std::thread([raw = p.get()] { raw->acceptLoop(); });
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
