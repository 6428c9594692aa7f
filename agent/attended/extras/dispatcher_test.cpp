// The host side of the extra streams over a real QUIC connection on loopback: the dispatcher's
// answers, bad requests, the end of the session, and the offer of the live halves.
#include "agent/attended/extras/dispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "agent/attended/extras/tools.h"
#include "agent/attended/extras/transfer.h"
#include "agent/attended/live/host.h"
#include "agent/attended/live/viewer.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live.h"
#include "base/bytes.h"
#include "base/fs.h"
#include "platform/fake/recording_poster.h"
#include "platform/fake/synthetic_capture.h"
#include "platform/input_poster.h"
#include "platform/screen_capture.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::extrasLink;

TEST(Dispatcher, AnswersWhatIsNotOfferedAndEndsGracefully) {
  struct row {
    const char* what;
    bool files;
    bool allowed;
    std::string op;
    std::string word;  // "" for a service that answers
  };
  std::vector<row> rows = {
      {"no files", false, true, "places", "off"},
      {"files not allowed", true, false, "places", "off"},
      {"files not allowed, list", true, false, "list", "off"},
      {"files", true, true, "places", ""},
      {"unknown op with files", true, true, "copy", "failed"},
      {"ops are case-sensitive", true, true, "Places", "failed"},
      {"unknown op without files", false, true, "copy", "off"},
      {"no tools", true, true, "terminal", "tools"},
      {"no tools, command", true, true, "command", "tools"},
      {"no tools, port", false, true, "port", "tools"},
      {"no chat", true, true, "chat", "failed"},
      {"no clipboard", true, true, "clipboard", "failed"},
      {"no sound", true, true, "sound", "failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Extras e;
    if (r.files) e.Files = testing::allowFiles([allowed = r.allowed] { return allowed; });
    extrasLink l(e);
    ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
    auto s = l.open({.op = r.op});
    ASSERT_TRUE(s);
    auto [a, err] = hearAnswer(*s);
    EXPECT_EQ(a.error, r.word);
    if (r.word.empty()) {
      EXPECT_FALSE(a.places.empty());
    }
    EXPECT_TRUE(testing::endsGracefully(*s));
  }
}

TEST(Dispatcher, BadRequestsResetTheStreamWith23AndTheLoopGoesOn) {
  Extras e;
  e.Files = testing::allowFiles();
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto raw = [&](base::ByteView bytes) {
    auto [s, err] = l.pair.viewerConn->OpenStreamSync(l.viewerCtx);
    EXPECT_FALSE(err);
    EXPECT_FALSE(s->Write(bytes).err);
    (void)s->SetReadDeadline(base::SteadyClock::now() + 60s);
    return s;
  };
  // A frame of 1048577 bytes is refused from its length alone.
  uint8_t big[4];
  base::PutU32(big, extraJSONLimit + 1);
  auto oversized = raw(base::ByteView(big, 4));
  EXPECT_EQ(testing::resetCode(*oversized), 23);
  // JSON that does not decode, an empty frame, a request that is no object.
  for (std::string body : {std::string("{\"op\":"), std::string(), std::string("[1]")}) {
    base::Bytes frame(4);
    base::PutU32(frame.data(), uint32_t(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    auto s = raw(frame);
    EXPECT_EQ(testing::resetCode(*s), 23) << body;
  }
  // The stream ends, the session does not: a good request still gets its answer.
  auto s = l.open({.op = "places"});
  auto [a, err] = hearAnswer(*s);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(a.places.empty());
}

// Requests opened all at once reach the host together and are taken from the connection in
// batches: each is served whole on its own stream, whether a task that has just finished takes
// it or a new one, and a second wave larger than the first finds the first wave's tasks
// waiting beside new ones. Files are read back, folders listed, an upload's bytes read
// after its request.
TEST(Dispatcher, RequestsOpenedAtOnceAreEachServedOnTheirOwnStream) {
  std::string dir = base::fs::CreateTemp("", "dispatch-*").value;
  (void)base::fs::Remove(dir);
  ASSERT_FALSE(base::fs::MkdirAll(dir));
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; i++) {
    ASSERT_FALSE(
        base::fs::WriteFile(dir + "/f" + std::to_string(i), std::string(100 + i, 'a' + i)));
  }
  // What the uploads send: 3 bytes, of a time in whole seconds as the requests announce it.
  std::string local = base::fs::CreateTemp("", "dispatch-up-*").value;
  ASSERT_FALSE(base::fs::WriteFile(local, "abc"));
  timespec at[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), at, 0), 0);
  Extras e;
  e.Files = testing::allowFiles();
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  for (int wave : {20, 50}) {
    std::vector<std::pair<int, std::shared_ptr<quic::Stream>>> open;
    for (int i = 0; i < wave; i++) {
      std::string name = "f" + std::to_string(i % kFiles);
      auto info = base::fs::Stat(dir + "/" + name).value;
      fileAsk ask;
      switch (i % 3) {
        case 0:
          ask = {.op = "get",
                 .path = dir,
                 .rel = {name},
                 .size = int64_t(info.size),
                 .modified = info.mtime_ns / 1000000};
          break;
        case 1:
          ask = {.op = "list", .path = dir};
          break;
        default:
          ask = {.op = "put",
                 .path = dir,
                 .rel = {"up" + std::to_string(wave) + "-" + std::to_string(i)},
                 .size = 3,
                 .modified = 1000};
      }
      auto s = l.open(ask);
      ASSERT_TRUE(s) << i;
      open.emplace_back(i, s);
    }
    for (auto& [i, s] : open) {
      auto [first, ferr] = hearAnswer(*s);
      ASSERT_FALSE(ferr) << wave << " " << i << ": " << ferr.Message();
      if (i % 3 == 0) {
        std::string want(size_t(100 + i % kFiles), char('a' + i % kFiles));
        ASSERT_TRUE(first.file) << i;
        EXPECT_EQ(first.file->Size, int64_t(want.size())) << i;
        base::Bytes got(want.size());
        ASSERT_FALSE(base::ReadFull(*s, got)) << i;
        EXPECT_EQ(base::AsString(got), want) << i;
        auto [closing, cerr] = hearAnswer(*s);
        EXPECT_FALSE(cerr) << i;
        EXPECT_EQ(closing.sum.size(), 32u) << i;
      } else if (i % 3 == 1) {
        EXPECT_GE(first.entries.size(), size_t(kFiles)) << i;
      } else {
        auto [up, uerr] = openFile(local);
        ASSERT_FALSE(uerr) << uerr.Message();
        ASSERT_FALSE(sendFile(base::Background(), *s, up.file, up.entry, first.offset, first.sum,
                              nullptr, nullptr));
        (void)s->Close();
        auto [done, derr] = hearAnswer(*s);
        EXPECT_FALSE(derr) << i << ": " << derr.Message();
        EXPECT_FALSE(done.path.empty()) << i;
      }
      EXPECT_TRUE(testing::endsGracefully(*s)) << wave << " " << i;
    }
  }
  (void)base::fs::RemoveAll(dir);
  (void)base::fs::Remove(local);
}

