/*
 * Checks the device requests from both ends: what the client puts on the wire, and which error
 * each kind of answer turns into. Most tests program a FakeService, call the client and then read
 * back the recorded requests. Answers that must break off or be malformed at the byte level come
 * from rawService, a small socket server with its own thread. The last test wraps the transport in
 * a recorder, to show that requests carrying the token are stopped before they reach it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "client/internal/api/api.h"
#include "client/internal/api/testutil_test.h"

namespace api {
namespace {

using fakes::Behaviour;
using fakes::FakeService;

// Three enrolments are recorded: without a ZeduvorID, with one, and without a token. Bodies are
// compared as whole text, so the order of the fields counts as well as their values.
TEST(DevicesTest, EnrolmentBodyAndHeaders) {
  FakeService svc;
  Client c = clientFor(svc);
  DeviceReport r{.ID = "mini-mac-6b3b3457",
                 .Name = "Mini",
                 .Platform = "darwin",
                 .ZeduvorID = "",
                 .Reachable = true,
                 .Renew = true};
  auto [e, err] = c.VerifyDevice("tok-1", r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(e.ConnectionCode, "123-456-789");
  r.ZeduvorID = "123456789012";
  r.Reachable = false;
  EXPECT_FALSE(c.VerifyDevice("tok-1", r).err);
  // Clears the token the fake goes by before a call that sends none. That call's answer is
  // ignored, as only its recorded headers are checked.
  svc.token = "";
  (void)c.VerifyDevice("", r);
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/devices/enroll");
  // Reachable and Renew were both true in the report, yet neither appears, because ZeduvorID was
  // empty.
  EXPECT_EQ(
      reqs[0].body,
      R"({"agent_version":"1.0.97","device_id":"mini-mac-6b3b3457","device_name":"Mini","platform":"darwin"})");
  EXPECT_EQ(
      reqs[1].body,
      R"({"agent_version":"1.0.97","device_id":"mini-mac-6b3b3457","device_name":"Mini","platform":"darwin",)"
      R"("reachable":false,"renew":true,"zeduvor_id":"123456789012"})");
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer tok-1");
  EXPECT_FALSE(reqs[2].Header("Authorization"));  // no token, no header
}

// Checks two things for each failure: which error comes back, and whether Temporary calls it
// passing. The two are separate, since a 503 and a 403 can both end in the fallback text while
// only the 503 is temporary.
TEST(DevicesTest, EnrolmentFailures) {
  struct {
    const char* what;
    Behaviour b;
    base::Error is;  // empty: checked by text
    std::string text;
    bool temporary;
  } cases[] = {
      {"409", {.status = 409, .body = R"({"message":"taken"})"}, ErrOtherAccount, "", false},
      {"410", {.status = 410}, ErrRemovedFromAccount, "", false},
      {"403 message",
       {.status = 403, .body = R"({"message":"no seats left"})"},
       {},
       "no seats left",
       false},
      {"403 none",
       {.status = 403, .body = "x"},
       {},
       "the service did not accept this computer",
       false},
      {"429", {.status = 429}, {}, "", true},
      {"503", {.status = 503}, {}, "", true},
      {"200 not json", {.body = "<html>"}, base::ErrJsonSyntax, "", false},
      {"200 wrong type", {.body = R"({"connection_code":5})"}, base::ErrJsonType, "", false},
      {"time-out", {.delay = kLongDelay}, ErrClientTimeout, "", true},
      {"200 a byte over 4 MiB", {.body_size = kJSONAnswerLimit + 1}, ErrAnswerTooLarge, "", false},
      {"503 a byte over 4 MiB",
       {.status = 503, .body_size = kJSONAnswerLimit + 1},
       {},
       "the service did not accept this computer",
       true},
  };
  for (const auto& cs : cases) {
    // A fake for each case, so that neither a programmed answer nor one still being held reaches
    // into the next case.
    FakeService svc;
    svc.Set("POST", "/v1/devices/enroll", cs.b);
    auto [e, err] = clientFor(svc, timeoutFor(cs.b)).VerifyDevice("tok-1", {});
    ASSERT_TRUE(err) << cs.what;
    // An empty error tests as false, so rows without an expected error are checked by their text
    // and the temporary flag alone.
    if (cs.is) {
      EXPECT_TRUE(base::Is(err, cs.is)) << cs.what << ": " << err.Message();
    }
    if (!cs.text.empty()) {
      EXPECT_EQ(err.Message(), cs.text) << cs.what;
    }
    EXPECT_EQ(Temporary(err), cs.temporary) << cs.what << ": " << err.Message();
  }
  {
    // An answer of exactly 4 MiB is read.
    FakeService svc;
    // The cap is inclusive: 4194304 bytes pass, and the table above shows that 4194305 do not.
    svc.Set("POST", "/v1/devices/enroll", {.body_size = kJSONAnswerLimit});
    auto [e, err] = clientFor(svc).VerifyDevice("tok-1", {});
    EXPECT_FALSE(err) << err.Message();
  }
  // The redirect is followed (and the token with it, on the same host).
  FakeService svc;
  // A 307 keeps the method and the body, so the second request is again a POST and matches the
  // behaviour set for enroll2. The redirect address includes the /api prefix, which the paths
  // given to Set leave out.
  svc.Set("POST", "/v1/devices/enroll",
          {.redirect = "/api/v1/devices/enroll2", .redirect_status = 307});
  svc.Set("POST", "/v1/devices/enroll2", {.status = 200, .body = R"({"connection_code":"9"})"});
  auto [e, err] = clientFor(svc).VerifyDevice("tok-1", {});
  EXPECT_FALSE(err) << err.Message();
  // Only enroll2 answers with this code, so it proves that the redirect was followed.
  EXPECT_EQ(e.ConnectionCode, "9");
  // A base URL that does not parse, or nothing listening: passing failures.
  auto [e2, bad] = clientFor("http://127.0.0.1:99999x/api").VerifyDevice("t", {});
  EXPECT_TRUE(Temporary(bad)) << bad.Message();
  EXPECT_TRUE(Temporary(clientFor(closedPortURL()).VerifyDevice("t", {}).err));
  // The transport rule is not a passing failure.
  EXPECT_FALSE(Temporary(clientFor("http://192.0.2.1/api").VerifyDevice("t", {}).err));
}

// A service on a raw loopback socket that answers each request with what answer writes.
class rawService {
 public:
  // Binds to loopback with port 0, so the kernel picks a free port and getsockname reads it back
  // for url(). The listening socket is ready before the constructor returns, so a client may
  // connect at once.
  explicit rawService(std::function<void(int fd, const std::atomic<bool>& stop)> answer)
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      // A failed set-up starts no thread and leaves port_ at 0; the destructor copes with that
      // through joinable().
      return;
    }
    port_ = ntohs(a.sin_port);
    // One thread serves the connections in turn, so a slow answer holds up the next connection
    // until it returns.
    loop_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept returns either with a connection or because the destructor shut the socket down.
        // A connection that arrives after stop_ was set is closed without an answer.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string got;
        char buf[4096];
        // Reads up to the blank line that ends the request's header, which may arrive in pieces.
        // If the client closes early the loop ends and the answer is still attempted.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t r = ::read(c, buf, sizeof buf);
          if (r <= 0) break;
          got.append(buf, size_t(r));
        }
        // The answer gets the stop flag so that a long one can end early; otherwise the
        // destructor's join would wait for all of it.
        answer_(c, stop_);
        ::close(c);
      }
    });
  }
  // The order matters: the flag is set first, then the shutdown wakes a thread blocked in accept,
  // which sees the flag and returns. The descriptor is closed only after the join, so the thread
  // cannot call accept on a number that has been given to another file.
  ~rawService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (loop_.joinable()) loop_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int, const std::atomic<bool>&)> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// MSG_NOSIGNAL turns a write to a connection the client has closed into an ignored error; without
// it SIGPIPE would end the test process. A short send is not continued.
void say(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// A service that drips its answer until the client's time-out, and one whose header is huge:
// the errors tell what happened and count as passing failures.
TEST(DevicesTest, HostileAnswersAreToldForWhatTheyAre) {
  struct row {
    std::string what;
    std::function<void(int, const std::atomic<bool>&)> answer;
    std::string says;
  };
  const std::vector<row> rows = {
      {"a body that drips",
       [](int fd, const std::atomic<bool>& stop) {
         // Promises 1000 bytes but sends only an opening bracket. The spaces that follow are valid
         // JSON white space, so nothing received so far is wrong, only incomplete.
         say(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Content-Length: 1000\r\n\r\n[");
         // At 50 ms a step this drips for up to 5 seconds, far past the client's 600 ms, unless
         // stop ends it sooner.
         for (int i = 0; i < 100 && !stop; i++) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           say(fd, " ");
         }
       },
       "stopped arriving before it was complete"},
      {"a header of 300 KB",
       [](int fd, const std::atomic<bool>&) {
         // The filler is 307200 bytes, about three times the limit named in the expected text. The
         // body is a valid empty list, so only the header can make the call fail.
         say(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Big: " +
                     std::string(300 << 10, 'a') + "\r\nContent-Length: 2\r\n\r\n[]");
       },
       "the service's answer has a header larger than 100 KB"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new server for each row; its destructor stops the drip and joins the thread before the
    // next row starts.
    rawService svc(r.answer);
    Client c = clientFor(svc.url(), std::chrono::milliseconds(600));
    auto [list, err] = c.RemoteDevices("tok-1");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(r.says), std::string::npos) << err.Message();
    // A cut-off answer must not be reported as bad JSON, nor an oversized header as a lack of
    // memory, as either would hide the real cause.
    EXPECT_EQ(err.Message().find("JSON"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("Out of memory"), std::string::npos) << err.Message();
    EXPECT_TRUE(Temporary(err)) << err.Message();
  }
}

// Covers the list's contents, the errors for other answers, and then removal and sign-out as they
// appear on the wire.
TEST(DevicesTest, DeviceListRemovalAndLogout) {
  FakeService svc;
  Client c = clientFor(svc);
  auto [list, err] = c.RemoteDevices("tok-1");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].DeviceID, "mini-mac-6b3b3457");
  EXPECT_EQ(list[0].ZeduvorID, "123456789012");
  EXPECT_TRUE(list[0].Online);

  struct {
    const char* what;
    Behaviour b;
    std::string text;  // "" for success with an empty list
    base::Error is;
  } cases[] = {
      {"null", {.body = "null"}, "", {}},
      {"401", {.status = 401}, "session expired — sign in again", ErrSessionExpired},
      {"403", {.status = 403}, "device list failed (403)", {}},
      {"not json", {.body = "[{"}, "", base::ErrJsonSyntax},
      {"redirect", {.redirect = "/api/v1/remote/devices2"}, "device list failed (404)", {}},
  };
  // The redirect row ends in 404 because the client follows it to a path the fake does not serve;
  // the error reports the final status, not the redirect's.
  for (const auto& cs : cases) {
    svc.Clear();
    svc.Set("GET", "/v1/remote/devices", cs.b);
    auto [l, e] = c.RemoteDevices("tok-1");
    // Success is expected only when both the text and the error are empty. The "not json" row has
    // no text but does name an error, so it goes on to the checks below.
    if (cs.text.empty() && !cs.is) {
      EXPECT_FALSE(e) << cs.what;
      EXPECT_TRUE(l.empty()) << cs.what;
      continue;
    }
    ASSERT_TRUE(e) << cs.what;
    if (!cs.text.empty()) {
      EXPECT_EQ(e.Message(), cs.text) << cs.what;
    }
    if (cs.is) {
      EXPECT_TRUE(base::Is(e, cs.is)) << cs.what;
    }
  }
  svc.Clear();
  svc.Set("GET", "/v1/remote/devices", {.delay = kLongDelay});
  EXPECT_TRUE(base::Is(clientFor(svc, kShortTimeout).RemoteDevices("tok-1").err, ErrClientTimeout));

  // Clear also forgets the recorded requests, so the three counted below are the two removals and
  // the sign-out.
  svc.Clear();
  EXPECT_FALSE(c.RemoveDevice("tok-1", "mini-mac-6b3b3457"));
  // The wildcard stands for the device ID. A 200 has to fail here, since RemoveDevice accepts
  // nothing but 204.
  svc.Set("DELETE", "/v1/account/devices/*", {.status = 200});
  EXPECT_EQ(c.RemoveDevice("tok-1", "x").Message(), "device not removed (200)");
  c.Logout("tok-1");
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/api/v1/account/devices/mini-mac-6b3b3457");
  EXPECT_EQ(reqs[2].target, "/api/v1/auth/logout");
  EXPECT_EQ(reqs[2].body, "");
}

// Outside text in a URL arrives escaped: it can neither add segments nor a query or fragment.
TEST(DevicesTest, HostileIDsArriveEscaped) {
  FakeService svc;
  svc.token = "";
  Client c = clientFor(svc);
  // Unescaped, the slashes would add path segments, "?" would start a query and "#" would cut off
  // the rest.
  const std::string id = "../../auth/logout?x=1&y#z";
  // Only "/", "?" and "#" change. Dots, "=" and "&" have no special meaning inside a longer path
  // segment and stay as they are.
  const std::string esc = "..%2F..%2Fauth%2Flogout%3Fx=1&y%23z";
  (void)c.RemoveDevice("t", id);
  (void)c.RemoveDevice("t", "..");
  (void)c.RemoteLookup("t", " 123 456/789 ");
  (void)c.RemoteLookup("t", "123 456 789");
  (void)c.RemoteClipboardSet("t", id, "x");
  (void)c.RemoteClipboardGet("t", id);
  (void)c.RemoteSessionEvent("t", id, "e", "k");
  (void)c.RemoteShell("t", id, "ls");
  (void)c.RemoteFileList("t", id, "/tmp/a b&path=/etc#x");
  (void)c.RemoteFileList("t", "dev-1", "/Users/ada/Documents");
  (void)c.RemoteFileRead("t", id, "/x");
  (void)c.RemotePairs("t", "op 1&target=2");
  (void)c.RemoteIdeSSHConfig("t", id);
  (void)c.RemotePtyTicket("t", id);
  (void)c.RemoteSshTicket("t", id);
  (void)c.RemoteIdeWorkspace("t", id, "/w");
  (void)c.RequestScreenRetry("t", id);
  (void)c.RemoteScreen(base::Background(), "t", id, "f&after=0#");
  (void)c.RemoteFileReadChunk(base::Background(), "t", id, "/x", 0);
  (void)c.EndScreenSession(base::Background(), "t", id);
  (void)c.RemoteInput(base::Background(), "t", id, {});
  (void)c.ReadScreenStream(base::Background(), "t", id, "a b", nullptr);
  (void)c.BeginFileUpload(base::Background(), "t", id, "/x", 0, false);
  (void)c.RemoteFileList("t", "123456789012", "");
  // One target for each call above, in the same order, so a call added there needs its row here. A
  // lone ".." has its dots escaped, because it would otherwise be a step up in the path. Lookup
  // drops the spaces before escaping, and query values keep "/" but escape "&" and "=". An empty
  // folder path leaves the query out altogether.
  const std::vector<std::string> want = {
      "/api/v1/account/devices/" + esc,
      "/api/v1/account/devices/%2E%2E",
      "/api/v1/remote/lookup/123456%2F789",
      "/api/v1/remote/lookup/123456789",
      "/api/v1/remote/devices/" + esc + "/clipboard",
      "/api/v1/remote/devices/" + esc + "/clipboard",
      "/api/v1/remote/devices/" + esc + "/session",
      "/api/v1/remote/devices/" + esc + "/shell",
      "/api/v1/remote/devices/" + esc + "/files?path=/tmp/a%20b%26path%3D/etc%23x",
      "/api/v1/remote/devices/dev-1/files?path=/Users/ada/Documents",
      "/api/v1/remote/devices/" + esc + "/files",
      "/api/v1/remote/pairs?operator_device_id=op%201%26target%3D2",
      "/api/v1/remote/devices/" + esc + "/ide/ssh-config",
      "/api/v1/remote/devices/" + esc + "/pty-ticket",
      "/api/v1/remote/devices/" + esc + "/ssh-ticket",
      "/api/v1/remote/devices/" + esc + "/ide/workspace",
      "/api/v1/remote/devices/" + esc + "/screen-retry",
      "/api/v1/remote/devices/" + esc + "/screen?after=f%26after%3D0%23",
      "/api/v1/remote/devices/" + esc + "/files",
      "/api/v1/remote/devices/" + esc + "/screen-end",
      "/api/v1/remote/devices/" + esc + "/input",
      "/api/v1/remote/devices/" + esc + "/screen-stream?after=a%20b",
      "/api/v1/remote/devices/" + esc + "/files",
      "/api/v1/remote/devices/123456789012/files",  // ordinary IDs are sent as they are
  };
  auto reqs = svc.Requests();
  // Stops the test on a different count, since the loop below indexes reqs by the length of want.
  ASSERT_EQ(reqs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(reqs[i].target, want[i]) << i;

  // The operations that need HTTPS: the video negotiation and the device-password challenge.
  FakeService tls(FakeService::Mode::kHTTPS);
  tls.token = "";
  Client ct = clientFor(tls);
  (void)ct.OpenDatagramVideo(base::Background(), "t", id, "vp9&transport=tcp#x");
  (void)ct.UnlockDevice(base::Background(), "t", id, "", base::AsBytes(std::string(12, 'p')));
  reqs = tls.Requests();
  // Unlocking gets no further than its challenge request here, so two calls make two requests.
  ASSERT_EQ(reqs.size(), 2u);
  // The "&" and "=" inside the codec are escaped, so it cannot slip in a transport parameter of
  // its own ahead of the real one.
  EXPECT_EQ(reqs[0].target, "/api/v1/remote/devices/" + esc +
                                "/screen-video?codec=vp9%26transport%3Dtcp%23x&transport=quic");
  EXPECT_EQ(reqs[1].target, "/api/v1/remote/devices/" + esc + "/screen-password/challenge");
}

// Every request that carries the session token refuses plain HTTP to an address that is not
// loopback, before anything is handed to the transport, and so does every redirect it follows.
TEST(DevicesTest, TokenNeverTravelsOverPlainHTTP) {
  // Runs the operations in a fixed order and returns one error for each. The checks below refer to
  // positions in this list: 3 is ShowLink, and the file-transfer calls begin at 23.
  auto ops = [](const Client& c) {
    auto bg = base::Background();
    std::vector<base::Error> errs;
    errs.push_back(c.VerifyDevice("tok-1", {}).err);
    errs.push_back(c.RemoteDevices("tok-1").err);
    errs.push_back(c.RemoveDevice("tok-1", "d"));
    errs.push_back(c.ShowLink("tok-1", "1").err);  // mapped to "account service unreachable"
    errs.push_back(c.RemoteLookup("tok-1", "1").err);
    errs.push_back(c.RemoteScreen(bg, "tok-1", "d", "").err);
    errs.push_back(c.RequestScreenRetry("tok-1", "d"));
    errs.push_back(c.ReadScreenStream(bg, "tok-1", "d", "", nullptr));
    errs.push_back(c.EndScreenSession(bg, "tok-1", "d"));
    errs.push_back(c.RemoteInput(bg, "tok-1", "d", {}));
    errs.push_back(c.RemoteClipboardSet("tok-1", "d", "x"));
    errs.push_back(c.RemoteClipboardGet("tok-1", "d").err);
    errs.push_back(c.RemoteSessionEvent("tok-1", "d", "e", "k"));
    errs.push_back(c.RemoteShell("tok-1", "d", "ls").err);
    errs.push_back(c.RemoteFileList("tok-1", "d", "/").err);
    errs.push_back(c.RemoteFileRead("tok-1", "d", "/x").err);
    errs.push_back(c.RemotePairs("tok-1", "o").err);
    errs.push_back(c.CreatePair("tok-1", "o", "t", "l", ""));
    errs.push_back(c.DeletePair("tok-1", 1));
    errs.push_back(c.RemoteIdeSSHConfig("tok-1", "d").err);
    errs.push_back(c.RemotePtyTicket("tok-1", "d").err);
    errs.push_back(c.RemoteIdeWorkspace("tok-1", "d", "/").err);
    errs.push_back(c.RemoteSshTicket("tok-1", "d").err);
    // From here on, the file-transfer core: redirects are never followed.
    errs.push_back(c.RemoteFileReadChunk(bg, "tok-1", "d", "/x", 0).err);
    errs.push_back(c.BeginFileUpload(bg, "tok-1", "d", "/x", 0, false).err);
    errs.push_back(c.UploadFileChunk(bg, "tok-1", "d", "tr", 0, base::AsBytes("x")));
    errs.push_back(c.CommitFileUpload(bg, "tok-1", "d", "tr", std::string(64, 'a')));
    errs.push_back(c.CancelFileUpload(bg, "tok-1", "d", "tr"));
    // Accepts and discards everything, reporting the full length as written, so an error from
    // DownloadFile cannot come from its writer.
    struct nowhere : base::Writer {
      base::Result<size_t> Write(base::ByteView b) override { return b.size(); }
    } sink;
    errs.push_back(c.DownloadFile(bg, "tok-1", "d", "/x", &sink, 10, nullptr).err);
    return errs;
  };
  // The index of RemoteFileReadChunk in the list above. It has to move when an operation is added
  // or removed before that one.
  const size_t kFirstTransfer = 23;
  {
    // An http base URL that is not loopback.
    Client c = clientFor("http://192.0.2.1/api");
    // Wraps the test transport and notes each URL handed to it, which shows whether a request got
    // that far at all.
    auto rec = std::make_shared<recordingTransport>(testTransport());
    c.HTTP.transport = rec;
    // Logout returns nothing, so it is covered only by the check below that no URL was recorded.
    c.Logout("tok-1");
    auto errs = ops(c);
    for (size_t i = 0; i < errs.size(); ++i) {
      EXPECT_TRUE(base::Is(errs[i], ErrSecureConnection) ||
                  (i == 3 && base::Is(errs[i], ErrUnreachable)))
          << i << ": " << errs[i].Message();
    }
    // An error alone would not prove that nothing was sent; the empty list does, for Logout as
    // well.
    EXPECT_TRUE(rec->urls().empty());
  }
  // Redirects from the HTTPS service (and from plain loopback) to plain HTTP elsewhere.
  for (auto mode : {FakeService::Mode::kHTTPS, FakeService::Mode::kHTTP}) {
    FakeService svc(mode);
    // Every path answers with the redirect, and 307 would have the client repeat the same method
    // and body at the new address.
    svc.SetAll({.redirect = "http://192.0.2.1/api/steal", .redirect_status = 307});
    Client c = clientFor(svc);
    auto rec = std::make_shared<recordingTransport>(testTransport());
    c.HTTP.transport = rec;
    auto errs = ops(c);
    for (size_t i = 0; i < errs.size(); ++i) {
      // Requests that never follow redirects see the redirect answer itself.
      if (i == 3 || i >= kFirstTransfer) continue;
      EXPECT_TRUE(base::Is(errs[i], ErrSecureConnection)) << i << ": " << errs[i].Message();
    }
    // Runs over the URLs of all the operations, including those whose errors the loop above skips.
    for (const auto& u : rec->urls()) EXPECT_EQ(u.find("192.0.2.1"), std::string::npos) << u;
    // Equal counts mean that each request handed to the transport arrived at the fake, so none
    // went to another address.
    EXPECT_EQ(rec->urls().size(), svc.Hits());
  }
}

}  // namespace
}  // namespace api
