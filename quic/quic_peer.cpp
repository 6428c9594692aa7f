// A QUIC (or TCP+TLS) peer in its own process, for the cross-process tests and the benchmark.
//
//   quic_peer quic   listens on 127.0.0.1, prints "PORT <n>" and "CERT <hex DER>", then serves
//   quic_peer quic-expired | quic-noip   the same with an expired certificate, or one without
//                    the 127.0.0.1 entry
//   quic_peer quic-mutual <hex DER>   the same, requiring a client certificate: the given one
//   quic_peer tcp    the same over TCP with TLS 1.3 (GnuTLS), sink only
//
// QUIC streams start with one command byte: 'e' echo until end of stream; 's' sink: read to the
// end and answer the byte count (8 bytes, big-endian); 'x' answer 32 bytes of keying material
// (label "EXPORTER-quic-peer", context "ctx") and 8 bytes without a context; 't' answer the
// listener's handshake figures (handshakes under way, the most at once, Retry packets sent,
// Initials dropped; 8 bytes each, big-endian); 'g' a request as a file copy makes it: a 4-byte
// answer size and a 4-byte padding length (big-endian), the padding, then that many bytes
// back and the stream's end both ways, the request read under a deadline; 'c' answer this
// process's transport costs (lock rounds, of those contended, sleeps, idle wakes, I/O thread
// wakes, its rounds, packets sent, sendmsg calls, caller writes, thread switches; 8 bytes each,
// big-endian). Datagrams are echoed.
// The process ends when its standard input ends.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "quic/quic.h"
#include "quic/testutil.h"

using namespace quic;

