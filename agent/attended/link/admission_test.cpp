#include "agent/attended/link/admission.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/attended/link/either.h"
#include "agent/attended/link/lan.h"
#include "agent/attended/link/password.h"
#include "base/clock.h"
#include "base/scope.h"
#include "quic/quic.h"
#include "quic/testutil.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "correct horse battery";
const std::string kBase(mediaLive);

// What the viewer end does once its first stream is open and past the opening byte.
using viewerScript = std::function<base::Error(const std::shared_ptr<quic::Connection>&,
                                               const std::shared_ptr<quic::Stream>&)>;

// The viewer runs admission itself, with the given exchange and answers.
viewerScript viewerAuthorizes(std::optional<std::string> password) {
  return [password](const std::shared_ptr<quic::Connection>& conn,
                    const std::shared_ptr<quic::Stream>& stream) {
    passwordExchange ex;
    if (password) {
      ex.prompt = [password](const base::Context&, const std::string&) {
        return std::pair<std::string, bool>{*password, true};
      };
    }
    auto [request, cancel] = base::WithTimeout(base::Background(), 20s);
    base::ScopedCancel end(cancel);
    return authorize(
        base::Background(), request, conn, stream,
        [](const base::Context&, const std::string&) { return true; },
        [](const base::Context&, SessionStream&) { return base::Error(); }, ex);
  };
}

// One admission on a loopback QUIC pair whose protocol lists are forced, so either end can be
// handed a name its own settings would never offer.
struct admission {
  std::vector<std::string> hostNames, viewerNames;
  passwordExchange hostEx;
  bool hostApproves = true;
  viewerScript viewer;

  base::Error hostErr, viewerErr;
  std::atomic<int> hostAsked{0};
  std::atomic<bool> hostSession{false};
  std::string hostMedia;
  // An admitted host keeps its connection until the viewer is done too, as a session would.
  std::shared_ptr<quic::Connection> hostConn;

  void run() {
    auto cert = quic::testutil::makeCert();
    auto [listening, lerr] = quic::ListenAddr(
        quic::testutil::loopback(), quic::testutil::serverTLS(cert, hostNames), sessionConfig());
    ASSERT_FALSE(lerr) << lerr.Message();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    base::ScopedCancel end(cancel);
    std::thread host([&, ctx = ctx] {
      auto [conn, aerr] = listening.listener->Accept(ctx);
      if (aerr) {
        hostErr = aerr;
        return;
      }
      auto [stream, serr] = conn->AcceptStream(ctx);
      uint8_t opening = 0;
      if (serr || base::ReadFull(*stream, base::MutableByteView(&opening, 1))) {
        hostErr = serr ? serr : ErrDeclined;
        return;
      }
      auto [request, cancelRequest] = base::WithTimeout(ctx, 20s);
      base::ScopedCancel endRequest(cancelRequest);
      hostErr = authorize(
          base::Background(), request, conn, stream,
          [&](const base::Context&, const std::string&) {
            ++hostAsked;
            return hostApproves;
          },
          [&](const base::Context&, SessionStream& s) {
            hostSession = true;
            if (auto* named = dynamic_cast<mediaNamer*>(&s)) hostMedia = named->mediaName();
            return base::Error();
          },
          hostEx);
      if (hostErr) {
        (void)conn->CloseWithError(0, "end");
      } else {
        hostConn = conn;
      }
    });
    auto [dialed, derr] =
        quic::DialAddr(ctx, listening.listener->Addr(),
                       quic::testutil::clientTLS(cert, viewerNames), sessionConfig());
    if (derr) {
      viewerErr = derr;
    } else {
      auto [stream, oerr] = dialed.conn->OpenStreamSync(ctx);
      const uint8_t opening = 0x01;
      if (oerr || stream->Write(base::ByteView(&opening, 1)).err) {
        viewerErr = oerr ? oerr : ErrDeclined;
      } else {
        viewerErr = viewer(dialed.conn, stream);
      }
    }
    host.join();
    if (hostConn) (void)hostConn->CloseWithError(0, "end");
  }
};

// A viewer that answers the host's final byte with 0x01; it counts as refused when the host
// ends the connection.
base::Error wrongFinalByte(const std::shared_ptr<quic::Connection>& conn,
                           const std::shared_ptr<quic::Stream>& s) {
  const uint8_t one = 0x01;
  if (auto err = s->Write(base::ByteView(&one, 1)).err) return err;
  uint8_t theirs = 0;
  (void)base::ReadFull(*s, base::MutableByteView(&theirs, 1));
  conn->Context().WaitUntil(base::SteadyClock::now() + 10s);
  return conn->Context().IsDone() ? ErrDeclined : base::Error();
}

