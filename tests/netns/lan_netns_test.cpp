// The local-network path end to end on a real (namespaced) network: a host's receive loop in
// one namespace, the viewer in another, a third namespace as bystander or forger.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/attended/link/discovery.h"
#include "agent/attended/link/either.h"
#include "agent/attended/link/lan.h"
#include "agent/attended/link/mdns.h"
#include "tests/netns/netns.h"
#include "tests/support/wait.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

const std::string kID = "123456789012";
const std::string kPassword = "correct horse battery";
// These are member indexes of the lab, so each must stay below the 3 that SetUp passes to its
// constructor.
constexpr int kHost = 0, kViewer = 1, kThird = 2;

// Counts calls and lets a test wait for the n-th.
class counter {
 public:
  // Waiters may wait for different counts, so all are woken and each checks its own threshold
  // again.
  void add() {
    std::lock_guard<std::mutex> l(mu_);
    n_++;
    cv_.notify_all();
  }
  // Waits for at least n calls. The count never falls, so calls made before the wait count too:
  // after two calls waitFor(1) returns at once. False means the limit passed first.
  bool waitFor(int n, base::Duration limit = 60s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return n_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What the callbacks of one side saw.
struct seen {
  // Guards what add() writes. The tests read the fields without it after joining both sides; a
  // test that looks while a side still runs must take it. media is set by sessionOf without the
  // lock, so read it only after the join.
  std::mutex mu;
  std::vector<std::string> codes;
  // Parallel to codes: verified[i] belongs to the same call as codes[i].
  std::vector<bool> verified;
  std::string media, origin;
  void add(const base::Context& c, const std::string& code) {
    std::lock_guard<std::mutex> l(mu);
    codes.push_back(code);
    verified.push_back(PasswordVerified(c));
    // The first non-empty origin is kept; later calls do not replace it.
    if (origin.empty()) origin = RequestOrigin(c);
  }
};

// Both sessions trade two bytes in order, so neither end closes while the other still reads.
Session sessionOf(seen& s, bool host) {
  // The lambda holds s by reference, so the seen object must outlive the session; the tests join
  // both threads before it goes out of scope.
  return [&s, host](const base::Context&, SessionStream& stream) -> base::Error {
    // A stream without a media name leaves media empty, which the comparisons with a full name
    // then catch.
    if (auto* named = dynamic_cast<mediaNamer*>(&stream)) s.media = named->mediaName();
    uint8_t buf[2];
    const uint8_t hi[2] = {'h', 'i'};
    if (host) {
      // The host reads first and the viewer writes first. If both began with a read, each would
      // wait for the other.
      if (base::Error e = base::ReadFull(stream, buf)) return e;
      if (auto [n, e] = stream.Write(hi); e) return e;
      // A failing read is the normal end here: it means the viewer is done, so the error is
      // dropped and the host reports success.
      while (!stream.Read(buf).err) {
      }
      return {};
    }
    if (auto [n, e] = stream.Write(hi); e) return e;
    return base::ReadFull(stream, buf);
  };
}

bool eightDigits(const std::string& s) {
  // The length test also turns away an empty string, which all_of alone would accept. Login mode
  // passes such empty codes to its callbacks.
  return s.size() == 8 && std::all_of(s.begin(), s.end(), ::isdigit);
}

// A clock that runs a hundred times faster than real time: back-off waits of 32 s take
// 320 ms, and every wait is recorded as asked for.
class fastClock final : public base::Clock {
 public:
  // Stretches the time since construction: 10 ms of real time after start_ reads as 1 s.
  base::TimePoint Now() override {
    auto real = base::SteadyClock::now();
    return start_ + (real - start_) * 100;
  }
  base::Error SleepUntil(const base::Context& ctx, base::TimePoint t) override {
    // d is in fast time and already lacks whatever passed since the caller worked out t.
    base::Duration d = t - Now();
    {
      std::lock_guard<std::mutex> l(mu_);
      // Rounding to steps of 100 ms hides that small loss. A 1 s wait that arrives with 970 ms
      // left gives 9.7 ms after the division, rounds to 10 ms and is recorded as 1 s again.
      sleeps_.push_back(std::chrono::round<std::chrono::milliseconds>(d / 100) * 100);
    }
    // A time already past is still recorded, but there is no wait for it.
    if (d > base::Duration::zero()) {
      // The real wait is a hundredth of d, on a child context, so it ends at the timeout or as
      // soon as ctx ends.
      auto [c, cancel] = base::WithTimeout(ctx, d / 100);
      c.Wait();
      cancel();
    }
    // The parent's error is returned, not the child's: the child running out of time is the normal
    // end of a sleep, while an ended ctx must reach the caller.
    return ctx.Err();
  }
  int64_t UnixMilli() override { return 0; }
  std::vector<base::Duration> sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }

 private:
  base::TimePoint start_ = base::SteadyClock::now();
  std::mutex mu_;
  std::vector<base::Duration> sleeps_;
};

// Gives each test its own switch and three namespaces, and skips the test where they cannot be
// made. Test bodies start threads through lab_, and these use the lab object, so they must be
// joined before TearDown destroys it.
class LanNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the lab is built, so that a machine without root or the ip tool skips with a
    // clear reason rather than with a failed command.
    if (std::string why = netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<netns::lab>(3);
    if (!lab_->error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << lab_->error();
  }
  void TearDown() override { lab_.reset(); }

  Network net(int i) const { return Network::parse(lab_->prefix(i)).value(); }
  std::string addr(int i) const { return lab_->addressText(i); }

  std::unique_ptr<netns::lab> lab_;
};

// Runs the whole exchange twice, first with an empty peer, which looks for the host through the
// group, then with the host's address. Both ways must lead to one shared code and the same media
// name.
TEST_F(LanNetns, ApprovalByGroupAndByAddressWithTheSameCode) {
  for (std::string peer : {std::string(), addr(kHost)}) {
    SCOPED_TRACE("peer address: " + (peer.empty() ? std::string("(group)") : peer));
    seen host, viewer;
    base::Error hostErr, viewerErr, probeWhileBusy;
    counter ready;
    std::thread h = lab_->run(kHost, [&] {
      Confirm confirm = [&](const base::Context& c, const std::string& code) {
        host.add(c, code);
        // While a request is open the host is not findable: a bystander gets no answer.
        std::thread t = lab_->run(
            kThird, [&] { probeWhileBusy = ProbeAt(base::Background(), net(kThird), kID, ""); });
        // Joining inside the callback keeps the request open until the probe has finished. If the
        // callback returned earlier, the host might be free again and the probe would prove
        // nothing.
        t.join();
        return true;
      };
      hostErr = Receive(
          net(kHost), base::Background(), kID, [&] { ready.add(); }, confirm,
          sessionOf(host, true));
    });
    // The viewer starts only after the host has reported ready; otherwise its request could go out
    // before anyone listens.
    ASSERT_TRUE(ready.waitFor(1));
    std::thread v = lab_->run(kViewer, [&] {
      viewerErr = RequestDesktop(
          net(kViewer), base::Background(), kID, peer,
          [&](const base::Context& c, const std::string& code) {
            viewer.add(c, code);
            return true;
          },
          sessionOf(viewer, false),
          [&](const base::Context&, const std::string&) {
            ADD_FAILURE() << "no password is asked in approval mode";
            return std::pair<std::string, bool>{"", false};
          });
    });
    v.join();
    h.join();
    EXPECT_FALSE(hostErr) << hostErr.Message();
    EXPECT_FALSE(viewerErr) << viewerErr.Message();
    // The sizes are asserted, not merely expected, because the checks below index the vectors.
    ASSERT_EQ(host.codes.size(), 1u);
    ASSERT_EQ(viewer.codes.size(), 1u);
    EXPECT_TRUE(eightDigits(host.codes[0])) << host.codes[0];
    EXPECT_EQ(viewer.codes[0], host.codes[0]);
    EXPECT_EQ(host.origin, addr(kViewer));
    // Plain approval adds nothing after the codec. The password modes tested below add their own
    // parts to this name, so the name shows which mode was agreed on.
    EXPECT_EQ(host.media, "orvu-attended/3+vp9");
    EXPECT_EQ(viewer.media, host.media);
    EXPECT_TRUE(base::Is(probeWhileBusy, ErrNoResponse)) << probeWhileBusy.Message();
  }
}

// A stand-in for a system mDNS responder that answers one-shot queries by unicast (this
// system's own responder answers only queries from port 5353).
void oneShotResponder(const Network& net, const std::shared_ptr<udpSocket>& sock,
                      std::atomic<int>& answered) {
  auto names = serviceNames(kID);
  auto instance = dns::parseName(names.instance).value();
  auto host = dns::parseName(names.host).value();
  uint8_t buf[4096];
  for (;;) {
    UDPAddr from;
    auto [n, err] = sock->recvFrom(buf, from);
    // This is the way out of the loop: the test closes the socket from its own thread, the receive
    // fails and the responder returns.
    if (err) return;
    if (from.port == mdnsPort) continue;  // responses and ordinary queries
    dns::parser p(base::ByteView(buf, n));
    auto [h, herr] = p.readHeader();
    // Goes on only for a well-formed query with exactly one question; the next check narrows that
    // to an SRV question for this host's instance name.
    if (herr || (h.flags & dns::flagResponse) || h.questions != 1) continue;
    auto [q, qerr] = p.readQuestion();
    if (qerr || q.type != dns::typeSRV || !dns::sameName(q.qname, instance)) continue;
    dns::header rh;
    // The reply repeats the query's ID and its question, as a one-shot asker matches replies the
    // way an ordinary DNS client does.
    rh.id = h.id;
    rh.flags = dns::flagResponse | dns::flagAuthoritative;
    dns::builder b(rh);
    b.addQuestion(q);
    // The SRV record leads to the host name and the discovery port, and the A record below gives
    // that name's address, so one reply is enough to reach the host.
    b.addSRV(dns::builder::answer, instance, dns::classIN, 10, 0, 0, discoveryPort, host);
    b.addA(dns::builder::additional, host, dns::classIN, 10, net.prefix.addr);
    auto [msg, berr] = b.finish();
    // Only replies that were really sent are counted; the test relies on this to show that the
    // mDNS path was used.
    if (!berr && !sock->sendTo(msg, from)) answered++;
  }
}

TEST_F(LanNetns, MdnsFallbackWhenTheGroupIsNotHeard) {
  // The host's discovery socket is bound to its own address only, so queries to the group and
  // to the subnet broadcast never reach it; the viewer finds it by mDNS and asks it directly.
  seen host, viewer;
  base::Error hostErr, viewerErr;
  counter ready;
  std::atomic<int> answered{0};
  auto [hostCtx, cancelHost] = base::WithCancel(base::Background());
  std::shared_ptr<udpSocket> mdns;
  std::thread responder;
  std::thread h = lab_->run(kHost, [&] {
    Network n = net(kHost);
    // Bound to address 0, unlike the discovery socket below, so that datagrams sent to the
    // multicast group can arrive. On Linux a socket bound to one unicast address receives only
    // what is sent to that address.
    auto [sock, err] = udpSocket::open(0, mdnsPort, {.reuse = true});
    ASSERT_FALSE(err) << err.Message();
    // Kept outside the lambda so that the test thread can close the socket after both sides have
    // finished.
    mdns = sock;
    ASSERT_FALSE(mdns->joinGroup(mdnsGroup, n.adapter().value.index));
    // n is copied because it is a local of this lambda, and the responder may run on after the
    // host's thread has ended. The other captures belong to the test body.
    responder = std::thread([&, n] { oneShotResponder(n, mdns, answered); });
    auto [disc, derr] = udpSocket::open(n.prefix.addr, discoveryPort, {.reuse = true});
    ASSERT_FALSE(derr) << derr.Message();
    hostErr = hostSession(
        n, hostCtx, kID, disc, [&] { ready.add(); },
        [&](const base::Context& c, const std::string& code) {
          host.add(c, code);
          return true;
        },
        sessionOf(host, true), passwordExchange{});
  });
  ASSERT_TRUE(ready.waitFor(1));
  std::thread v = lab_->run(kViewer, [&] {
    viewerErr = RequestDesktop(
        net(kViewer), base::Background(), kID, "",
        [&](const base::Context& c, const std::string& code) {
          viewer.add(c, code);
          return true;
        },
        sessionOf(viewer, false),
        [](const base::Context&, const std::string&) {
          return std::pair<std::string, bool>{"", false};
        });
  });
  v.join();
  h.join();
  // The close must come before the join: the responder blocks in recvFrom and leaves its loop only
  // when that fails. mdns is null if the socket could not be opened.
  if (mdns) mdns->close();
  if (responder.joinable()) responder.join();
  cancelHost();
  EXPECT_FALSE(viewerErr) << viewerErr.Message();
  EXPECT_FALSE(hostErr) << hostErr.Message();
  // One answer is the least that proves the fallback; repeated queries may raise the count.
  EXPECT_GE(answered.load(), 1);
  ASSERT_EQ(viewer.codes.size(), 1u);
  ASSERT_EQ(host.codes.size(), 1u);
  EXPECT_EQ(viewer.codes[0], host.codes[0]);
}

TEST_F(LanNetns, WaitingMarkAndTheResponderWhileLackingPermissions) {
  counter reports;
  std::function<void()> stop;
  std::thread h = lab_->run(kHost, [&] {
    auto [s, err] = ReportPending(net(kHost), kID, [&] { reports.add(); });
    ASSERT_FALSE(err) << err.Message();
    stop = s;
  });
  // The host's thread ends here, yet the answers go on until stop() is called. Sockets stay in the
  // namespace they were opened in, whatever becomes of the thread.
  h.join();
  // An ASSERT inside the thread's lambda leaves only that lambda, so the test body needs its own
  // check before it goes on.
  ASSERT_TRUE(stop);
  base::Error byGroup, byAddress, request, otherID;
  std::thread v = lab_->run(kViewer, [&] {
    byGroup = ProbeAt(base::Background(), net(kViewer), kID, "");
    byAddress = ProbeAt(base::Background(), net(kViewer), kID, addr(kHost));
    // Same address, different ID: the host must stay silent, so the waiting mark is given only to
    // those who ask for its own ID.
    otherID = ProbeAt(base::Background(), net(kViewer), "210987654321", addr(kHost));
    request = RequestDesktop(
        net(kViewer), base::Background(), kID, "",
        [](const base::Context&, const std::string&) { return true; },
        [](const base::Context&, SessionStream&) { return base::Error(); },
        [](const base::Context&, const std::string&) {
          return std::pair<std::string, bool>{"", false};
        });
  });
  v.join();
  EXPECT_TRUE(base::Is(byGroup, ErrWaitingPermissions)) << byGroup.Message();
  EXPECT_TRUE(base::Is(byAddress, ErrWaitingPermissions)) << byAddress.Message();
  EXPECT_TRUE(base::Is(request, ErrWaitingPermissions)) << request.Message();
  EXPECT_TRUE(base::Is(otherID, ErrNoResponse)) << otherID.Message();
  // Two probes and one request were told to wait for permissions, but together they raise a single
  // report.
  EXPECT_EQ(reports.count(), 1);  // at most once a minute

  // The mDNS responder answers a multicast query from port 5353 by multicast, and ignores the
  // same query from another port.
  int fromMdnsPort = 0, fromOtherPort = 0;
  std::thread m = lab_->run(kViewer, [&] {
    Network n = net(kViewer);
    unsigned ifindex = n.adapter().value.index;
    auto names = serviceNames(kID);
    // Sends one TXT question for the instance to the group from the given port and counts the
    // host's matching replies. Port 0 lets the system choose a port. A socket that cannot be
    // opened gives -1, which differs from 0 for silence.
    auto ask = [&](uint16_t port) {
      auto [sock, err] = udpSocket::open(0, port, {.reuse = true});
      if (err) return -1;
      (void)sock->joinGroup(mdnsGroup, ifindex);
      (void)sock->setMulticastInterface(ifindex);
      (void)sock->setMulticastTTL(255);
      dns::header qh;
      dns::builder b(qh);
      b.addQuestion({dns::parseName(names.instance).value(), dns::typeTXT, dns::classIN});
      (void)sock->sendTo(b.finish().value, UDPAddr{mdnsGroup, mdnsPort});
      // The deadline is a fixed point in time set once, so it limits the whole loop to 1.5 s and
      // not each receive. Its error is what ends the loop.
      sock->setDeadline(base::SteadyClock::now() + 1500ms);
      int answers = 0;
      uint8_t buf[4097];
      for (;;) {
        UDPAddr from;
        auto [len, rerr] = sock->recvFrom(buf, from);
        if (rerr) break;
        if (from.ip != net(kHost).prefix.addr) continue;  // our own query, looped back
        dns::parser p(base::ByteView(buf, len));
        auto h = p.readHeader();
        if (!h.err && (h.value.flags & dns::flagResponse) && h.value.answers == 2 &&
            h.value.additionals == 1) {
          answers++;
        }
      }
      sock->close();
      return answers;
    };
    fromMdnsPort = ask(mdnsPort);
    fromOtherPort = ask(0);
  });
  m.join();
  // The question asked for TXT alone, yet the one reply must carry all three records.
  EXPECT_EQ(fromMdnsPort, 1);  // SRV and TXT as answers, A as additional
  EXPECT_EQ(fromOtherPort, 0);
  stop();
}

// Each run needs both the password and the host user's approval. The one verifier serves both
// runs, and only the viewer's password differs, by an added "!" in the second.
TEST_F(LanNetns, PasswordAndApprovalRightAndWrong) {
  std::string verifier = NewZeduvorionPassword(kPassword).value;
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    seen host, viewer;
    base::Error hostErr, viewerErr;
    counter ready;
    std::thread h = lab_->run(kHost, [&] {
      hostErr = ReceiveWithPassword(
          net(kHost), base::Background(), kID, [&] { ready.add(); },
          [&](const base::Context& c, const std::string& code) {
            host.add(c, code);
            return true;
          },
          sessionOf(host, true), verifier);
    });
    ASSERT_TRUE(ready.waitFor(1));
    std::thread v = lab_->run(kViewer, [&] {
      viewerErr = RequestDesktop(
          net(kViewer), base::Background(), kID, addr(kHost),
          [&](const base::Context& c, const std::string& code) {
            viewer.add(c, code);
            return true;
          },
          sessionOf(viewer, false),
          [&](const base::Context& c, const std::string& code) {
            // Both viewer callbacks write to the same list, so the order of its entries is the
            // order in which the user would see the dialogs.
            viewer.add(c, code);
            return std::pair<std::string, bool>{right ? kPassword : kPassword + "!", true};
          });
    });
    v.join();
    h.join();
    // The host's user is asked once even when the password is wrong. In login mode, by contrast,
    // the question comes only after a valid proof.
    ASSERT_EQ(host.codes.size(), 1u);
    ASSERT_EQ(viewer.codes.size(), 2u);  // the password prompt, then the wait
    EXPECT_TRUE(eightDigits(host.codes[0]));
    EXPECT_EQ(viewer.codes[0], host.codes[0]);
    EXPECT_EQ(viewer.codes[1], host.codes[0]);
    if (right) {
      EXPECT_FALSE(hostErr) << hostErr.Message();
      EXPECT_FALSE(viewerErr) << viewerErr.Message();
      EXPECT_EQ(host.media, "orvu-attended/3+vp9+scram-sha256-plus");
    } else {
      // The approval was given in this run too, so the error shows that approval cannot stand in
      // for the password, and both ends learn the same cause.
      EXPECT_TRUE(base::Is(hostErr, ErrPasswordFailed)) << hostErr.Message();
      EXPECT_TRUE(base::Is(viewerErr, ErrPasswordFailed)) << viewerErr.Message();
    }
  }
}