namespace {

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

void putCount(uint8_t* out, uint64_t n) {
  for (int i = 0; i < 8; i++) out[i] = uint8_t(n >> (56 - 8 * i));
}

std::shared_ptr<Transport> listenTransport;

void serveStream(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> s) {
  uint8_t cmd;
  if (base::ReadFull(*s, base::MutableByteView(&cmd, 1))) return;
  static thread_local std::vector<uint8_t> buf(1 << 20);
  if (cmd == 'e') {
    for (;;) {
      auto [n, err] = s->Read(buf);
      if (n && s->Write(ByteView(buf.data(), n)).err) return;
      if (err) break;
    }
    (void)s->Close();
  } else if (cmd == 's') {
    uint64_t total = 0;
    for (;;) {
      auto [n, err] = s->Read(buf);
      total += n;
      if (err) break;
    }
    uint8_t out[8];
    putCount(out, total);
    (void)s->Write(ByteView(out, 8));
    (void)s->Close();
  } else if (cmd == 'x') {
    auto st = conn->State();
    auto a = st.ExportKeyingMaterial("EXPORTER-quic-peer", base::AsBytes("ctx"), 32);
    auto b = st.ExportKeyingMaterial("EXPORTER-quic-peer", std::nullopt, 8);
    Bytes out = a.value;
    out.insert(out.end(), b.value.begin(), b.value.end());
    (void)s->Write(out);
    (void)s->Close();
  } else if (cmd == 'g') {
    (void)s->SetReadDeadline(base::SteadyClock::now() + std::chrono::seconds(20));
    uint8_t head[8];
    if (base::ReadFull(*s, base::MutableByteView(head, 8))) return;
    uint32_t size = base::GetU32(head), pad = base::GetU32(head + 4);
    if (size > buf.size() || pad > buf.size()) return;
    if (base::ReadFull(*s, base::MutableByteView(buf.data(), pad))) return;
    (void)s->SetReadDeadline(base::TimePoint{});
    std::fill(buf.begin(), buf.begin() + size, uint8_t(0x6b));
    if (s->Write(ByteView(buf.data(), size)).err) return;
    s->Finish(0);
  } else if (cmd == 'c') {
    auto v = testutil::costCounts(*listenTransport);
    uint8_t out[8 * testutil::kCostCounts];
    for (size_t i = 0; i < v.size(); i++) putCount(out + 8 * i, v[i]);
    (void)s->Write(ByteView(out, sizeof(out)));
    (void)s->Close();
  } else if (cmd == 't') {
    auto st = listenTransport->Stats();
    uint8_t out[32];
    putCount(out, st.pendingHandshakes);
    putCount(out + 8, st.peakPendingHandshakes);
    putCount(out + 16, st.retriesSent);
    putCount(out + 24, st.initialsDropped);
    (void)s->Write(ByteView(out, sizeof(out)));
    (void)s->Close();
  }
}

// Streams are served by worker threads that, once done with one, wait a while for the next
// rather than end: a workload of many short streams then costs no thread start per stream.
void serveConn(std::shared_ptr<Connection> conn) {
  std::thread dg([conn] {
    for (;;) {
      auto [d, err] = conn->ReceiveDatagram(conn->Context());
      if (err) return;
      (void)conn->SendDatagram(d);
    }
  });
  struct {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Stream>> streams;
    size_t idle = 0;
    bool closed = false;
  } w;
  auto worker = [&](std::shared_ptr<Stream> s) {
    for (;;) {
      serveStream(conn, std::move(s));
      std::unique_lock<std::mutex> l(w.mu);
      w.idle++;
      w.cv.wait(l, [&] { return !w.streams.empty() || w.closed; });
      w.idle--;
      if (w.streams.empty()) return;
      s = std::move(w.streams.front());
      w.streams.pop_front();
    }
  };
  std::vector<std::thread> ths;
  for (;;) {
    auto [s, err] = conn->AcceptStream(conn->Context());
    if (err) break;
    {
      std::lock_guard<std::mutex> l(w.mu);
      if (w.idle > w.streams.size()) {
        w.streams.push_back(std::move(s));
        w.cv.notify_one();
        continue;
      }
    }
    ths.emplace_back(worker, std::move(s));
  }
  {
    std::lock_guard<std::mutex> l(w.mu);
    w.closed = true;
    w.cv.notify_all();
  }
  for (auto& t : ths) t.join();
  dg.join();
}

Bytes unhex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

int runQUIC(const std::string& mode, const std::string& arg) {
  using namespace std::chrono_literals;
  auto cert = mode == "quic-expired" ? testutil::makeCert({"127.0.0.1"}, -3600s, -60s)
              : mode == "quic-noip"  ? testutil::makeCert({"10.9.8.7"})
                                     : testutil::makeCert();
  auto tls = testutil::serverTLS(cert);
  if (mode == "quic-mutual") {
    tls.requireClientCert = true;
    tls.trusted = {unhex(arg)};
  }
  auto cfg = testutil::testConfig();
  cfg.maxStreamReceiveWindow = 16 << 20;
  cfg.maxConnectionReceiveWindow = 32 << 20;
  auto [listening, err] = ListenAddr(testutil::loopback(), tls, cfg);
  auto& ln = listening.listener;
  listenTransport = listening.transport;
  if (err) {
    fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  printf("PORT %u\nCERT %s\n", ln->Addr().Port(), hex(cert.der).c_str());
  fflush(stdout);
  for (;;) {
    auto [conn, aerr] = ln->Accept(base::Background());
    if (aerr) return 0;
    std::thread(serveConn, conn).detach();  // the process ends with its standard input
  }
}

int runTCP() {
  auto cert = testutil::makeCert();
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_datum_t cd{cert.der.data(), unsigned(cert.der.size())};
  gnutls_datum_t kd{cert.key.data(), unsigned(cert.key.size())};
  if (gnutls_certificate_set_x509_key_mem2(cred, &cd, &kd, GNUTLS_X509_FMT_DER, nullptr,
                                           GNUTLS_PKCS_PLAIN) < 0) {
    fprintf(stderr, "key\n");
    return 1;
  }
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  auto addr = testutil::loopback();
  if (bind(lfd, addr.sa(), addr.len) != 0 || listen(lfd, 8) != 0) return 1;
  sockaddr_storage ss{};
  socklen_t sl = sizeof(ss);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &sl);
  printf("PORT %u\nCERT %s\n", Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl).Port(),
         hex(cert.der).c_str());
  fflush(stdout);
  for (;;) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return 0;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_TICKETS);
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_int(s, fd);
    int rv;
    do {
      rv = gnutls_handshake(s);
    } while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv == 0) {
      std::vector<uint8_t> buf(1 << 20);
      uint64_t total = 0;
      for (;;) {
        ssize_t n = gnutls_record_recv(s, buf.data(), buf.size());
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) break;
        total += uint64_t(n);
      }
      uint8_t out[8];
      putCount(out, total);
      gnutls_record_send(s, out, 8);
      gnutls_bye(s, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(s);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "quic";
  std::thread([] {
    char b[64];
    while (read(0, b, sizeof(b)) > 0) {
    }
    _exit(0);
  }).detach();
  return mode == "tcp" ? runTCP() : runQUIC(mode, argc > 2 ? argv[2] : "");
}
