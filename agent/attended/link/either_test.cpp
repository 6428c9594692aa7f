/*
 * Tests the failed-password back-off on a fake clock and the admission of one request that either
 * the host user's approval or the viewer's password can open. The request cases go through run(),
 * which plays admit on a second thread and enter on the calling one over a pipe, then leaves both
 * errors and what the dialogs saw in a request. The last two tests check at frame and byte level
 * that opening the session ends at one empty frame.
 */
#include "agent/attended/link/either.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace attended {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "correct horse battery";

// Label and context play no part in the result, so two sides share keying material exactly when
// they are given the same fill.
keyingExporter fixedExporter(uint8_t fill) {
  return [fill](std::string_view, std::optional<base::ByteView>, size_t n) {
    return base::Result<base::Bytes>(base::Bytes(n, fill));
  };
}

TEST(StrikesTest, BackOffDoublesUpTo32Seconds) {
  base::FakeClock clock;
  strikes s(clock);
  // The clock stands still, so each wait counts from the same now and does not add to the one
  // before; the sixth failure reaches 32 s and the last two show the cap.
  const int want[] = {1, 2, 4, 8, 16, 32, 32, 32};
  for (int w : want) {
    s.record(false);
    EXPECT_EQ(s.next - clock.Now(), std::chrono::seconds(w));
  }
  s.record(true);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.next, base::TimePoint{});
  recordStrike(nullptr, false);  // an absent record does nothing
  waitStrikes(nullptr, base::Background());
}

