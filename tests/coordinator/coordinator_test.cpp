// The coordinator client against the coordinator server on loopback.
#include "tests/coordinator/coordinator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "quic/testutil.h"

namespace coordinator {
namespace {

using namespace std::chrono_literals;
using rendezvous::Endpoint;
using rendezvous::Request;

// Starts an in-process server for each coordinator test and drives it with QUIC clients on
// loopback, checking the answers, the caps, the log and the certificate files. Most tests send a
// side's request through Endpoint::Exchange; registrar speaks the protocol step by step so that it
// can leave thousands of hosts waiting. A host's Exchange blocks until a match or the expiry, so
// it runs on its own thread, and the test polls the registrations counter before the viewer joins,
// which would otherwise find nobody. Requests made by side all name this one ID, so different
// owner keys compete for the same locator.
const std::string kID = "123456789012";

quic::Certificate ephemeral() {
  quic::CertOptions o;
  o.dnsNames = {"peer.invalid"};
  auto now = std::chrono::system_clock::now();
  // Valid from five minutes ago until ten minutes ahead, so the certificate already holds when it
  // is made and outlasts a test.
  o.notBefore = now - 300s;
  o.notAfter = now + 600s;
  o.extKeyUsage = quic::kExtKeyUsageServerAuth | quic::kExtKeyUsageClientAuth;
  return quic::MakeCertificate(o).value;
}

// One side: a socket with its transport, and an ephemeral certificate.
struct side {
  std::shared_ptr<quic::Transport> tr;
  // One for each side, so a test can tell whose certificate an answer carries.
  quic::Certificate cert = ephemeral();
  side() {
    int fd = quic::OpenUDPSocket(quic::testutil::loopback()).value;
    // The transport takes over the socket (closeFd), so closing the transport in the destructor is
    // all the clean-up there is.
    tr = quic::Transport::New(fd, /*closeFd=*/true).value;
  }
  ~side() { (void)tr->Close(); }
  // A probe carries neither certificate nor endpoints, and a list passed with one is ignored.
  // Owner and Proof stay empty here: Exchange is handed the key pair separately.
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

// gtest builds a new fixture for each test, so the server, its counters, its locator owners and
// the owner key start afresh every time.
class CoordinatorTest : public ::testing::Test {
 protected:
  // Listen address and certificate are overwritten, so callers set only limits and hooks. The
  // client's endpoint is then built from the port and pin the running server reports, by the same
  // ParseOwn and Resolve steps that a user's own coordinator goes through.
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

// This process's thread count.
long threadCount() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    // rfind with position 0 matches only at the start of the line. "Threads:" is 8 characters
    // long, and stol skips the white space before the number.
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  // No such line, or no /proc at all.
  return -1;
}

// A client that registers hosts by the thousand and keeps them waiting: each registration is a
// connection of its own on one of a few transports, with a proper ownership proof, left open
// after the "waiting" answer.
struct registrar {
  // A reference: the endpoint must outlive the registrar.
  const Endpoint& ep;
  // One key for all its IDs, so registering an ID again is a replacement and not a conflict.
  base::Ed25519KeyPair owner = base::Ed25519Generate();
  quic::Certificate cert = ephemeral();
  std::vector<std::shared_ptr<quic::Transport>> trs;
  // Guards conns and streams, which several client threads append to. trs needs no lock, as it is
  // filled in the constructor and only read while hosts register.
  std::mutex mu;
  std::vector<std::shared_ptr<quic::Connection>> conns;
  std::vector<std::shared_ptr<quic::Stream>> streams;

  registrar(const Endpoint& e, int transports, const std::string& ip = "127.0.0.1") : ep(e) {
    auto tag = rendezvous::EchoTag(cert.der);
    base::Bytes echo{rendezvous::echoKind};
    echo.insert(echo.end(), tag.begin(), tag.end());
    for (int i = 0; i < transports; i++) {
      int fd = quic::OpenUDPSocket(quic::Addr::FromIP(ip, 0).value).value;
      trs.push_back(quic::Transport::New(fd, /*closeFd=*/true).value);
      (void)trs.back()->WriteTo(echo, *ep.Echo);  // as a client's echo probe
    }
  }
  ~registrar() {
    // Connections are closed before the transports that carry them, so that each close can still
    // be sent.
    for (auto& c : conns) (void)c->CloseWithError(0, "");
    for (auto& t : trs) (void)t->Close();
  }

