// Handshake admission under clients that answer the listener's Retry and then go silent: such
// a client holds at most its source's share of the handshake slots, and a real client still
// gets through within its three seconds, whether the silent handshakes come from one address
// or from enough addresses to fill every slot.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "quic/flood.h"
#include "quic/quic.h"
#include "quic/testutil.h"

namespace quic {
namespace {

using namespace quic::testutil;
using namespace std::chrono_literals;

TEST(QuicAdmission, RetryHoldingClientsDoNotKeepRealClientsOut) {
  struct Case {
    const char* name;
    int sources;  // holders, each on 127.0.0.(2 + i)
    double rate;  // half-open handshakes a second, each
  } cases[] = {
      {"one source", 1, 20},
      {"enough sources to fill every slot", 8, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = makeCert();
    auto [listening, lerr] = ListenAddr(loopback(), serverTLS(cert), testConfig());
    ASSERT_FALSE(lerr) << lerr.Message();
    auto ln = listening.listener;
    auto to = ln->Addr();
    std::vector<std::unique_ptr<RetryHolder>> holders;
    for (int i = 0; i < c.sources; i++) {
      holders.push_back(
          std::make_unique<RetryHolder>("127.0.0." + std::to_string(2 + i), to, c.rate));
      ASSERT_TRUE(holders.back()->ok());
    }
    // Until the holders have left more handshakes half-open than there are slots.
    for (int i = 0; i < 200; i++) {
      uint64_t held = 0;
      for (auto& h : holders) held += h->held();
      if (held >= 18) break;
      std::this_thread::sleep_for(10ms);
    }
    auto st = listening.transport->Stats();
    EXPECT_LE(st.pendingHandshakes, uint64_t(std::min(2 * c.sources, 16)));

    std::vector<std::shared_ptr<Connection>> accepted;  // kept open until the end
    std::thread acceptor([ln, &accepted] {
      for (;;) {
        auto [sc, err] = ln->Accept(base::WithTimeout(base::Background(), 10s).first);
        if (err) return;
        accepted.push_back(sc);
      }
    });
    int through = 0;
    for (int i = 0; i < 7; i++) {
      auto [dialed, err] = DialAddr(base::WithTimeout(base::Background(), 3s).first, to,
                                    clientTLS(cert), testConfig());
      EXPECT_FALSE(err) << "dial " << i << ": " << err.Message();
      if (!err) {
        through++;
        (void)dialed.conn->CloseWithError(0, "end");
        (void)dialed.transport->Close();
      }
    }
    EXPECT_EQ(through, 7);
    uint64_t retried = 0;
    for (auto& h : holders) retried += h->retried();
    EXPECT_GT(retried, 0u);  // the holders did answer Retries
    st = listening.transport->Stats();
    EXPECT_LE(st.peakPendingHandshakes, 16u);
    holders.clear();
    (void)listening.transport->Close();
    acceptor.join();
  }
}

}  // namespace
}  // namespace quic