TEST_F(LanNetns, LoginModeBacksOffAfterEachWrongPassword) {
  std::string verifier = NewZeduvorionPassword(kPassword).value;
  // Two separate clocks: loopClock drives the receive loop and its record is compared below, while
  // strikeClock is the time source of the strike count alone.
  fastClock loopClock, strikeClock;
  strikes backoff(strikeClock);
  passwordExchange ex;
  ex.verifier = verifier;
  ex.login = true;
  // Only a pointer is stored, so backoff must live until the host's thread is joined.
  ex.strikes = &backoff;
  ex.single = true;  // the login names alone, not the either mode
  hostTimings t;
  seen host, viewer;
  base::Error hostErr;
  counter ready;
  std::thread h = lab_->run(kHost, [&] {
    hostErr = receiveProtected(
        net(kHost), base::Background(), kID, [&] { ready.add(); },
        [&](const base::Context& c, const std::string& code) {
          host.add(c, code);
          return true;
        },
        sessionOf(host, true), ex, t, loopClock);
  });
  const int wrong = 7;
  std::vector<base::Error> results;
  // Eight attempts: i = 0 to 6 send a wrong password and i = 7 the right one, all to the same
  // running host loop.
  for (int i = 0; i <= wrong; i++) {
    // The host reports ready once per attempt, so attempt i waits for call i + 1. This holds the
    // viewer back until the host's pause after the last wrong password is over.
    ASSERT_TRUE(ready.waitFor(i + 1)) << "attempt " << i;
    base::Error err;
    std::thread v = lab_->run(kViewer, [&] {
      err = RequestDesktop(
          net(kViewer), base::Background(), kID, addr(kHost),
          [&](const base::Context& c, const std::string& code) {
            viewer.add(c, code);
            return true;
          },
          sessionOf(viewer, false),
          [&](const base::Context& c, const std::string& code) {
            viewer.add(c, code);
            return std::pair<std::string, bool>{
                i < wrong ? "wrong password " + std::to_string(i) : kPassword, true};
          });
    });
    v.join();
    results.push_back(err);
  }
  h.join();
  for (int i = 0; i < wrong; i++) {
    EXPECT_TRUE(base::Is(results[i], ErrPasswordFailed)) << i << ": " << results[i].Message();
  }
  EXPECT_FALSE(results[wrong]) << results[wrong].Message();
  EXPECT_FALSE(hostErr) << hostErr.Message();
  // The pause doubles from 1 s and stops growing at 32 s, so the seventh wrong password gives 32 s
  // and not 64 s. The right password adds no entry. The 95 s in total take about 0.95 s of real
  // time.
  std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 32s};
  EXPECT_EQ(loopClock.sleeps(), want);
  EXPECT_EQ(host.media, "orvu-attended/3+vp9+login+scram-sha256-plus");
  ASSERT_EQ(host.codes.size(), 1u);  // asked once, after the valid proof
  // Login mode has no code to compare, so the callbacks on both sides get an empty one.
  EXPECT_EQ(host.codes[0], "");
  EXPECT_TRUE(host.verified[0]);
  for (const auto& c : viewer.codes) EXPECT_EQ(c, "");
  std::lock_guard<std::mutex> l(backoff.mu);
  EXPECT_EQ(backoff.failed, 0);  // reset by the right password
}

