// The user's choice of coordinator.
#include <memory>
#include <mutex>

#include "agent/attended/link/internet.h"
#include "base/text.h"

namespace attended {

namespace {

using namespace std::chrono_literals;

// The whole check, resolving and dialling together, has 6 seconds; a silent handshake is given up
// after 4.
constexpr auto checkLimit = 6s;
constexpr auto checkHandshake = 4s;

// The coordinator in use: an immutable Own, replaced whole; empty means the default.
struct inUse {
  std::mutex mu;
  std::shared_ptr<const rendezvous::Own> own;
};
inUse& current() {
  static inUse c;
  return c;
}
// Hands out a copy of the pointer, so the caller's Own stays alive and unchanged after the lock is
// released, even if UseServer replaces it meanwhile.
std::shared_ptr<const rendezvous::Own> ownInUse() {
  auto& c = current();
  std::lock_guard<std::mutex> l(c.mu);
  return c.own;
}

}  // namespace

base::Result<rendezvous::Endpoint> meeting(const base::Context& ctx) {
  if (auto own = ownInUse()) return own->Resolve(ctx);
  return rendezvous::Resolve(ctx);
}

base::Error UseServer(std::string_view address, std::string_view key) {
  auto& c = current();
  // A blank address goes back to the default, and the key is then ignored.
  if (base::TrimSpace(address).empty()) {
    std::lock_guard<std::mutex> l(c.mu);
    c.own.reset();
    return {};
  }
  // Parsing comes before the lock, so a bad address or key leaves the coordinator in use as it
  // was.
  auto [own, err] = rendezvous::ParseOwn(address, key);
  if (err) return err;
  auto fresh = std::make_shared<const rendezvous::Own>(std::move(own));
  std::lock_guard<std::mutex> l(c.mu);
  c.own = std::move(fresh);
  return {};
}

std::pair<std::string, std::string> ServerInUse() {
  // One snapshot supplies both values, so address and key belong to the same Own.
  auto own = ownInUse();
  if (!own) return {"", ""};
  return {own->Address(), own->Key()};
}

base::Error CheckServer(const base::Context& ctx, std::string_view address, std::string_view key) {
  auto [own, perr] = rendezvous::ParseOwn(address, key);
  if (perr) return perr;
  auto [cctx, cancel] = base::WithTimeout(ctx, checkLimit);
  struct cancelOnExit {
    base::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } endCheck{cancel};
  auto [ep, rerr] = own.Resolve(cctx);
  if (rerr) return rendezvous::ErrUnavailable;
  quic::TLSConfig tls = ep.TLS;
  // Remembers that the certificate check refused the chain, since the dial error alone may not
  // tell. Shared ownership keeps the flag valid for as long as the callback exists.
  auto pinFailed = std::make_shared<std::atomic<bool>>(false);
  if (tls.verify) {
    auto check = tls.verify;
    tls.verify = [check, pinFailed](const std::vector<base::Bytes>& chain) {
      base::Error e = check(chain);
      if (e) pinFailed->store(true);
      return e;
    };
  }
  quic::Config cfg = rendezvous::coordinatorConfig();
  cfg.handshakeIdleTimeout = checkHandshake;
  auto [dialed, derr] = quic::DialAddr(cctx, ep.Addr, tls, cfg);
  if (derr) {
    if (pinFailed->load() || base::As<quic::CertificateError>(derr)) {
      return rendezvous::ErrKeyMismatch;
    }
    return rendezvous::ErrUnavailable;
  }
  // A server that completes the handshake but negotiated another protocol counts as unavailable.
  bool ok = dialed.conn->State().negotiatedProtocol == rendezvous::Protocol;
  (void)dialed.conn->CloseWithError(0, "");
  (void)dialed.transport->Close();
  return ok ? base::Error() : rendezvous::ErrUnavailable;
}

}  // namespace attended
