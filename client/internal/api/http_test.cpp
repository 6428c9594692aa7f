/*
 * Drives HTTPClient against FakeService servers and checks both what the caller gets back and what
 * reached each server. The get helper builds a request with a bearer credential and testClient
 * supplies transport and time-out, so a test states just what differs. Redirect tests read the
 * server's recorded requests, while the plain-HTTP test puts a recordingTransport in between to
 * see what the client tried to send. The libcurl test needs a child process, because the library
 * is opened with the first transport.
 */
#include "client/internal/api/http.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/internal/api/testutil_test.h"

namespace api {
namespace internal {
// Declared here because http.h does not offer it; the name has to be set before the process makes
// its first transport.
void UseCurlLibrary(const char* library);
}
namespace {

using fakes::Behaviour;
using fakes::FakeService;

// A URL that does not parse comes back as NewRequest's error. The Authorization header goes on
// every request made here, so redirect tests can see whether it survived the hop.
base::Result<Response> get(const HTTPClient& hc, const std::string& url,
                           const base::Context& ctx = base::Background(),
                           const std::string& method = "GET",
                           std::optional<std::string> body = {}) {
  auto [req, err] = NewRequest(ctx, method, url, std::move(body));
  if (err) return err;
  req.header.Set("Authorization", "Bearer tok-1");
  return hc.Do(std::move(req));
}

HTTPClient testClient(std::shared_ptr<Transport> t = testTransport()) {
  HTTPClient hc;
  hc.transport = std::move(t);
  hc.timeout = std::chrono::seconds(5);
  return hc;
}

TEST(HTTPTest, FollowsRedirectsOnTheSameHostWithCredentials) {
  FakeService svc;
  svc.Set("POST", "/v1/auth/logout",
          {.redirect = "/api/v1/remote/devices", .redirect_status = 303});
  auto [resp, err] =
      get(testClient(), svc.BaseURL() + "/v1/auth/logout", base::Background(), "POST", "{}");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.status, 200);
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");  // 303 turns the POST into a GET without a body
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].Header("Authorization").value_or(""), "Bearer tok-1");
}

TEST(HTTPTest, RedirectKeepsMethodFor307AndDropsCredentialsForAnotherPort) {
  FakeService a, b;
  a.Set("POST", "/v1/remote/pairs",
        {.redirect = b.BaseURL() + "/v1/remote/pairs", .redirect_status = 307});
  b.token = "";
  auto [resp, err] =
      get(testClient(), a.BaseURL() + "/v1/remote/pairs", base::Background(), "POST", "{\"k\":1}");
  ASSERT_FALSE(err) << err.Message();
  auto reqs = b.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // 307 keeps method and body, so the JSON has to arrive a second time unchanged; a different port
  // alone is enough to make the target another origin and lose the Authorization header.
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"k\":1}");
  EXPECT_FALSE(reqs[0].Header("Authorization"));
}

TEST(HTTPTest, NeverPolicyReturnsTheRedirectItself) {
  FakeService svc;
  svc.Set("GET", "/x", {.redirect = "/api/y"});
  HTTPClient hc = testClient();
  hc.redirects = Redirects::kNever;
  auto [resp, err] = get(hc, svc.BaseURL() + "/x");
  ASSERT_FALSE(err);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.header.Get("location"), "/api/y");
  EXPECT_EQ(svc.Hits(), 1u);
}

TEST(HTTPTest, StopsAfterTenRedirects) {
  FakeService svc;
  // Redirect targets carry the /api prefix that Set leaves out, so this path answers with a
  // redirect to itself.
  svc.Set("GET", "/loop", {.redirect = "/api/loop"});
  auto [resp, err] = get(testClient(), svc.BaseURL() + "/loop");
  EXPECT_TRUE(base::Is(err, ErrTooManyRedirects)) << err.Message();
  EXPECT_TRUE(base::As<RequestError>(err));
  // One first request plus ten followed redirects make 11 hits; the redirect in the eleventh
  // answer is the one refused.
  EXPECT_EQ(svc.Hits(), 11u);
}

