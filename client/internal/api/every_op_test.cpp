// The columns every operation shares, run over all of them at once against the HTTPS fake: a
// held answer ends in the client's time-out, a redirect is followed or taken as the answer as
// the operation's rule says, and an answer that never ends is cut at the operation's cap.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "client/internal/api/api.h"
#include "client/internal/api/multipart.h"
#include "client/internal/api/testutil_test.h"
#include "tests/support/sanitizer.h"

namespace api {
namespace {

using fakes::Behaviour;
using fakes::FakeService;

enum class rule {
  kFollows,   // the redirect is followed with method, body and token
  kAccount,   // account core: the redirect answer is "unexpected account service response"
  kTransfer,  // file-transfer core: the redirect answer is "remote file request failed (307)"
  kPassword,  // device-password requests: "device password verification returned HTTP 307"
};

struct anyOp {
  const char* name;
  rule redirects;
  base::Error on_timeout;  // what a held answer gives
  base::Error success;     // what the fake's own answer gives (empty: no error)
  std::function<base::Error(const Client&)> run;
};

struct nullWriter : base::Writer {
  base::Result<size_t> Write(base::ByteView b) override { return b.size(); }
};

struct stringSource : base::Reader {
  std::string s;
  size_t off = 0;
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (buf.empty()) return size_t{0};
    if (off == s.size()) return base::ErrEOF;
    size_t n = std::min(buf.size(), s.size() - off);
    std::copy(s.begin() + static_cast<ptrdiff_t>(off), s.begin() + static_cast<ptrdiff_t>(off + n),
              buf.begin());
    off += n;
    return n;
  }
};

std::vector<anyOp> allOps() {
  auto bg = base::Background();
  const base::Error timeout = ErrClientTimeout;
  const std::string t = "tok-1";
  return {
      {"Register",
       rule::kAccount,
       ErrUnreachable,
       {},
       [=](const Client& c) { return c.Register("Ada", "ada@example.com", "pw").err; }},
      {"Login",
       rule::kAccount,
       ErrUnreachable,
       {},
       [=](const Client& c) { return c.Login("ada@example.com", "pw").err; }},
      {"SendCode",
       rule::kAccount,
       ErrUnreachable,
       {},
       [=](const Client& c) { return c.SendCode("ada@example.com").err; }},
      {"ConfirmCode",
       rule::kAccount,
       ErrUnreachable,
       {},
       [=](const Client& c) { return c.ConfirmCode("ada@example.com", "ch-1", "1").err; }},
      {"StartLink",
       rule::kAccount,
       ErrUnreachable,
       {},
       [=](const Client& c) { return c.StartLink("Mini", "darwin").err; }},
      {"PollLink",
       rule::kAccount,
       ErrUnreachable,
       {},
       [=](const Client& c) { return c.PollLink("lc-1").err; }},
      {"ShowLink",
       rule::kFollows,
       ErrUnreachable,
       {},
       [=](const Client& c) { return c.ShowLink(t, "12345678").err; }},
      {"DecideLink",
       rule::kFollows,
       ErrUnreachable,
       {},
       [=](const Client& c) { return c.DecideLink(t, "12345678", true); }},
      {"VerifyDevice",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.VerifyDevice(t, DeviceReport{}).err; }},
      {"RemoteDevices",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteDevices(t).err; }},
      {"RemoveDevice",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoveDevice(t, "a"); }},
      {"RemoteLookup",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteLookup(t, "123 456").err; }},
      {"RemoteScreen",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteScreen(bg, t, "d1", "f-1").err; }},
      {"RequestScreenRetry",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RequestScreenRetry(t, "d1"); }},
      {"ReadScreenStream", rule::kFollows, timeout, base::ErrEOF,
       [=](const Client& c) { return c.ReadScreenStream(bg, t, "d1", "", nullptr); }},
      {"EndScreenSession",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.EndScreenSession(bg, t, "d1"); }},
      {"RemoteInput",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteInput(bg, t, "d1", InputEvent{}); }},
      {"RemoteClipboardSet",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteClipboardSet(t, "d1", "x"); }},
      {"RemoteClipboardGet",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteClipboardGet(t, "d1").err; }},
      {"RemoteSessionEvent",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteSessionEvent(t, "d1", "start", "view"); }},
      {"OpenDatagramVideo",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.OpenDatagramVideo(bg, t, "d1", "vp9").err; }},
      {"UnlockDevice", rule::kPassword, timeout, ErrFingerprintMismatch,
       [=](const Client& c) {
         return c.UnlockDevice(bg, t, "d1", "", base::AsBytes(std::string(12, 'p'))).err;
       }},
      {"RemoteShell",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteShell(t, "d1", "ls").err; }},
      {"RemoteFileList",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteFileList(t, "d1", "/").err; }},
      {"RemoteFileRead",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteFileRead(t, "d1", "/x").err; }},
      {"RemotePairs",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemotePairs(t, "d0").err; }},
      {"CreatePair",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.CreatePair(t, "d0", "d1", "l", "k"); }},
      {"DeletePair",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.DeletePair(t, 7); }},
      {"RemoteIdeSSHConfig",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteIdeSSHConfig(t, "d1").err; }},
      {"RemotePtyTicket",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemotePtyTicket(t, "d1").err; }},
      {"RemoteSshTicket",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteSshTicket(t, "d1").err; }},
      {"RemoteIdeWorkspace",
       rule::kFollows,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteIdeWorkspace(t, "d1", "/w").err; }},
      {"RemoteFileReadChunk",
       rule::kTransfer,
       timeout,
       {},
       [=](const Client& c) { return c.RemoteFileReadChunk(bg, t, "d1", "/x", 0).err; }},
      {"BeginFileUpload",
       rule::kTransfer,
       timeout,
       {},
       [=](const Client& c) { return c.BeginFileUpload(bg, t, "d1", "/up", 1, false).err; }},
      {"UploadFileChunk",
       rule::kTransfer,
       timeout,
       {},
       [=](const Client& c) {
         return c.UploadFileChunk(bg, t, "d1", "tr-0", 0, base::AsBytes("x"));
       }},
      {"CommitFileUpload",
       rule::kTransfer,
       timeout,
       {},
       [=](const Client& c) {
         return c.CommitFileUpload(bg, t, "d1", "tr-0", std::string(64, 'a'));
       }},
      {"CancelFileUpload",
       rule::kTransfer,
       timeout,
       {},
       [=](const Client& c) { return c.CancelFileUpload(bg, t, "d1", "tr-0"); }},
      {"DownloadFile",
       rule::kTransfer,
       timeout,
       {},
       [=](const Client& c) {
         nullWriter w;
         return c.DownloadFile(bg, t, "d1", "/x", &w, 100, nullptr).err;
       }},
      {"UploadFile",
       rule::kTransfer,
       timeout,
       {},
       [=](const Client& c) {
         stringSource src;
         src.s = "abc";
         return c.UploadFile(bg, t, "d1", "/up", 3, false, &src, nullptr);
       }},
  };
}