TEST(StrikesTest, WaitBlocksUntilNext) {
  base::FakeClock clock;
  strikes s(clock);
  s.wait(base::Background());  // nothing recorded: no wait
  s.record(false);
  s.record(false);  // 2 s
  std::atomic<bool> done{false};
  std::thread t([&] {
    s.wait(base::Background());
    done = true;
  });
  // Without this the thread might not have started yet, and done being false after 1 s of the 2 s
  // wait would prove nothing.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  EXPECT_FALSE(done.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(done.load());

  // The third failure sets a 4 s wait that the clock does not reach, so cancel alone can end it.
  s.record(false);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread u([&, ctx = ctx] { s.wait(ctx); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  u.join();
}

// One either-mode request between admit and enter over a pipe.
struct request {
  base::Error host, viewer;
  std::atomic<int> approvals{0};
  std::atomic<bool> verifiedConfirm{false};
  std::atomic<bool> promptClosed{false};
  std::atomic<bool> approvalClosed{false};
  std::atomic<bool> mayBeAccepted{false};
};

// approve: the host user's answer (nullopt: never answers); password: what the viewer types
// (nullopt: never). acceptVerified: the host's answer to the verified request.
void run(request& r, std::optional<bool> approve, std::optional<std::string> password,
         bool acceptVerified, strikes* backoff, uint8_t viewerBinding = 1) {
  auto verifier = NewZeduvorionPassword(kPassword).value;
  auto [a, b] = base::Pipe();
  passwordExchange host;
  host.verifier = verifier;
  host.login = true;
  host.strikes = backoff;
  passwordExchange viewer;
  // Without a password the dialog stays open until its context ends, so promptClosed shows that
  // the outcome of the other way in closed it.
  viewer.prompt = [&](const base::Context& c, const std::string&) {
    r.mayBeAccepted = MayBeAccepted(c);
    if (password) return std::pair<std::string, bool>{*password, true};
    c.Wait();
    r.promptClosed = true;
    return std::pair<std::string, bool>{"", false};
  };
  Confirm confirm = [&](const base::Context& c, const std::string&) {
    // One callback serves two questions, the plain approval and the marked one after a proven
    // password. The mark is tested first, or a verified request would count as an approval and
    // could wait for an answer that does not come.
    if (PasswordVerified(c)) {
      r.verifiedConfirm = true;
      return acceptVerified;
    }
    ++r.approvals;
    if (approve) return *approve;
    c.Wait();
    r.approvalClosed = true;
    return false;
  };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  std::thread h([&] {
    r.host = admit(host, ctx, fixedExporter(1), *a, confirm);
    // A failed side closes its end so that its partner stops waiting for bytes and does not run
    // into the 20 s limit.
    if (r.host) (void)a->Close();
  });
  r.viewer = enter(viewer, ctx, fixedExporter(viewerBinding), *b);
  if (r.viewer) (void)b->Close();
  h.join();
  cancel();
}

TEST(EitherTest, ApprovalBeforeAnyPassword) {
  request r;
  run(r, true, std::nullopt, true, nullptr);
  EXPECT_FALSE(r.host) << r.host.Message();
  EXPECT_FALSE(r.viewer) << r.viewer.Message();
  EXPECT_TRUE(r.promptClosed.load());  // the viewer's password dialog closed
  EXPECT_TRUE(r.mayBeAccepted.load());
  EXPECT_FALSE(r.verifiedConfirm.load());
}

TEST(EitherTest, CorrectPasswordWithoutApproval) {
  base::FakeClock clock;
  strikes backoff(clock);
  backoff.record(false);
  // The success clears the 1 s wait; nobody advances this clock, so a pending wait would not
  // elapse.
  backoff.record(true);
  request r;
  run(r, std::nullopt, kPassword, true, &backoff);
  EXPECT_FALSE(r.host) << r.host.Message();
  EXPECT_FALSE(r.viewer) << r.viewer.Message();
  EXPECT_TRUE(r.verifiedConfirm.load());
  EXPECT_TRUE(r.approvalClosed.load());  // the approval dialog closed before admission
  EXPECT_EQ(backoff.failed, 0);
}

TEST(EitherTest, WrongPasswordEndsBothSides) {
  base::FakeClock clock;
  strikes backoff(clock);
  request r;
  run(r, std::nullopt, kPassword + "!", true, &backoff);
  EXPECT_TRUE(base::Is(r.host, ErrDeclined)) << r.host.Message();
  EXPECT_TRUE(base::Is(r.viewer, ErrPasswordFailed)) << r.viewer.Message();
  EXPECT_TRUE(r.approvalClosed.load());
  EXPECT_EQ(backoff.failed, 1);
}

TEST(EitherTest, RefusedVerifiedRequestAndDeclinedApproval) {
  request refused;
  run(refused, std::nullopt, kPassword, false, nullptr);
  EXPECT_TRUE(base::Is(refused.host, ErrDeclined));
  EXPECT_TRUE(base::Is(refused.viewer, ErrDeclined) || base::Is(refused.viewer, ErrPasswordFailed))
      << refused.viewer.Message();

  request declined;
  run(declined, false, std::nullopt, true, nullptr);
  EXPECT_TRUE(base::Is(declined.host, ErrDeclined));
  EXPECT_TRUE(base::Is(declined.viewer, ErrDeclined));
  EXPECT_TRUE(declined.promptClosed.load());
}

TEST(EitherTest, DifferentTLSSessionsFailTheProof) {
  request r;
  // The password is right, but the sides get keying material filled with 1 and 2, so the proof
  // fails as it does for a wrong password.
  run(r, std::nullopt, kPassword, true, nullptr, /*viewerBinding=*/2);
  EXPECT_TRUE(base::Is(r.host, ErrDeclined));
  EXPECT_TRUE(base::Is(r.viewer, ErrPasswordFailed));
}

TEST(EitherTest, OpenSession) {
  auto [a, b] = base::Pipe();
  base::Queue<frame> q(0);
  std::thread feed([&] {
    (void)q.Send(base::Background(), frame{"r=skipped", {}});
    (void)q.Send(base::Background(), frame{"", {}});
  });
  EXPECT_FALSE(openSession(base::Background(), *a, q));
  feed.join();
  // Filled with 9 so that the zeros must have come through the pipe: they are the length of an
  // empty frame.
  uint8_t got[2] = {9, 9};
  ASSERT_FALSE(base::ReadFull(*b, base::MutableByteView(got, 2)));
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);

  base::Queue<frame> failing(1);
  failing.TrySend(frame{"", ErrPasswordFailed});
  EXPECT_TRUE(base::Is(openSession(base::Background(), *a, failing), ErrDeclined));
  (void)b->Close();
  base::Queue<frame> unused(1);
  EXPECT_TRUE(base::Is(openSession(base::Background(), *a, unused), ErrDeclined));  // send fails
}

TEST(EitherTest, ReaderStopsAfterTheOpenFrame) {
  auto [a, b] = base::Pipe();
  // Two length bytes, high byte first, precede each text: 0,2 for "hi", then 0,0 for the empty
  // frame. X already belongs to the session.
  const uint8_t bytes[] = {0, 2, 'h', 'i', 0, 0, 'X'};
  (void)a->Write(base::ByteView(bytes, sizeof bytes));
  {
    frameReader r(base::Background(), *b, b.get());
    auto f1 = r.frames().Recv(base::Background());
    EXPECT_EQ(f1.value.text, "hi");
    auto f2 = r.frames().Recv(base::Background());
    EXPECT_EQ(f2.value.text, "");
    EXPECT_TRUE(base::Is(r.frames().Recv(base::Background()).err, base::ErrClosed));
  }
  (void)b->SetDeadline(base::TimePoint{});
  uint8_t rest = 0;
  ASSERT_FALSE(base::ReadFull(*b, base::MutableByteView(&rest, 1)));
  EXPECT_EQ(rest, 'X');  // no byte of the session was consumed
}

}  // namespace
}  // namespace attended
