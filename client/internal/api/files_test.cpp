/*
 * Drives the client's remote calls against a fake service and checks both what they return and the
 * exact requests that the fake recorded. Two tables hold one ready call per operation, and the
 * outcome tests run each call against each prepared answer, because the two groups differ in how
 * they treat a 401, a redirect and the size limit. The download and upload tests follow whole
 * transfers, with an in-memory reader and writer that can end early or fail at a chosen byte. A
 * test that keeps one fake throughout depends on the order of its calls, since recorded requests,
 * stored files and transfer numbers carry over from step to step.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <thread>

#include "client/internal/api/api.h"
#include "client/internal/api/testutil_test.h"

namespace api {
namespace {

using fakes::Behaviour;
using fakes::FakeService;

// Computes the expected digest in one call, without the client's own chunked class, so that a
// mistake there cannot hide in the expectation.
std::string sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Collects what is written; optionally fails or writes short after `fail_after` bytes.
class stringWriter : public base::Writer {
 public:
  std::string data;
  // The default is never reached, so a plain stringWriter takes everything.
  size_t fail_after = SIZE_MAX;
  bool short_write = false;
  base::Error fail = base::NewError("disk full");
  base::Result<size_t> Write(base::ByteView b) override {
    // A write that would pass the mark is taken up to the mark only. With fail_after at 6 and
    // pieces of 4 bytes, the first is stored whole and the second leaves 2 bytes, 6 in all.
    // Landing exactly on the mark is not a failure.
    if (data.size() + b.size() > fail_after) {
      size_t n = fail_after - data.size();
      data.append(reinterpret_cast<const char*>(b.data()), n);
      // The count alone shows the loss here, with no error beside it, so the client has to compare
      // it with what it asked for.
      if (short_write) return n;
      return {n, fail};
    }
    data.append(reinterpret_cast<const char*>(b.data()), b.size());
    return b.size();
  }
};

// Hands out a text in reads of at most `step` bytes.
class stringReader : public base::Reader {
 public:
  explicit stringReader(std::string s, size_t step = 100000) : s_(std::move(s)), step_(step) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    // An empty buffer is answered before the end is considered, so such a read never reports the
    // end of the text.
    if (buf.empty()) return size_t{0};
    // The end comes as a read of its own and never together with data.
    if (off_ == s_.size()) return base::ErrEOF;
    // The smallest of room, step and remaining text wins. With a step of 5000, filling one chunk
    // of 524288 bytes takes 105 reads, which proves that the client keeps reading until its buffer
    // is full.
    size_t n = std::min({buf.size(), step_, s_.size() - off_});
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t step_;
  size_t off_ = 0;
};

// ---- Operations through the bearer core (no caller context) ----

struct simpleOp {
  const char* name;
  const char* method;
  const char* path;     // at the fake, for the device "d1"
  // The expected texts are written out here on their own, so changing one in the client without
  // changing it here fails the test.
  const char* failure;  // printf format with the status, "" for RemoteShell
  // False for CreatePair and DeletePair, which judge by the status alone and therefore accept a
  // 200 whose body is not JSON.
  bool decodes;         // a 200 answer is decoded
  // Makes the call with fixed arguments and keeps just the error, so operations with different
  // results fit in one table.
  std::function<base::Error(const Client&)> run;
};

// The paths start at /v1 because the fake is set up with them in that form; the address that a
// client requests has /api in front. The CreatePair text ends after the colon, since the test adds
// the body itself.
const std::vector<simpleOp>& simpleOps() {
  static const std::vector<simpleOp> ops = {
      {"RemoteShell", "POST", "/v1/remote/devices/d1/shell", "", true,
       [](const Client& c) { return c.RemoteShell("tok-1", "d1", "ls").err; }},
      {"RemoteFileList", "GET", "/v1/remote/devices/d1/files", "file list failed (%d)", true,
       [](const Client& c) { return c.RemoteFileList("tok-1", "d1", "/").err; }},
      {"RemoteFileRead", "POST", "/v1/remote/devices/d1/files", "file read failed (%d)", true,
       [](const Client& c) { return c.RemoteFileRead("tok-1", "d1", "/x").err; }},
      {"RemotePairs", "GET", "/v1/remote/pairs", "pairs list failed (%d)", true,
       [](const Client& c) { return c.RemotePairs("tok-1", "d0").err; }},
      {"CreatePair", "POST", "/v1/remote/pairs", "pair create failed (%d): ", false,
       [](const Client& c) { return c.CreatePair("tok-1", "d0", "d1", "studio", ""); }},
      {"DeletePair", "DELETE", "/v1/remote/pairs/7", "pair delete failed (%d)", false,
       [](const Client& c) { return c.DeletePair("tok-1", 7); }},
      {"RemoteIdeSSHConfig", "GET", "/v1/remote/devices/d1/ide/ssh-config",
       "ide ssh-config failed (%d)", true,
       [](const Client& c) { return c.RemoteIdeSSHConfig("tok-1", "d1").err; }},
      {"RemotePtyTicket", "POST", "/v1/remote/devices/d1/pty-ticket", "pty-ticket failed (%d)",
       true, [](const Client& c) { return c.RemotePtyTicket("tok-1", "d1").err; }},
      {"RemoteSshTicket", "POST", "/v1/remote/devices/d1/ssh-ticket", "ssh-ticket failed (%d)",
       true, [](const Client& c) { return c.RemoteSshTicket("tok-1", "d1").err; }},
      {"RemoteIdeWorkspace", "POST", "/v1/remote/devices/d1/ide/workspace",
       "ide workspace failed (%d)", true,
       [](const Client& c) { return c.RemoteIdeWorkspace("tok-1", "d1", "/w").err; }},
  };
  return ops;
}

// Fills the status into a failure text, so "file read failed (%d)" with 403 gives "file read
// failed (403)". The texts in the table fit the buffer easily.
std::string format(const char* f, int status) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, status);
  return buf;
}

// Every outcome of every operation of this kind: none of them maps 401 to the expired session
// or checks the content type; a successful answer is capped at 4 MiB (failure answers are
// judged by their status, without the body); redirects are followed.
TEST(FilesTest, BearerOperationsMapTheAnswer) {
  // The expected ending, which each operation may still show in its own way: the switch below
  // turns a kind into checks for the operation at hand.
  enum kind { kOK, kFail, kSyntax, kTimeout, kTooLarge };
  struct outcome {
    const char* what;
    Behaviour b;
    kind want;
    int status = 0;
  };
  // Two sizes, at the cap and one byte above it, pin the exact limit. The oversized 403 shows that
  // a failure is reported by its status and not as an answer that is too large.
  const std::vector<outcome> outcomes = {
      {"success", {}, kOK},
      {"403", {.status = 403, .body = R"({"message":"denied"})"}, kFail, 403},
      {"401", {.status = 401, .body = "{}"}, kFail, 401},
      {"not json", {.body = "nope"}, kSyntax},
      {"wrong content type", {.content_type = "text/plain"}, kOK},
      {"answer at the cap", {.body_size = kJSONAnswerLimit}, kOK},
      {"answer a byte over the cap", {.body_size = kJSONAnswerLimit + 1}, kTooLarge},
      {"403 a byte over the cap", {.status = 403, .body_size = kJSONAnswerLimit + 1}, kFail, 403},
      {"redirect", {.redirect = "", .redirect_status = 307, .times = 1}, kOK},
      {"time-out", {.delay = kLongDelay}, kTimeout},
  };
  for (const auto& op : simpleOps()) {
    // Taken as a copy, because the redirect row gets its target filled in for the operation at
    // hand and the shared table must stay as it is.
    for (outcome o : outcomes) {
      // A new fake for each case, so its hits and recorded requests belong to that case alone.
      FakeService svc;
      // The redirect leads back to the same operation. It is given once only, so the second
      // request meets the normal answer and the call succeeds.
      if (std::string(o.what) == "redirect") o.b.redirect = "/api" + std::string(op.path);
      svc.Set(op.method, op.path, o.b);
      base::Error err = op.run(clientFor(svc, timeoutFor(o.b)));
      std::string where = std::string(op.name) + " / " + o.what + ": " + err.Message();
      switch (o.want) {
        case kOK:
          EXPECT_FALSE(err) << where;
          break;
        case kFail:
          if (std::string(op.name) == "RemoteShell") {
            // Three cases: no body set gives an empty text, the 403 body has a message that is
            // shown by itself, and the 401 body is an object without one, so it appears as it
            // came.
            EXPECT_EQ(err.Message(), !o.b.body ? "" : o.status == 403 ? "denied" : "{}") << where;
          } else if (std::string(op.name) == "CreatePair") {
            // The raw body follows the status. In the oversized case no body is set and the text
            // ends after the colon.
            EXPECT_EQ(err.Message(), format(op.failure, o.status) + o.b.body.value_or("")) << where;
          } else {
            EXPECT_EQ(err.Message(), format(op.failure, o.status)) << where;
          }
          // A 401 is an ordinary failure for these calls. The transfer operations tested further
          // down do turn it into the expired session.
          EXPECT_FALSE(base::Is(err, ErrSessionExpired)) << where;
          break;
        case kSyntax:
          // Invalid JSON matters only to operations that decode their answer; for the others the
          // status of 200 is enough.
          if (op.decodes) {
            EXPECT_TRUE(base::Is(err, base::ErrJsonSyntax)) << where;
          } else {
            EXPECT_FALSE(err) << where;
          }
          break;
        case kTimeout:
          EXPECT_TRUE(base::Is(err, ErrClientTimeout)) << where;
          // A time-out counts as temporary, while an answer that is too large does not.
          EXPECT_TRUE(Temporary(err)) << where;
          break;
        case kTooLarge:
          EXPECT_TRUE(base::Is(err, ErrAnswerTooLarge)) << where;
          EXPECT_FALSE(Temporary(err)) << where;
          break;
      }
      if (std::string(o.what) == "redirect") {
        // One hit for the redirect and one for its target. A 307 must keep the method and the
        // body, and the token has to go along for the second request to be accepted as the same
        // caller's.
        EXPECT_EQ(svc.Hits(), 2u) << op.name;
        auto reqs = svc.Requests();
        EXPECT_EQ(reqs[1].method, op.method) << op.name;
        EXPECT_EQ(reqs[1].body, reqs[0].body) << op.name;
        EXPECT_EQ(reqs[1].Header("Authorization").value_or(""), "Bearer tok-1") << op.name;
      }
    }
  }
}

// Makes each call on the normal path, checks the decoded values, and then compares all recorded
// requests with one list. The list follows the order of the calls, so a call added here needs a
// row at the same position.
TEST(FilesTest, BearerOperationsRequestsAndAnswers) {
  FakeService svc;
  svc.files["/docs/a.txt"] = "hello";
  Client c = clientFor(svc);

  auto [sh, e1] = c.RemoteShell("tok-1", "d1", "echo <hi>");
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_TRUE(sh.OK);
  EXPECT_EQ(sh.Command, "echo <hi>");
  EXPECT_EQ(sh.Output, "hi\n");

  auto [list, e2] = c.RemoteFileList("tok-1", "d1", "/docs");
  ASSERT_FALSE(e2) << e2.Message();
  ASSERT_EQ(list.Entries.size(), 1u);
  EXPECT_EQ(list.Entries[0].Name, "a.txt");
  // Five bytes, the length of "hello" stored above; the read below reports the same size.
  EXPECT_EQ(list.Entries[0].Size, 5);
  (void)c.RemoteFileList("tok-1", "d1", "");

  auto [rd, e3] = c.RemoteFileRead("tok-1", "d1", "/docs/a.txt");
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_EQ(rd.ContentB64, "aGVsbG8=");
  EXPECT_EQ(rd.TotalSize, 5);

  // The space in the id tests the escaping of the query, which has to give %20 and not a plus
  // sign.
  auto [pairs, e4] = c.RemotePairs("tok-1", "op 1");
  ASSERT_FALSE(e4) << e4.Message();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].ID, 7);
  EXPECT_EQ(pairs[0].OperatorDeviceID, "op 1");
  EXPECT_EQ(pairs[0].SSHAlias, "orvu-studio");

  EXPECT_FALSE(c.CreatePair("tok-1", "o", "t", "l", ""));  // answered 201
  // The same call with a key, which must add one member to the body; without a key the member must
  // be missing.
  EXPECT_FALSE(c.CreatePair("tok-1", "o", "t", "l", "ssh-ed25519 AAA"));
  EXPECT_FALSE(c.DeletePair("tok-1", 7));

  auto [cfg, e5] = c.RemoteIdeSSHConfig("tok-1", "d1");
  ASSERT_FALSE(e5) << e5.Message();
  EXPECT_EQ(cfg.SSHConfig, "Host orvu-studio");
  EXPECT_EQ(cfg.VSCodeCommand, "code");
  auto [pty, e6] = c.RemotePtyTicket("tok-1", "d1");
  ASSERT_FALSE(e6) << e6.Message();
  EXPECT_EQ(pty.WsURL, "wss://relay.example/pty");
  EXPECT_EQ(pty.TTL, 30);
  EXPECT_FALSE(c.RemoteSshTicket("tok-1", "d1").err);
  auto [ws, e7] = c.RemoteIdeWorkspace("tok-1", "d1", "/w");
  ASSERT_FALSE(e7) << e7.Message();
  EXPECT_EQ(ws.WorkspaceRoot, "/w");
  EXPECT_EQ(ws.RecommendedExtensions, std::vector<std::string>{"a.b"});

  struct want {
    const char* method;
    const char* target;
    const char* body;
  };
  // Bodies are compared as text, so member order and escaping count as well as content. An empty
  // string stands for a request without a body.
  const want wants[] = {
      {"POST", "/api/v1/remote/devices/d1/shell", R"({"command":"echo \u003chi\u003e"})"},
      {"GET", "/api/v1/remote/devices/d1/files?path=/docs", ""},
      {"GET", "/api/v1/remote/devices/d1/files", ""},
      {"POST", "/api/v1/remote/devices/d1/files", R"({"action":"read","path":"/docs/a.txt"})"},
      {"GET", "/api/v1/remote/pairs?operator_device_id=op%201", ""},
      {"POST", "/api/v1/remote/pairs",
       R"({"operator_device_id":"o","pair_label":"l","target_device_id":"t"})"},
      {"POST", "/api/v1/remote/pairs",
       R"({"operator_device_id":"o","operator_public_key":"ssh-ed25519 AAA","pair_label":"l","target_device_id":"t"})"},
      {"DELETE", "/api/v1/remote/pairs/7", ""},
      {"GET", "/api/v1/remote/devices/d1/ide/ssh-config", ""},
      {"POST", "/api/v1/remote/devices/d1/pty-ticket", "{}"},
      {"POST", "/api/v1/remote/devices/d1/ssh-ticket", "{}"},
      {"POST", "/api/v1/remote/devices/d1/ide/workspace", R"({"path":"/w"})"},
  };
  auto reqs = svc.Requests();
  // Stops the test when the numbers differ, because the loop uses one index for both lists.
  ASSERT_EQ(reqs.size(), std::size(wants));
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, wants[i].method) << i;
    EXPECT_EQ(reqs[i].target, wants[i].target) << i;
    EXPECT_EQ(reqs[i].body, wants[i].body) << i;
    EXPECT_EQ(reqs[i].Header("Authorization").value_or(""), "Bearer tok-1") << i;
    EXPECT_EQ(reqs[i].Header("Accept").value_or(""), "application/json") << i;
    // A content type only with a body.
    EXPECT_EQ(reqs[i].Header("Content-Type").has_value(), std::string(wants[i].body) != "") << i;
  }

  // A shell failure with an empty body has an empty text; a conflict keeps the raw body.
  svc.Set("POST", "/v1/remote/devices/d1/shell", {.status = 500, .content_type = "", .body = ""});
  auto [s2, se] = c.RemoteShell("tok-1", "d1", "ls");
  // The error has to be tested by itself, as its text is empty and a check of the message alone
  // could not tell it from success.
  ASSERT_TRUE(se);
  EXPECT_EQ(se.Message(), "");
  svc.Set("POST", "/v1/remote/pairs",
          {.status = 409, .content_type = "text/plain", .body = "already paired"});
  EXPECT_EQ(c.CreatePair("tok-1", "o", "t", "l", "").Message(),
            "pair create failed (409): already paired");
}

// ---- The file-transfer core ----

struct transferOp {
  const char* name;
  // Served as the complete answer, so it must pass the operation's own checks on top of being
  // valid JSON.
  const char* ok_body;  // a valid answer of the service
  std::function<base::Error(const Client&, const base::Context&)> run;
};

// These operations all post to the same path and differ by the action in the body, so the tests
// can prepare the answer in one place for each of them. The read answer holds two bytes and states
// a size of 2, and the commit uses 64 hex digits, so neither fails a check on its own account.
const std::vector<transferOp>& transferOps() {
  static const std::vector<transferOp> ops = {
      {"RemoteFileReadChunk", R"({"ok":true,"content_b64":"aGk=","total_size":2,"path":"/x"})",
       [](const Client& c, const base::Context& ctx) {
         return c.RemoteFileReadChunk(ctx, "tok-1", "d1", "/x", 0).err;
       }},
      {"BeginFileUpload", R"({"ok":true,"transfer_id":"tr-1"})",
       [](const Client& c, const base::Context& ctx) {
         return c.BeginFileUpload(ctx, "tok-1", "d1", "/x", 3, false).err;
       }},
      {"UploadFileChunk", R"({"ok":true})",
       [](const Client& c, const base::Context& ctx) {
         return c.UploadFileChunk(ctx, "tok-1", "d1", "tr-1", 0, base::AsBytes("abc"));
       }},
      {"CommitFileUpload", R"({"ok":true})",
       [](const Client& c, const base::Context& ctx) {
         return c.CommitFileUpload(ctx, "tok-1", "d1", "tr-1", std::string(64, 'a'));
       }},
      {"CancelFileUpload", R"({"ok":true})",
       [](const Client& c, const base::Context& ctx) {
         return c.CancelFileUpload(ctx, "tok-1", "d1", "tr-1");
       }},
  };
  return ops;
}

// The counterpart of the test for the bearer operations. Here a 401 means an expired session,
// redirects are not followed, and the size limit is the one for file answers.
TEST(FilesTest, TransferOperationsMapTheAnswer) {
  struct outcome {
    const char* what;
    Behaviour b;
    base::Error is;    // empty with text empty: success
    std::string text;  // the exact text, when set
  };
  for (const auto& op : transferOps()) {
    const std::string ok = op.ok_body;
    // Built anew for each operation, because most rows contain that operation's valid answer.
    // Serving it with a 401, 403 or 500 as well shows that a good body does not rescue a bad
    // status.
    const std::vector<outcome> outcomes = {
        {"success", {.body = ok}, {}, ""},
        {"wrong content type", {.content_type = "text/html", .body = ok}, {}, ""},
        {"at the limit", {.body = ok, .body_size = kFileAnswerLimit}, {}, ""},
        {"over the limit",
         {.body = ok, .body_size = kFileAnswerLimit + 1},
         ErrFileResponseTooLarge,
         ""},
        {"401", {.status = 401, .body = ok}, ErrSessionExpired, ""},
        {"403", {.status = 403, .body = ok}, {}, "remote file request failed (403)"},
        {"500", {.status = 500, .body = ok}, {}, "remote file request failed (500)"},
        {"not json", {.body = "{"}, base::ErrJsonSyntax, ""},
        {"wrong member type", {.body = R"({"ok":"yes"})"}, base::ErrJsonType, ""},
        // Never followed: the redirect answer is the answer.
        {"redirect",
         {.redirect = "/api/v1/remote/devices/d1/files", .redirect_status = 307, .times = 1},
         {},
         "remote file request failed (307)"},
        {"time-out", {.delay = kLongDelay}, ErrClientTimeout, ""},
    };
    for (const auto& o : outcomes) {
      FakeService svc;
      svc.Set("POST", "/v1/remote/devices/d1/files", o.b);
      base::Error err = op.run(clientFor(svc, timeoutFor(o.b)), base::Background());
      std::string where = std::string(op.name) + " / " + o.what + ": " + err.Message();
      // A row with neither an error nor a text expects success. The checks that follow are
      // independent, so a row could ask for both an error and an exact text.
      if (!o.is && o.text.empty()) {
        EXPECT_FALSE(err) << where;
      }
      if (o.is) {
        EXPECT_TRUE(base::Is(err, o.is)) << where;
      }
      if (!o.text.empty()) {
        EXPECT_EQ(err.Message(), o.text) << where;
      }
      // Looks at the expectation of the row and not at the result, so the prefix is required
      // exactly for the rows whose answer cannot be decoded.
      if (o.is.Same(base::ErrJsonSyntax) || o.is.Same(base::ErrJsonType)) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(err.Message().rfind("invalid remote file response: ", 0), 0u) << where;
      }
      // Exactly one request in every case: failures are not repeated, and the redirect target,
      // which is the same path, is not visited.
      EXPECT_EQ(svc.Hits(), 1u) << where;
    }
  }
}

// Every operation that takes a context ends when it is cancelled, also while it waits for the
// answer.
TEST(FilesTest, CancellationEndsEveryContextBoundOperation) {
  using call = std::function<base::Error(const Client&, const base::Context&)>;
  std::vector<std::pair<const char*, call>> calls;
  // The single transfer steps come from the table; the longer operations are added by hand below.
  for (const auto& op : transferOps()) calls.emplace_back(op.name, op.run);
  // Cancelled while it waits for the size and digest, so the writer is never used.
  calls.emplace_back("DownloadFile", [](const Client& c, const base::Context& ctx) {
    stringWriter sink;
    return c.DownloadFile(ctx, "tok-1", "d1", "/x", &sink, 10, nullptr).err;
  });
  // Cancelled while the transfer is being opened. There is no transfer id at that point, so no
  // cleanup request follows.
  calls.emplace_back("UploadFile", [](const Client& c, const base::Context& ctx) {
    stringReader src("abc");
    return c.UploadFile(ctx, "tok-1", "d1", "/x", 3, false, &src, nullptr);
  });
  calls.emplace_back("OpenDatagramVideo", [](const Client& c, const base::Context& ctx) {
    return c.OpenDatagramVideo(ctx, "tok-1", "d1", "vp9").err;
  });
  calls.emplace_back("UnlockDevice", [](const Client& c, const base::Context& ctx) {
    return c
        .UnlockDevice(ctx, "tok-1", "d1", std::string(64, '0'), base::AsBytes(std::string(12, 'p')))
        .err;
  });
  for (auto& [name, run] : calls) {
    // A fake of its own per call: a held answer keeps one of its workers until it stops.
    FakeService svc(FakeService::Mode::kHTTPS);
    // Holds the answer on every path, so it does not matter which request an operation sends
    // first.
    svc.SetAll({.delay = kLongDelay});
    // The time-out is long so that the cancellation ends the call and not the client's own clock.
    Client c = clientFor(svc, std::chrono::seconds(30));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancels only once the request has reached the fake, so the call is stopped while waiting and
    // not before it sends. An operation that failed on its arguments would never send anything and
    // leave this thread waiting.
    std::thread t([&, cancel = cancel] {
      svc.AwaitHits(1);
      cancel();
    });
    base::Error err = run(c, ctx);
    // The thread uses the fake and the context of this round, so it has to finish before they go
    // out of scope.
    t.join();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << name << ": " << err.Message();
  }
}

// Each bad argument must be refused locally with its own error. The calls run while the table is
// being filled, and the loop afterwards only compares.
TEST(FilesTest, TransferArgumentsAreCheckedFirst) {
  FakeService svc;
  Client c = clientFor(svc);
  auto bg = base::Background();
  // A well-formed digest of 64 digits. Cutting off two leaves valid hex for 31 bytes, which tests
  // the length check apart from the check for hex digits.
  const std::string digest(64, 'a');
  struct {
    const char* what;
    base::Error err;
    base::Error want;
  } cases[] = {
      {"read at -1", c.RemoteFileReadChunk(bg, "t", "d", "/x", -1).err, ErrInvalidFileRead},
      {"read no path", c.RemoteFileReadChunk(bg, "t", "d", "", 0).err, ErrInvalidFileRead},
      {"read no device", c.RemoteFileReadChunk(bg, "t", "", "/x", 0).err, ErrInvalidFileRead},
      {"begin no device", c.BeginFileUpload(bg, "t", "", "/x", 1, false).err,
       ErrInvalidUploadTarget},
      {"begin no path", c.BeginFileUpload(bg, "t", "d", "", 1, false).err, ErrInvalidUploadTarget},
      {"begin size -1", c.BeginFileUpload(bg, "t", "d", "/x", -1, false).err,
       ErrInvalidUploadTarget},
      {"chunk too big", c.UploadFileChunk(bg, "t", "d", "tr", 0, base::Bytes(kUploadChunk + 1)),
       ErrInvalidUploadChunk},
      {"chunk empty", c.UploadFileChunk(bg, "t", "d", "tr", 0, {}), ErrInvalidUploadChunk},
      {"chunk at -1", c.UploadFileChunk(bg, "t", "d", "tr", -1, base::AsBytes("x")),
       ErrInvalidUploadChunk},
      {"chunk no transfer", c.UploadFileChunk(bg, "t", "d", "", 0, base::AsBytes("x")),
       ErrInvalidUploadChunk},
      {"commit short digest", c.CommitFileUpload(bg, "t", "d", "tr", digest.substr(2)),
       ErrInvalidUploadDigest},
      {"commit not hex", c.CommitFileUpload(bg, "t", "d", "tr", std::string(64, 'g')),
       ErrInvalidUploadDigest},
      {"commit no transfer", c.CommitFileUpload(bg, "t", "d", "", digest), ErrInvalidUploadDigest},
      {"cancel no device", c.CancelFileUpload(bg, "t", "", "tr"), ErrInvalidUploadTransfer},
      {"cancel no transfer", c.CancelFileUpload(bg, "t", "d", ""), ErrInvalidUploadTransfer},
  };
  for (const auto& cs : cases)
    EXPECT_TRUE(base::Is(cs.err, cs.want)) << cs.what << ": " << cs.err.Message();
  // Nothing was sent for any row of the table, so the checks come before the request.
  EXPECT_EQ(svc.Hits(), 0u);
  // A chunk of exactly the limit is sent; the digest goes out in lower case.
  svc.token = "";
  (void)c.UploadFileChunk(bg, "t", "d", "tr", 0, base::Bytes(kUploadChunk));
  // The result of the request itself is of no interest here, only that upper-case digits are not
  // refused as an invalid digest.
  EXPECT_FALSE(
      c.CommitFileUpload(bg, "t", "d", "tr", std::string(64, 'A')).Same(ErrInvalidUploadDigest));
  auto reqs = svc.Requests();
  // Both calls reached the service, which for the chunk shows that the limit itself is still
  // allowed.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"action":"upload_commit","sha256":")" + std::string(64, 'a') +
                              R"(","transfer_id":"tr"})");
}

TEST(FilesTest, ReadChunkChecksTheAnswer) {
  FakeService svc;
  Client c = clientFor(svc);
  // Puts one answer in place and reads once, so each case below is a body, an offset and the
  // expected result.
  auto read = [&](const std::string& body, int64_t offset = 0) {
    svc.Set("POST", "/v1/remote/devices/d/files", {.body = body});
    return c.RemoteFileReadChunk(base::Background(), "tok-1", "d", "/x", offset);
  };
  // Five bytes at offset 4 end exactly at the size of 9, the largest piece allowed there.
  auto [ok, err] = read(R"({"ok":true,"content_b64":"aGVsbG8=","total_size":9})", 4);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(std::string(ok.Data.begin(), ok.Data.end()), "hello");
  EXPECT_EQ(ok.TotalSize, 9);
  EXPECT_EQ(svc.Requests()[0].body, R"({"action":"read","offset":4,"path":"/x"})");
  // The end of the file: no data at the total size.
  EXPECT_FALSE(read(R"({"ok":true,"content_b64":"","total_size":4})", 4).err);

  // Four characters over the limit, one whole base64 group, so the text is refused for its length
  // and not for its form.
  const std::string too_long(kReadChunkB64 + 4, 'A');
  // Each row breaks one rule and keeps the others. The row that is not base64 uses the characters
  // - and _ of the URL alphabet, which the standard one lacks. Five bytes at offset 4 of 8 pass
  // the end by one, and an empty piece at offset 4 of 5 leaves a byte that would never arrive.
  struct {
    const char* what;
    std::string body;
    int64_t offset;
    base::Error is;
    std::string text;
  } cases[] = {
      {"refused",
       R"({"ok":false,"error":"no such file"})",
       0,
       {},
       "remote file read failed: no such file"},
      {"negative size", R"({"ok":true,"total_size":-1})", 0, ErrInvalidFileSize, ""},
      {"size below offset", R"({"ok":true,"total_size":3})", 4, ErrInvalidFileSize, ""},
      {"not base64", R"({"ok":true,"content_b64":"a-b_","total_size":9})", 0, ErrInvalidFileChunk,
       ""},
      {"more than the rest", R"({"ok":true,"content_b64":"aGVsbG8=","total_size":8})", 4,
       ErrInvalidFileChunk, ""},
      {"longer than 4 MiB in base64",
       R"({"ok":true,"content_b64":")" + too_long + R"(","total_size":9999999})", 0,
       ErrInvalidFileChunk, ""},
      {"no progress", R"({"ok":true,"content_b64":"","total_size":5})", 4, ErrReadNoProgress, ""},
  };
  for (const auto& cs : cases) {
    svc.Clear();
    base::Error e = read(cs.body, cs.offset).err;
    // Rows with a named error are matched by identity. The refusal has none, so its text is
    // compared, including the reason given by the service.
    if (cs.is) {
      EXPECT_TRUE(base::Is(e, cs.is)) << cs.what << ": " << e.Message();
    } else {
      EXPECT_EQ(e.Message(), cs.text) << cs.what;
    }
  }
}

TEST(FilesTest, DownloadFile) {
  FakeService svc;
  const std::string content = "0123456789";
  svc.files["/f"] = content;
  svc.files["/empty"] = "";
  // The fake hands out at most 4 bytes at a time, so the ten bytes of the file arrive as 4, 4 and
  // 2.
  svc.read_chunk = 4;
  Client c = clientFor(svc);
  auto bg = base::Background();

  stringWriter w;
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto [n, err] =
      c.DownloadFile(bg, "tok-1", "d1", "/f", &w, 100,
                     [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 10);
  EXPECT_EQ(w.data, content);
  // Progress is reported after each written piece as the running total, and the last report equals
  // the size.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{4, 10}, {8, 10}, {10, 10}}));
  auto reqs = svc.Requests();
  // One request for the digest and three reads; the last one starts at 8, after two full pieces.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, R"({"action":"digest","limit":100,"path":"/f"})");
  EXPECT_EQ(reqs[3].body, R"({"action":"read","offset":8,"path":"/f"})");

  // An empty file: the digest request and one read at offset 0.
  svc.Clear();
  stringWriter empty;
  // A limit of 0 is valid and is enough for an empty file.
  auto [n0, e0] = c.DownloadFile(bg, "tok-1", "d1", "/empty", &empty, 0, nullptr);
  EXPECT_FALSE(e0) << e0.Message();
  EXPECT_EQ(n0, 0);
  reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"action":"read","offset":0,"path":"/empty"})");

  // Arguments, checked before anything is sent.
  svc.Clear();
  // The values just outside the allowed range on either side.
  for (int64_t limit : {int64_t{-1}, kDownloadLimit + 1}) {
    EXPECT_TRUE(base::Is(c.DownloadFile(bg, "tok-1", "d1", "/f", &w, limit, nullptr).err,
                         ErrInvalidDownload));
  }
  EXPECT_TRUE(base::Is(c.DownloadFile(bg, "tok-1", "d1", "/f", nullptr, 10, nullptr).err,
                       ErrInvalidDownload));
  EXPECT_TRUE(
      base::Is(c.DownloadFile(bg, "tok-1", "", "/f", &w, 10, nullptr).err, ErrInvalidDownload));
  EXPECT_TRUE(
      base::Is(c.DownloadFile(bg, "tok-1", "d1", "", &w, 10, nullptr).err, ErrInvalidDownload));
  // All the refusals above happened without a request.
  EXPECT_EQ(svc.Hits(), 0u);

  // The snapshot: larger than the limit, missing, or without a usable digest.
  stringWriter w2;
  // The file has ten bytes and the limit is nine. The service gives no reason in this case, so the
  // text ends after the colon.
  EXPECT_EQ(c.DownloadFile(bg, "tok-1", "d1", "/f", &w2, 9, nullptr).err.Message(),
            "remote download snapshot unavailable: ");
  EXPECT_EQ(c.DownloadFile(bg, "tok-1", "d1", "/gone", &w2, 9, nullptr).err.Message(),
            "remote download snapshot unavailable: missing");
  // The digest here is valid hex but just two bytes long. The answer is used once, after which the
  // fake serves its files again.
  svc.Set("POST", "/v1/remote/devices/d1/files",
          {.body = R"({"ok":true,"total_size":1,"sha256":"abcd"})", .times = 1});
  EXPECT_TRUE(
      base::Is(c.DownloadFile(bg, "tok-1", "d1", "/f", &w2, 10, nullptr).err, ErrDownloadNoDigest));

  // The file changes while it is read: in size, or in content alone.
  svc.before_chunk = [&](int64_t off) {
    // The hook runs before the second piece, when four bytes are already written. The file then
    // has 11 bytes instead of 10, and the download stops with a count of 4.
    if (off == 4) svc.files["/f"] = content + "x";
  };
  stringWriter w3;
  auto [n3, e3] = c.DownloadFile(bg, "tok-1", "d1", "/f", &w3, 100, nullptr);
  EXPECT_TRUE(base::Is(e3, ErrDownloadSizeChanged)) << e3.Message();
  EXPECT_EQ(n3, 4);
  svc.files["/f"] = content;
  svc.before_chunk = [&](int64_t off) {
    // The length stays at ten, so no check on a single piece can notice the change. Only the
    // digest at the end does.
    if (off == 4) svc.files["/f"] = "0123XXXX89";
  };
  stringWriter w4;
  auto [n4, e4] = c.DownloadFile(bg, "tok-1", "d1", "/f", &w4, 100, nullptr);
  EXPECT_TRUE(base::Is(e4, ErrDownloadContentChanged)) << e4.Message();
  // The full count comes back along with the error: all the data was written before the mismatch
  // was found.
  EXPECT_EQ(n4, 10);
  svc.before_chunk = nullptr;
  svc.files["/f"] = content;

  // The local side fails.
  stringWriter full;
  // The first piece of 4 fits and the second is taken for 2 bytes, so the count below must be 6
  // and include part of the failed write.
  full.fail_after = 6;
  auto [n5, e5] = c.DownloadFile(bg, "tok-1", "d1", "/f", &full, 100, nullptr);
  EXPECT_TRUE(base::Is(e5, full.fail)) << e5.Message();
  EXPECT_EQ(e5.Message(), "local file write failed: disk full");
  EXPECT_EQ(n5, 6);
  stringWriter shortw;
  // Two of the first four bytes are taken and no error is given, so the client itself has to
  // notice the short write.
  shortw.fail_after = 2;
  shortw.short_write = true;
  auto [n6, e6] = c.DownloadFile(bg, "tok-1", "d1", "/f", &shortw, 100, nullptr);
  EXPECT_TRUE(base::Is(e6, base::ErrShortWrite)) << e6.Message();
  EXPECT_EQ(n6, 2);
}

TEST(FilesTest, UploadFile) {
  FakeService svc;
  Client c = clientFor(svc);
  auto bg = base::Background();

  // Two chunks: the limit, then the rest; the source is read in small pieces.
  std::string content(kUploadChunk + 1000, 'q');
  // One byte differs from the rest, so data put together at the wrong place would not compare
  // equal.
  content[7] = 'z';
  stringReader src(content, 5000);
  std::vector<int64_t> done;
  base::Error err =
      c.UploadFile(bg, "tok-1", "d1", "/up/a.bin", static_cast<int64_t>(content.size()), true, &src,
                   [&](int64_t d, int64_t total) {
                     done.push_back(d);
                     EXPECT_EQ(total, static_cast<int64_t>(content.size()));
                   });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(svc.committed["/up/a.bin"], content);
  // One report per chunk: first the chunk limit, then the full size.
  EXPECT_EQ(done, (std::vector<int64_t>{static_cast<int64_t>(kUploadChunk),
                                        static_cast<int64_t>(content.size())}));
  EXPECT_TRUE(svc.cancelled.empty());
  auto reqs = svc.Requests();
  // The opening request, two chunks and the commit.
  ASSERT_EQ(reqs.size(), 4u);
  // The size is the chunk limit of 524288 plus the 1000 bytes added above.
  EXPECT_EQ(reqs[0].body,
            R"({"action":"upload_begin","overwrite":true,"path":"/up/a.bin","size":525288})");
  // Only the start and the end of the chunk request are compared, leaving out the encoded content
  // between them. The second chunk must begin where the first one ended.
  EXPECT_EQ(reqs[2].body.rfind(R"({"action":"upload_chunk","content_b64":")", 0), 0u);
  EXPECT_NE(reqs[2].body.find(R"(","offset":524288,"transfer_id":"tr-1"})"), std::string::npos);
  EXPECT_EQ(reqs[3].body, R"({"action":"upload_commit","sha256":")" + sha256Hex(content) +
                              R"(","transfer_id":"tr-1"})");

  // Size 0: begin, no chunk, the end of the source, the digest of nothing.
  svc.Clear();
  stringReader none("");
  EXPECT_FALSE(c.UploadFile(bg, "tok-1", "d1", "/up/empty", 0, false, &none, nullptr));
  EXPECT_EQ(svc.committed.count("/up/empty"), 1u);
  reqs = svc.Requests();
  // No chunk is sent for an empty source: the transfer is opened and committed at once.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(sha256Hex("")), std::string::npos);

  // The source ends early, or grows: the transfer is cancelled.
  stringReader shorter("abcde");
  // Ten bytes are promised and five are there. They belong to a single chunk that cannot be
  // filled, so no content is sent before the transfer is cancelled.
  base::Error e1 = c.UploadFile(bg, "tok-1", "d1", "/up/s", 10, false, &shorter, nullptr);
  EXPECT_TRUE(base::Is(e1, base::ErrUnexpectedEOF)) << e1.Message();
  EXPECT_EQ(e1.Message(), "local file changed or could not be read: unexpected EOF");
  // This is the third upload on the same fake. Its transfer numbers go on counting after Clear, so
  // an upload added earlier in this test shifts the ids expected from here on.
  EXPECT_EQ(svc.cancelled.count("tr-3"), 1u);
  stringReader longer("abcdef");
  // The five promised bytes are sent without trouble, and the extra read then finds the sixth.
  base::Error e2 = c.UploadFile(bg, "tok-1", "d1", "/up/l", 5, false, &longer, nullptr);
  EXPECT_TRUE(base::Is(e2, ErrUploadGrew)) << e2.Message();
  EXPECT_EQ(svc.cancelled.count("tr-4"), 1u);

  // A failed commit cancels too; a failed cancel joins its error to the cause.
  svc.refuse_actions = {"upload_commit"};
  stringReader s3("abc");
  // Only the commit is refused, so the cancel request that follows succeeds and the error stays a
  // single line.
  base::Error e3 = c.UploadFile(bg, "tok-1", "d1", "/up/c", 3, false, &s3, nullptr);
  EXPECT_TRUE(base::Is(e3, ErrUploadUnconfirmed)) << e3.Message();
  EXPECT_EQ(e3.Message(),
            "upload completion could not be confirmed: upload could not be completed: refused");
  EXPECT_EQ(svc.cancelled.count("tr-5"), 1u);
  svc.refuse_actions = {"upload_chunk", "upload_cancel"};
  stringReader s4("abc");
  // Both the chunk and the cleanup are refused. The reason for giving up comes first and the
  // failed cleanup after it, on a line of its own.
  base::Error e4 = c.UploadFile(bg, "tok-1", "d1", "/up/d", 3, false, &s4, nullptr);
  EXPECT_EQ(
      e4.Message(),
      "upload chunk failed: refused\n"
      "temporary upload cleanup could not be confirmed: upload could not be cancelled: refused");
  svc.refuse_actions = {"upload_begin"};
  stringReader s5("abc");
  // No transfer was opened, so there is nothing to cancel and the error has no second line.
  EXPECT_EQ(c.UploadFile(bg, "tok-1", "d1", "/up/e", 3, false, &s5, nullptr).Message(),
            "could not begin upload: refused");
  // Lifts the refusals, which would otherwise also stop the upload at the end of this test.
  svc.refuse_actions.clear();

  // Arguments.
  EXPECT_TRUE(base::Is(c.UploadFile(bg, "tok-1", "d1", "/x", 1, false, nullptr, nullptr),
                       ErrInvalidUploadSource));
  stringReader s6("a");
  EXPECT_TRUE(base::Is(c.UploadFile(bg, "tok-1", "d1", "/x", -1, false, &s6, nullptr),
                       ErrInvalidUploadSource));

  // Cancelled by the caller between chunks: the cleanup still runs, on a context of its own.
  svc.cancelled.clear();
  auto [ctx, cancel] = base::WithCancel(bg);
  // One byte over the chunk limit forces a second chunk, so there is a moment between the two in
  // which to cancel.
  std::string two(kUploadChunk + 1, 'x');
  stringReader s7(two);
  // The progress callback cancels after the first chunk, and the loop notices it before it reads
  // the second.
  base::Error e7 = c.UploadFile(ctx, "tok-1", "d1", "/up/f", static_cast<int64_t>(two.size()),
                                false, &s7, [&](int64_t, int64_t) { cancel(); });
  EXPECT_TRUE(base::Is(e7, base::ErrCanceled)) << e7.Message();
  // The list was emptied above, so the one entry is this transfer. Had the cleanup used the
  // caller's cancelled context, it would not have got through.
  EXPECT_EQ(svc.cancelled.size(), 1u);
  EXPECT_EQ(svc.committed.count("/up/f"), 0u);
}

}  // namespace
}  // namespace api
