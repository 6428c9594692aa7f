/*
 * Runs the search as threads sharing one finder: findPath starts a reader and a knocker on the
 * first socket, and widen may add a fan or a sweep. Datagrams go from readRaw or readQUIC to
 * receive, which promotes the socket and, on the viewer, starts dial; on the host, serve passes
 * accepted connections to greet. dial and greet compete through claim, and the winner queues its
 * path for findPath. The finder's mu guards the shared lists and flags, each socket's mu its
 * transport and dial marks. finish must join the tasks before release closes their sockets.
 */
#include "agent/attended/link/path.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "agent/attended/link/lan.h"
#include "base/crypto.h"

namespace attended {

namespace {

constexpr size_t readBuffer = 256;
// readRaw wakes at least this often, which bounds how long a quiet socket takes to notice the end
// of the search.
constexpr auto rawPoll = std::chrono::milliseconds(20);
constexpr int nearPorts = 48;
constexpr int middleReach = 1024;
// With the default pace of 3 ports every 10 ms, a full list takes 1200 ticks or 12 s, so a sweep
// begun at once fits in the 14 s limit.
constexpr size_t maxSweep = 3600;
constexpr uint32_t minPort = 1024, maxPort = 65535;
constexpr uint64_t unusedCode = 0;

std::mt19937_64 randomEngine() {
  uint64_t seed = 0;
  (void)base::RandomBytes(base::MutableByteView(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
  return std::mt19937_64(seed);
}

pathNonce freshNonce() {
  pathNonce n{};
  if (base::RandomBytes(n)) {
    // Without randomness a fixed nonce still works; the tag keeps strangers out.
    n.fill(0x5a);
  }
  return n;
}

void closeUnused(const std::shared_ptr<quic::Connection>& c) {
  if (c) (void)c->CloseWithError(unusedCode, "unused");
}

}  // namespace

std::vector<uint16_t> sweepPorts(uint16_t p) {
  std::vector<uint16_t> out;
  out.reserve(maxSweep);
  auto inRange = [](int64_t v) { return v >= int64_t(minPort) && v <= int64_t(maxPort); };
  for (int j = 1; j <= nearPorts; j++) {
    if (inRange(int64_t(p) + j)) out.push_back(uint16_t(p + j));
    if (inRange(int64_t(p) - j)) out.push_back(uint16_t(p - j));
  }
  auto rng = randomEngine();
  const int middle = 2 * (middleReach - nearPorts);  // 1952 offsets
  std::vector<int> order(middle);
  for (int i = 0; i < middle; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int e : order) {
    // Even indexes go up and odd ones down: 0 gives +49, 1 gives -49, 1950 gives +1024 and 1951
    // gives -1024. Starting at 49 keeps the near ports from coming twice.
    int offset = e % 2 == 0 ? e / 2 + nearPorts + 1 : -((e - 1) / 2 + nearPorts + 1);
    if (inRange(int64_t(p) + offset)) out.push_back(uint16_t(p + offset));
  }
  // Far ports fill what is left of the list. For p = 30000 there are 96 near and 1952 middle
  // ports, so 1552 far ones follow; for p = 1024 the lower half is out of range and 2576 follow.
  std::vector<uint16_t> far(maxPort - minPort + 1);
  for (size_t i = 0; i < far.size(); i++) far[i] = uint16_t(i);
  std::shuffle(far.begin(), far.end(), rng);
  for (uint16_t v : far) {
    if (out.size() >= maxSweep) break;
    int64_t port = int64_t(v) + minPort;
    // Leaves out p itself and the distances handled above, so the list has no duplicates.
    if (port > int64_t(p) + middleReach || port < int64_t(p) - middleReach) {
      out.push_back(uint16_t(port));
    }
  }
  return out;
}

std::shared_ptr<quic::Transport> pathSocket::transport() {
  std::lock_guard<std::mutex> l(mu);
  return tr;
}

// Copies the transport pointer under the lock but writes outside it. Once a socket has a
// transport, probes go through that instead of the descriptor.
void pathSocket::send(base::ByteView datagram, const quic::Addr& to) {
  if (auto t = transport()) {
    (void)t->WriteTo(datagram, to);
    return;
  }
  // A probe that would block is dropped rather than waited for.
  if (fd >= 0) (void)::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, to.sa(), to.len);
}

void pathSocket::close() {
  // The coordinator's socket is not owned, so its transport stays open for the caller.
  if (!owned) return;
  std::shared_ptr<quic::Transport> t;
  {
    std::lock_guard<std::mutex> l(mu);
    t = std::move(tr);
  }
  // The transport goes first because it runs on fd and was created not to close it. A second call
  // finds no transport and fd at -1, and does nothing.
  if (t) (void)t->Close();
  if (fd >= 0) ::close(fd);
  fd = -1;
}

pathFinder::pathFinder(const base::Context& parent, pathPlan p, base::Clock& c, pathTimings t)
    : plan(std::move(p)), clock(c), timings(t) {
  bool easy = plan.self == 1 && plan.peer.NAT == 1;
  // The context derives from the caller's, so the search ends at its own limit or when the caller
  // gives up, whichever comes first.
  std::tie(ctx, stop) = base::WithTimeout(parent, easy ? timings.easyLimit : timings.limit);
}

pathFinder::~pathFinder() { finish(); }

std::shared_ptr<pathSocket> pathFinder::newSocket(int fd, std::shared_ptr<quic::Transport> tr) {
  auto s = std::make_shared<pathSocket>();
  s->fd = fd;
  s->tr = std::move(tr);
  s->nonce = freshNonce();
  return s;
}

// Checks finishing under the same lock that finish takes to set it, so no thread is added after
// finish has begun to join. Callers must not hold mu.
void pathFinder::spawn(std::function<void()> f) {
  std::lock_guard<std::mutex> l(mu);
  if (finishing) return;
  tasks.emplace_back(std::move(f));
}

void pathFinder::finish() {
  // Cancelling first wakes tasks blocked on the context; otherwise the joins below would wait for
  // the full time limit.
  stop();
  std::set<std::shared_ptr<quic::Connection>> open;
  {
    std::lock_guard<std::mutex> l(mu);
    finishing = true;
    open.swap(pending);
  }
  for (const auto& c : open) {
    if (c != winner) {
      unused++;
      closeUnused(c);
    }
  }
  // Threads are joined without mu, since running tasks may still need it. spawn refuses work by
  // now, so the list runs empty.
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu);
      ts.swap(tasks);
    }
    if (ts.empty()) break;
    for (auto& t : ts) t.join();
  }
}

