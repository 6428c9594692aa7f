#include "quic/quic.h"

#include <gtest/gtest.h>

#include <thread>

#include "quic/testutil.h"

using namespace quic;
using namespace quic::testutil;
using namespace std::chrono_literals;

namespace {

struct Pair {
  std::shared_ptr<Listener> ln;
  std::shared_ptr<Connection> client, server;
};

Pair connect(const TLSConfig& stls, const TLSConfig& ctls, Config scfg = sessionConfig(),
             Config ccfg = sessionConfig()) {
  Pair p;
  auto [ln, err] = ListenAddr(loopback(), stls, scfg);
  EXPECT_FALSE(err) << err.Message();
  p.ln = ln;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  std::thread th([&] {
    auto [c, e] = ln->Accept(ctx);
    if (!e) p.server = c;
  });
  auto [c, derr] = DialAddr(ctx, ln->Addr(), ctls, ccfg);
  EXPECT_FALSE(derr) << derr.Message();
  p.client = c;
  th.join();
  cancel();
  return p;
}

}  // namespace

TEST(Quic, HandshakeAndEcho) {
  auto cert = makeCert();
  auto p = connect(serverTLS(cert), clientTLS(cert));
  ASSERT_TRUE(p.client && p.server);
  auto ctx = base::Background();
  auto [s, err] = p.client->OpenStreamSync(ctx);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(s->Write(base::AsBytes("hello")).err);
  ASSERT_FALSE(s->Close());
  auto [ss, aerr] = p.server->AcceptStream(ctx);
  ASSERT_FALSE(aerr) << aerr.Message();
  auto [data, rerr] = base::ReadAll(*ss);
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(base::AsString(data), "hello");
  EXPECT_EQ(p.client->State().negotiatedProtocol, "test/1");
}
