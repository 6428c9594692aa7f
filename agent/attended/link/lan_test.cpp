/*
 * Most of these tests run a real host and a real viewer against each other over loopback sockets:
 * hostSession blocks on its own thread, a signal fired by its ready callback releases the viewer,
 * and the thread is joined before results are compared. The pair helper packs that sequence for
 * the admission modes, while tests that need an odd peer drive the steps themselves. The receive
 * loop is tested without a network, using scripted attempts and a clock that records pauses. The
 * rest checks the confirmation code, the callback wrappers and the error helpers directly.
 */
#include "agent/attended/link/lan.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/attended/link/either.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

// Twelve digits, a form the ID check accepts; the wrapper test below uses "0123" as the rejected
// case.
const std::string kID = "123456789012";
const std::string kPassword = "correct horse battery";
const uint32_t kLoop = 0x7F000001;

Network loopback() { return Network::parse("127.0.0.1/8").value(); }

// What one side saw.
struct seen {
  // Guards what add() changes, since the prompt and the wait callback may run on different
  // threads. The tests read the fields without it, after run() has returned.
  std::mutex mu;
  std::vector<std::string> codes;  // the code of each Confirm / prompt call
  std::vector<bool> verified;      // PasswordVerified of each Confirm call
  std::string media;
  std::string origin;
  std::atomic<bool> promptCalled{false};
  void add(const base::Context& c, const std::string& code) {
    std::lock_guard<std::mutex> l(mu);
    codes.push_back(code);
    verified.push_back(PasswordVerified(c));
    // Keeps the first origin that is not empty. On the viewer it stays empty unless a context
    // carries the mark, which only hostSession sets.
    if (origin.empty()) origin = RequestOrigin(c);
  }
};

// A host attempt and a viewer link on loopback, each side given its exchange and answers.
struct pair {
  Network lo = loopback();
  // Opened with the object on a port the system picks, so tests do not collide. hostSession closes
  // it, so a pair is good for one run.
  std::shared_ptr<udpSocket> disc = udpSocket::open(kLoop, 0).value;
  seen host, viewer;
  base::Error hostErr, viewerErr;

  // Leaving the password out means the viewer's user never types: the prompt then blocks until its
  // context ends. That is how approval can win while a prompt is still open.
  void run(passwordExchange hostEx, bool approve, std::optional<std::string> password,
           bool viewerWaits = true) {
    // Read before the host thread starts, because the host closes this socket as soon as it has a
    // viewer.
    UDPAddr target = disc->local();
    base::Signal ready;
    // Each session trades two bytes in order (the host answers only after it has read the
    // viewer's), so neither end closes the connection while the other still waits for data.
    auto session = [](seen& s, bool host) -> Session {
      // The record is captured by reference and must outlive the session; the role is copied
      // because the parameter is gone when the callback runs.
      return [&s, host](const base::Context&, SessionStream& stream) -> base::Error {
        // The stream's media name is reached through a side interface. An empty string is recorded
        // if the stream does not offer it, which the name checks then report.
        auto* named = dynamic_cast<mediaNamer*>(&stream);
        s.media = named ? named->mediaName() : "";
        uint8_t buf[2];
        const uint8_t hi[2] = {'h', 'i'};
        if (host) {
          if (base::Error e = base::ReadFull(stream, buf)) return e;
          if (auto [n, e] = stream.Write(hi); e) return e;
          // Returning here would make hostSession close the connection, possibly before the viewer
          // has read its two bytes. The viewer returns first, and its close makes this read fail.
          while (!stream.Read(buf).err) {
          }  // until the viewer ends the connection
          return {};
        }
        if (auto [n, e] = stream.Write(hi); e) return e;
        return base::ReadFull(stream, buf);
      };
    };
    Session hostSessionCb = session(host, true);
    Session viewerSessionCb = session(viewer, false);
    Confirm hostConfirm = [&](const base::Context& c, const std::string& code) {
      host.add(c, code);
      return approve;
    };
    // Both sides block until the session is over, so one of them needs its own thread.
    std::thread h([&] {
      hostErr = hostSession(
          lo, base::Background(), kID, disc, [&] { ready.Fire(); }, hostConfirm, hostSessionCb,
          hostEx);
    });
    // Without this wait the viewer's lookup could go out before the host answers queries.
    ready.Wait();
    passwordExchange viewerEx;
    viewerEx.prompt = [&](const base::Context& c, const std::string& code) {
      viewer.add(c, code);
      viewer.promptCalled = true;
      if (password) return std::pair<std::string, bool>{*password, true};
      // Must not return early: a false answer would count as the viewer's decision, while the test
      // wants the other path to decide.
      c.Wait();  // until the request is decided another way
      return std::pair<std::string, bool>{"", false};
    };
    Confirm viewerWait = [&](const base::Context& c, const std::string& code) {
      viewer.add(c, code);
      return viewerWaits;
    };
    viewerErr = joinSession(lo, base::Background(), target, kID, viewerWait, viewerSessionCb,
                            viewerEx, 30s);
    // After the join, hostErr and the host's records are complete and can be read without a lock.
    h.join();
  }
};