// The state behind the fake's own answers that the operations read.
void prepare(FakeService& svc) { svc.files["/x"] = "hello"; }

TEST(EveryOperationTest, SucceedsAgainstTheFake) {
  SetViewerOpener(nullptr);
  for (const auto& op : allOps()) {
    FakeService svc(FakeService::Mode::kHTTPS);
    prepare(svc);
    // Steps of a transfer the fake did not begin answer as if it had.
    const std::string name = op.name;
    if (name == "UploadFileChunk" || name == "CommitFileUpload" || name == "CancelFileUpload") {
      svc.Set("POST", "/v1/remote/devices/d1/files", {.body = R"({"ok":true})"});
    }
    base::Error err = op.run(clientFor(svc));
    if (op.success) {
      EXPECT_TRUE(base::Is(err, op.success)) << op.name << ": " << err.Message();
    } else {
      EXPECT_FALSE(err) << op.name << ": " << err.Message();
    }
  }
}

// One test per operation, so the waits for the held answers run side by side.
class HeldAnswerTest : public ::testing::TestWithParam<size_t> {};

TEST_P(HeldAnswerTest, EndsInTheTimeOut) {
  const anyOp op = allOps().at(GetParam());
  // A fake of its own: a held answer keeps one of its workers until it stops.
  FakeService svc(FakeService::Mode::kHTTPS);
  svc.SetAll({.delay = kLongDelay});
  base::Error err = op.run(clientFor(svc, kShortTimeout));
  EXPECT_TRUE(base::Is(err, op.on_timeout)) << op.name << ": " << err.Message();
  EXPECT_GE(svc.Hits(), 1u) << op.name;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, HeldAnswerTest,
                         ::testing::Range<size_t>(0, allOps().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(allOps().at(info.param).name);
                         });

TEST(EveryOperationTest, RedirectsByTheOperationsRule) {
  SetViewerOpener(nullptr);
  for (const auto& op : allOps()) {
    FakeService svc(FakeService::Mode::kHTTPS);
    prepare(svc);
    // The first request is sent back to its own target once; the repeat gets the fake's answer.
    svc.SetAll({.redirect_self = true, .redirect_status = 307, .times = 1});
    if (op.redirects == rule::kTransfer) {
      svc.Set("POST", "/v1/remote/devices/d1/files",
              {.redirect_self = true, .redirect_status = 307});
    }
    base::Error err = op.run(clientFor(svc));
    auto reqs = svc.Requests();
    switch (op.redirects) {
      case rule::kFollows:
        if (op.success) {
          EXPECT_TRUE(base::Is(err, op.success)) << op.name << ": " << err.Message();
        } else {
          EXPECT_FALSE(err) << op.name << ": " << err.Message();
        }
        ASSERT_GE(reqs.size(), 2u) << op.name;
        EXPECT_EQ(reqs[1].target, reqs[0].target) << op.name;
        EXPECT_EQ(reqs[1].method, reqs[0].method) << op.name;
        EXPECT_EQ(reqs[1].body, reqs[0].body) << op.name;
        EXPECT_EQ(reqs[1].Header("Authorization"), reqs[0].Header("Authorization")) << op.name;
        break;
      case rule::kAccount:
        EXPECT_TRUE(base::Is(err, ErrUnexpectedResponse)) << op.name << ": " << err.Message();
        EXPECT_EQ(reqs.size(), 1u) << op.name;
        break;
      case rule::kTransfer:
        EXPECT_EQ(err.Message(), "remote file request failed (307)") << op.name;
        EXPECT_EQ(reqs.size(), 1u) << op.name;
        break;
      case rule::kPassword:
        EXPECT_EQ(err.Message(), "device password verification returned HTTP 307") << op.name;
        EXPECT_EQ(reqs.size(), 1u) << op.name;
        break;
    }
  }
}

