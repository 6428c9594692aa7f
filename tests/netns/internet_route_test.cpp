// The internet route end to end: hosts and viewers on private networks behind address
// translators, a coordinator on the public side, hole punching between them, and admission over
// the direct path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/attended/link/either.h"
#include "agent/attended/link/internet.h"
#include "base/fs.h"
#include "tests/coordinator/coordinator.h"
#include "tests/netns/internet.h"
#include "tests/netns/netns.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using netns::mapping;
using netns::natOptions;

const std::string kID = "123456789012";
const std::string kPassword = "correct horse battery";

// What one side's callbacks saw.
struct seen {
  std::mutex mu;
  std::vector<std::string> codes;
  std::string origin, media;
  bool internet = false;
  void add(const base::Context& c, const std::string& code) {
    std::lock_guard<std::mutex> l(mu);
    codes.push_back(code);
    if (origin.empty()) origin = RequestOrigin(c);
    internet = internet || ViaInternet(c);
  }
  size_t asked() {
    std::lock_guard<std::mutex> l(mu);
    return codes.size();
  }
};

// Both ends trade two bytes, so neither closes while the other still reads.
Session sessionOf(seen& s, bool host) {
  return [&s, host](const base::Context&, SessionStream& stream) -> base::Error {
    if (auto* named = dynamic_cast<mediaNamer*>(&stream)) s.media = named->mediaName();
    uint8_t buf[2];
    const uint8_t hi[2] = {'h', 'i'};
    if (host) {
      if (base::Error e = base::ReadFull(stream, buf)) return e;
      if (auto [n, e] = stream.Write(hi); e) return e;
      while (!stream.Read(buf).err) {
      }
      return {};
    }
    if (auto [n, e] = stream.Write(hi); e) return e;
    return base::ReadFull(stream, buf);
  };
}

// Reports of a host's internet receiver, waitable.
struct reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Error> list;
  Report fn() {
    return [this](const base::Error& e) {
      std::lock_guard<std::mutex> l(mu);
      list.push_back(e);
      cv.notify_all();
    };
  }
  // Waits until n reports match pred.
  bool waitFor(const std::function<bool(const base::Error&)>& pred, int n = 1,
               base::Duration limit = 20s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] {
      int k = 0;
      for (const auto& e : list) k += pred(e);
      return k >= n;
    });
  }
  static bool registered(const base::Error& e) { return !e; }
};

class RouteNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/vz-route-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    stopAll();
    server_.reset();
    net_.reset();
    (void)UseServer("", "");
    if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);
  }

  // The network and a coordinator on its first public member.
  void build(std::vector<netns::internet::site> sites, int publics = 1) {
    net_ = std::make_unique<netns::internet>(std::move(sites), publics);
    if (!net_->error().empty()) GTEST_SKIP() << "namespaces unavailable: " << net_->error();
    std::thread t = net_->runPublic(0, [&] {
      coordinator::Options o;
      o.listen = quic::Addr::FromIP(net_->publicAddress(0), rendezvous::Port).value;
      quic::CertOptions co;
      co.commonName = "coordinator";
      auto now = std::chrono::system_clock::now();
      co.notBefore = now - 1h;
      co.notAfter = now + 1h;
      o.certificate = quic::MakeCertificate(co).value;
      auto [s, err] = coordinator::Server::Start(o);
      ASSERT_FALSE(err) << err.Message();
      server_ = std::move(s);
    });
    t.join();
    ASSERT_TRUE(server_);
    ASSERT_FALSE(UseServer(net_->publicAddress(0), server_->Pin()));
  }

  std::string profile(const std::string& name) {
    std::string p = dir_ + "/" + name;
    EXPECT_FALSE(base::fs::MkdirAll(p, 0700));
    return p;
  }

  Network privateNet(int site, int member) const {
    return Network::parse(net_->privatePrefix(site, member)).value();
  }

  // A host receiving on its private network and through the coordinator until stopAll.
  struct hostOptions {
    std::string verifier{};
    bool login = false;
    std::string profile{};
    std::function<bool(const base::Context&, const std::string&)> confirm{};
  };
  void startHost(int site, int member, hostOptions o, seen& s, reports& r,
                 base::Error* result = nullptr) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancels_.push_back(cancel);
    Network n = privateNet(site, member);
    threads_.push_back(net_->runPrivate(site, member, [=, &s, &r] {
      Confirm confirm = [&s, o](const base::Context& c, const std::string& code) {
        s.add(c, code);
        return o.confirm ? o.confirm(c, code) : true;
      };
      base::Error err = ReceiveDirect(n, ctx, kID, [] {}, confirm, sessionOf(s, true),
                                      o.verifier, o.login, o.profile, r.fn());
      if (result) *result = err;
    }));
  }

  base::Error view(int site, int member, seen& s, const std::string& password = "",
                   bool useLAN = false, const std::string& id = kID,
                   const std::string& peer = "") {
    base::Error err;
    Network n = useLAN ? privateNet(site, member) : Network();
    std::thread t = net_->runPrivate(site, member, [&] {
      err = ZeduvorDirect(
          n, base::Background(), id, peer,
          [&](const base::Context& c, const std::string& code) {
            s.add(c, code);
            return true;
          },
          sessionOf(s, false),
          [&](const base::Context& c, const std::string& code) {
            s.add(c, code);
            return std::pair<std::string, bool>{password, !password.empty()};
          });
    });
    t.join();
    return err;
  }

  void stopAll() {
    for (auto& c : cancels_) c();
    for (auto& t : threads_) t.join();
    cancels_.clear();
    threads_.clear();
  }

  std::string dir_;
  std::unique_ptr<netns::internet> net_;
  std::unique_ptr<coordinator::Server> server_;
  std::vector<base::CancelFunc> cancels_;
  std::vector<std::thread> threads_;
};

bool eightDigits(const std::string& s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), ::isdigit);
}

TEST_F(RouteNetns, DirectPathsThroughTheTranslatorKinds) {
  natOptions easy, hardSeq, blind;
  hardSeq.kind = mapping::dependentSequential;
  blind.kind = mapping::dependentSequential;
  blind.blockEcho = true;  // the viewer's kind is unknown (0)
  struct {
    const char* what;
    natOptions host, viewer;
    base::Duration atLeast;
  } cases[] = {
      {"kinds 1 and 1: knocking", easy, easy, 0s},
      {"host kind 1, viewer kind 2: fan and sweep", easy, hardSeq, 0s},
      {"host kind 2, viewer kind 1: fan and sweep", hardSeq, easy, 0s},
      {"viewer kind 0: the delayed widening", easy, blind, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build({{c.host, 1}, {c.viewer, 1}});
    if (HasFatalFailure() || IsSkipped()) return;
    seen host, viewer;
    reports r;
    startHost(0, 0, {.profile = profile("host")}, host, r);
    ASSERT_TRUE(r.waitFor(reports::registered));
    auto t0 = base::SteadyClock::now();
    base::Error err = view(1, 0, viewer);
    auto took = base::SteadyClock::now() - t0;
    EXPECT_FALSE(err) << err.Message();
    ASSERT_EQ(host.asked(), 1u);
    ASSERT_EQ(viewer.asked(), 1u);
    EXPECT_TRUE(eightDigits(host.codes[0])) << host.codes[0];
    // The viewer is shown the same code (so its user can compare).
    EXPECT_EQ(viewer.codes[0], host.codes[0]);
    EXPECT_TRUE(host.internet);
    EXPECT_EQ(host.origin, net_->natAddress(1));
    EXPECT_EQ(host.media, "orvu-attended/3+vp9");
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 14s);
    stopAll();
    server_.reset();
    net_.reset();
    (void)base::fs::RemoveAll(dir_ + "/host");
  }
}