TEST(AdmissionTest, ForcedProtocolNames) {
  std::string verifier = NewZeduvorionPassword(kPassword).value;
  passwordExchange withVerifier;
  withVerifier.verifier = verifier;
  passwordExchange loginWithoutVerifier;
  loginWithoutVerifier.login = true;
  struct tc {
    const char* name;
    std::string negotiated;
    passwordExchange hostEx;
    viewerScript viewer;
    bool admitted;
    bool hostAsked;
  } cases[] = {
      {"approval admits", kBase, {}, viewerAuthorizes(std::nullopt), true, true},
      {"a final byte of 0x01 is refused", kBase, {}, wrongFinalByte, false, true},
      {"a host with a verifier refuses a plain base name", kBase, withVerifier,
       viewerAuthorizes(std::nullopt), false, false},
      {"login without a verifier is refused", kBase + std::string(suffixLogin),
       loginWithoutVerifier, viewerAuthorizes(kPassword), false, false},
      {"password and approval admits", kBase + std::string(suffixScram), withVerifier,
       viewerAuthorizes(kPassword), true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    admission a;
    a.hostNames = a.viewerNames = {c.negotiated};
    a.hostEx = c.hostEx;
    a.viewer = c.viewer;
    a.run();
    EXPECT_EQ(a.hostSession.load(), c.admitted);
    if (c.admitted) {
      EXPECT_FALSE(a.hostErr) << a.hostErr.Message();
      EXPECT_FALSE(a.viewerErr) << a.viewerErr.Message();
      EXPECT_EQ(a.hostMedia, c.negotiated);
    } else {
      EXPECT_TRUE(base::Is(a.hostErr, ErrDeclined)) << a.hostErr.Message();
      EXPECT_TRUE(a.viewerErr) << "the viewer is not admitted either";
    }
    EXPECT_EQ(a.hostAsked.load() > 0, c.hostAsked);
  }
}

// In login mode only a checked proof counts for the back-off: a viewer that hangs up while the
// host waits out the back-off, or before its proof, leaves the count as it was; a wrong proof
// adds one.
TEST(AdmissionTest, LoginModeCountsOnlyCheckedProofs) {
  std::string login = kBase + std::string(suffixLogin);
  // Closes the connection once the host waits out the back-off.
  auto hangUpDuringWait = [](base::FakeClock& clock) -> viewerScript {
    return [&clock](const std::shared_ptr<quic::Connection>& conn,
                    const std::shared_ptr<quic::Stream>&) {
      EXPECT_TRUE(clock.WaitForSleepers(1));
      return conn->CloseWithError(0, "end");
    };
  };
  // Sends its first SCRAM message, reads the challenge and hangs up.
  viewerScript hangUpBeforeProof = [](const std::shared_ptr<quic::Connection>& conn,
                                      const std::shared_ptr<quic::Stream>& s) {
    scramClient client(kPassword, base::Bytes(32, 0));
    if (auto err = sendSCRAM(*s, client.first().value); err) return err;
    if (auto err = readSCRAM(*s).err; err) return err;
    return conn->CloseWithError(0, "end");
  };
  struct tc {
    const char* name;
    int failedBefore;
    bool waits;  // the viewer's script needs the fake clock's sleeper
    std::optional<std::string> password;
    int failedAfter;
  } cases[] = {
      {"the viewer hangs up during the wait", 1, true, std::nullopt, 1},
      {"the viewer hangs up before its proof", 0, false, std::nullopt, 0},
      {"a wrong password", 0, false, kPassword + "?", 1},
      {"the right password", 2, false, kPassword, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    strikes backoff(clock);
    for (int i = 0; i < c.failedBefore; ++i) backoff.record(false);
    if (!c.waits) clock.Advance(1h);  // any back-off is over
    admission a;
    a.hostNames = a.viewerNames = {login};
    a.hostEx.verifier = NewZeduvorionPassword(kPassword).value;
    a.hostEx.login = true;
    a.hostEx.strikes = &backoff;
    a.viewer = c.waits      ? hangUpDuringWait(clock)
               : c.password ? viewerAuthorizes(c.password)
                            : hangUpBeforeProof;
    a.run();
    EXPECT_EQ(backoff.failed, c.failedAfter);
    EXPECT_EQ(a.hostSession.load(), c.password == kPassword);
  }
}

}  // namespace
}  // namespace attended