// What an answer that never ends gives each operation: the error its Part gives for an
// unusable answer, after reading no more than its cap. Operations missing here fail with
// ErrAnswerTooLarge (the bearer core's 4 MiB).
const std::map<std::string, base::Error>& endlessErrors() {
  static const std::map<std::string, base::Error> m = {
      {"Register", ErrUnexpectedResponse},
      {"Login", ErrUnexpectedResponse},
      {"SendCode", ErrUnexpectedResponse},
      {"ConfirmCode", ErrUnexpectedResponse},
      {"StartLink", ErrUnexpectedResponse},
      {"PollLink", ErrUnexpectedResponse},
      {"ShowLink", ErrUnexpectedResponse},
      {"DecideLink", ErrUnexpectedResponse},
      {"RemoveDevice", {}},  // the fake's 204 answers have no body to read
      {"RequestScreenRetry", {}},
      {"RemoteScreen", base::ErrJsonSyntax},
      {"ReadScreenStream", ErrMultipart},
      {"EndScreenSession", base::ErrJsonSyntax},
      {"RemoteInput", base::ErrJsonSyntax},
      {"OpenDatagramVideo", base::ErrJsonSyntax},
      {"UnlockDevice", base::ErrJsonSyntax},
      {"RemoteFileReadChunk", ErrFileResponseTooLarge},
      {"BeginFileUpload", ErrFileResponseTooLarge},
      {"UploadFileChunk", ErrFileResponseTooLarge},
      {"CommitFileUpload", ErrFileResponseTooLarge},
      {"CancelFileUpload", ErrFileResponseTooLarge},
      {"DownloadFile", ErrFileResponseTooLarge},
      {"UploadFile", ErrFileResponseTooLarge},
  };
  return m;
}

// The largest buffer the kernel lets a TCP socket grow to, in one direction ("tcp_rmem" or
// "tcp_wmem"): the last of the three figures.
size_t tcpBufferMost(const char* name) {
  std::ifstream f(std::string("/proc/sys/net/ipv4/") + name);
  size_t least = 0, initial = 0, most = 0;
  if (!(f >> least >> initial >> most)) return 8 << 20;
  return most;
}

// The most the fake may have sent of an endless answer once the client stopped reading: what
// any operation reads (the screen's 24 MiB at most), what the two sockets can hold by the
// kernel's limits, and a little for the transport's own buffers.
size_t mostTaken() {
  return kScreenLimit + tcpBufferMost("tcp_rmem") + tcpBufferMost("tcp_wmem") + (1 << 20);
}

// The most memory this process has held so far, in KiB.
long peakKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST(EveryOperationTest, EndlessAnswerIsCutAtTheCap) {
  SetViewerOpener(nullptr);
  long before = peakKB();
  for (bool redirected : {false, true}) {
    for (const auto& op : allOps()) {
      if (redirected && op.redirects != rule::kFollows) continue;
      FakeService svc(FakeService::Mode::kHTTPS);
      prepare(svc);
      if (redirected) {
        // The first answer sends the client on, with its method, to a body that never ends.
        svc.SetAll({.redirect = "/api/v1/endless", .redirect_status = 307, .times = 1});
        for (const char* m : {"GET", "POST", "DELETE"}) {
          svc.Set(m, "/v1/endless", {.status = 200, .endless = true});
        }
      } else {
        svc.SetAll({.endless = true});
      }
      base::Error err = op.run(clientFor(svc, std::chrono::seconds(20)));
      auto it = endlessErrors().find(op.name);
      base::Error want = it == endlessErrors().end() ? ErrAnswerTooLarge : it->second;
      if (redirected) {
        // The endless target answers 200 with a JSON body.
        if (!want) want = ErrAnswerTooLarge;
        if (std::string(op.name) == "ReadScreenStream") want = ErrNoScreenStreaming;
      }
      std::string where = std::string(op.name) + (redirected ? " (redirected)" : "");
      if (want) {
        EXPECT_TRUE(base::Is(err, want)) << where << ": " << err.Message();
      } else {
        EXPECT_FALSE(err) << where << ": " << err.Message();
      }
      EXPECT_LT(svc.EndlessBytes(), mostTaken()) << where;
    }
  }
  // The screen's 24 MiB answer is the largest held at once, with the fake's own buffers.
  if (!testsupport::kSanitized) {
    EXPECT_LT(peakKB() - before, 160 * 1024);
  }
  RecordProperty("peak_growth_kib", int(peakKB() - before));
}

}  // namespace
}  // namespace api