TEST_F(RouteNetns, TwoEndpointDependentTranslatorsFail) {
  natOptions hard;
  hard.kind = mapping::dependentRandom;
  build({{hard, 1}, {hard, 1}});
  if (HasFatalFailure() || IsSkipped()) return;
  seen host, viewer;
  reports r;
  startHost(0, 0, {.profile = profile("host")}, host, r);
  ASSERT_TRUE(r.waitFor(reports::registered));
  auto t0 = base::SteadyClock::now();
  base::Error err = view(1, 0, viewer);
  auto took = base::SteadyClock::now() - t0;
  EXPECT_TRUE(base::Is(err, ErrNoUDPPath)) << err.Message();
  EXPECT_LT(took, 16s);
  EXPECT_GE(took, 13s);
  EXPECT_EQ(host.asked(), 0u);
  // The host reports its failed search and registers again.
  EXPECT_TRUE(r.waitFor([](const base::Error& e) { return base::Is(e, ErrNoUDPPath); }));
  EXPECT_TRUE(r.waitFor(reports::registered, 2));
}

TEST_F(RouteNetns, AdmissionOverThePath) {
  natOptions easy;
  build({{easy, 1}, {easy, 1}});
  if (HasFatalFailure() || IsSkipped()) return;
  auto [verifier, verr] = NewZeduvorionPassword(kPassword);
  ASSERT_FALSE(verr);
  {
    SCOPED_TRACE("password and approval");
    seen host, viewer;
    reports r;
    startHost(0, 0, {.verifier = verifier, .profile = profile("a")}, host, r);
    ASSERT_TRUE(r.waitFor(reports::registered));
    EXPECT_FALSE(view(1, 0, viewer, kPassword));
    EXPECT_EQ(host.media.find("+scram-sha256-plus") != std::string::npos, true) << host.media;
    stopAll();
  }
  {
    SCOPED_TRACE("declined");
    seen host, viewer;
    reports r;
    hostOptions o;
    o.profile = profile("a");
    o.confirm = [](const base::Context&, const std::string&) { return false; };
    startHost(0, 0, o, host, r);
    ASSERT_TRUE(r.waitFor(reports::registered));
    EXPECT_TRUE(base::Is(view(1, 0, viewer), ErrDeclined));
    EXPECT_EQ(host.asked(), 1u);
    stopAll();
  }
  {
    SCOPED_TRACE("login: a wrong password counts in the shared back-off");
    seen host, viewer;
    reports r;
    int failedBefore;
    {
      std::lock_guard<std::mutex> l(processStrikes().mu);
      failedBefore = processStrikes().failed;
    }
    // The host's user never answers: only the password could admit.
    hostOptions o;
    o.verifier = verifier;
    o.login = true;
    o.profile = profile("a");
    o.confirm = [](const base::Context& c, const std::string&) {
      c.Wait();
      return false;
    };
    base::Error hostErr;
    startHost(0, 0, o, host, r, &hostErr);
    ASSERT_TRUE(r.waitFor(reports::registered));
    base::Error err = view(1, 0, viewer, "wrong password here");
    EXPECT_TRUE(base::Is(err, ErrPasswordFailed)) << err.Message();
    {
      std::lock_guard<std::mutex> l(processStrikes().mu);
      EXPECT_EQ(processStrikes().failed, failedBefore + 1);
    }
    EXPECT_TRUE(viewer.codes.size() == 1 && eightDigits(viewer.codes[0]));
    stopAll();
    recordStrike(&processStrikes(), true);
  }
}

