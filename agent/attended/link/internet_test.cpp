// The internet route's parts that need no network of their own: the racing receivers, the
// internet receiver's back-off, the coordinator in use and its check, the ephemeral
// certificate.
#include "agent/attended/link/internet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/attended/link/either.h"
#include "base/fs.h"
#include "tests/coordinator/coordinator.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

// The validity is 300 s back plus 600 s ahead, hence 900 s. The last check shows that a second
// call does not return the same certificate.
TEST(PeerIdentity, PassesThePeerCheck) {
  auto [c, err] = peerIdentity();
  ASSERT_FALSE(err);
  auto [info, perr] = rendezvous::PeerLeaf(c.der);
  EXPECT_FALSE(perr) << perr.Message();
  EXPECT_EQ(info.notAfter - info.notBefore, 900s);
  EXPECT_NE(peerIdentity().value.der, c.der);
}

TEST(CanTryInternet, OnlyAfterTheLocalNetworkFoundNothing) {
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(canTryInternet(base::Background(), ErrNoNetwork, ""));
  // The wrapped error shows that the decision looks through added context and does not compare the
  // outermost error.
  EXPECT_TRUE(canTryInternet(base::Background(), base::Wrap(ErrNoResponse, "lookup"), ""));
  // The same error as above, but with an address given: the viewer named a device, so the internet
  // is not tried.
  EXPECT_FALSE(canTryInternet(base::Background(), ErrNoResponse, "10.0.0.2"));
  EXPECT_FALSE(canTryInternet(done, ErrNoResponse, ""));
  EXPECT_FALSE(canTryInternet(base::Background(), ErrDeclined, ""));
  // No error means that the local attempt succeeded, so there is nothing left to try.
  EXPECT_FALSE(canTryInternet(base::Background(), base::Error(), ""));
  EXPECT_FALSE(canTryInternet(base::Background(), ErrWaitingPermissions, ""));
}

// A receiver that asks its Confirm once (after an optional signal) and returns a result.
struct fakeReceiver {
  // Holds the receiver back until a test fires it, which fixes the order in which the two sides
  // act.
  std::shared_ptr<base::Signal> go = std::make_shared<base::Signal>();
  bool ask = true;
  bool verifiedFollowUp = false;  // asks again with the verified-password mark
  base::Error result;
  // Behind shared pointers, like the signals and the mutex, because make() copies the struct:
  // seen() on the original must read what the copy inside the receiver wrote.
  std::shared_ptr<std::vector<bool>> answers = std::make_shared<std::vector<bool>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<base::Signal> asked = std::make_shared<base::Signal>();  // its question put
  std::shared_ptr<base::Signal> ended = std::make_shared<base::Signal>();  // about to return
  receiver make() {
    // The plain fields are copied at this point, so ask, verifiedFollowUp and result have to be
    // set before make() is called.
    auto self = *this;
    return [self](const base::Context& ctx, const Confirm& confirm) -> base::Error {
      base::Select(ctx, {base::SignalCase(*self.go)});
      // A receiver that is meant to ask goes on even when its context is cancelled, so that a test
      // can see the wrapped confirm refuse it.
      if (ctx.IsDone() && !self.ask) return ctx.Err();
      if (self.ask) {
        bool a = confirm(ctx, "12345678");
        self.asked->Fire();
        std::lock_guard<std::mutex> l(*self.mu);
        self.answers->push_back(a);
        // The mark is put on the same context, so this question comes from the same side as the
        // first and differs in nothing but the mark and the empty code.
        if (self.verifiedFollowUp) self.answers->push_back(confirm(withFlag(ctx, verifiedKey), ""));
      }
      self.ended->Fire();
      return self.result;
    };
  }
  std::vector<bool> seen() {
    std::lock_guard<std::mutex> l(*mu);
    return *answers;
  }
};

