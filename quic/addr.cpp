// Addresses, UDP sockets and the error texts of the component.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "quic/quic.h"

namespace quic {

// Converts addresses between text, raw bytes and the kernel's sockaddr form, opens bound UDP
// sockets, and words the errors that end a connection or stream. An Addr holds socket storage plus
// the length that socket calls need, and its ss_family tells the accessors how to read it. Parse
// splits off the port and hands the host to FromIP, which takes numeric addresses only, IPv4
// before IPv6, so a host name fails here instead of being looked up. Ports are in host order for
// callers and in network order inside the storage.
base::Result<Addr> Addr::FromIP(std::string_view ip, uint16_t port) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(ip);
  Addr a;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = v4;
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = v6;
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return base::Wrap(base::ErrInvalid, "quic: bad IP address \"" + s + "\"");
}

base::Result<Addr> Addr::Parse(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') {
      return base::Wrap(base::ErrInvalid, "quic: bad address \"" + std::string(hp) + "\"");
    }
    host = hp.substr(1, end - 1);
    port = hp.substr(end + 2);
  } else {
    // Without brackets there must be exactly one colon. "::1:443" is refused, since it could be an
    // address without a port.
    auto c = hp.rfind(':');
    if (c == std::string_view::npos || hp.find(':') != c) {
      return base::Wrap(base::ErrInvalid, "quic: bad address \"" + std::string(hp) + "\"");
    }
    host = hp.substr(0, c);
    port = hp.substr(c + 1);
  }
  // Five digits at most keep p within 99999, so the sum cannot overflow before the check against
  // 65535.
  if (port.empty() || port.size() > 5) {
    return base::Wrap(base::ErrInvalid, "quic: bad port in \"" + std::string(hp) + "\"");
  }
  uint32_t p = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') {
      return base::Wrap(base::ErrInvalid, "quic: bad port in \"" + std::string(hp) + "\"");
    }
    p = p * 10 + uint32_t(ch - '0');
  }
  if (p > 65535)
    return base::Wrap(base::ErrInvalid, "quic: bad port in \"" + std::string(hp) + "\"");
  return FromIP(host, uint16_t(p));
}

// The size picks the family: 4 bytes give IPv4, 16 give IPv6. With any other size the result has
// no family or length set here.
Addr Addr::FromBytes(ByteView ip, uint16_t port) {
  Addr a;
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.data(), 4);
    a.len = sizeof(sockaddr_in);
  } else if (ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

Addr Addr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Addr a;
  // The length is checked before the copy, so an oversized one cannot write past the storage.
  if (len > 0 && size_t(len) <= sizeof(a.ss)) {
    std::memcpy(&a.ss, sa, len);
    a.len = len;
  }
  return a;
}

std::string Addr::IPString() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof(buf));
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof(buf));
  } else {
    return "";
  }
  return buf;
}

// Writes the form that Parse reads, with brackets around IPv6. The zone is left out.
std::string Addr::String() const {
  if (ss.ss_family == AF_INET) return IPString() + ":" + std::to_string(Port());
  if (ss.ss_family == AF_INET6) return "[" + IPString() + "]:" + std::to_string(Port());
  return "";
}

Bytes Addr::IP() const {
  if (ss.ss_family == AF_INET) {
    auto* p =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
    return Bytes(p, p + 4);
  }
  if (ss.ss_family == AF_INET6) {
    auto* p =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
    return Bytes(p, p + 16);
  }
  return {};
}

uint16_t Addr::Port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

Addr Addr::Unmapped() const {
  if (ss.ss_family != AF_INET6) return *this;
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) return *this;
  return FromBytes(ByteView(sin6->sin6_addr.s6_addr + 12, 4), Port());
}

uint32_t Addr::Zone() const {
  if (ss.ss_family != AF_INET6) return 0;
  return reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_scope_id;
}

Addr Addr::WithPort(uint16_t port) const {
  Addr a = *this;
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(port);
  } else if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(port);
  }
  return a;
}

// The zone is not compared, and an IPv4-mapped address differs from its plain IPv4 form unless
// both went through Unmapped.
bool Addr::operator==(const Addr& o) const {
  return ss.ss_family == o.ss.ss_family && Port() == o.Port() && IP() == o.IP();
}

// The caller owns the returned descriptor. It is non-blocking, so reads and writes return at once
// when they cannot proceed.
base::Result<int> OpenUDPSocket(const Addr& addr) {
  int fd = socket(addr.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno("socket");
  if (bind(fd, addr.sa(), addr.len) != 0) {
    // The error is built before close, which may change errno.
    auto err = base::Errno("bind", {addr.String()});
    close(fd);
    return err;
  }
  return fd;
}

// A local close with code 0 and reason "not accepted" reads "quic: closed with application error
// 0: not accepted".
std::string ApplicationError::Text() const {
  std::string s = std::string(remote ? "quic: peer closed" : "quic: closed") +
                  " with application error " + std::to_string(code);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

// The code is in hex because TLS alerts arrive as 0x100 plus the alert: alert 42 shows as 0x12a.
std::string TransportError::Text() const {
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(code));
  std::string s =
      std::string(remote ? "quic: peer closed" : "quic: closed") + " with transport error " + hex;
  if (!reason.empty()) s += ": " + reason;
  return s;
}

std::string StreamError::Text() const {
  return "quic: stream " + std::to_string(streamID) + (remote ? " canceled by peer" : " canceled") +
         " with error code " + std::to_string(code);
}

std::string CertificateError::Text() const {
  std::string s = "quic: certificate verification failed";
  if (!detail.empty()) s += ": " + detail;
  if (cause) s += ": " + cause.Message();
  return s;
}

// Lets callers test for ErrCertificate as a category, whatever the detail and cause are.
bool CertificateError::Matches(const base::Error& target) const {
  return target.Same(ErrCertificate);
}

}  // namespace quic