TEST(Dispatcher, ARequestNotSentWithin20sResetsTheStream) {
  extrasLink l(Extras{});
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto [s, err] = l.pair.viewerConn->OpenStreamSync(l.viewerCtx);
  ASSERT_FALSE(err);
  // The host only learns of a stream once bytes arrive: two bytes of a frame header.
  uint8_t half[2] = {0, 0};
  ASSERT_FALSE(s->Write(base::ByteView(half, 2)).err);
  auto start = base::SteadyClock::now();
  (void)s->SetReadDeadline(start + 40s);
  EXPECT_EQ(testing::resetCode(*s), 23);
  auto took = base::SteadyClock::now() - start;
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 30s);
}

TEST(Dispatcher, TheSessionEndResetsEveryOpenStreamWith1) {
  std::string dir = base::fs::CreateTemp("", "dispatch-*").value;
  (void)base::fs::Remove(dir);
  ASSERT_FALSE(base::fs::MkdirAll(dir));
  ASSERT_FALSE(base::fs::WriteFile(dir + "/big", std::string(32 << 20, 'b')));
  auto info = base::fs::Stat(dir + "/big").value;
  Extras e;
  e.Files = testing::allowFiles();
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  // A download nobody reads (held by flow control), an upload whose bytes never come, and a
  // stream whose request never ends.
  auto get = l.open({.op = "get",
                     .path = dir + "/big",
                     .size = int64_t(info.size),
                     .modified = info.mtime_ns / 1000000});
  auto put = l.open({.op = "put", .path = dir, .rel = {"up.bin"}, .size = 1000});
  auto [idle, ierr] = l.pair.viewerConn->OpenStreamSync(l.viewerCtx);
  uint8_t one = 0;
  ASSERT_FALSE(idle->Write(base::ByteView(&one, 1)).err);
  (void)idle->SetReadDeadline(base::SteadyClock::now() + 60s);
  auto [first, ferr] = hearAnswer(*put);  // the host is now waiting for the upload
  ASSERT_FALSE(ferr) << ferr.Message();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(l.loopDone.load());
  l.cancel();
  EXPECT_EQ(testing::resetCode(*get), 1);
  EXPECT_EQ(testing::resetCode(*put), 1);
  EXPECT_EQ(testing::resetCode(*idle), 1);
  l.loop.join();
  EXPECT_TRUE(l.loopDone.load());
  (void)base::fs::RemoveAll(dir);
}