TEST_F(LanNetns, EitherModeApprovalFirstAndPasswordFirst) {
  std::string verifier = NewZeduvorionPassword(kPassword).value;
  for (bool approvalFirst : {true, false}) {
    SCOPED_TRACE(approvalFirst ? "approval first" : "password first");
    strikes backoff;
    passwordExchange ex;
    ex.verifier = verifier;
    ex.login = true;
    ex.strikes = &backoff;
    seen host, viewer;
    base::Error hostErr, viewerErr;
    counter ready;
    std::thread h = lab_->run(kHost, [&] {
      hostErr = receiveProtected(
          net(kHost), base::Background(), kID, [&] { ready.add(); },
          [&](const base::Context& c, const std::string& code) {
            host.add(c, code);
            // The callback can run a second time, after a valid password. That call carries a
            // verified context and is granted at once, without a new question.
            if (PasswordVerified(c)) return true;
            if (approvalFirst) {
              // Approved while the viewer's password prompt is open (once it has been shown).
              testsupport::WaitUntil(
                  [&] {
                    // The viewer's thread may be adding to codes at this moment, so the lock is
                    // needed here. An approval before the prompt had appeared could leave
                    // viewer.codes empty and fail the count below.
                    std::lock_guard<std::mutex> l(viewer.mu);
                    return !viewer.codes.empty() || c.IsDone();
                  },
                  std::chrono::seconds(10), std::chrono::milliseconds(10));
              return true;
            }
            c.Wait();  // the approval dialog stays open until the password decides
            // By now the password has settled the matter and the dialog's context has ended, so
            // this false is not a refusal; the test expects hostErr to be empty.
            return false;
          },
          sessionOf(host, true), ex);
    });
    ASSERT_TRUE(ready.waitFor(1));
    std::thread v = lab_->run(kViewer, [&] {
      viewerErr = RequestDesktop(
          net(kViewer), base::Background(), kID, addr(kHost),
          [&](const base::Context& c, const std::string& code) {
            viewer.add(c, code);
            return true;
          },
          sessionOf(viewer, false),
          [&](const base::Context& c, const std::string& code) {
            viewer.add(c, code);
            EXPECT_TRUE(MayBeAccepted(c));
            if (approvalFirst) {
              c.Wait();  // the user never types; the host's approval closes the dialog
              // Likewise no cancellation by the user: the approval ended the context first, and
              // viewerErr must stay empty.
              return std::pair<std::string, bool>{"", false};
            }
            return std::pair<std::string, bool>{kPassword, true};
          });
    });
    v.join();
    h.join();
    EXPECT_FALSE(hostErr) << hostErr.Message();
    EXPECT_FALSE(viewerErr) << viewerErr.Message();
    EXPECT_EQ(host.media, "orvu-attended/3+vp9+either+login+scram-sha256-plus");
    EXPECT_EQ(viewer.media, host.media);
    // Only the first entry is needed in both orders; password first adds a second one, which is
    // checked further down.
    ASSERT_FALSE(host.codes.empty());
    // Both viewer callbacks add to codes, so a single entry means that the prompt was the only
    // dialog. The mode that needs password and approval shows two.
    ASSERT_EQ(viewer.codes.size(), 1u);
    // The approval question and the password prompt show the same code.
    EXPECT_TRUE(eightDigits(host.codes[0]));
    EXPECT_EQ(viewer.codes[0], host.codes[0]);
    if (!approvalFirst) {
      ASSERT_EQ(host.codes.size(), 2u);
      EXPECT_TRUE(host.verified[1]);
    }
  }
}