bool eightDigits(const std::string& s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), ::isdigit);
}

// With an empty exchange, approval alone admits. Each side's callback runs once, and both get the
// same eight-digit code for the two users to compare.
TEST(LanTest, ApprovalBothEndsShowTheSameCode) {
  pair p;
  p.run(passwordExchange{}, true, std::nullopt);
  ASSERT_FALSE(p.hostErr) << p.hostErr.Message();
  ASSERT_FALSE(p.viewerErr) << p.viewerErr.Message();
  ASSERT_EQ(p.host.codes.size(), 1u);
  ASSERT_EQ(p.viewer.codes.size(), 1u);
  EXPECT_TRUE(eightDigits(p.host.codes[0])) << p.host.codes[0];
  EXPECT_EQ(p.host.codes[0], p.viewer.codes[0]);  // the viewer's wait callback gets it too
  EXPECT_EQ(p.host.media, "orvu-attended/3+vp9");
  EXPECT_EQ(p.viewer.media, "orvu-attended/3+vp9");
  // The origin mark is set from the connection's remote address, so the host's Confirm sees where
  // the viewer really connected from.
  EXPECT_EQ(p.host.origin, "127.0.0.1");
  EXPECT_FALSE(p.viewer.promptCalled.load());
}

TEST(LanTest, AHostThatEndsWithAReasonGivesItToTheViewer) {
  // The host ends an admitted session by cancelling with a cause; the viewer finds the reason
  // in the close of the connection. A plain cancel closes with "end".
  for (std::string_view reason : {EndViewOnly, EndAccessWithdrawn, std::string_view()}) {
    Network lo = loopback();
    std::shared_ptr<udpSocket> disc = udpSocket::open(kLoop, 0).value;
    // The cancel function takes a cause, which is what CloseReason later looks up in the host's
    // context.
    auto [hostCtx, endHost] = base::WithCancelCause(base::Background());
    base::Signal ready;
    Session hostSide = [&](const base::Context& sctx, SessionStream& stream) -> base::Error {
      uint8_t b[2];
      // Waiting for the viewer's bytes proves that both sides are admitted before the host ends
      // the session; an earlier cancel would test admission instead.
      if (base::Error e = base::ReadFull(stream, b)) return e;
      // The third round passes a null error as the cause, so CloseReason finds no reason and the
      // viewer should read "end".
      endHost(reason.empty() ? base::Error() : EndedBecause(reason));
      sctx.Wait();
      return sctx.Err();
    };
    // A start value that no outcome produces, so a session callback that never ran differs from an
    // empty reason.
    std::string seenReason = "<none>";
    Session viewerSide = [&](const base::Context&, SessionStream& stream) -> base::Error {
      const uint8_t hi[2] = {'h', 'i'};
      if (auto [n, e] = stream.Write(hi); e) return e;
      uint8_t b[1];
      // The host never writes, so this read can end only through the close of the connection. That
      // is also why viewerErr is expected to be set below.
      base::Error err = base::ReadFull(stream, b);
      if (auto* c = dynamic_cast<connected*>(&stream)) {
        auto conn = c->connection();
        // The read may fail slightly before the connection's context is finished; waiting makes
        // sure the cause is there to be read.
        conn->Context().Wait();
        seenReason = PeerEndReason(conn->Context().Cause());
      }
      return err;
    };
    Confirm yes = [](const base::Context&, const std::string&) { return true; };
    base::Error hostErr;
    std::thread h([&] {
      hostErr = hostSession(lo, hostCtx, kID, disc, [&] { ready.Fire(); }, yes, hostSide,
                            passwordExchange{});
    });
    ready.Wait();
    base::Error viewerErr =
        joinSession(lo, base::Background(), disc->local(), kID, yes, viewerSide, {}, 30s);
    h.join();
    EXPECT_TRUE(viewerErr) << reason;
    EXPECT_EQ(seenReason, reason.empty() ? "end" : std::string(reason));
  }
}