TEST(Dispatcher, AnAnswerOverOneMebibyteIsNotWrittenAndItsStreamIsResetWith23) {
  testing::quicPair pair;
  ASSERT_FALSE(pair.err) << pair.err.Message();
  auto [vs, oerr] = pair.viewerConn->OpenStreamSync(base::Background());
  ASSERT_FALSE(oerr);
  ASSERT_FALSE(sayFile(*vs, fileAsk{.op = "list", .path = "/"}));
  auto [hs, aerr] = pair.hostConn->AcceptStream(base::Background());
  ASSERT_FALSE(aerr);
  fileAsk ask;
  ASSERT_FALSE(hearFile(*hs, ask));
  fileAnswer big;
  big.path = std::string(extraJSONLimit, 'x');
  base::Error err = sayFile(*hs, big);
  EXPECT_TRUE(base::Is(err, ErrInvalidDesktopData));
  endStream(*hs, err);
  (void)vs->SetReadDeadline(base::SteadyClock::now() + 20s);
  base::Bytes buf(16);
  auto [n, rerr] = vs->Read(buf);
  EXPECT_EQ(n, 0u);  // nothing of the answer was written
  const auto* se = base::As<quic::StreamError>(rerr);
  ASSERT_TRUE(se) << rerr.Message();
  EXPECT_TRUE(se->remote);
  EXPECT_EQ(se->code, 23u);
}

TEST(Dispatcher, WithinJoinsThePredicateWithEveryOfferedTest) {
  bool session = true, own = true;
  Extras e;
  e.Files = testing::allowFiles([&] { return own; }, [](const FileNote&) {});
  auto noTest = Extras{};
  noTest.Files = testing::allowFiles();
  Extras w = e.within([&] { return session; });
  Extras w2 = noTest.within([&] { return session; });
  EXPECT_TRUE(w.Files->Allowed());
  EXPECT_TRUE(w2.Files->Allowed());
  EXPECT_TRUE(bool(w.Files->Note));
  own = false;
  EXPECT_FALSE(w.Files->Allowed());
  own = true;
  session = false;
  EXPECT_FALSE(w.Files->Allowed());
  EXPECT_FALSE(w2.Files->Allowed());  // also where the service has no test of its own
  EXPECT_FALSE(w.Tools);              // what was not offered stays absent
  EXPECT_FALSE(Extras{}.within([] { return true; }).Files);
}

// The live halves on the synthetic desktop over QUIC, with services.
struct liveExtras {
  testing::quicPair pair;
  std::shared_ptr<platform::SyntheticCapture> cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, 320, 200, 1}}});
  liveCapture source{cap};
  base::Context ctx;
  base::CancelFunc cancel;
  base::Queue<input::Event> events{16};
  std::mutex mu;
  std::vector<Hello> hellos;
  std::vector<Files> clients;
  std::vector<Tools> tools;
  std::unique_ptr<testing::task> host, viewer;
  bool wantFiles;

  liveExtras(const Extras& extras, bool viewOnly, std::function<bool()> allowed,
             bool wantFiles = true)
      : wantFiles(wantFiles) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    if (pair.err || !source.open()) return;
    liveOptions o;
    o.source = &source;
    if (!viewOnly) {
      o.hands = std::make_shared<handsOf>(
          std::make_shared<input::Hands>(std::make_shared<platform::RecordingPoster>()));
    }
    o.allowed = std::move(allowed);
    o.hello = Hello{"Host", "macOS", viewOnly};
    o.extras = &extras;
    o.speed = 9;
    o.threads = 2;
    ViewerOptions vo;
    vo.Hello = [this](const Hello& h) {
      std::lock_guard<std::mutex> l(mu);
      hellos.push_back(h);
    };
    if (wantFiles) {
      vo.Files = [this](Files f) {
        std::lock_guard<std::mutex> l(mu);
        clients.push_back(f);
      };
    }
    vo.Tools = [this](Tools t) {
      std::lock_guard<std::mutex> l(mu);
      tools.push_back(t);
    };
    viewer = std::make_unique<testing::task>([this, vo] {
      return controlLive(
          ctx, *pair.viewer, events,
          [](Frame f) {
            f.Release();
            return base::Error();
          },
          vo);
    });
    host = std::make_unique<testing::task>([this, o] {
      if (auto err = pair.acceptHost(ctx)) return err;
      return shareLive(ctx, *pair.host, o);
    });
  }
  ~liveExtras() {
    cancel();
    if (viewer) (void)viewer->wait();
    if (host) (void)host->wait();
    source.close();
  }
  // The greeting came and the clients it offers were handed over: the viewer hands them over
  // on its reading task right after reporting the greeting.
  bool greeted() {
    return testing::eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      if (hellos.empty()) return false;
      bool files = hellos[0].Files == 0 || !wantFiles || !clients.empty();
      bool tooled = hellos[0].Tools == 0 || !tools.empty();
      return files && tooled;
    });
  }
};

