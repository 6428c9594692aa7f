// The coordinator client against the coordinator server on loopback.
#include "tests/coordinator/coordinator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "quic/testutil.h"

namespace coordinator {
namespace {

using namespace std::chrono_literals;
using rendezvous::Endpoint;
using rendezvous::Request;

const std::string kID = "123456789012";

quic::Certificate ephemeral() {
  quic::CertOptions o;
  o.dnsNames = {"peer.invalid"};
  auto now = std::chrono::system_clock::now();
  o.notBefore = now - 300s;
  o.notAfter = now + 600s;
  o.extKeyUsage = quic::kExtKeyUsageServerAuth | quic::kExtKeyUsageClientAuth;
  return quic::MakeCertificate(o).value;
}

// One side: a socket with its transport, and an ephemeral certificate.
struct side {
  std::shared_ptr<quic::Transport> tr;
  quic::Certificate cert = ephemeral();
  side() {
    int fd = quic::OpenUDPSocket(quic::testutil::loopback()).value;
    tr = quic::Transport::New(fd, /*closeFd=*/true).value;
  }
  ~side() { (void)tr->Close(); }
  Request request(const std::string& action, std::vector<std::string> local = {}) const {
    Request r;
    r.Action = action;
    r.Locator = rendezvous::Locator(kID);
    if (action != "probe") {
      r.Certificate = cert.der;
      r.Local = std::move(local);
    }
    return r;
  }
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void start(Options o = {}) {
    o.listen = quic::testutil::loopback();
    o.certificate = quic::testutil::makeCert();
    auto [s, err] = Server::Start(std::move(o));
    ASSERT_FALSE(err) << err.Message();
    server_ = std::move(s);
    auto [own, perr] =
        rendezvous::ParseOwn("127.0.0.1:" + std::to_string(server_->Addr().Port()), server_->Pin());
    ASSERT_FALSE(perr) << perr.Message();
    auto [ep, rerr] = own.Resolve(base::Background());
    ASSERT_FALSE(rerr) << rerr.Message();
    ep_ = ep;
  }
  std::unique_ptr<Server> server_;
  Endpoint ep_;
  base::Ed25519KeyPair owner_ = base::Ed25519Generate();
};

TEST_F(CoordinatorTest, HostRegistersAndViewerJoins) {
  start();
  EXPECT_TRUE(ep_.Private);  // loopback is no public address
  EXPECT_EQ(ep_.Echo->Port(), ep_.Addr.Port() + 1);
  side host, viewer;
  std::atomic<int> waited{0};
  base::Result<Endpoint::Answer> hostAnswer;
  std::thread h([&] {
    hostAnswer = ep_.Exchange(
        base::Background(), host.tr, &owner_, [&] { waited++; },
        host.request("host", {"10.0.0.2:5000", "192.168.7.3:40000"}));
  });
  while (server_->counters().registrations.load() == 0) std::this_thread::sleep_for(5ms);
  // A probe sees the waiting host.
  {
    side prober;
    auto [a, err] =
        ep_.Exchange(base::Background(), prober.tr, nullptr, nullptr, prober.request("probe"));
    EXPECT_FALSE(err) << err.Message();
  }
  std::vector<std::string> five = {"10.0.0.3:5000", "10.0.0.4:5000", "10.0.0.5:5000",
                                   "10.0.0.6:5000", "10.0.0.7:5000"};
  auto [va, verr] =
      ep_.Exchange(base::Background(), viewer.tr, nullptr, nullptr, viewer.request("join", five));
  h.join();
  ASSERT_FALSE(verr) << verr.Message();
  ASSERT_FALSE(hostAnswer.err) << hostAnswer.err.Message();
  EXPECT_EQ(waited.load(), 1);
  // Each sees the other's socket, certificate and kind; both echoes left from the QUIC socket.
  EXPECT_EQ(va.peer.Address, host.tr->LocalAddr());
  EXPECT_EQ(va.peer.Certificate, host.cert.der);
  ASSERT_EQ(va.peer.Local.size(), 2u);
  EXPECT_EQ(va.peer.Local[1].String(), "192.168.7.3:40000");
  EXPECT_EQ(va.peer.NAT, 1);
  EXPECT_EQ(va.self, 1);
  EXPECT_EQ(hostAnswer.value.peer.Address, viewer.tr->LocalAddr());
  EXPECT_EQ(hostAnswer.value.peer.Certificate, viewer.cert.der);
  EXPECT_TRUE(hostAnswer.value.peer.Local.empty());  // five endpoints: none kept
  EXPECT_EQ(hostAnswer.value.self, 1);
  EXPECT_EQ(server_->counters().badProofs.load(), 0);
  // The host is gone: the next viewer and probe find nobody.
  side late;
  EXPECT_TRUE(base::Is(
      ep_.Exchange(base::Background(), late.tr, nullptr, nullptr, late.request("join")).err,
      rendezvous::ErrNotRegistered));
  EXPECT_TRUE(base::Is(
      ep_.Exchange(base::Background(), late.tr, nullptr, nullptr, late.request("probe")).err,
      rendezvous::ErrNotRegistered));
}

TEST_F(CoordinatorTest, NATKindsFromTheEcho) {
  start();
  side host, viewer;
  // The host's echo leaves from another socket (another public port): kind 2. The viewer
  // sends none: kind 0.
  Endpoint noEcho = ep_;
  noEcho.Echo.reset();
  side other;
  (void)other.tr->WriteTo(rendezvous::EchoProbe(host.cert.der), *ep_.Echo);
  base::Result<Endpoint::Answer> ha;
  std::thread h([&] {
    ha = noEcho.Exchange(base::Background(), host.tr, &owner_, nullptr, host.request("host"));
  });
  while (server_->counters().registrations.load() == 0) std::this_thread::sleep_for(5ms);
  auto [va, verr] =
      noEcho.Exchange(base::Background(), viewer.tr, nullptr, nullptr, viewer.request("join"));
  h.join();
  ASSERT_FALSE(verr) << verr.Message();
  ASSERT_FALSE(ha.err) << ha.err.Message();
  EXPECT_EQ(ha.value.self, 2);
  EXPECT_EQ(va.peer.NAT, 2);
  EXPECT_EQ(va.self, 0);
  EXPECT_EQ(ha.value.peer.NAT, 0);
}

TEST_F(CoordinatorTest, OwnershipConflictExpiryAndLimits) {
  Options o;
  o.registration = 300ms;
  start(o);
  side a, b;
  // The first key owns the ID; its idle registration runs out.
  EXPECT_TRUE(
      base::Is(ep_.Exchange(base::Background(), a.tr, &owner_, nullptr, a.request("host")).err,
               rendezvous::ErrExpired));
  // Another key: conflict. No key at all: refused before anything is sent.
  base::Ed25519KeyPair thief = base::Ed25519Generate();
  EXPECT_TRUE(
      base::Is(ep_.Exchange(base::Background(), b.tr, &thief, nullptr, b.request("host")).err,
               rendezvous::ErrClaimed));
  EXPECT_TRUE(
      base::Is(ep_.Exchange(base::Background(), b.tr, nullptr, nullptr, b.request("host")).err,
               rendezvous::ErrClaimed));
  EXPECT_EQ(server_->counters().registrations.load(), 1);
  // A cancelled wait ends the exchange at once.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, cancel = cancel] {
    while (server_->counters().registrations.load() < 2) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto t0 = base::SteadyClock::now();
  auto err = ep_.Exchange(ctx, a.tr, &owner_, nullptr, a.request("host")).err;
  canceller.join();
  EXPECT_TRUE(base::Is(err, rendezvous::ErrUnavailable)) << err.Message();
  EXPECT_LT(base::SteadyClock::now() - t0, 250ms);
}

TEST_F(CoordinatorTest, RequestLimit) {
  Options o;
  o.requestsPerMinute = 2;
  start(o);
  side s;
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(
        base::Is(ep_.Exchange(base::Background(), s.tr, nullptr, nullptr, s.request("probe")).err,
                 rendezvous::ErrNotRegistered));
  }
  EXPECT_TRUE(
      base::Is(ep_.Exchange(base::Background(), s.tr, nullptr, nullptr, s.request("probe")).err,
               rendezvous::ErrBusy));
}

TEST_F(CoordinatorTest, WrongPinDialsNothing) {
  start();
  rendezvous::Own own;
  own.host = "127.0.0.1";
  own.port = server_->Addr().Port();
  own.pin = std::array<uint8_t, 20>{};
  auto [ep, rerr] = own.Resolve(base::Background());
  ASSERT_FALSE(rerr);
  side s;
  EXPECT_TRUE(
      base::Is(ep.Exchange(base::Background(), s.tr, nullptr, nullptr, s.request("probe")).err,
               rendezvous::ErrUnavailable));
  EXPECT_EQ(server_->counters().requests.load(), 0);
}

// Answers the coordinator gives, and what the client makes of them.
TEST_F(CoordinatorTest, StatusWordsAndReplyChecks) {
  std::mutex mu;
  base::Bytes raw;
  Options o;
  o.rawAnswer = [&](const Request&) -> std::optional<base::Bytes> {
    std::lock_guard<std::mutex> l(mu);
    return raw;
  };
  start(o);
  const base::Bytes peerCert = ephemeral().der;
  const std::string cert64 = base::Base64Encode(peerCert);
  auto match = [&](const std::string& addr, const std::string& local = "") {
    std::string m = R"({"Status":"match","Peer":{"Address":")" + addr + R"(","Certificate":")" +
                    cert64 + R"(")";
    if (!local.empty()) m += R"(,"Local":)" + local;
    return m + R"(,"NAT":2},"Self":1})";
  };
  const base::Error ok;
  struct {
    const char* what;
    std::string action;
    base::Bytes wire;
    base::Error want;
    bool privateCoordinator = true;
    size_t locals = 0;
  } cases[] = {
      {"busy", "join", Frame(R"({"Status":"busy"})"), rendezvous::ErrBusy},
      {"absent", "join", Frame(R"({"status":"absent"})"), rendezvous::ErrNotRegistered},
      {"expired", "host", Frame(R"({"Status":"expired"})"), rendezvous::ErrExpired},
      {"conflict", "host", Frame(R"({"Status":"conflict"})"), rendezvous::ErrClaimed},
      {"online for a probe", "probe", Frame(R"({"Status":"online"})"), ok},
      {"online for a join", "join", Frame(R"({"Status":"online"})"), rendezvous::ErrUnavailable},
      {"waiting for a join", "join", Frame(R"({"Status":"waiting"})"), rendezvous::ErrUnavailable},
      {"match for a probe", "probe", Frame(match("127.0.0.1:4000")), rendezvous::ErrUnavailable},
      {"an unknown word", "join", Frame(R"({"Status":"hello"})"), rendezvous::ErrUnavailable},
      {"match without a peer", "join", Frame(R"({"Status":"match"})"), rendezvous::ErrUnavailable},
      {"a frame of 0 bytes", "join", {0, 0}, rendezvous::ErrUnavailable},
      {"a frame of 4097 bytes", "join", Frame(std::string(4097, ' ')), rendezvous::ErrUnavailable},
      {"a cut frame", "join", {0, 40, '{'}, rendezvous::ErrUnavailable},
      {"not JSON", "join", Frame("{]"), rendezvous::ErrUnavailable},
      {"a loopback peer", "join", Frame(match("127.0.0.1:4000")), ok},
      {"a peer port below 1024", "join", Frame(match("127.0.0.1:1023")),
       rendezvous::ErrUnavailable},
      {"a documentation address", "join", Frame(match("192.0.2.1:4000")),
       rendezvous::ErrUnavailable},
      {"a private peer, own coordinator", "join", Frame(match("192.168.1.7:4000")), ok},
      {"a private peer, default coordinator", "join", Frame(match("192.168.1.7:4000")),
       rendezvous::ErrUnavailable, false},
      {"a zoned address", "join", Frame(match("[fe80::1%1]:4000")), rendezvous::ErrUnavailable},
      {"a bad certificate", "join",
       Frame(R"({"Status":"match","Peer":{"Address":"127.0.0.1:4000","Certificate":"AQID"}})"),
       rendezvous::ErrUnavailable},
      {"two private endpoints", "join",
       Frame(match("127.0.0.1:4000", R"(["10.0.0.2:5000","172.20.0.1:6000"])")), ok, true, 2},
      {"five private endpoints", "join",
       Frame(match("127.0.0.1:4000", R"(["10.0.0.2:5000","10.0.0.3:5000","10.0.0.4:5000",)"
                                     R"("10.0.0.5:5000","10.0.0.6:5000"])")),
       ok, true, 0},
      {"an IPv6 endpoint", "join", Frame(match("127.0.0.1:4000", R"(["[fd00::1]:5000"])")), ok,
       true, 0},
      {"an endpoint that is no address", "join",
       Frame(match("127.0.0.1:4000", R"(["10.0.0.2:5000","nonsense"])")), ok, true, 0},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(mu);
      raw = c.wire;
    }
    Endpoint ep = ep_;
    ep.Private = c.privateCoordinator;
    side s;
    auto [a, err] = ep.Exchange(base::Background(), s.tr, &owner_, nullptr, s.request(c.action));
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.what << ": " << err.Message();
      continue;
    }
    EXPECT_FALSE(err) << c.what << ": " << err.Message();
    if (c.action != "probe") {
      EXPECT_EQ(a.peer.Certificate, peerCert) << c.what;
      EXPECT_EQ(a.peer.NAT, 2) << c.what;
      EXPECT_EQ(a.self, 1) << c.what;
      EXPECT_EQ(a.peer.Local.size(), c.locals) << c.what;
    }
  }
}

TEST(Certificates, CreatedFilesLoadBackWithTheSamePin) {
  char tmpl[] = "/tmp/vz-coord-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto [made, err] = CreateCertificate(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(base::fs::Stat(dir + "/key.pem").value.perm(), 0600u);
  auto [loaded, lerr] = LoadCertificate(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_FALSE(lerr) << lerr.Message();
  EXPECT_EQ(loaded.der, made.der);
  EXPECT_EQ(rendezvous::PinOf(loaded.der).value, rendezvous::PinOf(made.der).value);
  EXPECT_TRUE(LoadCertificate(dir + "/missing.pem", dir + "/key.pem").err);
  ASSERT_FALSE(base::fs::WriteFile(dir + "/bad.pem", "not a certificate"));
  EXPECT_TRUE(LoadCertificate(dir + "/bad.pem", dir + "/key.pem").err);
  (void)base::fs::RemoveAll(dir);
}

}  // namespace
}  // namespace coordinator
