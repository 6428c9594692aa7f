// Name resolution with a context: getaddrinfo_a, given up when the context ends.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "quic/quic.h"

namespace quic {

namespace {

constexpr auto lookupPoll = std::chrono::milliseconds(20);

// One lookup in flight. Freed only once glibc is done with it.
struct lookup {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  ~lookup() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

}  // namespace

base::Result<std::vector<Addr>> LookupHost(const base::Context& ctx, std::string_view host) {
  if (host.empty()) return base::Wrap(base::ErrInvalid, "quic: empty host name");
  auto l = std::make_unique<lookup>();
  l->host = std::string(host);
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_DGRAM;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  if (int rv = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rv != 0) {
    return base::NewError(std::string("lookup ") + l->host + ": " + gai_strerror(rv));
  }
  bool cancelled = false;
  while (gai_error(&l->cb) == EAI_INPROGRESS) {
    if (ctx.IsDone() && !cancelled) {
      cancelled = true;
      // A lookup that cannot be withdrawn any more is waited for: glibc still writes to it.
      gai_cancel(&l->cb);
      continue;
    }
    timespec ts{0, std::chrono::duration_cast<std::chrono::nanoseconds>(lookupPoll).count()};
    const gaicb* wait[1] = {&l->cb};
    gai_suspend(wait, 1, &ts);
  }
  if (ctx.IsDone()) return ctx.Err();
  int rv = gai_error(&l->cb);
  if (rv != 0) return base::NewError(std::string("lookup ") + l->host + ": " + gai_strerror(rv));
  std::vector<Addr> out;
  for (addrinfo* ai = l->cb.ar_result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Addr a = Addr::FromSockaddr(ai->ai_addr, socklen_t(ai->ai_addrlen));
    bool seen = false;
    for (const auto& o : out) seen = seen || o == a;
    if (!seen) out.push_back(a);
  }
  return out;
}

}  // namespace quic
