/*
 * Finds a peer on the local network by its ID over UDP, and answers such lookups. A query holds a
 * magic, 16 random bytes and an HMAC keyed with the ID, so the ID itself is not sent. serveQueries
 * replies only when answer can recompute that HMAC; the reply repeats the query's first 27 bytes
 * and adds a tag over them and the payload, which binds it to that query. checkReply sorts replies
 * into ignored, waiting or certificate, and lookupAt acts on that over up to four sends. lookup
 * adds a second way to find the address when multicast brings no reply.
 */
#include "agent/attended/link/discovery.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "agent/attended/deviceid/deviceid.h"
#include "agent/attended/link/mdns.h"
#include "base/crypto.h"
#include "base/scope.h"

namespace attended {

// The ID is the HMAC key, so both ends need the same bytes. A spelling that Parse would change is
// rejected rather than corrected.
bool canonicalID(std::string_view id) {
  auto [parsed, err] = deviceid::Parse(id);
  return !err && std::string_view(parsed) == id;
}

std::array<uint8_t, 32> tag(std::string_view key, base::ByteView first, base::ByteView second) {
  // The parts are joined with no length between them. That is unambiguous because the first part
  // is 27 bytes in each call here.
  base::Bytes data(first.begin(), first.end());
  data.insert(data.end(), second.begin(), second.end());
  auto mac = base::HmacSha256(base::AsBytes(key), data);
  std::array<uint8_t, 32> out{};
  std::copy_n(mac.begin(), 32, out.begin());
  return out;
}

namespace {

// Compares in full, without an early exit.
bool sameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

bool isMulticast(uint32_t ip) { return (ip >> 28) == 14; }

}  // namespace

base::Result<base::Bytes> query(std::string_view id) {
  base::Bytes q(queryLength, 0);
  std::memcpy(q.data(), discoveryMagic.data(), discoveryMagic.size());
  // Fresh random bytes at 11 to 26 make an answer to an earlier query fail the comparison in
  // checkReply.
  if (auto err = base::RandomBytes(base::MutableByteView(q.data() + 11, 16)); err) {
    return base::Wrap(err, "discovery query");
  }
  auto t = tag(id, base::ByteView(q.data(), 27));
  // The tag fills bytes 27 to 58; the rest of the query stays zero.
  std::copy(t.begin(), t.end(), q.begin() + 27);
  return q;
}

std::optional<base::Bytes> answer(const Network& net, base::ByteView datagram, UDPAddr from,
                                  std::string_view id, base::ByteView payload) {
  if (datagram.size() != queryLength || payload.size() > maxPayload) return std::nullopt;
  // The cheap checks come before the HMAC, so unrelated datagrams cost no hashing. A rejected
  // query gets no reply at all.
  if (base::AsString(datagram.subspan(0, 11)) != discoveryMagic) return std::nullopt;
  if (from.port < 1024 || !net.allows(from.ip)) return std::nullopt;
  auto want = tag(id, datagram.subspan(0, 27));
  if (!sameBytes(datagram.subspan(27, 32), want)) return std::nullopt;
  base::Bytes a(datagram.begin(), datagram.begin() + 27);
  auto t = tag(id, datagram.subspan(0, 27), payload);
  a.insert(a.end(), t.begin(), t.end());
  a.insert(a.end(), payload.begin(), payload.end());
  return a;
}

void serveQueries(const Network& net, udpSocket& in, const datagramSender& out, std::string_view id,
                  base::ByteView payload, const std::function<void()>& onAnswer,
                  base::Clock& clock) {
  // The spare byte makes an oversized datagram show up as too long, instead of being cut to the
  // length answer expects.
  std::vector<uint8_t> buf(queryLength + 1);
  base::TimePoint nextReport{};
  bool reported = false;
  for (;;) {
    UDPAddr from;
    auto [n, err] = in.recvFrom(buf, from);
    if (err) {
      // A timeout only starts another receive. Any other error ends the loop, which is how closing
      // the socket stops the task in ReportPending.
      if (err.Timeout()) continue;
      return;
    }
    auto a = answer(net, base::ByteView(buf.data(), n), from, id, payload);
    if (!a) continue;
    (void)out(*a, from);  // send errors are ignored
    if (onAnswer) {
      base::TimePoint now = clock.Now();
      // Each valid query is answered, but reports are more than 60 seconds apart: answers at 0, 30
      // and 61 seconds report at 0 and 61. The flag lets the first one through whatever the clock
      // reads.
      if (!reported || now > nextReport) {
        reported = true;
        nextReport = now + std::chrono::seconds(60);
        onAnswer();
      }
    }
  }
}

std::array<UDPAddr, 4> lookupTargets(UDPAddr target, std::optional<UDPAddr> broadcast,
                                     bool multicastReady) {
  if (!isMulticast(target.ip) || !broadcast) return {target, target, target, target};
  // With both routes usable the sends alternate, so a network that drops one kind can still
  // deliver the other.
  if (multicastReady) return {target, *broadcast, target, *broadcast};
  return {*broadcast, *broadcast, *broadcast, *broadcast};
}

bool acceptableCertificate(base::ByteView der, uint32_t ip) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) return false;
  // d2i_X509 moves p past what it parsed, so bytes left over after the certificate make it
  // unacceptable.
  bool ok = p == der.data() + der.size();
  if (ok && (X509_get_extension_flags(x) & EXFLAG_CA)) ok = false;
  if (ok) {
    // The address goes in network byte order: 0xC0A80105 becomes 192.168.1.5. It must be listed as
    // an IP address in the certificate, which ties the certificate to the host that sent it.
    unsigned char raw[4] = {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)};
    ok = X509_check_ip(x, raw, sizeof raw, 0) == 1;
  }
  X509_free(x);
  return ok;
}