// True only when the whole pause has passed and the search is still on; callers use false as their
// signal to return.
bool pathFinder::sleep(base::Duration d) {
  if (ctx.IsDone()) return false;
  return !clock.Sleep(ctx, d) && !ctx.IsDone();
}

// Gives true to the first caller only, so at most one connection becomes the path.
bool pathFinder::claim() {
  std::lock_guard<std::mutex> l(mu);
  if (decided) return false;
  decided = true;
  return true;
}

void pathFinder::release(const std::shared_ptr<pathSocket>& keep) {
  std::vector<std::shared_ptr<pathSocket>> old;
  {
    std::lock_guard<std::mutex> l(mu);
    decided = true;
    old.swap(extra);
    // An extra socket that carries the path stays listed, and the later release(nullptr) from the
    // path's Close closes it. The first socket is not in this list, so keeping it needs nothing
    // here.
    if (keep && std::find(old.begin(), old.end(), keep) != old.end()) {
      extra.push_back(keep);
      old.erase(std::find(old.begin(), old.end(), keep));
    }
  }
  for (auto& s : old) s->close();
}

void pathFinder::knock(const std::shared_ptr<pathSocket>& s) {
  const base::Bytes probe = plan.seal(probeKind, s->nonce);
  for (int burst = 0; !ctx.IsDone(); burst++) {
    s->send(probe, plan.peer.Address);
    for (const auto& l : plan.peer.Local) s->send(probe, l);
    // With the default timings burst 12 comes after 8 pauses of 50 ms and 4 of 250 ms, 1.4 s in.
    // The dial runs as its own task because it blocks, while knocking must go on.
    if (!plan.host && burst == timings.viewerDialBurst) {
      auto self = shared_from_this();
      quic::Addr to = plan.peer.Address;
      spawn([self, s, to] { self->dial(s, to); });
    }
    if (!sleep(burst < timings.fastBursts ? timings.knockFast : timings.knockSlow)) return;
  }
}

// The side's own kind is tested first, so when both kinds are 2 this side fans and does not sweep.
// With both kinds 1 nothing is started.
void pathFinder::widen(const std::shared_ptr<pathSocket>& s) {
  auto self = shared_from_this();
  const rendezvous::NAT me = plan.self, peer = plan.peer.NAT;
  if (me == 2) {
    spawn([self] { self->fan(self->timings.fanHard); });
  } else if (peer == 2) {
    spawn([self, s] { self->sweep(s); });
  } else if (me == 0 || peer == 0) {
    spawn([self, s] {
      if (!self->sleep(self->timings.widenDelay)) return;
      if (self->plan.host) {
        self->sweep(s);
      } else {
        self->fan(self->timings.fanUnknown);
      }
    });
  }
}

