// The internet route end to end: hosts and viewers on private networks behind address
// translators, a coordinator on the public side, hole punching between them, and admission over
// the direct path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/attended/extras/files.h"
#include "agent/attended/link/either.h"
#include "agent/attended/link/internet.h"
#include "agent/attended/live/screen_session.h"
#include "agent/attended/testing/live.h"
#include "base/fs.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/input_poster.h"
#include "platform/screen_capture.h"
#include "tests/coordinator/coordinator.h"
#include "tests/netns/internet.h"
#include "tests/support/wait.h"
#include "tests/netns/netns.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using netns::mapping;
using netns::natOptions;

// Puts hosts and viewers in separate network namespaces and checks whether they find each other,
// what their users are asked and how the session ends. The fixture builds the network, starts a
// coordinator on a public member and points the process at it by address and pin. startHost leaves
// a host receiving on its own thread, while view runs one viewer to its end and returns its error.
// Callbacks record into seen and reports, which the test's thread reads, so those objects have to
// outlive the host's thread. A host must have reported its registration before a viewer can reach
// it through the coordinator.
const std::string kID = "123456789012";
const std::string kPassword = "correct horse battery";

// What one side's callbacks saw.
struct seen {
  // Guards what add writes, because the callbacks run on a host's or viewer's thread while the
  // test polls asked.
  std::mutex mu;
  std::vector<std::string> codes;
  std::string origin, media;
  bool internet = false;
  void add(const base::Context& c, const std::string& code) {
    std::lock_guard<std::mutex> l(mu);
    codes.push_back(code);
    // The origin of the first question is kept and later ones do not replace it, while internet
    // stays true once one question came that way.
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
  // The viewer writes first and the host reads first, so the two never wait for each other's
  // opening bytes. The returned function holds s by reference, so s must live until the session
  // has ended.
  return [&s, host](const base::Context&, SessionStream& stream) -> base::Error {
    // The name is recorded when the stream can tell it; otherwise media stays empty.
    if (auto* named = dynamic_cast<mediaNamer*>(&stream)) s.media = named->mediaName();
    uint8_t buf[2];
    const uint8_t hi[2] = {'h', 'i'};
    if (host) {
      if (base::Error e = base::ReadFull(stream, buf)) return e;
      if (auto [n, e] = stream.Write(hi); e) return e;
      // The host keeps reading until the viewer's end closes and the read fails. That failure is
      // the expected end, so it is not returned as an error.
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
    // Called on the receiver's thread. Each report is appended under the lock and then wakes the
    // waiters, which count again.
    return [this](const base::Error& e) {
      std::lock_guard<std::mutex> l(mu);
      list.push_back(e);
      cv.notify_all();
    };
  }
  // Waits until n reports match pred.
  bool waitFor(const std::function<bool(const base::Error&)>& pred, int n = 1,
               base::Duration limit = 20s) {
    // The whole list is counted at each wake-up, so reports from before the call count too. With
    // the list success, ErrNoUDPPath, success, waiting for two registrations returns at once.
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] {
      int k = 0;
      for (const auto& e : list) k += pred(e);
      return k >= n;
    });
  }
  // An empty error is how the receiver reports that its registration succeeded.
  static bool registered(const base::Error& e) { return !e; }
};