replyKind checkReply(const Network& net, base::ByteView q, base::ByteView reply, UDPAddr from,
                     std::optional<UDPAddr> unicastTarget, std::string_view id) {
  // The minimum of 60 is 27 repeated bytes, 32 tag bytes and at least one byte of payload.
  if (reply.size() < 60 || reply.size() > queryLength || q.size() < 27) return replyKind::ignore;
  if (from.port < 1024 || !net.allows(from.ip)) return replyKind::ignore;
  if (unicastTarget && from.ip != unicastTarget->ip) return replyKind::ignore;
  // Ignores answers from this machine's own address, except on loopback, where both ends may share
  // it.
  if (from.ip == net.prefix.addr && !isLoopback(from.ip)) return replyKind::ignore;
  if (!std::equal(q.begin(), q.begin() + 27, reply.begin())) return replyKind::ignore;
  base::ByteView payload = reply.subspan(answerHead);
  auto want = tag(id, q.subspan(0, 27), payload);
  if (!sameBytes(reply.subspan(27, 32), want)) return replyKind::ignore;
  // A length of 77 leaves 18 bytes after the 59-byte head. This test comes first because the mark
  // would not parse as a certificate.
  if (reply.size() == 77 && base::AsString(payload) == waitingMark) return replyKind::waiting;
  if (!acceptableCertificate(payload, from.ip)) return replyKind::ignore;
  return replyKind::certificate;
}

base::Result<found> lookupAt(const base::Context& ctx, const Network& net, UDPAddr target,
                             std::string_view id, const lookupTimings& timings) {
  auto [sock, err] = udpSocket::open(net.prefix.addr, 0);
  if (err) return err;
  // The end of ctx closes the socket and so wakes a blocked receive. The error paths below
  // therefore look at ctx first, to report the cancellation and not the closed socket.
  auto stopHook = sock->closeOnDone(ctx);
  base::ScopeExit unhook([&] { stopHook(); });

  bool multicast = isMulticast(target.ip);
  bool ready = false;
  std::optional<UDPAddr> broadcast;
  if (multicast) {
    auto [ad, aerr] = net.adapter();
    if (aerr) return ErrNoNetwork;
    // These setters return an error, so the negation means success. A TTL of 1 keeps routers from
    // forwarding the datagrams, and broadcast is used only if that limit could be set.
    ready = !sock->setMulticastInterface(ad.index) && !sock->setMulticastTTL(1);
    if (!sock->setTTL(1)) {
      broadcast = net.localBroadcast(ad.flags);
      if (broadcast && sock->setBroadcast(true)) broadcast.reset();
    }
    if (!ready && !broadcast) return ErrNoNetwork;
  }

  // One query serves all four sends, so a late answer to an earlier send is still accepted.
  auto [q, qerr] = query(id);
  if (qerr) return qerr;
  auto targets = lookupTargets(target, broadcast, ready);
  bool alternating = !(targets[0] == targets[1]);
  bool allSame = targets[0] == targets[1] && targets[1] == targets[2] && targets[2] == targets[3];
  bool sent = false;
  std::vector<uint8_t> buf(queryLength + 1);
  for (int i = 0; i < 4; ++i) {
    if (ctx.IsDone()) return ctx.Err();
    base::Duration wait = (i == 0 && alternating) ? timings.first : timings.each;
    // The deadline covers the whole try, so a stream of ignored replies cannot prolong it.
    sock->setDeadline(base::SteadyClock::now() + wait);
    if (sock->sendTo(q, targets[i])) {
      if (ctx.IsDone()) return ctx.Err();
      // With four equal targets another send would go to the same address, so the lookup gives up;
      // otherwise the next target may still work.
      if (allSame) return ErrNoNetwork;
      continue;
    }
    sent = true;
    for (;;) {
      UDPAddr from;
      auto [n, rerr] = sock->recvFrom(buf, from);
      if (rerr) {
        if (ctx.IsDone()) return ctx.Err();
        if (rerr.Timeout()) break;
        return rerr;
      }
      base::ByteView reply(buf.data(), n);
      switch (
          checkReply(net, q, reply, from, multicast ? std::nullopt : std::optional(target), id)) {
        case replyKind::ignore:
          continue;
        case replyKind::waiting:
          return ErrWaitingPermissions;
        case replyKind::certificate:
          return found{from, base::Bytes(reply.begin() + answerHead, reply.end())};
      }
    }
  }
  // ErrNoResponse means that at least one datagram went out, and lookup relies on this to decide
  // on its fallback.
  return sent ? ErrNoResponse : ErrNoNetwork;
}