TEST_F(LanNetns, NewAttemptMakesTheOldCertificateWorthless) {
  counter ready;
  auto [hostCtx, cancelHost] = base::WithCancel(base::Background());
  hostTimings t;
  t.wait = 3s;  // nobody connects to the first attempt; the loop starts a new one at once
  std::thread h = lab_->run(kHost, [&] {
    (void)receive(
        hostCtx, kID, [&] { ready.add(); },
        [](const base::Context&, const std::string&) { return false; },
        [](const base::Context&, SessionStream&) { return base::Error(); },
        protectedAttempt(net(kHost), passwordExchange{}, t), t);
  });
  found old, fresh;
  base::Error oldErr, freshErr, oldDial, freshDial;
  // The first lookup must fall between the first and the second ready call, while the first
  // attempt still answers with its own port and certificate.
  ASSERT_TRUE(ready.waitFor(1));
  std::thread v1 = lab_->run(kViewer, [&] {
    auto target = net(kViewer).destination(addr(kHost)).value;
    auto r = lookupAt(base::Background(), net(kViewer), target, kID);
    old = r.value;
    oldErr = r.err;
  });
  v1.join();
  ASSERT_FALSE(oldErr) << oldErr.Message();
  // The second call marks the next attempt, whose answer replaces everything learned from the
  // first.
  ASSERT_TRUE(ready.waitFor(2));
  std::thread v2 = lab_->run(kViewer, [&] {
    Network n = net(kViewer);
    auto target = n.destination(addr(kHost)).value;
    auto r = lookupAt(base::Background(), n, target, kID);
    fresh = r.value;
    freshErr = r.err;
    if (freshErr) return;
    // Both dials go to the fresh port and differ only in the pinned certificate. With the old port
    // the first dial could fail merely because nobody listens there.
    auto dial = [&](const base::Bytes& pin) -> base::Error {
      auto local = quic::Addr::FromIP(addr(kViewer), 0).value;
      auto [fd, ferr] = quic::OpenUDPSocket(local);
      if (ferr) return ferr;
      auto [tr, terr] = quic::Transport::New(fd, true);
      if (terr) return terr;
      auto remote = quic::Addr::FromIP(addr(kHost), fresh.host.port).value;
      // The protocols come from an empty passwordExchange, as in the host's attempt above, so the
      // names agree and the pin alone decides the handshake.
      auto [c, derr] =
          tr->Dial(base::Background(), remote,
                   viewerTLS(fresh.host.ip, pin, passwordExchange{}.protocols()), sessionConfig());
      if (c) (void)c->CloseWithError(0, "end");
      (void)tr->Close();
      return derr;
    };
    oldDial = dial(old.certificate);
    freshDial = dial(fresh.certificate);
  });
  v2.join();
  // Must come before the join: the receive loop keeps starting new attempts until its context
  // ends.
  cancelHost();
  h.join();
  ASSERT_FALSE(freshErr) << freshErr.Message();
  EXPECT_NE(old.host.port, fresh.host.port);
  EXPECT_NE(old.certificate, fresh.certificate);
  EXPECT_TRUE(oldDial) << "the handshake must fail with the old certificate pinned";
  EXPECT_FALSE(freshDial) << freshDial.Message();
}