// Holds the network, the coordinator and the running hosts of one test. Threads depend on the
// network and the coordinator, so they are ended first and the network goes last.
class RouteNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/vz-route-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array and
    // not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The hosts are cancelled and joined while their coordinator and namespaces still exist.
    stopAll();
    server_.reset();
    net_.reset();
    (void)UseServer("", "");
    // dir_ stays empty when SetUp skipped before making the directory, and then there is nothing
    // to remove.
    if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);
  }

  // The network and a coordinator on its first public member.
  void build(std::vector<netns::internet::site> sites, int publics = 1) {
    net_ = std::make_unique<netns::internet>(std::move(sites), publics);
    // Skipping here returns from build alone, as a failed ASSERT does. Callers therefore check
    // HasFatalFailure and IsSkipped before they go on.
    if (!net_->error().empty()) GTEST_SKIP() << "namespaces unavailable: " << net_->error();
    // The coordinator starts on a thread inside the public member's namespace, since a socket
    // belongs to the namespace it was created in. It keeps running after that thread ends because
    // server_ owns it.
    std::thread t = net_->runPublic(0, [&] {
      coordinator::Options o;
      o.listen = quic::Addr::FromIP(net_->publicAddress(0), rendezvous::Port).value;
      quic::CertOptions co;
      co.commonName = "coordinator";
      auto now = std::chrono::system_clock::now();
      // The validity reaches an hour to each side of now, which covers the whole run.
      co.notBefore = now - 1h;
      co.notAfter = now + 1h;
      o.certificate = quic::MakeCertificate(co).value;
      auto [s, err] = coordinator::Server::Start(o);
      ASSERT_FALSE(err) << err.Message();
      server_ = std::move(s);
    });
    t.join();
    // A failed ASSERT inside the thread's lambda leaves just the lambda, so the result is checked
    // again here after the join.
    ASSERT_TRUE(server_);
    // The setting is shared by the hosts and viewers of this process, which is why neither
    // startHost nor view takes an address or a pin.
    ASSERT_FALSE(UseServer(net_->publicAddress(0), server_->Pin()));
  }

  // The same name gives the same directory, so a host started again under it finds what the
  // earlier one stored. EXPECT is used because a fatal ASSERT cannot return from a function that
  // has a result.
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
    // Options, context and the result pointer are copied into the thread, but s and r are
    // references. They, and whatever result points to, must live until the thread is joined, and
    // *result may be read only after that.
    threads_.push_back(net_->runPrivate(site, member, [=, &s, &r] {
      Confirm confirm = [&s, o](const base::Context& c, const std::string& code) {
        // The question is recorded before it is answered, so asked already counts it while
        // o.confirm still blocks. The test of the racing receivers waits on exactly this.
        s.add(c, code);
        // A host without its own confirm approves whoever asks.
        return o.confirm ? o.confirm(c, code) : true;
      };
      base::Error err = ReceiveDirect(
          n, ctx, kID, [] {}, confirm, sessionOf(s, true), o.verifier, o.login, o.profile, r.fn());
      if (result) *result = err;
    }));
  }

  base::Error view(int site, int member, seen& s, const std::string& password = "",
                   bool useLAN = false, const std::string& id = kID, const std::string& peer = "") {
    base::Error err;
    // An empty Network leaves the viewer no local route, so it has to go through the coordinator.
    // With useLAN it gets its site's prefix and looks on the private network as well.
    Network n = useLAN ? privateNet(site, member) : Network();
    // Capturing everything by reference works because the thread is joined before view returns.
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
            // The second member says whether a password is given at all, so an empty password
            // means the viewer offers none.
            return std::pair<std::string, bool>{password, !password.empty()};
          });
    });
    t.join();
    return err;
  }

  void stopAll() {
    // Every context is cancelled before the first join, so the hosts wind down together. The lists
    // are then emptied, which lets TearDown call this again after a test already has.
    for (auto& c : cancels_) c();
    for (auto& t : threads_) t.join();
    cancels_.clear();
    threads_.clear();
  }

  std::string dir_;
  std::unique_ptr<netns::internet> net_;
  std::unique_ptr<coordinator::Server> server_;
  std::vector<base::CancelFunc> cancels_;
  // Hosts in the order they were started; a test that joins one itself must also clear the list.
  std::vector<std::thread> threads_;
};

bool eightDigits(const std::string& s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), ::isdigit);
}

