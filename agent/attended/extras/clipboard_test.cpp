// Clipboard sharing over a real QUIC connection on loopback, on in-memory clipboards: the
// first sync, no echo, ignored records, what is never sent, the access test.
#include "agent/attended/extras/clipboard.h"

#include "agent/attended/extras/chat.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/attended/extras/services.h"
#include "agent/attended/framing.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live.h"
#include "platform/fake/clipboard.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using platform::FakeClipboard;
using testing::extrasLink;

Clip text(std::string t) {
  Clip c;
  c.Text = std::move(t);
  return c;
}

Clip png(size_t size, uint8_t fill = 7) {
  Clip c;
  c.PNG.assign(size, fill);
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::copy(sig, sig + std::min<size_t>(8, size), c.PNG.begin());
  return c;
}

// Both sides of one clipboard session on in-memory clipboards.
struct boards {
  std::shared_ptr<FakeClipboard> host = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeClipboard> viewer = std::make_shared<FakeClipboard>();
  std::atomic<bool> hostAllowed{true}, viewerAllowed{true};
  std::atomic<int> settled{0};
  std::unique_ptr<extrasLink> link;
  std::thread sync;
  base::Error result;

  void start() {
    auto h = std::make_shared<ClipboardAccess>();
    h->Board = host;
    h->Allowed = [this] { return hostAllowed.load(); };
    h->Settled = [this] { settled++; };
    Extras e;
    e.Clipboard = h;
    link = std::make_unique<extrasLink>(e);
    ClipboardAccess v;
    v.Board = viewer;
    v.Allowed = [this] { return viewerAllowed.load(); };
    sync = std::thread([this, v] { result = shareClipboard(link->files.link(), v); });
  }
  ~boards() {
    if (link) link->stop();
    if (sync.joinable()) sync.join();
  }
};

// Lets a few polls of both sides pass.
void polls(int n = 3) { std::this_thread::sleep_for(n * clipboardPoll + 100ms); }

TEST(ClipboardSync, FirstSyncAndNoEcho) {
  boards b;
  b.viewer->Copy(text("viewer's own"));
  b.host->Copy(text("host's old"));
  b.start();
  ASSERT_FALSE(b.link->pair.err) << b.link->pair.err.Message();
  // On connecting, the viewer's content goes over once; the host's stays until it changes.
  ASSERT_TRUE(testing::eventually([&] { return b.host->Content() == text("viewer's own"); }));
  polls();
  EXPECT_EQ(b.host->Writes(), 1);
  EXPECT_EQ(b.viewer->Writes(), 0) << "the applied text is not sent back";
  EXPECT_EQ(b.viewer->Content(), text("viewer's own"));
  EXPECT_EQ(b.settled, 0) << "the host's clipboard has not changed on its own";

  // Both ways, text and images; the receiver never sends them back.
  b.host->Copy(text("from the host"));
  ASSERT_TRUE(testing::eventually([&] { return b.viewer->Content() == text("from the host"); }));
  EXPECT_GT(b.settled, 0);
  b.viewer->Copy(png(300000));  // leaves in pieces of 64 KiB
  ASSERT_TRUE(testing::eventually([&] { return b.host->Content() == png(300000); }));
  polls();
  EXPECT_EQ(b.host->Writes(), 2);
  EXPECT_EQ(b.viewer->Writes(), 1);
  // Copying the same content again sends nothing.
  b.viewer->Copy(png(300000));
  polls();
  EXPECT_EQ(b.host->Writes(), 2);
}