TEST_F(LanNetns, ANetworkOfALinkThatIsDownIsNotListed) {
  // The list follows the link's state as the adapter does: a cut takes the network away (so
  // the reception's network key changes), a mended link brings it back.
  auto listed = [&] {
    std::vector<std::string> out;
    // Entering a namespace changes only the calling thread, so each look at the list uses a new
    // thread and the test's own thread stays where it was.
    std::thread t = lab_->run(kHost, [&] {
      for (const Network& n : Networks()) out.push_back(n.String());
      // The adapter lookup adds its line only on success, so an empty result after the cut means
      // that both the list and the lookup found nothing.
      auto [a, err] = net(kHost).adapter();
      if (!err) out.push_back("adapter " + a.name);
    });
    t.join();
    return out;
  };
  const std::string own = addr(kHost);
  // The loopback interface is up in this namespace as well, but it must not appear in the list.
  EXPECT_EQ(listed(), (std::vector<std::string>{own, "adapter eth0"}));
  ASSERT_TRUE(lab_->cut(kHost));
  // An interface that is down keeps its IPv4 address, so the list has to follow the link's state
  // and not the mere presence of an address. For the same reason mend need not set the address
  // again.
  EXPECT_EQ(listed(), std::vector<std::string>{});
  ASSERT_TRUE(lab_->mend(kHost));
  EXPECT_EQ(listed(), (std::vector<std::string>{own, "adapter eth0"}));
}