  // Registers the ID on transport i; the status of the first answer.
  std::string host(size_t i, const std::string& id) {
    // Bounds the dial and the opening of the stream; the write and the read below are bounded by
    // the stream's own deadline, which is cleared once the answer is in. Failures come back as
    // text other than a status word, so a caller that compares with "waiting" notices them too.
    auto ctx = base::WithTimeout(base::Background(), 10s).first;
    auto [conn, err] = trs[i % trs.size()]->Dial(ctx, ep.Addr, ep.TLS,
                                                 rendezvous::coordinatorConfig());
    if (err) return "dial: " + err.Message();
    Request r;
    r.Action = "host";
    r.Locator = rendezvous::Locator(id);
    r.Certificate = cert.der;
    r.Owner.assign(owner.public_key.begin(), owner.public_key.end());
    // The binding covers the encoded request while Proof is still empty, so every other field,
    // Owner included, must be set before this point. It also depends on the TLS session, which is
    // why the proof is made anew for each connection.
    auto [binding, xerr] = conn->State().ExportKeyingMaterial(
        rendezvous::bindingLabel, base::AsBytes(rendezvous::EncodeRequest(r)), 32);
    if (xerr) return "export";
    auto sig = base::Ed25519Sign(owner.seed, binding);
    r.Proof.assign(sig.begin(), sig.end());
    auto [stream, serr] = conn->OpenStreamSync(ctx);
    if (serr) return "stream";
    (void)stream->SetDeadline(base::SteadyClock::now() + 10s);
    // Encoded a second time, now with the proof in it.
    if (rendezvous::WriteMessage(*stream, rendezvous::EncodeRequest(r))) return "write";
    auto [msg, merr] = rendezvous::ReadMessage(*stream);
    if (merr) return "read: " + merr.Message();
    (void)stream->SetDeadline(base::TimePoint{});
    // The connection is kept whatever the status says, so one answered "busy" also stays
    // referenced until the registrar ends.
    std::lock_guard<std::mutex> l(mu);
    conns.push_back(conn);
    streams.push_back(stream);
    return rendezvous::ParseReply(msg).value.Status;
  }
};

std::string idOf(int n) {
  // Twelve digits for the numbers used here: 7 gives 100000000007. The LL constant makes the sum
  // 64 bits wide, as it would not fit in 32.
  std::string s = std::to_string(100000000000LL + n);
  return s.substr(s.size() - 12);
}

// Thousands of hosts waiting at once cost the server no task each; the caps in all and per
// source turn the rest away with "busy" while other sources still get in.
TEST_F(CoordinatorTest, ThousandsOfWaitingHostsHoldNoTaskEach) {
  Options o;
  o.maxRegistrationsPerSource = 4000;
  // The 3000 hosts of the threads and exactly one more.
  o.maxRegistrations = 3001;
  start(o);
  constexpr int kHosts = 3000;
  // A client waits for its answer before it sends the next request, which keeps the requests in
  // flight near four, below the default of eight per source.
  constexpr int kClients = 4;
  registrar reg(ep_, kClients);
  // Counted after the server and the registrar's transports are up, so whatever threads they
  // already run are not taken for a cost of the waiting hosts.
  long before = threadCount();
  std::atomic<int> waiting{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      // Client 1 takes 1, 5, 9 and so on: each ID from 0 to 2999 is registered exactly once, and
      // no two threads share a transport.
      for (int n = c; n < kHosts; n += kClients) {
        std::string st = reg.host(size_t(c), idOf(n));
        if (st == "waiting") {
          waiting++;
        } else {
          std::lock_guard<std::mutex> l(mu);
          failures.push_back(idOf(n) + ": " + st);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(waiting.load(), kHosts) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(server_->counters().registrations.load(), kHosts);
  std::this_thread::sleep_for(200ms);  // the request tasks end after their answers
  long during = threadCount();
  // The client threads have been joined, so they do not count. A thread for each waiting host
  // would make the difference about 3000.
  EXPECT_LE(during - before, 4) << "threads before " << before;
  RecordProperty("threads_with_waiting_hosts", std::to_string(during - before));

  // The overall cap: one more fits, the next is busy; a waiting ID registered again replaces
  // its registration and still goes in.
  EXPECT_EQ(reg.host(0, idOf(kHosts)), "waiting");
  // 3000 and one more have filled the 3001 places, and this ID is new, so it has nothing to
  // replace.
  EXPECT_EQ(reg.host(0, idOf(kHosts + 1)), "busy");
  // ID 7 first came in on transport 3 (7 % 4) and now comes on transport 1. The same key owns it,
  // so the number waiting stays at 3001.
  EXPECT_EQ(reg.host(1, idOf(7)), "waiting");
}

TEST_F(CoordinatorTest, RegistrationsPerSourceAreCapped) {
  Options o;
  o.maxRegistrationsPerSource = 2;
  start(o);
  // Two source addresses, each with an owner key of its own.
  registrar one(ep_, 1), other(ep_, 1, "127.0.0.2");
  EXPECT_EQ(one.host(0, idOf(1)), "waiting");
  EXPECT_EQ(one.host(0, idOf(2)), "waiting");
  EXPECT_EQ(one.host(0, idOf(3)), "busy");
  // The ID just refused goes in under another key: a "busy" answer leaves no owner behind, or this
  // would be a conflict.
  EXPECT_EQ(other.host(0, idOf(3)), "waiting");
  // A host that goes away frees its place.
  (void)one.conns.front()->CloseWithError(0, "");
  // The server learns of the close a little later, so the registration is tried up to 100 times
  // with 20 ms between the tries. A try answered "busy" takes no place.
  bool freed = false;
  for (int i = 0; i < 100 && !freed; i++) {
    freed = one.host(0, idOf(4)) == "waiting";
    if (!freed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(freed);
}

// Echo datagrams with made-up tags, far more than the table holds: a real host's echo is still
// found (its NAT kind is 1, not "no echo").
TEST_F(CoordinatorTest, FloodedEchoTableStillSeesARealHostsEcho) {
  start();
  int fd = quic::OpenUDPSocket(quic::testutil::loopback()).value;
  // One buffer for all datagrams: the kind byte stays, and the 16 bytes after it are drawn again
  // for each, so the tags practically never repeat.
  uint8_t dgram[rendezvous::echoLength];
  dgram[0] = rendezvous::echoKind;
  // Sent in bursts within the socket's buffer until the server has counted 15,000: a slow
  // server (a sanitizer build, a busy machine) drops some of a burst, so the count decides.
  for (int burst = 0; burst < 400 && server_->counters().echoes.load() < 15000; burst++) {
    for (int i = 0; i < 250; i++) {
      ASSERT_FALSE(base::RandomBytes(base::MutableByteView(dgram + 1, 16)));
      (void)::sendto(fd, dgram, sizeof dgram, 0, ep_.Echo->sa(), ep_.Echo->len);
    }
    std::this_thread::sleep_for(2ms);
  }
  ::close(fd);
  EXPECT_GE(server_->counters().echoes.load(), 15000);
  side host, viewer;
  // Written by the host's thread and read only after join(), so it needs no lock.
  base::Result<Endpoint::Answer> hostAnswer;
  std::thread h([&] {
    hostAnswer =
        ep_.Exchange(base::Background(), host.tr, &owner_, nullptr, host.request("host"));
  });
  while (server_->counters().registrations.load() == 0) std::this_thread::sleep_for(5ms);
  auto [va, verr] =
      ep_.Exchange(base::Background(), viewer.tr, nullptr, nullptr, viewer.request("join"));
  h.join();
  ASSERT_FALSE(verr) << verr.Message();
  ASSERT_FALSE(hostAnswer.err) << hostAnswer.err.Message();
  // peer.NAT is the host's kind as told to the viewer, self the viewer's own. Both echoes were
  // sent after the flood, so both had to find room in a table already full of made-up tags.
  EXPECT_EQ(va.peer.NAT, 1);
  EXPECT_EQ(va.self, 1);
}

TEST_F(CoordinatorTest, HostRegistersAndViewerJoins) {
  start();
  EXPECT_TRUE(ep_.Private);  // loopback is no public address
  EXPECT_EQ(ep_.Echo->Port(), ep_.Addr.Port() + 1);
  side host, viewer;
  // Counts the calls of the callback, which Exchange makes once the host is told it is waiting.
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
    // A probe does not use up the registration: the viewer's join below still finds the host.
    side prober;
    auto [a, err] =
        ep_.Exchange(base::Background(), prober.tr, nullptr, nullptr, prober.request("probe"));
    EXPECT_FALSE(err) << err.Message();
  }
  // Too many endpoints: the list is dropped whole and not cut to fit, as the check of the host's
  // answer shows.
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
  // The host's two endpoints arrive in the order it gave them.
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
  // Without an echo address Exchange sends no probe of its own, so the only echo for the host is
  // the one sent by hand below.
  noEcho.Echo.reset();
  // The echo carries the tag of the host's certificate, which ties it to the host, but leaves from
  // this socket. The server therefore sees a port that differs from the host's QUIC connection.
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
  // The kinds cross over: each side reads its own in self and the other's in peer.NAT, so the
  // host's 2 appears here and the viewer's 0 in the host's answer.
  EXPECT_EQ(va.peer.NAT, 2);
  EXPECT_EQ(va.self, 0);
  EXPECT_EQ(ha.value.peer.NAT, 0);
}

TEST_F(CoordinatorTest, OwnershipConflictExpiryAndLimits) {
  Options o;
  // Short enough to wait for the expiry, yet longer than the 250 ms in which the cancelled
  // exchange at the end must return.
  o.registration = 300ms;
  start(o);
  side a, b;
  // The first key owns the ID; its idle registration runs out.
  EXPECT_TRUE(
      base::Is(ep_.Exchange(base::Background(), a.tr, &owner_, nullptr, a.request("host")).err,
               rendezvous::ErrExpired));
  // Another key: conflict. No key at all: refused before anything is sent.
  base::Ed25519KeyPair thief = base::Ed25519Generate();
  // Nobody is waiting any more, but the owner is still remembered after the registration has
  // expired.
  EXPECT_TRUE(
      base::Is(ep_.Exchange(base::Background(), b.tr, &thief, nullptr, b.request("host")).err,
               rendezvous::ErrClaimed));
  EXPECT_TRUE(
      base::Is(ep_.Exchange(base::Background(), b.tr, nullptr, nullptr, b.request("host")).err,
               rendezvous::ErrClaimed));
  // Neither the conflict nor the attempt without a key counts as a registration.
  EXPECT_EQ(server_->counters().registrations.load(), 1);
  // A cancelled wait ends the exchange at once.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waits for the second registration, so the cancel meets a host that is already waiting and not
  // one still dialling.
  std::thread canceller([&, cancel = cancel] {
    while (server_->counters().registrations.load() < 2) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto t0 = base::SteadyClock::now();
  auto err = ep_.Exchange(ctx, a.tr, &owner_, nullptr, a.request("host")).err;
  canceller.join();
  // A cancelled wait is told apart from one that ran out, which gives ErrExpired.
  EXPECT_TRUE(base::Is(err, rendezvous::ErrUnavailable)) << err.Message();
  // Below the 300 ms of the registration, so the expiry cannot be what ended the wait.
  EXPECT_LT(base::SteadyClock::now() - t0, 250ms);
}

TEST_F(CoordinatorTest, RequestLimit) {
  Options o;
  o.requestsPerMinute = 2;
  start(o);
  side s;
  // Requests that find no host use up the allowance too: two probes are answered "absent", and the
  // third within the minute is "busy".
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(
        base::Is(ep_.Exchange(base::Background(), s.tr, nullptr, nullptr, s.request("probe")).err,
                 rendezvous::ErrNotRegistered));
  }
  EXPECT_TRUE(
      base::Is(ep_.Exchange(base::Background(), s.tr, nullptr, nullptr, s.request("probe")).err,
               rendezvous::ErrBusy));
}

// The server's log: a line for the registration, the match and each refusal, with the peer's
// address; beyond the minute's allowance lines are left out and counted.
TEST_F(CoordinatorTest, LogsRegistrationMatchAndRefusals) {
  // The log function is called from the server's side while the test thread reads the lines, so
  // both take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  Options o;
  // Host, join and the second key's host request make three; the probe after them is the fourth
  // and gets "busy".
  o.requestsPerMinute = 3;
  // Registration, match and conflict fill the three lines, so the "busy" refusal is left out.
  o.logPerMinute = 3;
  o.log = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(l);
  };
  start(o);
  side host, viewer, thief;
  std::thread h([&] {
    (void)ep_.Exchange(base::Background(), host.tr, &owner_, nullptr, host.request("host"));
  });
  while (server_->counters().registrations.load() == 0) std::this_thread::sleep_for(5ms);
  (void)ep_.Exchange(base::Background(), viewer.tr, nullptr, nullptr, viewer.request("join"));
  h.join();
  base::Ed25519KeyPair other = base::Ed25519Generate();
  EXPECT_TRUE(base::Is(
      ep_.Exchange(base::Background(), thief.tr, &other, nullptr, thief.request("host")).err,
      rendezvous::ErrClaimed));
  // The loopback address's request allowance is spent: busy, a line over the log's allowance.
  EXPECT_TRUE(base::Is(
      ep_.Exchange(base::Background(), thief.tr, nullptr, nullptr, thief.request("probe")).err,
      rendezvous::ErrBusy));
  std::lock_guard<std::mutex> g(mu);
  // A log line names only the first eight characters of the locator.
  const std::string loc = rendezvous::Locator(kID).substr(0, 8);
  // ASSERT, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "registration " + loc + " from " + host.tr->LocalAddr().String());
  EXPECT_EQ(lines[1], "match " + loc + ": host " + host.tr->LocalAddr().String() + ", viewer " +
                          viewer.tr->LocalAddr().String());
  EXPECT_EQ(lines[2], "refused " + thief.tr->LocalAddr().String() + ": " + loc +
                          " belongs to another key");
}

TEST_F(CoordinatorTest, WrongPinDialsNothing) {
  start();
  // Filled in by hand, with the server's real host and port, so that the pin is the only thing
  // that does not fit. Resolve takes it as it is; the mismatch shows in Exchange.
  rendezvous::Own own;
  own.host = "127.0.0.1";
  own.port = server_->Addr().Port();
  own.pin = std::array<uint8_t, 20>{};
  auto [ep, rerr] = own.Resolve(base::Background());
  ASSERT_FALSE(rerr);
  side s;
  EXPECT_TRUE(
      base::Is(ep.Exchange(base::Background(), s.tr, nullptr, nullptr, s.request("probe")).err,
               rendezvous::ErrKeyMismatch));
  // The exchange ended before the server counted any request.
  EXPECT_EQ(server_->counters().requests.load(), 0);
}

// Answers the coordinator gives, and what the client makes of them.
TEST_F(CoordinatorTest, StatusWordsAndReplyChecks) {
  std::mutex mu;
  base::Bytes raw;
  Options o;
  // The function looks at raw for each request, so one server can serve the whole table; the loop
  // below swaps the bytes under the lock before each exchange.
  o.rawAnswer = [&](const Request&) -> std::optional<base::Bytes> {
    std::lock_guard<std::mutex> l(mu);
    return raw;
  };
  start(o);
  const base::Bytes peerCert = ephemeral().der;
  const std::string cert64 = base::Base64Encode(peerCert);
  // local is JSON array text put in as it is, and the field is left out when it is empty. NAT 2
  // and Self 1 differ on purpose: a client that mixed them up would fail the checks below.
  auto match = [&](const std::string& addr, const std::string& local = "") {
    std::string m = R"({"Status":"match","Peer":{"Address":")" + addr + R"(","Certificate":")" +
                    cert64 + R"(")";
    if (!local.empty()) m += R"(,"Local":)" + local;
    return m + R"(,"NAT":2},"Self":1})";
  };
  // An empty error tests false, which marks the rows that must succeed.
  const base::Error ok;
  // Rows that leave out the last two fields get a private coordinator and no kept endpoints. The
  // "absent" row spells its key in lower case and must still be understood. The cut frame
  // announces more than the single byte it brings.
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
    // The key is passed for every action, since the "host" rows would be refused without one
    // before the server could answer.
    auto [a, err] = ep.Exchange(base::Background(), s.tr, &owner_, nullptr, s.request(c.action));
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.what << ": " << err.Message();
      continue;
    }
    EXPECT_FALSE(err) << c.what << ": " << err.Message();
    // "online" names no peer, so a successful probe has nothing more to compare.
    if (c.action != "probe") {
      EXPECT_EQ(a.peer.Certificate, peerCert) << c.what;
      EXPECT_EQ(a.peer.NAT, 2) << c.what;
      EXPECT_EQ(a.self, 1) << c.what;
      // Endpoints count as a whole list: two good ones are kept, while five, an IPv6 one or a
      // single unreadable entry leave none. The match itself still succeeds.
      EXPECT_EQ(a.peer.Local.size(), c.locals) << c.what;
    }
  }
}

TEST(Certificates, CreatedFilesLoadBackWithTheSamePin) {
  // mkdtemp writes the real name over the six X, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vz-coord-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto [made, err] = CreateCertificate(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(base::fs::Stat(dir + "/key.pem").value.perm(), 0600u);
  auto [loaded, lerr] = LoadCertificate(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_FALSE(lerr) << lerr.Message();
  EXPECT_EQ(loaded.der, made.der);
  // The pin follows from the certificate, so clients that were given it can keep it when a
  // coordinator starts again from the same files.
  EXPECT_EQ(rendezvous::PinOf(loaded.der).value, rendezvous::PinOf(made.der).value);
  EXPECT_TRUE(LoadCertificate(dir + "/missing.pem", dir + "/key.pem").err);
  ASSERT_FALSE(base::fs::WriteFile(dir + "/bad.pem", "not a certificate"));
  // The file exists and the key is good, so it is the content of the certificate file that has to
  // be refused, unlike the missing file above.
  EXPECT_TRUE(LoadCertificate(dir + "/bad.pem", dir + "/key.pem").err);
  (void)base::fs::RemoveAll(dir);
}

}  // namespace
}  // namespace coordinator