void pathFinder::fan(int count) {
  std::vector<std::shared_ptr<pathSocket>> mine;
  for (int i = 0; i < count && !ctx.IsDone(); i++) {
    if (!plan.open) break;
    auto [fd, err] = plan.open();
    if (err) break;
    auto s = newSocket(fd, nullptr);
    s->owned = true;
    {
      std::lock_guard<std::mutex> l(mu);
      // release sets decided and empties extra under this same lock, so a socket is either listed
      // in time to be closed there or closed here.
      if (decided || finishing) {
        ::close(fd);
        return;
      }
      extra.push_back(s);
    }
    mine.push_back(s);
    auto self = shared_from_this();
    spawn([self, s] { self->readRaw(s); });
    s->send(plan.seal(probeKind, s->nonce), plan.peer.Address);
    // With runs of 16, the pause follows sockets 16, 32 and so on, when i is 15, 31 and so on.
    if (i % timings.fanRun == timings.fanRun - 1 && !sleep(timings.fanPause)) return;
  }
  while (sleep(timings.fanRepeat)) {
    for (const auto& s : mine) s->send(plan.seal(probeKind, s->nonce), plan.peer.Address);
  }
}

// All probes carry the socket's one nonce, so an answer to any of them matches, and receive takes
// the port that worked from the answer's source address.
void pathFinder::sweep(const std::shared_ptr<pathSocket>& s) {
  const base::Bytes probe = plan.seal(probeKind, s->nonce);
  const std::vector<uint16_t> ports = sweepPorts(plan.peer.Address.Port());
  size_t next = 0;
  while (next < ports.size() && !ctx.IsDone()) {
    for (int k = 0; k < timings.sweepPerTick && next < ports.size(); k++, next++) {
      s->send(probe, plan.peer.Address.WithPort(ports[next]));
    }
    if (!sleep(timings.sweepTick)) return;
  }
}

void pathFinder::readRaw(const std::shared_ptr<pathSocket>& s) {
  uint8_t buf[readBuffer];
  while (!ctx.IsDone()) {
    // receive, called below, may have promoted the socket in the last round; reading on would take
    // datagrams from the transport.
    if (s->transport()) return;  // promoted: its transport reads from now on
    int fd = s->fd;
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    int rv =
        poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(rawPoll).count()));
    if (rv < 0) return;
    if (rv == 0 || s->transport()) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n =
        ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    quic::Addr from = quic::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Unmapped();
    receive(s, base::ByteView(buf, size_t(n)), from);
  }
}

void pathFinder::readQUIC(const std::shared_ptr<pathSocket>& s) {
  auto tr = s->transport();
  if (!tr) return;
  for (;;) {
    auto [d, err] = tr->ReadNonQUICPacket(ctx);
    if (err) return;
    if (d.first.size() > readBuffer) continue;
    receive(s, d.first, d.second.Unmapped());
  }
}

void pathFinder::receive(const std::shared_ptr<pathSocket>& s, base::ByteView d,
                         const quic::Addr& from) {
  auto o = plan.unseal(d);
  if (!o.valid) return;
  if (o.kind == probeKind) {
    if (plan.host) {
      // The listener must be running before the answer leaves, because the viewer dials as soon as
      // it gets one.
      if (!promote(s)) return;
      s->send(plan.seal(answerKind, o.nonce), from);
    } else {
      // The answer returns the host's nonce. The viewer's own probe follows to the address just
      // heard from, since only an answer with the viewer's nonce leads to a dial.
      s->send(plan.seal(answerKind, o.nonce), from);
      s->send(plan.seal(probeKind, s->nonce), from);
    }
    return;
  }
  if (plan.host || o.nonce != s->nonce) return;
  if (!promote(s)) return;
  auto self = shared_from_this();
  spawn([self, s, from] { self->dial(s, from); });
}

// A socket that already has a transport returns at once, so repeated probes start no second
// listener or reader. The lock is dropped before serve, which takes it again through transport().
bool pathFinder::promote(const std::shared_ptr<pathSocket>& s) {
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->tr) return true;
    if (ctx.IsDone() || s->fd < 0) return false;
    auto [tr, err] = quic::Transport::New(s->fd, /*closeFd=*/false);
    if (err) return false;
    s->tr = tr;
  }
  if (plan.host && !serve(s)) return false;
  auto self = shared_from_this();
  spawn([self, s] { self->readQUIC(s); });
  return true;
}

bool pathFinder::serve(const std::shared_ptr<pathSocket>& s) {
  auto tr = s->transport();
  if (!tr) return false;
  auto [ln, err] = tr->Listen(plan.tls, sessionConfig());
  if (err) return false;
  auto self = shared_from_this();
  spawn([self, s, ln = ln] {
    for (;;) {
      auto [c, aerr] = ln->Accept(self->ctx);
      if (aerr) break;
      {
        std::lock_guard<std::mutex> l(self->mu);
        // Checked together with the insert, so finish either finds the connection in pending or it
        // is closed here.
        if (self->finishing) {
          closeUnused(c);
          continue;
        }
        self->pending.insert(c);
      }
      self->spawn([self, c = c, s] { self->greet(c, s); });
    }
    (void)ln->Close();
  });
  return true;
}