TEST_F(LanNetns, BrokenLinkDuringApprovalIsReportedAsLost) {
  // The viewer's cable is pulled while the host's user is being asked: the dialog's context
  // ends, and both ends report the connection's loss cause, not a refusal.
  base::Error hostErr, viewerErr;
  std::atomic<bool> dialogClosed{false};
  counter ready, asked;
  seen host, viewer;
  std::thread h = lab_->run(kHost, [&] {
    hostErr = Receive(
        net(kHost), base::Background(), kID, [&] { ready.add(); },
        [&](const base::Context& c, const std::string&) {
          // Signals before waiting, so that the test cuts the link only once the dialog is open.
          asked.add();
          c.Wait();
          dialogClosed = true;
          return false;
        },
        sessionOf(host, true));
  });
  ASSERT_TRUE(ready.waitFor(1));
  std::thread v = lab_->run(kViewer, [&] {
    viewerErr = RequestDesktop(
        net(kViewer), base::Background(), kID, addr(kHost),
        [&](const base::Context& c, const std::string&) {
          c.Wait();
          return false;
        },
        sessionOf(viewer, false),
        [](const base::Context&, const std::string&) {
          return std::pair<std::string, bool>{"", false};
        });
  });
  // Stored and asserted only after the joins: leaving the test early would destroy running
  // threads, and a joinable std::thread ends the process when destroyed.
  bool wasAsked = asked.waitFor(1);
  if (wasAsked) {
    // With the link down no closing message can cross, so each end has to notice the loss by
    // itself.
    EXPECT_TRUE(lab_->cut(kViewer));
  }
  v.join();
  h.join();
  ASSERT_TRUE(wasAsked);
  EXPECT_TRUE(dialogClosed.load());
  EXPECT_TRUE(Lost(hostErr)) << hostErr.Message();
  EXPECT_TRUE(Lost(viewerErr)) << viewerErr.Message();
  // The callback did return false, which would normally mean a refusal; the lost connection must
  // win over it.
  EXPECT_FALSE(base::Is(hostErr, ErrDeclined));
}