// Runs the same meeting for four pairs of translators, each on a network of its own, with the host
// at site 0 and the viewer at site 1. Beyond success it checks the shared code, the origin, the
// media name and the time taken.
TEST_F(RouteNetns, DirectPathsThroughTheTranslatorKinds) {
  natOptions easy, hardSeq, blind;
  hardSeq.kind = mapping::dependentSequential;
  blind.kind = mapping::dependentSequential;
  blind.blockEcho = true;  // the viewer's kind is unknown (0)
  struct {
    const char* what;
    natOptions host, viewer;
    // Least time the viewer may need. The last case sets 2.5 s, so a path found sooner than the
    // delayed widening fails it.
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
    // Without this wait the viewer could ask before the coordinator knows the host and would get
    // ErrNoResponse.
    ASSERT_TRUE(r.waitFor(reports::registered));
    auto t0 = base::SteadyClock::now();
    base::Error err = view(1, 0, viewer);
    auto took = base::SteadyClock::now() - t0;
    EXPECT_FALSE(err) << err.Message();
    // These two are fatal because codes[0] is read next and must exist.
    ASSERT_EQ(host.asked(), 1u);
    ASSERT_EQ(viewer.asked(), 1u);
    EXPECT_TRUE(eightDigits(host.codes[0])) << host.codes[0];
    // The viewer is shown the same code (so its user can compare).
    EXPECT_EQ(viewer.codes[0], host.codes[0]);
    EXPECT_TRUE(host.internet);
    // The host sees the viewer's translator as the origin, not the viewer's private address.
    EXPECT_EQ(host.origin, net_->natAddress(1));
    // No verifier was set, so the name lacks the scram suffix that the password test looks for.
    EXPECT_EQ(host.media, "orvu-attended/3+vp9");
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 14s);
    // The loop clears up in TearDown's order before the next build. The join also has to come
    // before host and r go out of scope at the end of this iteration.
    stopAll();
    server_.reset();
    net_.reset();
    (void)base::fs::RemoveAll(dir_ + "/host");
  }
}

// With random ports on both sides neither can predict where to knock, so the search must run out
// and give ErrNoUDPPath.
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
  // The bounds pin the length of a full search: giving up before 13 s or hanging on past 16 s both
  // fail.
  EXPECT_LT(took, 16s);
  EXPECT_GE(took, 13s);
  // The question travels over the direct path, so without a path the host's user is never asked.
  EXPECT_EQ(host.asked(), 0u);
  // The host reports its failed search and registers again.
  EXPECT_TRUE(r.waitFor([](const base::Error& e) { return base::Is(e, ErrNoUDPPath); }));
  EXPECT_TRUE(r.waitFor(reports::registered, 2));
}

// Three hosts run one after another on one network and share the profile "a": admitted by
// password, declined by the user, and refused for a wrong password.
TEST_F(RouteNetns, AdmissionOverThePath) {
  natOptions easy;
  build({{easy, 1}, {easy, 1}});
  if (HasFatalFailure() || IsSkipped()) return;
  // The host is given just the verifier; the password itself goes to the viewer.
  auto [verifier, verr] = NewZeduvorionPassword(kPassword);
  ASSERT_FALSE(verr);
  {
    SCOPED_TRACE("password and approval");
    seen host, viewer;
    reports r;
    startHost(0, 0, {.verifier = verifier, .profile = profile("a")}, host, r);
    ASSERT_TRUE(r.waitFor(reports::registered));
    EXPECT_FALSE(view(1, 0, viewer, kPassword));
    // The suffix in the media name shows that the password exchange was part of this session.
    EXPECT_EQ(host.media.find("+scram-sha256-plus") != std::string::npos, true) << host.media;
    stopAll();
  }
  {
    SCOPED_TRACE("declined");
    seen host, viewer;
    reports r;
    hostOptions o;
    o.profile = profile("a");
    // Declining still counts as one question, because startHost's wrapper records it before
    // calling this.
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
    // The counter belongs to the process and may already hold failures, so the check compares with
    // this value and not with zero.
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
      // Blocks until the question's context ends, so the callback returns once the attempt is
      // over.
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
      // One wrong password must add exactly one failure.
      EXPECT_EQ(processStrikes().failed, failedBefore + 1);
    }
    EXPECT_TRUE(viewer.codes.size() == 1 && eightDigits(viewer.codes[0]));
    stopAll();
    recordStrike(&processStrikes(), true);
  }
}

