// Helpers for the QUIC tests and the benchmark: certificates, settings and loopback sockets.
#pragma once

#include <chrono>
#include <string>

#include "quic/quic.h"

namespace quic::testutil {

inline Certificate makeCert(std::vector<std::string> ips = {"127.0.0.1"},
                            std::chrono::seconds from = std::chrono::seconds(-300),
                            std::chrono::seconds to = std::chrono::seconds(600),
                            uint32_t eku = kExtKeyUsageServerAuth | kExtKeyUsageClientAuth) {
  CertOptions o;
  o.ips = std::move(ips);
  auto now = std::chrono::system_clock::now();
  o.notBefore = now + from;
  o.notAfter = now + to;
  o.extKeyUsage = eku;
  auto [c, err] = MakeCertificate(o);
  if (err) std::abort();
  return c;
}

inline Config sessionConfig() {
  Config c;
  c.maxIncomingStreams = 65;
  c.maxIncomingUniStreams = 0;
  c.handshakeIdleTimeout = std::chrono::seconds(5);
  c.maxIdleTimeout = std::chrono::seconds(9);
  c.keepAlivePeriod = std::chrono::seconds(2);
  c.enableDatagrams = true;
  c.initialStreamReceiveWindow = 262144;
  c.maxStreamReceiveWindow = 2097152;
  c.maxConnectionReceiveWindow = 16777216;
  return c;
}

inline Addr loopback(uint16_t port = 0) { return Addr::FromIP("127.0.0.1", port).value; }

// A server TLS config with cert, and the client config pinning it.
inline TLSConfig serverTLS(const Certificate& c, std::vector<std::string> protos = {"test/1"}) {
  TLSConfig t;
  t.certificate = c;
  t.protocols = std::move(protos);
  return t;
}
inline TLSConfig clientTLS(const Certificate& pinned, std::vector<std::string> protos = {"test/1"},
                           std::string serverName = "127.0.0.1") {
  TLSConfig t;
  t.trusted = {pinned.der};
  t.protocols = std::move(protos);
  t.serverName = std::move(serverName);
  return t;
}

}  // namespace quic::testutil