TEST(FirstRequest, TheFirstToConfirmClaimsTheHost) {
  std::atomic<int> asked{0};
  Confirm user = [&](const base::Context&, const std::string&) {
    asked++;
    return true;
  };
  const base::Error lanDone = base::NewError("lan session over");
  // The LAN request asks first; the internet one is told no without the user.
  {
    fakeReceiver lan, net;
    lan.result = lanDone;
    net.result = ErrDeclined;
    std::thread t([&] {
      lan.go->Fire();
      // Firing the internet side earlier would let either side win. After this wait the claim
      // already stands at the LAN side and the other context is cancelled.
      lan.asked->WaitUntil(base::SteadyClock::now() + 20s);  // the LAN side has claimed
      net.go->Fire();
    });
    base::Error err = firstRequest(base::Background(), user, lan.make(), net.make());
    t.join();
    // firstRequest joins both receivers before it returns, so both lists of answers are complete
    // when they are read below.
    EXPECT_TRUE(base::Is(err, lanDone)) << err.Message();
    EXPECT_EQ(lan.seen(), std::vector<bool>{true});
    // The internet side's context was cancelled at the claim: its question is refused.
    EXPECT_EQ(net.seen(), std::vector<bool>{false});
    EXPECT_EQ(asked.load(), 1);
  }
  // A side that ends without claiming (the LAN has no network) is passed over.
  asked = 0;
  {
    fakeReceiver lan, net;
    // Ends without a question and leaves the claim at 0, so its ErrNoNetwork is kept as a fallback
    // while the loop waits for the other side.
    lan.ask = false;
    lan.result = ErrNoNetwork;
    lan.go->Fire();
    net.result = lanDone;
    std::thread t([&] {
      // The pause gives the LAN result time to arrive first, which is the case under test.
      std::this_thread::sleep_for(50ms);
      net.go->Fire();
    });
    base::Error err = firstRequest(base::Background(), user, lan.make(), net.make());
    t.join();
    EXPECT_TRUE(base::Is(err, lanDone)) << err.Message();
    EXPECT_EQ(asked.load(), 1);
  }
  // The verified follow-up question goes through on the claiming side only.
  asked = 0;
  {
    fakeReceiver lan, net;
    net.verifiedFollowUp = true;
    net.go->Fire();
    // The LAN side's go is not fired; it returns because the claim of the internet side cancels
    // its context.
    lan.ask = false;
    base::Error err = firstRequest(base::Background(), user, lan.make(), net.make());
    EXPECT_FALSE(err);
    // The first question takes the claim. The second finds it taken, but it is marked and comes
    // from the claiming side, so it reaches the user too and asked becomes 2.
    EXPECT_EQ(net.seen(), (std::vector<bool>{true, true}));
    EXPECT_EQ(asked.load(), 2);
  }
  // Neither side claims: the later result.
  {
    fakeReceiver lan, net;
    lan.ask = net.ask = false;
    lan.result = ErrNoNetwork;
    net.result = rendezvous::ErrClaimed;
    lan.go->Fire();
    std::thread t([&] {
      // Once the LAN side returns, its result is the next step of its thread; the margin
      // lets it arrive before the internet side's.
      lan.ended->WaitUntil(base::SteadyClock::now() + 20s);
      std::this_thread::sleep_for(50ms);
      net.go->Fire();
    });
    base::Error err = firstRequest(base::Background(), user, lan.make(), net.make());
    t.join();
    EXPECT_TRUE(base::Is(err, rendezvous::ErrClaimed)) << err.Message();
  }
  // The context ends first.
  {
    fakeReceiver lan, net;
    lan.ask = net.ask = false;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
    // Both receivers also return the context's error when it ends, so the result is the same
    // whether the wait for an outcome fails first or their outcomes are taken.
    base::Error err = firstRequest(ctx, user, lan.make(), net.make());
    cancel();
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  }
  // The check of confirm comes before the receivers are used, so the null receivers are not
  // called.
  EXPECT_TRUE(base::Is(firstRequest(base::Background(), nullptr, nullptr, nullptr), ErrDeclined));
}

