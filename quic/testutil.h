// Helpers for the QUIC tests and the benchmark: certificates, settings and loopback sockets.
#pragma once

#include <sys/resource.h>

#include <array>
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

// Settings for the QUIC tests: a few streams, datagrams on, and timeouts short enough that a
// peer that went away fails a test quickly; receive windows are the defaults.
inline Config testConfig() {
  Config c;
  c.maxIncomingStreams = 65;
  c.maxIncomingUniStreams = 0;
  c.handshakeIdleTimeout = std::chrono::seconds(5);
  c.maxIdleTimeout = std::chrono::seconds(9);
  c.keepAlivePeriod = std::chrono::seconds(2);
  c.enableDatagrams = true;
  c.maxPendingHandshakes = 16;  // as the session listeners
  return c;
}

inline Addr loopback(uint16_t port = 0) { return Addr::FromIP("127.0.0.1", port).value; }

// What a process's transport and threads cost, in the order the benchmark's peer sends them
// ('c') and the benchmark prints them: the transport's lock rounds, of those contended, sleeps,
// idle wakes, I/O thread wakes, its rounds, packets sent, send calls, caller writes, and the
// process's thread switches.
constexpr size_t kCostCounts = 10;
inline std::array<uint64_t, kCostCounts> costCounts(const Transport& t) {
  auto st = t.Stats();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {st.lockRounds,   st.lockContended, st.sleeps,      st.idleWakes,
          st.ioWakes,      st.ioRounds,      st.packetsSent, st.sendCalls,
          st.callerWrites, uint64_t(ru.ru_nvcsw + ru.ru_nivcsw)};
}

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

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace quic::testutil {

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unknown.
inline long procStatusKB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// A quic_peer process. Ends when this object goes (its standard input is closed).
class Peer {
 public:
  uint16_t port = 0;
  Bytes cert;
  bool ok = false;

  Peer(const std::string& path, const std::string& mode, const std::string& arg = "") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string m = mode, a = arg;
    char* argv[] = {const_cast<char*>(path.c_str()), m.data(), a.empty() ? nullptr : a.data(),
                    nullptr};
    int rv = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rv != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    FILE* f = fdopen(out[0], "r");
    char line[8192];
    while (fgets(line, sizeof(line), f)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (s.rfind("PORT ", 0) == 0) port = uint16_t(std::stoi(s.substr(5)));
      if (s.rfind("CERT ", 0) == 0) {
        std::string h = s.substr(5);
        for (size_t i = 0; i + 1 < h.size(); i += 2)
          cert.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
        break;
      }
    }
    fclose(f);
    ok = port != 0 && !cert.empty();
  }
  ~Peer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace quic::testutil