void pathFinder::greet(const std::shared_ptr<quic::Connection>& c,
                       const std::shared_ptr<pathSocket>& s) {
  auto settle = [&] {
    std::lock_guard<std::mutex> l(mu);
    pending.erase(c);
  };
  auto [stream, err] = c->AcceptStream(ctx);
  uint8_t b = 0;
  bool greeted = false;
  if (!err) {
    // The read is bounded by the search's deadline, which is lifted again for the winner because
    // its stream outlives the search.
    if (auto d = ctx.Deadline()) (void)stream->SetReadDeadline(*d);
    greeted = !base::ReadFull(*stream, base::MutableByteView(&b, 1)) && b == greeting;
  }
  // claim comes second, so a connection with a missing or wrong greeting does not use up the
  // single claim.
  if (greeted && claim()) {
    (void)stream->SetReadDeadline(base::TimePoint{});
    {
      std::lock_guard<std::mutex> l(mu);
      winner = c;
      pending.erase(c);
    }
    (void)won.TrySend(directPath{c, stream, s, nullptr});
    return;
  }
  settle();
  unused++;
  closeUnused(c);
}

void pathFinder::dial(const std::shared_ptr<pathSocket>& s, const quic::Addr& to) {
  std::shared_ptr<quic::Transport> tr;
  {
    std::lock_guard<std::mutex> l(s->mu);
    // Later answers from the same address return here while a dial is running or has succeeded; a
    // failed dial removes its mark so that the address can be tried again.
    if (!s->tr || s->dialing.count(to.String())) return;
    s->dialing.insert(to.String());
    tr = s->tr;
    dials++;  // counted with the mark, so whoever sees the mark sees the dial counted
  }
  auto [c, err] = tr->Dial(ctx, to, plan.tls, sessionConfig());
  if (err) {
    std::lock_guard<std::mutex> l(s->mu);
    s->dialing.erase(to.String());
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu);
    if (finishing) {
      unused++;
      closeUnused(c);
      return;
    }
    pending.insert(c);
  }
  // The viewer claims before it sends the greeting and the host claims after reading it. With many
  // dials completed, only one is greeted, so both sides settle on the same connection.
  if (!claim()) {
    {
      std::lock_guard<std::mutex> l(mu);
      pending.erase(c);
    }
    unused++;
    closeUnused(c);
    return;
  }
  auto [stream, serr] = c->OpenStreamSync(ctx);
  bool ok = !serr && !stream->Write(base::ByteView(&greeting, 1)).err;
  std::lock_guard<std::mutex> l(mu);
  pending.erase(c);
  if (!ok) {
    unused++;
    closeUnused(c);
    stop();  // no other path can be claimed any more
    return;
  }
  winner = c;
  (void)won.TrySend(directPath{c, stream, s, nullptr});
}

base::Result<directPath> findPath(const base::Context& ctx,
                                  const std::shared_ptr<quic::Transport>& transport,
                                  const pathPlan& plan, base::Clock& clock,
                                  const pathTimings& timings) {
  auto f = std::make_shared<pathFinder>(ctx, plan, clock, timings);
  auto first = f->newSocket(-1, transport);
  // The host listens before any probe goes out, so a viewer that reacts to the first one finds the
  // listener ready.
  if (plan.host && !f->serve(first)) {
    f->finish();
    return ErrNoPath;
  }
  f->spawn([f, first] { f->readQUIC(first); });
  f->spawn([f, first] { f->knock(first); });
  f->widen(first);

  std::optional<directPath> got;
  int which = base::Select(f->ctx, {f->won.RecvCase(got)});
  if (which == 0 && got) {
    f->finish();
    f->release(got->owner);
    directPath p = std::move(*got);
    // The closure holds the finder, and with it the kept socket, alive for as long as the path's
    // Close exists.
    p.Close = [f] { f->release(nullptr); };
    return p;
  }
  f->finish();
  f->release(nullptr);
  // A task may have claimed a path between the end of the wait and the joins; nobody will use it,
  // so it is closed here.
  if (auto late = f->won.TryRecv()) {
    (void)late->conn->CloseWithError(0, "late");
    if (late->owner) late->owner->close();
  }
  // Tests the caller's context, not the search's: a search that hits its own 8 s or 14 s limit
  // gives ErrNoPath, while a caller's earlier deadline gives that context's error.
  if (ctx.IsDone()) return ctx.Err();
  return ErrNoPath;
}

}  // namespace attended