// The host's refusal has to arrive as ErrDeclined on the viewer too, not as a general connection
// error.
TEST(LanTest, DeclinedRequest) {
  pair p;
  p.run(passwordExchange{}, false, std::nullopt);
  EXPECT_TRUE(base::Is(p.hostErr, ErrDeclined)) << p.hostErr.Message();
  EXPECT_TRUE(base::Is(p.viewerErr, ErrDeclined)) << p.viewerErr.Message();
}

TEST(LanTest, PasswordAndApproval) {
  passwordExchange ex;
  // The host keeps only this verifier derived from the password; the viewer supplies the password
  // itself through its prompt.
  ex.verifier = NewZeduvorionPassword(kPassword).value;
  {
    pair p;
    p.run(ex, true, kPassword);
    ASSERT_FALSE(p.hostErr) << p.hostErr.Message();
    ASSERT_FALSE(p.viewerErr) << p.viewerErr.Message();
    EXPECT_EQ(p.host.media, "orvu-attended/3+vp9+scram-sha256-plus");
    ASSERT_EQ(p.viewer.codes.size(), 2u);  // the prompt, then the wait, both with the code
    EXPECT_EQ(p.viewer.codes[0], p.host.codes.at(0));
    EXPECT_EQ(p.viewer.codes[1], p.host.codes.at(0));
  }
  {
    pair p;
    // The host would approve here, so the failure on both sides comes from the password alone: in
    // this mode approval does not make up for a wrong one.
    p.run(ex, true, kPassword + "?");
    EXPECT_TRUE(base::Is(p.hostErr, ErrPasswordFailed)) << p.hostErr.Message();
    EXPECT_TRUE(base::Is(p.viewerErr, ErrPasswordFailed)) << p.viewerErr.Message();
  }
}

TEST(LanTest, LoginModeHidesTheCodeAndMarksTheRequest) {
  base::FakeClock clock;
  // A counter local to this test, driven by a fake clock, keeps failures here from affecting other
  // tests in the process.
  strikes backoff(clock);
  passwordExchange ex;
  ex.verifier = NewZeduvorionPassword(kPassword).value;
  ex.login = true;
  ex.strikes = &backoff;
  ex.single = true;  // the login names alone
  pair p;
  p.run(ex, true, kPassword);
  ASSERT_FALSE(p.hostErr) << p.hostErr.Message();
  ASSERT_FALSE(p.viewerErr) << p.viewerErr.Message();
  EXPECT_EQ(p.host.media, "orvu-attended/3+vp9+login+scram-sha256-plus");
  ASSERT_EQ(p.host.codes.size(), 1u);
  // In login mode the host's callback still runs, but with an empty code and a context marked as
  // password verified.
  EXPECT_EQ(p.host.codes[0], "");
  EXPECT_TRUE(p.host.verified[0]);
  // One call, not the two of the approval mode: the password prompt is the viewer's only question,
  // and it gets no code either.
  ASSERT_EQ(p.viewer.codes.size(), 1u);
  EXPECT_EQ(p.viewer.codes[0], "");

  pair wrong;
  // The exchange is copied, but its strikes pointer leads to the same counter as the successful
  // login above.
  wrong.run(ex, true, kPassword + "?");
  EXPECT_TRUE(base::Is(wrong.hostErr, ErrPasswordFailed));
  EXPECT_TRUE(wrong.host.codes.empty());  // the user is never asked after a failed proof
  // The one failed proof is counted once, and the earlier successful login leaves nothing in the
  // count.
  EXPECT_EQ(backoff.failed, 1);
}