TEST_F(RouteNetns, FallbackProbeAndTheRacingReceivers) {
  natOptions easy;
  build({{easy, 2}, {easy, 1}});
  if (HasFatalFailure() || IsSkipped()) return;
  // Nobody registered: the coordinator knows no such device.
  {
    seen v;
    EXPECT_TRUE(base::Is(view(1, 0, v), ErrNoResponse));
    int before = server_->counters().requests.load();
    base::Error withAddress = view(1, 0, v, "", true, kID, "10.2.0.77");
    EXPECT_FALSE(canTryInternet(base::Background(), withAddress, "10.2.0.77"));
    EXPECT_EQ(server_->counters().requests.load(), before);  // never asked
  }
  seen host;
  reports r;
  std::mutex gate;
  std::condition_variable gateCv;
  bool open = false;
  hostOptions o;
  o.profile = profile("host");
  o.confirm = [&](const base::Context&, const std::string&) {
    std::unique_lock<std::mutex> l(gate);
    gateCv.wait(l, [&] { return open; });
    return true;
  };
  base::Error hostResult;
  startHost(0, 0, o, host, r, &hostResult);
  ASSERT_TRUE(r.waitFor(reports::registered));
  // Registered at the coordinator only (the prober has no local network): reachable.
  {
    base::Error err;
    std::thread t = net_->runPrivate(1, 0, [&] { err = ProbeDirect(Network(), base::Background(), kID, ""); });
    t.join();
    EXPECT_FALSE(err) << err.Message();
    std::thread u = net_->runPrivate(1, 0, [&] {
      err = ProbeDirect(Network(), base::Background(), "987654321098", "");
    });
    u.join();
    EXPECT_TRUE(base::Is(err, ErrNoResponse)) << err.Message();
  }
  // A viewer on the host's own network reaches the question first and claims the host.
  seen lanViewer, netViewer;
  base::Error lanErr;
  std::thread lan = net_->runPrivate(0, 1, [&] {
    lanErr = ZeduvorDirect(
        privateNet(0, 1), base::Background(), kID, "",
        [&](const base::Context& c, const std::string& code) {
          lanViewer.add(c, code);
          return true;
        },
        sessionOf(lanViewer, false),
        [](const base::Context&, const std::string&) { return std::pair<std::string, bool>{"", false}; });
  });
  for (int i = 0; i < 400 && host.asked() == 0; i++) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(host.asked(), 1u);
  EXPECT_EQ(host.origin, net_->privateAddress(0, 1));
  EXPECT_FALSE(host.internet);
  // The internet receiver was cancelled with the claim: the coordinator no longer has the host.
  std::this_thread::sleep_for(300ms);
  base::Error netErr = view(1, 0, netViewer);
  EXPECT_TRUE(base::Is(netErr, ErrNoResponse)) << netErr.Message();
  {
    std::lock_guard<std::mutex> l(gate);
    open = true;
  }
  gateCv.notify_all();
  lan.join();
  EXPECT_FALSE(lanErr) << lanErr.Message();
  // The host's receiving ends with the LAN session.
  threads_[0].join();
  threads_.clear();
  cancels_.clear();
  EXPECT_FALSE(hostResult) << hostResult.Message();
  EXPECT_EQ(host.asked(), 1u);
}

TEST_F(RouteNetns, ConflictStopsOnlyTheInternetReceiver) {
  natOptions easy;
  build({{easy, 2}, {easy, 1}});
  if (HasFatalFailure() || IsSkipped()) return;
  seen first, second;
  reports r1, r2;
  startHost(1, 0, {.profile = profile("first")}, first, r1);
  ASSERT_TRUE(r1.waitFor(reports::registered));
  // Another installation (another meeting key) with the same ID.
  startHost(0, 0, {.profile = profile("second")}, second, r2);
  ASSERT_TRUE(r2.waitFor([](const base::Error& e) { return base::Is(e, rendezvous::ErrClaimed); }));
  // Its local-network receiver goes on.
  seen v;
  EXPECT_FALSE(view(0, 1, v, "", true));
  EXPECT_EQ(second.asked(), 1u);
  EXPECT_EQ(first.asked(), 0u);
}

}  // namespace
}  // namespace attended