TEST_F(RouteNetns, FallbackProbeAndTheRacingReceivers) {
  natOptions easy;
  // Site 0 has two members, so a viewer can share the host's private network while another comes
  // from site 1.
  build({{easy, 2}, {easy, 1}});
  if (HasFatalFailure() || IsSkipped()) return;
  // Nobody registered: the coordinator knows no such device.
  {
    seen v;
    EXPECT_TRUE(base::Is(view(1, 0, v), ErrNoResponse));
    // Compared after the next view to show that a viewer given an explicit address leaves the
    // coordinator alone, even though nothing answers there.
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
  // Holds the host at its question until the test opens the gate. During that time the host is
  // claimed, which is the state the checks below need.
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
    std::thread t =
        net_->runPrivate(1, 0, [&] { err = ProbeDirect(Network(), base::Background(), kID, ""); });
    t.join();
    EXPECT_FALSE(err) << err.Message();
    std::thread u = net_->runPrivate(
        1, 0, [&] { err = ProbeDirect(Network(), base::Background(), "987654321098", ""); });
    u.join();
    EXPECT_TRUE(base::Is(err, ErrNoResponse)) << err.Message();
  }
  // A viewer on the host's own network reaches the question first and claims the host.
  seen lanViewer, netViewer;
  base::Error lanErr;
  // Started by hand instead of through view, because view joins its thread and would wait for a
  // gate that is opened further down.
  std::thread lan = net_->runPrivate(0, 1, [&] {
    lanErr = ZeduvorDirect(
        privateNet(0, 1), base::Background(), kID, "",
        [&](const base::Context& c, const std::string& code) {
          lanViewer.add(c, code);
          return true;
        },
        sessionOf(lanViewer, false),
        [](const base::Context&, const std::string&) {
          return std::pair<std::string, bool>{"", false};
        });
  });
  testsupport::WaitUntil([&] { return host.asked() != 0; }, 10s, 25ms);
  ASSERT_EQ(host.asked(), 1u);
  // On the shared network no translator stands between the two, so the origin is the viewer's own
  // private address.
  EXPECT_EQ(host.origin, net_->privateAddress(0, 1));
  EXPECT_FALSE(host.internet);
  // The internet receiver was cancelled with the claim: the coordinator no longer has the host.
  std::this_thread::sleep_for(300ms);
  base::Error netErr = view(1, 0, netViewer);
  EXPECT_TRUE(base::Is(netErr, ErrNoResponse)) << netErr.Message();
  {
    std::lock_guard<std::mutex> l(gate);
    // Set under the lock that the waiting confirm uses, so the change cannot slip in between its
    // check and its sleep.
    open = true;
  }
  gateCv.notify_all();
  lan.join();
  EXPECT_FALSE(lanErr) << lanErr.Message();
  // The host's receiving ends with the LAN session.
  threads_[0].join();
  // Emptied so that TearDown does not join the same thread a second time, which would throw.
  threads_.clear();
  cancels_.clear();
  EXPECT_FALSE(hostResult) << hostResult.Message();
  // Still one: the viewer from site 1 never got as far as a question.
  EXPECT_EQ(host.asked(), 1u);
}

TEST_F(RouteNetns, ConflictStopsOnlyTheInternetReceiver) {
  natOptions easy;
  build({{easy, 2}, {easy, 1}});
  if (HasFatalFailure() || IsSkipped()) return;
  seen first, second;
  reports r1, r2;
  // This host must be registered before the second starts, since the one that comes later is
  // refused with ErrClaimed.
  startHost(1, 0, {.profile = profile("first")}, first, r1);
  ASSERT_TRUE(r1.waitFor(reports::registered));
  // Another installation (another meeting key) with the same ID.
  startHost(0, 0, {.profile = profile("second")}, second, r2);
  ASSERT_TRUE(r2.waitFor([](const base::Error& e) { return base::Is(e, rendezvous::ErrClaimed); }));
  // Its local-network receiver goes on.
  seen v;
  // Uses the local route from the second host's own site, so the viewer meets that host although
  // the coordinator gives the ID to the first.
  EXPECT_FALSE(view(0, 1, v, "", true));
  EXPECT_EQ(second.asked(), 1u);
  EXPECT_EQ(first.asked(), 0u);
}