TEST(LanTest, EitherMode) {
  passwordExchange ex;
  ex.verifier = NewZeduvorionPassword(kPassword).value;
  ex.login = true;
  {
    pair p;  // approval first: the viewer never types
    // No password is given, so the prompt stays blocked and only the host's approval can admit the
    // viewer.
    p.run(ex, true, std::nullopt);
    ASSERT_FALSE(p.hostErr) << p.hostErr.Message();
    ASSERT_FALSE(p.viewerErr) << p.viewerErr.Message();
    EXPECT_EQ(p.host.media, "orvu-attended/3+vp9+either+login+scram-sha256-plus");
    EXPECT_EQ(p.viewer.media, p.host.media);
    // Only the first entry is compared, since both the prompt and the wait callback may add codes
    // in this mode.
    ASSERT_FALSE(p.host.codes.empty());
    ASSERT_FALSE(p.viewer.codes.empty());
    EXPECT_TRUE(eightDigits(p.host.codes[0]));
    EXPECT_EQ(p.host.codes[0], p.viewer.codes[0]);
  }
}

TEST(LanTest, WrongOpeningByteIsRefused) {
  Network lo = loopback();
  auto disc = udpSocket::open(kLoop, 0).value;
  UDPAddr target = disc->local();
  base::Signal ready;
  std::atomic<bool> asked{false};
  base::Error hostErr;
  hostTimings t;
  // Only the limit for the opening byte is shortened; the other timings keep their defaults.
  t.opening = 300ms;
  std::thread h([&] {
    hostErr = hostSession(
        lo, base::Background(), kID, disc, [&] { ready.Fire(); },
        [&](const base::Context&, const std::string&) { return asked = true; },
        [](const base::Context&, SessionStream&) { return base::Error(); }, passwordExchange{}, t);
  });
  ready.Wait();
  // joinSession would send the right byte, so the viewer's steps are done by hand, starting with a
  // lookup for the listener's port and certificate.
  auto [f, err] = lookupAt(base::Background(), lo, target, kID);
  ASSERT_FALSE(err) << err.Message();
  auto [remote, aerr] = quic::Addr::FromIP("127.0.0.1", f.host.port);
  auto [dialed, derr] = quic::DialAddr(
      base::Background(), remote, viewerTLS(kLoop, f.certificate, passwordExchange{}.protocols()),
      sessionConfig());
  ASSERT_FALSE(derr) << derr.Message();
  auto& conn = dialed.conn;
  auto [s, serr] = conn->OpenStreamSync(base::Background());
  ASSERT_FALSE(serr);
  // The host expects 0x01, so any other value must end the attempt without reaching the user.
  const uint8_t wrong = 0x02;
  (void)s->Write(base::ByteView(&wrong, 1));
  // The host returns by itself after reading the byte; closing the viewer's connection is left
  // until later so that it cannot be the cause.
  h.join();
  EXPECT_TRUE(base::Is(hostErr, ErrDeclined)) << hostErr.Message();
  EXPECT_FALSE(asked.load());
  (void)conn->CloseWithError(0, "end");
}

TEST(LanTest, NewAttemptMakesThePinnedCertificateWorthless) {
  Network lo = loopback();
  // Starts an attempt and returns its thread; despite the name it serves both attempts. The socket
  // and context are copied into the thread, while the network and signal are references that must
  // live until the join.
  auto first = [&](std::shared_ptr<udpSocket> disc, base::Context ctx, base::Signal& ready) {
    return std::thread([=, &lo, &ready] {
      (void)hostSession(
          lo, ctx, kID, disc, [&] { ready.Fire(); },
          [](const base::Context&, const std::string&) { return false; },
          [](const base::Context&, SessionStream&) { return base::Error(); }, passwordExchange{});
    });
  };
  auto disc1 = udpSocket::open(kLoop, 0).value;
  UDPAddr target1 = disc1->local();
  auto [ctx1, cancel1] = base::WithCancel(base::Background());
  base::Signal ready1;
  std::thread h1 = first(disc1, ctx1, ready1);
  ready1.Wait();
  auto old = lookupAt(base::Background(), lo, target1, kID).value;
  // Cancelling ends the host's wait in Accept; otherwise the join would last until the 120-second
  // limit.
  cancel1();
  h1.join();

  auto disc2 = udpSocket::open(kLoop, 0).value;
  UDPAddr target2 = disc2->local();
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  base::Signal ready2;
  std::thread h2 = first(disc2, ctx2, ready2);
  ready2.Wait();
  auto fresh = lookupAt(base::Background(), lo, target2, kID).value;
  EXPECT_NE(fresh.certificate, old.certificate);
  auto [remote, aerr] = quic::Addr::FromIP("127.0.0.1", fresh.host.port);
  auto [dialed, derr] = quic::DialAddr(
      base::Background(), remote, viewerTLS(kLoop, old.certificate, passwordExchange{}.protocols()),
      sessionConfig());
  EXPECT_TRUE(derr) << "the handshake must fail with the old pin";
  cancel2();
  h2.join();
}

