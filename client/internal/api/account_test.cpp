/*
 * Checks the account operations of api::Client by running them against a fake service and
 * comparing the errors, the returned records and the requests the fake received. A step typically
 * sets a Behaviour for one method and path, builds a client on the fake's base URL, runs an
 * operation and matches its error with base::Is. The fake's request record then shows the other
 * direction: targets, headers, exact bodies, and whether anything was sent. Steps that share a
 * fake are separated by Clear, which has to come before the next Set and before requests are
 * counted afresh.
 */
#include <gtest/gtest.h>

#include <functional>

#include "client/internal/api/api.h"
#include "client/internal/api/testutil_test.h"

namespace api {
namespace {

using fakes::Behaviour;
using fakes::FakeService;

// One account operation run against a client; its error.
struct accountOp {
  // Labels failures and also selects the expected error: the entry named "Register" is judged by
  // want_register.
  const char* name;
  const char* path;  // relative to the API root
  // Drops the operation's own result type and keeps only the error, so operations returning
  // different records fit in one table.
  std::function<base::Error(const Client&)> run;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<accountOp>& accountOps() {
  static const std::vector<accountOp> ops = {
      {"Register", "/v1/auth/register",
       [](const Client& c) { return c.Register("Ada", "ada@example.com", "pw").err; }},
      {"Login", "/v1/auth/login",
       [](const Client& c) { return c.Login("ada@example.com", "pw").err; }},
      {"SendCode", "/v1/auth/code",
       [](const Client& c) { return c.SendCode("ada@example.com").err; }},
      {"ConfirmCode", "/v1/auth/code/confirm",
       [](const Client& c) { return c.ConfirmCode("ada@example.com", "ch-1", "123456").err; }},
      {"StartLink", "/v1/auth/link",
       [](const Client& c) { return c.StartLink("Mini", "darwin").err; }},
      {"PollLink", "/v1/auth/link/poll", [](const Client& c) { return c.PollLink("lc-1").err; }},
  };
  return ops;
}

// The outcomes every account request shares, switched on at the fake.
TEST(AccountTest, EveryOperationMapsTheAnswer) {
  // Register needs its own column because of the 401 row: with a JSON body the other operations
  // report ErrCredentials, while Register, which has no existing credentials to refuse, reports
  // ErrUnexpectedResponse.
  struct outcome {
    const char* what;
    Behaviour b;
    base::Error want;           // for every operation but Register
    base::Error want_register;  // for Register
  };
  const std::string json = R"({"token":"t","user":{"email":"ada@example.com"}})";
  // Fields a row leaves out keep Behaviour's defaults. The rows also pin which check wins: 429 and
  // 500 give their own errors even with an HTML body, but a 401 counts as refused credentials only
  // with a JSON answer. The size row is one byte past the limit, 65537 bytes; its accepted
  // neighbour of 65536 is tested in SuccessAndLimits.
  std::vector<outcome> outcomes = {
      {"429",
       {.status = 429, .content_type = "text/html", .body = "<p>slow</p>"},
       ErrTryLater,
       ErrTryLater},
      {"500",
       {.status = 500, .content_type = "text/html", .body = "oops"},
       ErrUnreachable,
       ErrUnreachable},
      {"503", {.status = 503}, ErrUnreachable, ErrUnreachable},
      {"401", {.status = 401, .body = "{}"}, ErrCredentials, ErrUnexpectedResponse},
      {"401 html",
       {.status = 401, .content_type = "text/html", .body = "no"},
       ErrUnexpectedResponse,
       ErrUnexpectedResponse},
      {"422", {.status = 422, .body = "{}"}, ErrInvalidFields, ErrInvalidFields},
      {"404", {.status = 404, .body = "{}"}, ErrUnexpectedResponse, ErrUnexpectedResponse},
      {"wrong type", {.content_type = "text/plain"}, ErrUnexpectedResponse, ErrUnexpectedResponse},
      {"no type", {.content_type = ""}, ErrUnexpectedResponse, ErrUnexpectedResponse},
      {"not json", {.body = "{\"token\":"}, ErrUnexpectedResponse, ErrUnexpectedResponse},
      {"over the limit",
       {.body_size = kAccountAnswerLimit + 1},
       ErrUnexpectedResponse,
       ErrUnexpectedResponse},
      {"redirect",
       {.redirect = "/api/v1/auth/elsewhere"},
       ErrUnexpectedResponse,
       ErrUnexpectedResponse},
      {"time-out", {.delay = kLongDelay}, ErrUnreachable, ErrUnreachable},
  };
  for (const auto& op : accountOps()) {
    for (const auto& o : outcomes) {
      // A new fake for each pair of operation and outcome keeps the hit count below to a single
      // operation's requests.
      FakeService svc;
      svc.Set("POST", op.path, o.b);
      // The time-out is picked from the behaviour, because the delayed row passes only if the
      // client gives up before kLongDelay has passed.
      Client c = clientFor(svc, timeoutFor(o.b));
      base::Error err = op.run(c);
      // The name is turned into a std::string because comparing two const char pointers with ==
      // would compare addresses, not text.
      const base::Error& want = std::string(op.name) == "Register" ? o.want_register : o.want;
      EXPECT_TRUE(base::Is(err, want)) << op.name << " / " << o.what << ": " << err.Message();
      if (std::string(o.what) == "redirect") {
        EXPECT_EQ(svc.Hits(), 1u) << op.name;  // never followed
      }
    }
  }
}

TEST(AccountTest, SuccessAndLimits) {
  FakeService svc;
  Client c = clientFor(svc);
  auto [reg, e1] = c.Register("Ada", "ada@example.com", "pw");  // answered 201
  // Stops the test here on failure, since the record read next would mean nothing.
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(reg.Token, "tok-1");
  EXPECT_EQ(reg.User.Name, "Ada");

  // An answer of exactly 64 KiB is accepted.
  svc.Set("POST", "/v1/auth/login", {.body_size = kAccountAnswerLimit});
  auto [login, e2] = c.Login("ada@example.com", "pw");
  EXPECT_FALSE(e2) << e2.Message();
  EXPECT_EQ(login.User.Email, "ada@example.com");
  svc.Clear();

  // A charset parameter is fine; 201 is success only for Register.
  svc.Set("POST", "/v1/auth/login", {.status = 201});
  // The same status that Register accepted above is an error for Login.
  EXPECT_TRUE(base::Is(c.Login("ada@example.com", "pw").err, ErrUnexpectedResponse));
  svc.Clear();
  svc.Set("POST", "/v1/auth/code", {.content_type = "application/json; charset=utf-8"});
  auto [challenge, e3] = c.SendCode("ada@example.com");
  EXPECT_FALSE(e3);
  EXPECT_EQ(challenge, "ch-1");

  // Request bodies: members in alphabetical order, HTML-sensitive characters escaped.
  svc.Clear();
  (void)c.Register("<Ada>", "ada@example.com", "p&w");
  auto reqs = svc.Requests();
  // The count is one only because Clear also emptied the record of the earlier calls.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"email":"ada@example.com","name":"\u003cAda\u003e","password":"p\u0026w"})");
  EXPECT_EQ(reqs[0].Header("Accept").value_or(""), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
  // Register takes no session token, so no Authorization header may appear.
  EXPECT_FALSE(reqs[0].Header("Authorization"));
}

TEST(AccountTest, SignedInCheck) {
  struct {
    const char* body;
    const char* email;
    bool ok;
  } cases[] = {
      {R"({"token":"t","user":{"email":"ada@example.com"}})", "ada@example.com", true},
      {R"({"token":"t","user":{"email":"ADA@Example.com"}})", " ada@example.com ", true},
      {R"({"token":"t","user":{"email":"ÄDA@example.com"}})", "äda@example.com", true},
      {R"({"TOKEN":" t ","User":{"Email":"ada@example.com"}})", "ada@example.com", true},
      {R"({"token":"  ","user":{"email":"ada@example.com"}})", "ada@example.com", false},
      {R"({"token":"t","user":{"email":"bob@example.com"}})", "ada@example.com", false},
      {R"({"token":"t","user":{"email":" ada@example.com"}})", "ada@example.com", false},
      {R"({"token":1,"user":{"email":"ada@example.com"}})", "ada@example.com", false},
      {R"([])", "ada@example.com", false},
  };
  FakeService svc;
  Client c = clientFor(svc);
  for (const auto& cs : cases) {
    svc.Clear();
    svc.Set("POST", "/v1/auth/login", {.body = cs.body});
    auto [r, err] = c.Login(cs.email, "pw");
    EXPECT_EQ(!err, cs.ok) << cs.body << " " << err.Message();
    if (!cs.ok) {
      EXPECT_TRUE(base::Is(err, ErrUnexpectedResponse)) << cs.body;
    }
  }
  // ConfirmCode checks against its own e-mail argument.
  svc.Clear();
  // Changes the address the fake answers with, so the first call below asks for a different
  // account and fails, and the second differs only in case and passes.
  svc.account_email = "someone@else.org";
  EXPECT_TRUE(base::Is(c.ConfirmCode("ada@example.com", "c", "1").err, ErrUnexpectedResponse));
  EXPECT_FALSE(c.ConfirmCode("Someone@Else.org", "c", "1").err);
}

TEST(AccountTest, LinkCodes) {
  FakeService svc;
  Client c = clientFor(svc);
  // The name is cut to 60 code points, never inside a character.
  std::string name = std::string(59, 'a') + "é" + "bc";
  // The input is 62 code points but 63 bytes in UTF-8, as é takes two. Keeping 60 code points
  // leaves the 59 letters and a whole é, 61 bytes, and drops "bc"; a cut at 60 bytes would split
  // é.
  auto [lc, err] = c.StartLink(name, "darwin");
  ASSERT_FALSE(err);
  EXPECT_EQ(lc.Challenge, "lc-1");
  EXPECT_EQ(lc.Code, "12345678");
  EXPECT_EQ(svc.Requests()[0].body,
            "{\"name\":\"" + std::string(59, 'a') + "é\",\"platform\":\"darwin\"}");

  // Seven and nine digits lie on either side of the accepted length of eight.
  for (const char* code : {"1234567", "123456789"}) {
    svc.Clear();
    svc.Set("POST", "/v1/auth/link",
            {.body = std::string(R"({"challenge":"x","code":")") + code + "\"}"});
    EXPECT_TRUE(base::Is(c.StartLink("Mini", "darwin").err, ErrUnexpectedResponse)) << code;
  }
  svc.Clear();
  // The code is valid here, so the empty challenge alone must cause the refusal.
  svc.Set("POST", "/v1/auth/link", {.body = R"({"challenge":"","code":"12345678"})"});
  EXPECT_TRUE(base::Is(c.StartLink("Mini", "darwin").err, ErrUnexpectedResponse));

  // Polling: waiting, done, and answers that are neither.
  svc.Clear();
  auto [wait, werr] = c.PollLink("lc-1");
  EXPECT_FALSE(werr);
  // Still waiting is told apart from failure by an empty optional without an error, so callers
  // must test both.
  EXPECT_FALSE(wait.has_value());
  // An answer that is no longer waiting must carry a complete sign-in: without a token it is an
  // error, not another "waiting". A "waiting" member of the wrong type is refused as well.
  struct {
    const char* body;
    bool ok;
  } polls[] = {
      {R"({"waiting":false,"token":"t2","user":{"email":"ada@example.com"}})", true},
      {R"({"token":"t2","user":{"email":" ada@example.com"}})", false},
      {R"({"waiting":false})", false},
      {R"({"waiting":"no"})", false},
  };
  for (const auto& p : polls) {
    svc.Clear();
    svc.Set("POST", "/v1/auth/link/poll", {.body = p.body});
    auto [r, perr] = c.PollLink("lc-1");
    EXPECT_EQ(!perr, p.ok) << p.body;
    if (p.ok) {
      // Guards the dereference below, which is undefined on an empty optional.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Token, "t2");
    } else {
      EXPECT_TRUE(base::Is(perr, ErrUnexpectedResponse)) << p.body;
    }
  }
}

// Unlike the sign-in operations, these two send a session token, and a 404 means that no device
// shows the code.
TEST(AccountTest, LinkDecisions) {
  FakeService svc;
  Client c = clientFor(svc);
  auto [d, err] = c.ShowLink("tok-1", "12345678");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d.Name, "Mini");
  EXPECT_EQ(d.Platform, "darwin");
  EXPECT_TRUE(d.Near);
  EXPECT_FALSE(c.DecideLink("tok-1", "12345678", true));
  auto reqs = svc.Requests();
  EXPECT_EQ(reqs[0].body, R"({"code":"12345678"})");
  EXPECT_EQ(reqs[1].body, R"({"allow":true,"code":"12345678"})");
  EXPECT_EQ(reqs[1].Header("Authorization").value_or(""), "Bearer tok-1");

  struct {
    const char* what;
    Behaviour b;
    base::Error show;
    // An empty base::Error means success. DecideLink needs only the 200 status, so the two rows
    // with unusable bodies succeed for it, while ShowLink must read a device name and fails.
    base::Error decide;
  } cases[] = {
      {"404", {.status = 404}, ErrNoLinkDevice, ErrNoLinkDevice},
      {"401", {.status = 401}, ErrCredentials, ErrCredentials},
      {"429", {.status = 429}, ErrTryLater, ErrTryLater},
      {"502", {.status = 502}, ErrUnreachable, ErrUnreachable},
      {"409", {.status = 409}, ErrUnexpectedResponse, ErrUnexpectedResponse},
      {"200 not json", {.body = "hello"}, ErrUnexpectedResponse, base::Error()},
      {"200 no name", {.body = R"({"platform":"darwin"})"}, ErrUnexpectedResponse, base::Error()},
      {"time-out", {.delay = kLongDelay}, ErrUnreachable, ErrUnreachable},
  };
  for (const auto& cs : cases) {
    svc.Clear();
    // ShowLink and DecideLink post to different paths, so both get the row's behaviour.
    svc.Set("POST", "/v1/account/link/show", cs.b);
    svc.Set("POST", "/v1/account/link", cs.b);
    Client tc = clientFor(svc, timeoutFor(cs.b));
    base::Error e1 = tc.ShowLink("tok-1", "1").err;
    base::Error e2 = tc.DecideLink("tok-1", "1", false);
    EXPECT_TRUE(base::Is(e1, cs.show)) << cs.what << ": " << e1.Message();
    EXPECT_TRUE(base::Is(e2, cs.decide)) << cs.what << ": " << e2.Message();
  }
}

TEST(AccountTest, TransportRuleAndTLS) {
  FakeService plain;
  FakeService tls(FakeService::Mode::kHTTPS);
  // Plain HTTP to a name (even the loopback name) or to another address: refused unsent.
  for (std::string base :
       {"http://localhost:" + std::to_string(plain.port()) + "/api",
        std::string("http://192.0.2.1/api"), std::string("ftp://127.0.0.1/api")}) {
    Client c = clientFor(base);
    // The test keeps its own shared pointer to the transport, so it can read the recorded URLs
    // after the client has used it.
    auto rec = std::make_shared<recordingTransport>(testTransport());
    c.HTTP.transport = rec;
    // The loop variable does not hide the namespace of the same name: before a double colon only
    // namespaces, types and templates are looked up.
    EXPECT_TRUE(base::Is(c.Login("ada@example.com", "pw").err, ErrSecureConnection)) << base;
    EXPECT_TRUE(rec->urls().empty()) << base;
  }
  // The localhost URL carried this fake's real port, so a request that slipped through would have
  // been counted.
  EXPECT_EQ(plain.Hits(), 0u);
  // HTTPS with the trusted authority works, an unknown authority and a non-TLS answer do not.
  EXPECT_FALSE(clientFor(tls).Login("ada@example.com", "pw").err);
  // New uses the default transport, which lacks the test authority that clientFor supplies, so the
  // certificate cannot be verified.
  Client untrusted = New(tls.BaseURL());
  EXPECT_TRUE(base::Is(untrusted.Login("ada@example.com", "pw").err, ErrSecureConnection));
  // The port belongs to the plain HTTP fake, so the TLS handshake gets an answer that is not TLS.
  Client not_tls = clientFor("https://127.0.0.1:" + std::to_string(plain.port()) + "/api");
  EXPECT_TRUE(base::Is(not_tls.Login("ada@example.com", "pw").err, ErrSecureConnection));
  // Nothing listening.
  EXPECT_TRUE(
      base::Is(clientFor(closedPortURL()).Login("ada@example.com", "pw").err, ErrUnreachable));
  // [::1] is loopback too (when the machine has IPv6 loopback, the request is at least tried).
  auto [u, uerr] = ParseURL("http://[::1]:1/api");
  ASSERT_FALSE(uerr);
  // Only the parsed URL is judged here; the test sends no request to it.
  EXPECT_TRUE(SecureEnough(u));
}

TEST(AccountTest, URLJoining) {
  FakeService svc;
  svc.token = "";
  Client c = clientFor(svc.BaseURL() + "//");
  (void)c.Login("ada@example.com", "pw");
  // Logout returns nothing, so the recorded request is the only evidence of what it did.
  c.Logout("");
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/auth/login");
  // The two request paths join differently: Login drops the slashes ending the base URL, while
  // Logout appends its path as it is, so two slashes plus the path's own make three.
  EXPECT_EQ(reqs[1].target, "/api///v1/auth/logout");
  // The bearer core sends the header even for an empty token.
  ASSERT_TRUE(reqs[1].Header("Authorization"));
  // A result of 0 from rfind with position 0 means "starts with", so the check holds with or
  // without a space after the word.
  EXPECT_EQ(reqs[1].Header("Authorization")->rfind("Bearer", 0), 0u);
  EXPECT_FALSE(reqs[1].Header("Content-Type"));
  EXPECT_EQ(reqs[1].method, "POST");
}

}  // namespace
}  // namespace api