TEST(LiveExtras, TheOfferFollowsViewOnlyAndThePermissionTest) {
  Extras e;
  e.Files = testing::allowFiles();
  {
    SCOPED_TRACE("view-only");
    liveExtras s(e, true, {});
    ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
    ASSERT_TRUE(s.greeted());
    std::lock_guard<std::mutex> l(s.mu);
    EXPECT_EQ(s.hellos[0].Files, 0);
    EXPECT_EQ(s.hellos[0].Tools + s.hellos[0].Clipboard + s.hellos[0].Sound + s.hellos[0].Chat, 0);
    EXPECT_TRUE(s.clients.empty());
  }
  {
    SCOPED_TRACE("controlling");
    std::atomic<bool> allowed{true};
    liveExtras s(e, false, [&] { return allowed.load(); });
    ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
    ASSERT_TRUE(s.greeted());
    Files f;
    {
      std::lock_guard<std::mutex> l(s.mu);
      EXPECT_EQ(s.hellos[0].Files, 1);
      EXPECT_EQ(s.hellos[0].Tools, 0);  // not offered
      EXPECT_TRUE(s.tools.empty());
      ASSERT_EQ(s.clients.size(), 1u);
      f = s.clients[0];
    }
    auto [places, err] = f.Places(base::Background());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(places.empty());
    // The session's own test is asked on every request.
    allowed = false;
    EXPECT_TRUE(f.Places(base::Background()).err.Same(ErrFilesOff));
    allowed = true;
    // Once the session is over every request ends with "session ended".
    s.cancel();
    (void)s.viewer->wait();
    EXPECT_TRUE(f.Places(base::Background()).err.Same(ErrSessionEnded));
  }
  {
    SCOPED_TRACE("offered, not asked for");
    liveExtras s(e, false, {}, false);
    ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
    ASSERT_TRUE(s.greeted());
    std::lock_guard<std::mutex> l(s.mu);
    EXPECT_EQ(s.hellos[0].Files, 1);
    EXPECT_TRUE(s.clients.empty());
  }
}

TEST(LiveExtras, ToolsAreOfferedAndHandedToTheViewer) {
  Extras e;
  e.Tools = std::make_shared<ToolAccess>();
  {
    SCOPED_TRACE("view-only");
    liveExtras s(e, true, {});
    ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
    ASSERT_TRUE(s.greeted());
    std::lock_guard<std::mutex> l(s.mu);
    EXPECT_EQ(s.hellos[0].Tools, 0);
    EXPECT_TRUE(s.tools.empty());
  }
  std::atomic<bool> allowed{true};
  liveExtras s(e, false, [&] { return allowed.load(); });
  ASSERT_FALSE(s.pair.err) << s.pair.err.Message();
  ASSERT_TRUE(s.greeted());
  Tools t;
  {
    std::lock_guard<std::mutex> l(s.mu);
    EXPECT_EQ(s.hellos[0].Tools, 1);
    EXPECT_EQ(s.hellos[0].Files, 0);
    ASSERT_EQ(s.tools.size(), 1u);
    t = s.tools[0];
  }
  auto [code, err] = t.Run(base::Background(), {.Line = "exit 5"});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(code, 5);
  // The session's permission test is asked before each use.
  allowed = false;
  EXPECT_TRUE(t.Run(base::Background(), {.Line = "true"}).err.Same(ErrToolsOff));
  s.cancel();
  (void)s.viewer->wait();
  EXPECT_TRUE(t.Run(base::Background(), {.Line = "true"}).err.Same(ErrSessionEnded));
}

TEST(LiveExtras, NoOfferWithoutAConnection) {
  // A session stream without a QUIC connection under it: the greeting offers nothing.
  auto cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, 320, 200, 1}}});
  liveCapture source(cap);
  ASSERT_TRUE(source.open());
  auto [hostEnd, viewerEnd] = testing::sessionPipe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Extras e;
  e.Files = testing::allowFiles();
  liveOptions o;
  o.source = &source;
  o.hands = std::make_shared<handsOf>(
      std::make_shared<input::Hands>(std::make_shared<platform::RecordingPoster>()));
  o.hello = Hello{"Host", "macOS", false};
  o.extras = &e;
  o.speed = 9;
  o.threads = 2;
  testing::task host([&] { return shareLive(ctx, *hostEnd, o); });
  (void)viewerEnd->SetReadDeadline(base::SteadyClock::now() + 20s);
  auto [rec, err] = readRecord(*viewerEnd, liveViewerReadLimit);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(rec.kind, kindHello);
  auto h = decodeHello(rec.body);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Files, 0);
  cancel();
  (void)host.wait();
  source.close();
}

}  // namespace
}  // namespace attended