TEST_F(RouteNetns, ACoordinatorWithANewKeyIsItsOwnErrorOnBothSides) {
  // The coordinator is restarted with a new certificate while both sides still pin the old
  // key: the host's registration reports the mismatch (not an unreachable coordinator), the
  // viewer's request ends with it, and once the new key is in use both meet again.
  natOptions easy;
  build({{easy, 1}, {easy, 1}});
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string oldPin = server_->Pin();
  std::thread stop = net_->runPublic(0, [&] {
    // The old server stops first because the new one listens on the same address and port.
    server_->Stop();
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
  stop.join();
  // Also fails if the restart broke off and left the old server in place.
  ASSERT_NE(server_->Pin(), oldPin);
  seen host, v;
  reports r;
  startHost(1, 0, {.profile = profile("host")}, host, r);
  ASSERT_TRUE(
      r.waitFor([](const base::Error& e) { return base::Is(e, rendezvous::ErrKeyMismatch); }));
  {
    // The host may still be adding reports, so the list is read under its lock.
    std::lock_guard<std::mutex> l(r.mu);
    for (const auto& e : r.list) EXPECT_FALSE(base::Is(e, rendezvous::ErrUnavailable)) << e.Message();
  }
  base::Error err = view(0, 0, v);
  EXPECT_TRUE(base::Is(err, rendezvous::ErrKeyMismatch)) << err.Message();
  EXPECT_EQ(host.asked(), 0u);

  // With the new key both sides meet (the host's next registration uses it).
  ASSERT_FALSE(UseServer(net_->publicAddress(0), server_->Pin()));
  // No registration succeeded under the old pin, so the first success is the one wanted. The
  // longer limit leaves time for the host to try again.
  ASSERT_TRUE(r.waitFor(reports::registered, 1, 60s));
  seen v2;
  EXPECT_FALSE(view(0, 0, v2));
  EXPECT_EQ(host.asked(), 1u);
}

// A live session over the internet route while the host's translator loses 5 % of the
// datagrams and delays each by up to 100 ms (which reorders them).
TEST_F(RouteNetns, LiveSessionSurvivesLossAndJitter) {
  natOptions rough, easy;
  rough.loss = 0.05;
  rough.jitter = 100ms;
  rough.seed = 11;
  build({{rough, 1}, {easy, 1}});
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr auto kRun = 60s;
  constexpr auto kWindow = 5s;

  auto cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, 640, 400, 1}}});
  auto poster = std::make_shared<platform::RecordingPoster>();
  shareDevices devices;
  devices.permissions = [] { return Access{true, true}; };
  devices.capture = [&] { return cap; };
  devices.poster = [&] { return poster; };
  devices.name = [] { return std::string("Far Host"); };

  // A file the viewer copies from the host while the session runs.
  const std::string shared = profile("shared"), received = profile("received");
  base::Bytes content(3 << 20);
  // Spreads the bytes so that misplaced or repeated blocks change the content: the first three are
  // 0, 187 and 119.
  for (size_t i = 0; i < content.size(); i++) content[i] = uint8_t((i * 2654435761u) >> 13);
  ASSERT_FALSE(base::fs::WriteFile(shared + "/big.bin", base::AsString(content)));
  Extras extras;
  extras.Files = std::make_shared<FileAccess>();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancels_.push_back(cancel);
  reports r;
  base::Error hostErr, viewerErr;
  Network hostNet = privateNet(0, 0);
  std::string hostProfile = profile("host");
  threads_.push_back(net_->runPrivate(0, 0, [&, c = ctx] {
    hostErr = ReceiveDirect(
        hostNet, c, kID, [] {}, [](const base::Context&, const std::string&) { return true; },
        [&](const base::Context& sc, SessionStream& st) {
          return shareWith(sc, st, false, "", &extras, devices);
        },
        "", false, hostProfile, r.fn());
  }));
  ASSERT_TRUE(r.waitFor(reports::registered));

  std::mutex mu;
  // 60 s in windows of 5 s makes 12, plus one spare that takes frames arriving just after the run.
  std::vector<int> framesPerWindow(kRun / kWindow + 1, 0);
  auto start = base::SteadyClock::now();
  std::atomic<bool> admitted{false};
  base::Queue<input::Event> events(256);
  // Guards files, which the viewer's session sets and the copier's thread reads.
  std::mutex filesMu;
  std::optional<Files> files;
  std::thread viewer = net_->runPrivate(1, 0, [&, c = ctx] {
    viewerErr = ZeduvorDirect(
        Network(), c, kID, "", [](const base::Context&, const std::string&) { return true; },
        [&](const base::Context& sc, SessionStream& st) {
          // The session function runs only after admission, so this flag tells the test that the
          // viewer is in.
          admitted = true;
          ViewerOptions vo;
          vo.Wish = Wish{640, "", false, 0, 0};
          vo.Files = [&](Files f) {
            std::lock_guard<std::mutex> l(filesMu);
            files = f;
          };
          return ControlWith(
              sc, st, events,
              [&](Frame f) {
                // Whole windows since start: a frame at 12.4 s lands in window 2. Later frames
                // than the array covers are not counted, but are released all the same.
                size_t w = size_t((base::SteadyClock::now() - start) / kWindow);
                {
                  std::lock_guard<std::mutex> l(mu);
                  if (w < framesPerWindow.size()) framesPerWindow[w]++;
                }
                f.Release();
              },
              vo);
        },
        [](const base::Context&, const std::string&) {
          return std::pair<std::string, bool>{"", false};
        });
  });
  ASSERT_TRUE(testing::eventually([&] { return admitted.load(); }, 20s));
  start = base::SteadyClock::now();
  // Ten seconds in, the copy starts and runs beside the picture and the input.
  base::Result<CopyProgress> copied;
  std::thread copier([&] {
    std::this_thread::sleep_for(10s);
    std::optional<Files> f;
    {
      std::lock_guard<std::mutex> l(filesMu);
      // Copied out under the lock, so the long download below runs without holding it.
      f = files;
    }
    if (!f) {
      copied.err = base::NewError("no file client");
      return;
    }
    copied = f->Download(ctx, {shared + "/big.bin"}, received, CopyOptions{});
  });
  // Pointer moves along the display, one every 50 ms, for the whole run.
  int sent = 0;
  while (base::SteadyClock::now() - start < kRun) {
    input::Event e;
    e.Action = "move";
    // The position carries the move's number: 1234 becomes x 34, y 2. One move per 50 ms for 60 s
    // gives at most about 1200, so no position repeats.
    e.X = sent % 600;
    e.Y = (sent / 600) % 400;
    if (!events.TrySend(e)) break;
    sent++;
    std::this_thread::sleep_for(50ms);
  }
  // The input queue coalesces moves, so not every move arrives; those that do come in order.
  std::this_thread::sleep_for(2s);
  auto posted = poster->Events();
  // The copy uses ctx, so it must finish before cancel or it would be broken off.
  copier.join();
  cancel();
  viewer.join();
  std::vector<int> windows;
  {
    std::lock_guard<std::mutex> l(mu);
    // Keeps the 12 full windows and drops the spare, which may rightly be empty.
    windows.assign(framesPerWindow.begin(), framesPerWindow.begin() + kRun / kWindow);
  }
  for (size_t w = 0; w < windows.size(); w++) EXPECT_GT(windows[w], 0) << "window " << w;
  EXPECT_FALSE(copied.err) << copied.err.Message();
  auto [got, gerr] = base::fs::ReadFile(received + "/big.bin");
  EXPECT_FALSE(gerr) << gerr.Message();
  EXPECT_TRUE(got == base::AsString(content)) << got.size();
  // Coalescing may swallow many moves, but more than a tenth must arrive; of 1200 sent that is
  // over 120.
  ASSERT_GT(posted.size(), size_t(sent / 10));
  int last = -1;
  for (const auto& p : posted) {
    // Turns the position back into the move's number: x 34, y 2 gives 2 * 600 + 34 = 1234.
    // Requiring a strict rise catches repeats as well as reordering.
    int index = p.y * 600 + p.x;
    EXPECT_GT(index, last) << p.String();
    last = index;
  }
  // Neither end gave up on its own: both ended with the context.
  EXPECT_FALSE(hostErr && !ctx.IsDone()) << hostErr.Message();
  EXPECT_FALSE(viewerErr && !base::Is(viewerErr, base::ErrCanceled) && !ctx.IsDone())
      << viewerErr.Message();
}

}  // namespace
}  // namespace attended