// The transport rule: nothing is handed to the transport for a plain-HTTP address that is not
// loopback, neither as the first request nor as a redirect target.
TEST(HTTPTest, PlainHTTPOnlyToLoopback) {
  FakeService plain;
  FakeService tls(FakeService::Mode::kHTTPS);
  for (FakeService* svc : {&plain, &tls}) {
    svc->Set("GET", "/away", {.redirect = "http://192.0.2.1/api/v1/remote/devices"});
    auto rec = std::make_shared<recordingTransport>(testTransport());
    auto [resp, err] = get(testClient(rec), svc->BaseURL() + "/away");
    EXPECT_TRUE(base::Is(err, ErrSecureConnection)) << err.Message();
    // One recorded URL means the redirect target was refused before the transport saw it, whether
    // the first hop was plain or TLS.
    ASSERT_EQ(rec->urls().size(), 1u);
    EXPECT_EQ(rec->urls()[0], svc->BaseURL() + "/away");
  }
  auto rec = std::make_shared<recordingTransport>(testTransport());
  // The name localhost is refused like the two remote addresses, because the rule accepts loopback
  // address literals and not names that need resolving.
  for (const char* url :
       {"http://192.0.2.1/api/x", "http://localhost:1/api/x", "http://[2001:db8::1]/x"}) {
    auto [resp, err] = get(testClient(rec), url);
    EXPECT_TRUE(base::Is(err, ErrSecureConnection)) << url;
  }
  EXPECT_TRUE(rec->urls().empty());
  // A redirect from HTTPS down to plain HTTP on loopback is allowed by the rule.
  tls.Set("GET", "/down", {.redirect = plain.BaseURL() + "/v1/remote/devices"});
  plain.token = "";
  auto [resp, err] = get(testClient(), tls.BaseURL() + "/down");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.status, 200);
}

TEST(HTTPTest, TLSFailuresAreTold) {
  FakeService plain;
  FakeService tls(FakeService::Mode::kHTTPS);
  // Trusted authority.
  auto [ok, err] = get(testClient(), tls.BaseURL() + "/v1/remote/devices");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ok.status, 200);
  // The system roots do not know the test authority.
  auto [r1, e1] = get(testClient(NewCurlTransport()), tls.BaseURL() + "/v1/remote/devices");
  EXPECT_TRUE(base::Is(e1, ErrTLSCertificate)) << e1.Message();
  EXPECT_TRUE(base::As<RequestError>(e1));
  // TLS spoken to a plain HTTP server.
  std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/api/v1/remote/devices";
  auto [r2, e2] = get(testClient(), url);
  EXPECT_TRUE(base::Is(e2, ErrTLSRecordHeader)) << e2.Message();
}

TEST(HTTPTest, TimeOutAndCancellation) {
  FakeService svc;
  svc.Set("GET", "/slow", {.delay = kLongDelay});
  HTTPClient hc = testClient();
  hc.timeout = kShortTimeout;
  auto [r1, e1] = get(hc, svc.BaseURL() + "/slow");
  EXPECT_TRUE(base::Is(e1, ErrClientTimeout)) << e1.Message();
  EXPECT_TRUE(e1.Timeout());

  // Long enough that the cancellation, and not the client's own time-out, is expected to end the
  // second exchange.
  hc.timeout = std::chrono::seconds(30);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&] {
    // The timed-out request above was the first hit, so the second is the request to be cancelled,
    // and cancel comes while its answer is still held back.
    svc.AwaitHits(2);
    cancel();
  });
  auto [r2, e2] = get(hc, svc.BaseURL() + "/slow", ctx);
  t.join();
  EXPECT_TRUE(base::Is(e2, base::ErrCanceled)) << e2.Message();
  EXPECT_FALSE(base::Is(e2, ErrClientTimeout));
}

TEST(HTTPTest, BodyIsStreamedAndLimited) {
  FakeService svc;
  svc.Set("GET", "/big", {.body = std::string(3 << 20, 'z'), .body_size = 0});
  auto [resp, err] = get(testClient(), svc.BaseURL() + "/big");
  ASSERT_FALSE(err);
  auto [head, herr] = ReadUpTo(*resp.body, 10);
  EXPECT_FALSE(herr);
  EXPECT_EQ(head, std::string(10, 'z'));
  auto [rest, rerr] = ReadRest(*resp.body);
  EXPECT_FALSE(rerr);
  // 3 << 20 is 3145728 bytes; after the 10 read above, 3145718 must remain, which shows that
  // ReadUpTo takes nothing past its limit.
  EXPECT_EQ(rest.size(), (3u << 20) - 10);
  (void)resp.body->Close();
}

TEST(HTTPTest, RefusedConnectionIsARequestError) {
  auto [resp, err] = get(testClient(), closedPortURL() + "/x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::As<RequestError>(err));
}

// libcurl is opened with the first transport: when it cannot be, a request is a request error
// that names the library, not a crash. In a process of its own, whose first transport it is.
TEST(HTTPTest, WithoutLibcurlARequestIsAnErrorThatSaysSo) {
  // The threadsafe style starts the test binary afresh for the child, so no earlier test has
  // opened libcurl there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto request = [] {
    internal::UseCurlLibrary("libcurl-that-is-not-installed.so.4");
    base::Result<Response> r = get(testClient(NewCurlTransport()), closedPortURL() + "/x");
    bool told = r.err && base::As<RequestError>(r.err) &&
                r.err.Message().find("HTTP client unavailable: libcurl-that-is-not-installed") !=
                    std::string::npos;
    if (!told) std::fprintf(stderr, "got: %s\n", r.err ? r.err.Message().c_str() : "no error");
    // The verdict leaves the child as its exit code, since a failed expectation in there would not
    // reach the parent.
    std::exit(told ? 0 : 1);
  };
  EXPECT_EXIT(request(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace api