TEST(LanTest, ReceiveLoop) {
  // The back-off after failed proofs, with a clock that records the waits.
  struct recordingClock final : base::Clock {
    std::mutex mu;
    std::vector<base::Duration> sleeps;
    base::TimePoint now = base::SteadyClock::now();
    base::TimePoint Now() override {
      std::lock_guard<std::mutex> l(mu);
      return now;
    }
    // Notes how long the caller wanted to sleep and moves its own time forward by that much, so
    // pauses adding up to over two minutes take no real time.
    base::Error SleepUntil(const base::Context& ctx, base::TimePoint t) override {
      std::lock_guard<std::mutex> l(mu);
      sleeps.push_back(t - now);
      now = t;
      return ctx.Err();
    }
    int64_t UnixMilli() override { return 0; }
  } clock;
  auto okReady = [] {};
  Confirm confirm = [](const base::Context&, const std::string&) { return true; };
  Session session = [](const base::Context&, SessionStream&) { return base::Error(); };

  int calls = 0;
  std::vector<base::Error> script = {ErrPasswordFailed, ErrPasswordFailed, ErrPasswordFailed,
                                     ErrDeclined,       ErrPasswordFailed, ErrPasswordFailed,
                                     ErrPasswordFailed, ErrPasswordFailed, ErrWaitTimeout,
                                     ErrPasswordFailed, base::Error()};
  // at() throws when the script is exhausted, so a loop that goes on after the final success fails
  // the test instead of reading past the end.
  hostingAttempt attempt = [&](const base::Context&, std::string_view, const Ready&, const Confirm&,
                               const Session&) { return script.at(calls++); };
  base::Error err = receive(base::Background(), kID, okReady, confirm, session, attempt, {}, clock);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(calls, int(script.size()));
  // Failures one to three wait 1, 2 and 4 seconds. The decline waits the plain 1 second and keeps
  // the count, so the fourth failure waits 8, then 16 and 32. The wait timeout adds no entry, and
  // the next failure stays at the 32-second cap: nine pauses for eleven results.
  std::vector<base::Duration> want = {1s, 2s, 4s, 1s, 8s, 16s, 32s, 32s, 32s};
  EXPECT_EQ(clock.sleeps, want);

  // A request that reached the user ends the loop whatever the outcome; fatal errors too.
  calls = 0;
  hostingAttempt askedOnce = [&](const base::Context&, std::string_view, const Ready&,
                                 const Confirm& c, const Session&) {
    ++calls;
    // Calling the callback is what counts as reaching the user. The same ErrDeclined without this
    // call was retried in the script above.
    c(base::Background(), "");
    return ErrDeclined;
  };
  EXPECT_TRUE(
      base::Is(receive(base::Background(), kID, okReady, confirm, session, askedOnce, {}, clock),
               ErrDeclined));
  EXPECT_EQ(calls, 1);
  hostingAttempt fatal = [](const base::Context&, std::string_view, const Ready&, const Confirm&,
                            const Session&) { return ErrNoNetwork; };
  EXPECT_TRUE(base::Is(
      receive(base::Background(), kID, okReady, confirm, session, fatal, {}, clock), ErrNoNetwork));
  // The attempt would return ErrNoNetwork, so getting ErrDeclined shows that the missing ready
  // callback is caught before any attempt runs.
  EXPECT_TRUE(base::Is(
      receive(base::Background(), kID, nullptr, confirm, session, fatal, {}, clock), ErrDeclined));
}