TEST_F(LanNetns, ForgedAnswerShowsADifferentCode) {
  // The third namespace knows the (non-secret) device ID: it answers the viewer's discovery
  // with its own certificate and relays the request to the real host. The viewer's code comes
  // from its TLS session with the forger, the host's from the forger's session with the host.
  seen host, viewer, forgerAsHost, forgerAsViewer;
  base::Error hostErr, viewerErr, forgerErr;
  counter hostReady, forgerReady, relayShown;
  std::thread h = lab_->run(kHost, [&] {
    hostErr = Receive(
        net(kHost), base::Background(), kID, [&] { hostReady.add(); },
        [&](const base::Context& c, const std::string& code) {
          host.add(c, code);
          // The host's user sees a code that does not match and declines, once the forger's
          // side has shown its code too (a decline before that would end its question unasked).
          relayShown.waitFor(1, 20s);
          return false;
        },
        sessionOf(host, true));
  });
  ASSERT_TRUE(hostReady.waitFor(1));
  std::thread f = lab_->run(kThird, [&] {
    Network n = net(kThird);
    auto [disc, err] = listenDiscovery(n, kID);
    ASSERT_FALSE(err) << err.Message();
    // The forger runs the same host code as the real host, so the viewer's side meets an ordinary
    // session with another certificate.
    forgerErr = hostSession(
        n, base::Background(), kID, disc, [&] { forgerReady.add(); },
        [&](const base::Context& c, const std::string& code) {
          forgerAsHost.add(c, code);
          // The relay runs inside the forger's own question, which keeps the viewer's request open
          // meanwhile. It uses c, so it ends when that request does.
          base::Error relayed = RequestDesktop(
              n, c, kID, addr(kHost),
              [&](const base::Context& rc, const std::string& rcode) {
                forgerAsViewer.add(rc, rcode);
                relayShown.add();
                return true;
              },
              sessionOf(forgerAsViewer, false),
              [](const base::Context&, const std::string&) {
                return std::pair<std::string, bool>{"", false};
              });
          // Passes the real host's decision on: its refusal makes relayed an error, this returns
          // false, and the viewer is declined in turn.
          return !relayed;
        },
        sessionOf(forgerAsHost, true), passwordExchange{});
  });
  ASSERT_TRUE(forgerReady.waitFor(1));
  std::thread v = lab_->run(kViewer, [&] {
    // Asking the third namespace by address makes sure that the forger answers, with no race
    // against the real host.
    viewerErr = RequestDesktop(
        net(kViewer), base::Background(), kID, addr(kThird),
        [&](const base::Context& c, const std::string& code) {
          viewer.add(c, code);
          return true;
        },
        sessionOf(viewer, false),
        [](const base::Context&, const std::string&) {
          return std::pair<std::string, bool>{"", false};
        });
  });
  v.join();
  f.join();
  h.join();
  ASSERT_EQ(viewer.codes.size(), 1u);
  ASSERT_EQ(host.codes.size(), 1u);
  ASSERT_EQ(forgerAsHost.codes.size(), 1u);
  ASSERT_EQ(forgerAsViewer.codes.size(), 1u);
  EXPECT_TRUE(eightDigits(viewer.codes[0]));
  EXPECT_TRUE(eightDigits(host.codes[0]));
  EXPECT_NE(viewer.codes[0], host.codes[0]);
  // The forger sees both codes but cannot make them equal.
  EXPECT_EQ(forgerAsHost.codes[0], viewer.codes[0]);
  EXPECT_EQ(forgerAsViewer.codes[0], host.codes[0]);
  // The host sees the address of the end that connected to it, the forger's, and not the viewer's.
  EXPECT_EQ(host.origin, addr(kThird));
  EXPECT_TRUE(base::Is(hostErr, ErrDeclined)) << hostErr.Message();
  EXPECT_TRUE(base::Is(viewerErr, ErrDeclined)) << viewerErr.Message();
}

}  // namespace
}  // namespace attended