// Records the back-off waits instead of sleeping.
class recordingClock final : public base::Clock {
 public:
  base::TimePoint Now() override { return base::SteadyClock::now(); }
  base::Error SleepUntil(const base::Context& ctx, base::TimePoint t) override {
    std::lock_guard<std::mutex> l(mu);
    // A little real time passes between computing t and this line, so the difference is slightly
    // under the pause; rounding turns about 1.9999 s back into 2 s.
    waits.push_back(std::chrono::round<std::chrono::seconds>(t - base::SteadyClock::now()));
    // No error while the context is live, so the loop goes straight on to its next attempt.
    return ctx.Err();
  }
  int64_t UnixMilli() override { return 0; }
  std::mutex mu;
  std::vector<base::Duration> waits;
};

TEST(ReceiveInternet, BackOffRegistrationAndEnds) {
  // One scripted attempt: registers calls waiting as a successful registration does, asks puts a
  // question to the user, and err is what the attempt returns.
  struct step {
    base::Error err;
    bool registers = false;
    bool asks = false;
  };
  const base::Error sessionOver = base::NewError("session over");
  struct {
    const char* what;
    std::vector<step> steps;
    // The pauses between attempts. An attempt that ends the receiver adds none, and neither does
    // an expired registration: eight attempts in the first case give seven waits.
    std::vector<int> waits;  // seconds
    base::Error result;
    // Counts one report for each registration and one for each error that is neither an expiry nor
    // the end of a confirmed request. The third case has one registration and four errors, so 5;
    // the last has one unavailable error and one registration, so 2.
    int reports;
  } cases[] = {
      {"failures double the wait up to 32 s",
       {{rendezvous::ErrUnavailable},
        {rendezvous::ErrUnavailable},
        {rendezvous::ErrUnavailable},
        {rendezvous::ErrUnavailable},
        {rendezvous::ErrUnavailable},
        {rendezvous::ErrUnavailable},
        {rendezvous::ErrUnavailable},
        {rendezvous::ErrClaimed}},
       {1, 2, 4, 8, 16, 32, 32},
       rendezvous::ErrClaimed,
       8},
      {"an expired registration is renewed at once",
       {{rendezvous::ErrExpired, true}, {rendezvous::ErrExpired, true}, {rendezvous::ErrClaimed}},
       {},
       rendezvous::ErrClaimed,
       3},
      {"a registration resets the count",
       {{rendezvous::ErrUnavailable},
        {rendezvous::ErrUnavailable},
        {ErrNoUDPPath, true},
        {rendezvous::ErrClaimed}},
       {1, 2, 1},
       rendezvous::ErrClaimed,
       5},
      {"a wrong password does not reset it",
       {{rendezvous::ErrUnavailable},
        {rendezvous::ErrUnavailable},
        {ErrPasswordFailed, true},
        {rendezvous::ErrClaimed}},
       {1, 2, 4},
       rendezvous::ErrClaimed,
       5},
      {"a request that reached confirmation ends the receiver",
       {{rendezvous::ErrUnavailable}, {sessionOver, true, true}},
       {1},
       sessionOver,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A clock for each case, so the recorded waits start empty.
    recordingClock clock;
    size_t i = 0;
    int reports = 0;
    internetAttempt attempt = [&](const base::Context& ctx, const std::function<void()>& waiting,
                                  const Confirm& confirm) -> base::Error {
      // Past the end of the script the attempt returns ErrClaimed, which ends the loop; a wrong
      // number of attempts then fails the comparisons and does not hang the test.
      step s = i < c.steps.size() ? c.steps[i] : step{rendezvous::ErrClaimed};
      i++;
      // Registration comes before the question, as a host has to be waiting at the coordinator
      // before a request can reach it.
      if (s.registers) waiting();
      if (s.asks) (void)confirm(ctx, "");
      return s.err;
    };
    Confirm user = [](const base::Context&, const std::string&) { return true; };
    base::Error err = receiveInternet(
        base::Background(), user, attempt, [&](const base::Error&) { reports++; }, clock);
    EXPECT_TRUE(base::Is(err, c.result)) << err.Message();
    std::vector<int> waits;
    for (auto w : clock.waits)
      waits.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(w).count()));
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(reports, c.reports);
  }
}