TEST(ClipboardSync, WhatIsNeverSent) {
  boards b;
  b.start();
  ASSERT_FALSE(b.link->pair.err) << b.link->pair.err.Message();
  polls(1);
  b.host->Copy(text("password"), /*secret=*/true);
  b.host->Copy(text("file:///etc/passwd"), false, /*files=*/true);
  b.host->Copy(png(8388608));  // 8 MiB
  polls();
  EXPECT_EQ(b.viewer->Writes(), 0);
  // While sharing is not allowed a change is consumed, and not sent later.
  b.hostAllowed = false;
  b.host->Copy(text("not now"));
  polls();
  b.hostAllowed = true;
  polls();
  EXPECT_EQ(b.viewer->Writes(), 0);
  // The largest image that is shared.
  b.host->Copy(png(8388607));
  ASSERT_TRUE(testing::eventually([&] { return b.viewer->Writes() == 1; }));
  EXPECT_EQ(b.viewer->Content().PNG.size(), 8388607u);
  // Received content is dropped while the receiving side does not allow it, and when its
  // clipboard refuses the write.
  b.viewerAllowed = false;
  b.host->Copy(text("dropped"));
  polls();
  b.viewerAllowed = true;
  b.viewer->Refuse(true);
  b.host->Copy(text("refused"));
  polls();
  b.viewer->Refuse(false);
  EXPECT_EQ(b.viewer->Writes(), 1);
  b.host->Copy(text("at last"));
  ASSERT_TRUE(testing::eventually([&] { return b.viewer->Content() == text("at last"); }));
}

TEST(ClipboardSync, InvalidRecordsAreIgnored) {
  auto host = std::make_shared<FakeClipboard>();
  auto access = std::make_shared<ClipboardAccess>();
  access->Board = host;
  Extras e;
  e.Clipboard = access;
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto s = l.open({.op = "clipboard"});
  ASSERT_TRUE(s);
  auto [a, err] = hearAnswer(*s);
  ASSERT_FALSE(err);
  EXPECT_EQ(a.error, "");
  ASSERT_FALSE(record(*s, clipText, {}));
  ASSERT_FALSE(record(*s, clipText, {base::AsBytes("not \xc3\x28 UTF-8")}));
  ASSERT_FALSE(record(*s, clipPNG, {base::AsBytes("GIF89a")}));
  ASSERT_FALSE(record(*s, clipPNG, {base::AsBytes("\x89PN")}));
  ASSERT_FALSE(record(*s, 3, {base::AsBytes("kind three")}));
  ASSERT_FALSE(record(*s, clipText, {base::AsBytes("valid")}));
  ASSERT_TRUE(testing::eventually([&] { return host->Writes() == 1; }));
  EXPECT_EQ(host->Content(), text("valid"));
  // The host's current content was never sent: only its changes are.
  host->Copy(text("changed"));
  auto [rec, rerr] = readRecord(*s, clipboardReadLimit);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(rec.kind, clipText);
  EXPECT_EQ(base::AsString(rec.body), "changed");
}

TEST(ClipboardSync, OfferedOnlyWithABoard) {
  auto noBoard = std::make_shared<ClipboardAccess>();
  Extras e;
  e.Clipboard = noBoard;
  e.Chat = NewChat(nullptr);
  Extras offer;
  Hello hello;
  ASSERT_TRUE(offerExtras(e, true, {}, offer, hello));
  EXPECT_EQ(hello.Clipboard, 0);
  EXPECT_EQ(hello.Chat, 1);
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto s = l.open({.op = "clipboard"});
  ASSERT_TRUE(s);
  EXPECT_EQ(hearAnswer(*s).value.error, "failed");
  EXPECT_TRUE(testing::endsGracefully(*s));
  // With a board it is announced, joined with the session's test.
  auto withBoard = std::make_shared<ClipboardAccess>();
  withBoard->Board = std::make_shared<FakeClipboard>();
  e.Clipboard = withBoard;
  bool session = false;
  Hello h2;
  ASSERT_TRUE(offerExtras(
      e, true, [&] { return session; }, offer, h2));
  EXPECT_EQ(h2.Clipboard, 1);
  EXPECT_FALSE(offer.Clipboard->Allowed());
  session = true;
  EXPECT_TRUE(offer.Clipboard->Allowed());
  // A view-only session offers chat alone.
  Hello h3;
  ASSERT_TRUE(offerExtras(e, false, {}, offer, h3));
  EXPECT_EQ(h3.Clipboard, 0);
  EXPECT_EQ(h3.Chat, 1);
}

}  // namespace
}  // namespace attended