TEST(LanTest, ConfirmationCode) {
  EXPECT_EQ(confirmationLabel.size(), 30u);
  // Stands in for the TLS key export with fixed bytes or an error, and checks the request as well:
  // the agreed label, no context and 8 bytes.
  auto fixed = [](base::Bytes b, base::Error err = {}) -> keyingExporter {
    return [b, err](std::string_view label, std::optional<base::ByteView> context,
                    size_t length) -> base::Result<base::Bytes> {
      EXPECT_EQ(label, confirmationLabel);
      EXPECT_FALSE(context.has_value());
      EXPECT_EQ(length, 8u);
      if (err) return err;
      return b;
    };
  };
  // The bytes are read with the first one highest, so only the last counts here, giving 42, padded
  // with zeros to eight digits.
  EXPECT_EQ(confirmationCode(fixed({0, 0, 0, 0, 0, 0, 0, 42})).value, "00000042");
  // 2^64 - 1 modulo 10^8.
  EXPECT_EQ(confirmationCode(fixed(base::Bytes(8, 0xFF))).value, "09551615");
  EXPECT_TRUE(base::Is(confirmationCode(fixed({}, base::NewError("no export"))).err, ErrDeclined));
  // Three bytes instead of eight must be refused, not turned into a code from less key material.
  EXPECT_TRUE(base::Is(confirmationCode(fixed({1, 2, 3})).err, ErrDeclined));
  EXPECT_TRUE(base::Is(confirmationCode(nullptr).err, ErrDeclined));
}

TEST(LanTest, ViewerWrappersAndReaders) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Ended before use, so the same context also serves below as the one on which the wrappers must
  // not call back.
  cancel();
  // RequestDesktop without all three callbacks.
  Session session = [](const base::Context&, SessionStream&) { return base::Error(); };
  WaitCallback wait = [&](const base::Context&, const std::string&) { return ++calls > 0; };
  EXPECT_TRUE(
      base::Is(RequestDesktop(loopback(), ctx, kID, "", wait, session, nullptr), ErrDeclined));
  // The ID is checked first, so the missing callbacks and the ended context do not change the
  // error.
  EXPECT_TRUE(base::Is(JoinAtWithPassword(loopback(), ctx, "0123", "", nullptr, session, nullptr),
                       ErrInvalidDesktopID));
  EXPECT_EQ(calls.load(), 0);

  // The wrappers: an ended context answers at once without calling the viewer's callback;
  // otherwise the code reaches it.
  std::string gotCode;
  auto [confirm, prompt] = viewerCallbacks(
      [&](const base::Context&, const std::string& code) {
        gotCode = code;
        return true;
      },
      [&](const base::Context&, const std::string& code) {
        gotCode = code;
        return std::pair<std::string, bool>{"secret", true};
      });
  EXPECT_FALSE(confirm(ctx, "12345678"));
  EXPECT_EQ(prompt(ctx, "12345678"), (std::pair<std::string, bool>{"", false}));
  // Still empty after two calls with a code, which shows that neither wrapper reached its
  // callback.
  EXPECT_EQ(gotCode, "");
  EXPECT_TRUE(confirm(base::Background(), "12345678"));
  EXPECT_EQ(gotCode, "12345678");
  EXPECT_EQ(prompt(base::Background(), "87654321"), (std::pair<std::string, bool>{"secret", true}));
  EXPECT_EQ(gotCode, "87654321");

  EXPECT_EQ(RequestOrigin(base::Background()), "");
  EXPECT_EQ(RequestOrigin(
                withRequestOrigin(base::Background(), quic::Addr::FromIP("10.0.0.7", 4000).value)),
            "10.0.0.7");
  // A well-formed address that is all zeros names no one, so it reads like a missing mark.
  EXPECT_EQ(RequestOrigin(
                withRequestOrigin(base::Background(), quic::Addr::FromIP("0.0.0.0", 4000).value)),
            "");

  EXPECT_FALSE(Lost(base::Error()));
  // The peer closed on purpose, so the link itself was fine.
  EXPECT_FALSE(Lost(base::Error(std::make_shared<quic::ApplicationError>(0, "end", true))));
  EXPECT_FALSE(Lost(base::ErrDeadlineExceeded));
  EXPECT_FALSE(Lost(ErrDeclined));
  EXPECT_TRUE(Lost(base::Error(std::make_shared<quic::IdleTimeoutError>())));
  // The transport error sits inside another error here; Lost has to find it through the wrapping.
  EXPECT_TRUE(Lost(
      base::Wrap(base::Error(std::make_shared<quic::TransportError>(1, "", true)), "session")));
}

}  // namespace
}  // namespace attended