TEST(OwnServer, UseServerAndServerInUse) {
  // An address of blanks clears the setting just as an empty one does.
  EXPECT_FALSE(UseServer("   ", ""));
  EXPECT_EQ(ServerInUse(), (std::pair<std::string, std::string>{"", ""}));
  // Both parts are stored in one normal form: the host name in lower case, the key in upper case
  // with hyphens in place of the spaces.
  EXPECT_FALSE(UseServer("Meet.Example.com:5000", "aaaq eaye auda ocaj bifq ydio b4ib ceqt"));
  EXPECT_EQ(ServerInUse(),
            (std::pair<std::string, std::string>{"meet.example.com:5000",
                                                 "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT"}));
  // A refused change keeps the previous coordinator.
  EXPECT_TRUE(base::Is(UseServer("other.example", "short"), rendezvous::ErrInvalidKey));
  EXPECT_TRUE(base::Is(UseServer("host:1", ""), rendezvous::ErrInvalidAddress));
  // Neither of the two refused calls has changed the address set before them.
  EXPECT_EQ(ServerInUse().first, "meet.example.com:5000");
  // The brackets are dropped when no port follows, and the empty key replaces the earlier one, so
  // no old key stays behind with a new address.
  EXPECT_FALSE(UseServer("[2001:db8::1]", ""));
  EXPECT_EQ(ServerInUse(), (std::pair<std::string, std::string>{"2001:db8::1", ""}));
  // Clearing the address ends the use of the coordinator whatever the key says. It also leaves the
  // process-wide setting empty, which the last check of the next test relies on.
  EXPECT_FALSE(UseServer("", "ignored"));
  EXPECT_EQ(ServerInUse().first, "");
}

TEST(OwnServer, CheckServer) {
  coordinator::Options o;
  // Port 0 lets the system choose a free port, so the address to check is put together after the
  // start from the server's own answer.
  o.listen = quic::Addr::FromIP("127.0.0.1", 0).value;
  quic::CertOptions co;
  // The certificate names the IP address because the checks below reach the server by address and
  // not by host name.
  co.ips = {"127.0.0.1"};
  auto now = std::chrono::system_clock::now();
  co.notBefore = now - 1h;
  co.notAfter = now + 1h;
  o.certificate = quic::MakeCertificate(co).value;
  auto [server, err] = coordinator::Server::Start(o);
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = "127.0.0.1:" + std::to_string(server->Addr().Port());
  EXPECT_FALSE(CheckServer(base::Background(), addr, server->Pin()));
  // 32 letters have the form of a key but do not match this server; the 31 used further down fail
  // on their form.
  std::string wrong = std::string(32, 'A');
  // A key of the right form that is not this server's is a mismatch, a malformed one invalid.
  EXPECT_TRUE(base::Is(CheckServer(base::Background(), addr, wrong), rendezvous::ErrKeyMismatch));
  EXPECT_TRUE(base::Is(CheckServer(base::Background(), addr, std::string(31, 'A')),
                       rendezvous::ErrInvalidKey));
  // Without a pin the system's roots decide: a self-signed certificate is refused.
  EXPECT_TRUE(base::Is(CheckServer(base::Background(), addr, ""), rendezvous::ErrKeyMismatch));
  EXPECT_TRUE(
      base::Is(CheckServer(base::Background(), "host:80", ""), rendezvous::ErrInvalidAddress));
  // Nothing answering: the handshake times out.
  server->Stop();
  // The stopped server's address and correct pin are used again, so the one thing that has changed
  // is that nobody answers. The time limit shows that a dead coordinator does not hold the caller
  // for long.
  auto t0 = base::SteadyClock::now();
  EXPECT_TRUE(
      base::Is(CheckServer(base::Background(), addr, server->Pin()), rendezvous::ErrUnavailable));
  EXPECT_LT(base::SteadyClock::now() - t0, 6500ms);
  // The coordinator in use is left alone.
  EXPECT_EQ(ServerInUse().first, "");
}