base::Result<found> lookup(const base::Context& ctx, const Network& net, UDPAddr target,
                           std::string_view id) {
  auto first = lookupAt(ctx, net, target, id);
  // Only a multicast lookup that sent something and heard nothing valid goes on. Waiting,
  // cancellation and a missing network are returned as they are.
  if (!base::Is(first.err, ErrNoResponse) || !isMulticast(target.ip) || ctx.IsDone()) {
    return first;
  }
  auto [addr, err] = mobileDiscovery(ctx, net, id);
  // If the fallback finds no address, the caller gets the first lookup's error.
  if (err) return first;
  return lookupAt(ctx, net, addr, id);
}

base::Result<std::shared_ptr<udpSocket>> listenDiscovery(const Network& net, std::string_view id) {
  if (!canonicalID(id)) return ErrInvalidDesktopID;
  auto [ad, aerr] = net.adapter();
  if (aerr || !net.allows(net.prefix.addr)) return ErrNoNetwork;
  // Address 0 lets group and broadcast datagrams arrive as well as direct ones; answer still
  // checks the sender against the network.
  auto [sock, err] = udpSocket::open(0, discoveryPort, {.reuse = true});
  if (err) return ErrNoNetwork;
  if (sock->joinGroup(discoveryGroup, ad.index)) return ErrNoNetwork;
  return sock;
}

base::Error ProbeAt(const base::Context& ctx, const Network& net, std::string_view id,
                    std::string_view peer) {
  if (!canonicalID(id)) return ErrInvalidDesktopID;
  if (!net.allows(net.prefix.addr)) return ErrNoNetwork;
  auto [target, err] = net.destination(peer);
  if (err) return err;
  // Success means a certificate reply passed checkReply. A peer that still waits shows up as
  // ErrWaitingPermissions.
  return lookup(ctx, net, target, id).err;
}

base::Result<std::function<void()>> ReportPending(const Network& net, std::string_view id,
                                                  std::function<void()> report) {
  auto [sock, err] = listenDiscovery(net, id);
  if (err) return err;
  struct state {
    std::shared_ptr<udpSocket> sock;
    std::thread task;
    std::function<void()> stopBonjour;
    std::mutex mu;
    bool stopped = false;
    // A stop function dropped without being called still ends the task.
    ~state() {
      if (!stopped) {
        if (stopBonjour) stopBonjour();
        sock->close();
      }
      if (task.joinable()) task.join();
    }
  };
  auto st = std::make_shared<state>();
  st->sock = sock;
  std::string sid(id);
  // The thread captures the socket but not st. If it held st, dropping the stop function would not
  // destroy the state, and the task would run on.
  st->task = std::thread([net, sock = sock, sid, report = std::move(report)] {
    base::Bytes payload(waitingMark.begin(), waitingMark.end());
    serveQueries(
        net, *sock, [&](base::ByteView d, UDPAddr to) { return sock->sendTo(d, to); }, sid, payload,
        report ? std::function<void()>(report) : std::function<void()>([] {}));
  });
  st->stopBonjour = startBonjour(net, id);
  return std::function<void()>([st] {
    // The lock and the flag make repeated stops harmless: a second caller waits until the first
    // has finished, then returns.
    std::lock_guard<std::mutex> l(st->mu);
    if (st->stopped) return;
    st->stopped = true;
    st->stopBonjour();
    // The close must come before the join, because it is what ends the receive loop the task is
    // blocked in.
    st->sock->close();
    if (st->task.joinable()) st->task.join();
  });
}

}  // namespace attended