TEST(ReceiveDirect, RefusesBeforeListening) {
  Ready ready = [] {};
  Confirm confirm = [](const base::Context&, const std::string&) { return true; };
  Session session = [](const base::Context&, SessionStream&) { return base::Error(); };
  // An empty network makes the LAN receiver return ErrNoNetwork before it listens, so the calls
  // below that pass the checks still end at once.
  Network net;
  EXPECT_TRUE(base::Is(ReceiveDirect(net, base::Background(), "123456789012", nullptr, confirm,
                                     session, "", false, "", nullptr),
                       ErrDeclined));
  // The verifier is empty while login is set, which is refused before the verifier is parsed.
  EXPECT_TRUE(base::Is(ReceiveDirect(net, base::Background(), "123456789012", ready, confirm,
                                     session, "", true, "", nullptr),
                       ErrDeclined));
  // Without login a verifier is optional, but one that is given must parse, and a malformed one
  // ends in ErrPasswordFailed.
  EXPECT_TRUE(base::Is(ReceiveDirect(net, base::Background(), "123456789012", ready, confirm,
                                     session, "not a verifier", false, "", nullptr),
                       ErrPasswordFailed));
  // No network and no profile: the LAN receiver alone, which has no network.
  EXPECT_TRUE(base::Is(ReceiveDirect(net, base::Background(), "123456789012", ready, confirm,
                                     session, "", false, "", nullptr),
                       ErrNoNetwork));
  // A meeting key file of the wrong size: reported once, and the LAN receiver goes on alone.
  char tmpl[] = "/tmp/vz-receive-XXXXXX";
  // mkdtemp writes the final name into its argument, so the template has to be a writable array
  // and is copied to a string afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_FALSE(base::fs::WriteFile(dir + "/desktop-meeting.key", std::string(64, 'k')));
  std::vector<base::Error> reports;
  base::Error err =
      ReceiveDirect(net, base::Background(), "123456789012", ready, confirm, session, "", false,
                    dir, [&](const base::Error& e) { reports.push_back(e); });
  EXPECT_TRUE(base::Is(err, ErrNoNetwork)) << err.Message();
  // One report and no more: without a usable key the internet receiver is not started, so nothing
  // registers or retries. The error is ErrClaimed although the cause is the key file.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(base::Is(reports[0], rendezvous::ErrClaimed));
  (void)base::fs::RemoveAll(dir);
}

TEST(Contact, RefusesBeforeAsking) {
  route r;
  // Fails the test when it is called, which proves that the ID and the callbacks are checked
  // before the coordinator is looked up.
  r.resolve = [](const base::Context&) -> base::Result<rendezvous::Endpoint> {
    ADD_FAILURE() << "no coordinator is asked";
    return rendezvous::ErrUnavailable;
  };
  Confirm confirm = [](const base::Context&, const std::string&) { return true; };
  Session session = [](const base::Context&, SessionStream&) { return base::Error(); };
  EXPECT_TRUE(base::Is(
      r.contact(base::Background(), "123 456 789 012", "join", nullptr, confirm, session, {}),
      ErrInvalidDesktopID));
  EXPECT_TRUE(
      base::Is(r.contact(base::Background(), "123456789012", "join", nullptr, nullptr, session, {}),
               ErrDeclined));
  // A probe passes the callback checks with three null functions and so gets as far as this
  // lookup. ErrBusy is chosen because it differs from the expected error, which shows that contact
  // replaces what the lookup returns.
  r.resolve = [](const base::Context&) -> base::Result<rendezvous::Endpoint> {
    return rendezvous::ErrBusy;
  };
  EXPECT_TRUE(base::Is(
      r.contact(base::Background(), "123456789012", "probe", nullptr, nullptr, nullptr, {}),
      rendezvous::ErrUnavailable));
  // The callbacks are checked before a route is made, so this call does not depend on a
  // coordinator being set.
  EXPECT_TRUE(base::Is(
      RequestInternet(base::Background(), "123456789012", nullptr, nullptr, nullptr), ErrDeclined));
}

}  // namespace
}  // namespace attended
