/*
 * Plays the host against a running controlLive over a pipe. The fixture starts the viewer half on
 * a task of its own; the tests send it records or input events and check what it writes back, what
 * its callbacks count or how it ends. The first wish has to be read before other records, since
 * the viewer writes it first. Holds run on a fake clock, while reads on the host end have a real
 * 20 s deadline, so a silent viewer fails the read instead of hanging it.
 */
#include "agent/attended/live/viewer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/attended/testing/live.h"
#include "agent/attended/testing/vp9.h"
#include "base/bytes.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::sessionPipe;
using testing::task;

// VP9 frames of a flat picture: a key frame, then inter frames.
struct frames {
  vpxEncoder enc{9, 1};
  base::Bytes planes;
  int w, h;
  frames(int w, int h) : w(w), h(h) { planes.assign(size_t(w) * h * 3 / 2, 128); }
  // Encodes the same grey picture each time, with an encoder that lives on between calls so that
  // later frames can build on the first. The bytes are copied because the encoder writes its next
  // frame into the same buffer.
  base::Bytes next(bool* key) {
    rawPicture p;
    p.w = w;
    p.h = h;
    p.y = base::ByteView(planes.data(), size_t(w) * h);
    // Interleaved chroma: half as many bytes as the luma plane in rows of the same width, so w and
    // h must be even.
    p.uv = base::ByteView(planes.data() + size_t(w) * h, size_t(w) * h / 2);
    p.yRow = p.cRow = w;
    auto [f, err] = enc.encode(p, 500, 4, 50, 16ms);
    EXPECT_FALSE(err);
    *key = f.key;
    return base::Bytes(f.bytes.begin(), f.bytes.end());
  }
};

// key, w and h go into the header as given, whatever vp9 really holds; the bad-frame cases rely on
// that.
base::Bytes frameRecord(uint32_t seq, bool key, int w, int h, const base::Bytes& vp9) {
  base::Bytes b(frameHeaderSize);
  putFrameHeader(b.data(), {seq, key, 800, 600, uint16_t(w), uint16_t(h)});
  b.insert(b.end(), vp9.begin(), vp9.end());
  return b;
}

// The viewer half on one end of a pipe; the test plays the host on the other.
struct viewerFixture {
  std::shared_ptr<testing::pipeStream> hostEnd, viewerEnd;
  base::Queue<input::Event> events{64};
  base::Queue<Wish> wishes{4};
  base::FakeClock clock;
  std::atomic<int> delivered{0}, hellos{0}, cursors{0}, pointers{0}, lists{0};
  std::unique_ptr<task> viewer;

  void start() {
    std::tie(hostEnd, viewerEnd) = sessionPipe();
    ViewerOptions o;
    o.Wish = Wish{1280, "motion", true, 0, 0};
    o.Wishes = &wishes;
    o.Hello = [this](const Hello&) { hellos++; };
    o.Cursor = [this](const Cursor&) { cursors++; };
    o.CursorAt = [this](point, bool) { pointers++; };
    o.Screens = [this](const Screens&) { lists++; };
    o.clock = &clock;
    // Copies o, which is gone once start returns.
    viewer = std::make_unique<task>([this, o] {
      return controlLive(
          base::Background(), *viewerEnd, events,
          [this](Frame f) -> base::Error {
            delivered++;
            f.Release();
            return {};
          },
          o);
    });
    (void)hostEnd->SetReadDeadline(base::SteadyClock::now() + 20s);
  }
  ~viewerFixture() {
    if (!viewer) return;
    // Closing the events ends the writer and closing the pipe ends the reader's wait for a record.
    // The task uses this fixture's members, so it has to finish before they are destroyed.
    events.Close();
    (void)hostEnd->Close();
    (void)viewer->wait();
  }
  struct rec {
    uint8_t kind = 0;
    base::Bytes body;
  };
  // Waits for the viewer's next record and copies its body, so that it stays valid after later
  // reads. A failed read gives kind 0 and an empty body.
  rec read() {
    auto [r, err] = readRecord(*hostEnd, liveHostReadLimit);
    EXPECT_FALSE(err) << err.Message();
    if (err) return {};
    return {r.kind, base::Bytes(r.body.begin(), r.body.end())};
  }
  void send(uint8_t kind, const base::Bytes& body) { EXPECT_FALSE(record(*hostEnd, kind, {body})); }
};

TEST(LiveViewer, FirstWishThenFramesAreDecodedAndAcknowledged) {
  viewerFixture f;
  f.start();
  auto w = f.read();
  ASSERT_EQ(w.kind, kindWish);
  EXPECT_EQ(decodeWish(w.body), (Wish{1280, "motion", true, 4096, 0}));  // the limit is always 4096
  frames src(64, 48);
  for (uint32_t seq = 1; seq <= 3; seq++) {
    bool key;
    auto vp9 = src.next(&key);
    f.send(kindFrame, frameRecord(seq, key, 64, 48, vp9));
    auto ack = f.read();
    ASSERT_EQ(ack.kind, kindAck);
    ASSERT_EQ(ack.body.size(), 4u);
    EXPECT_LE(base::GetU32(ack.body.data()), seq);
  }
  EXPECT_TRUE(testing::eventually([&] { return f.delivered == 3; }));
  EXPECT_FALSE(f.viewer->done());
}

TEST(LiveViewer, BadFramesEndTheSession) {
  struct {
    const char* what;
    int firstW;   // 0: no good first frame
    bool keyBit;  // of the frame under test
    int w, h;
  } cases[] = {
      {"first frame without the key bit", 0, false, 64, 48},
      {"size change without the key bit", 64, false, 80, 48},
      {"picture of 15 pixels", 0, true, 15, 48},
      {"picture of 4097 pixels", 0, true, 4097, 48},
  };
  for (auto c : cases) {
    viewerFixture f;
    f.start();
    f.read();
    if (c.firstW) {
      frames src(c.firstW, 48);
      bool key;
      auto vp9 = src.next(&key);
      f.send(kindFrame, frameRecord(1, key, c.firstW, 48, vp9));
      f.read();  // its ack
    }
    // A real 64 x 48 key frame in every case, so the rejection comes from the key bit or the size
    // in the record header.
    frames other(64, 48);
    bool key;
    auto vp9 = other.next(&key);
    f.send(kindFrame, frameRecord(2, c.keyBit, c.w, c.h, vp9));
    EXPECT_TRUE(base::Is(f.viewer->wait(), ErrInvalidDesktopData)) << c.what;
  }
  // Frames that state a size of their own other than the record's, after a good key frame.
  for (auto& vp9 : {testing::intraOnly(16384, 16384), testing::interSized(1024, 1024)}) {
    viewerFixture f;
    f.start();
    f.read();
    frames src(64, 48);
    bool key;
    auto first = src.next(&key);
    f.send(kindFrame, frameRecord(1, key, 64, 48, first));
    f.read();
    // The record states the decoder's current size, so it gets past the reader's own check and is
    // refused by the size comparison in jq_live_decode.
    f.send(kindFrame, frameRecord(2, false, 64, 48, vp9));
    EXPECT_TRUE(base::Is(f.viewer->wait(), ErrInvalidDesktopData));
  }
  // A header and nothing after it.
  viewerFixture f;
  f.start();
  f.read();
  base::Bytes bare(frameHeaderSize);
  putFrameHeader(bare.data(), {1, true, 800, 600, 64, 48});
  // The decoder is handed an empty view, which decode refuses before it calls libvpx.
  f.send(kindFrame, bare);
  EXPECT_TRUE(base::Is(f.viewer->wait(), ErrInvalidDesktopData));
}

TEST(LiveViewer, BadOptionalRecordsAreSkipped) {
  viewerFixture f;
  f.start();
  f.read();
  f.send(kindHello, {'{'});
  f.send(kindCursor, base::Bytes(8, 0));
  f.send(kindPointer, {0, 1, 0, 2});
  f.send(kindScreens, {'[', ']'});
  f.send(9, {1, 2, 3});  // unknown kind
  auto hello = encodeHello({"Host", "macOS"});
  f.send(kindHello, base::Bytes(hello.begin(), hello.end()));
  f.send(kindPointer, {0, 1, 0, 2, 1});
  // Records are handled in order, so once the last pointer record is counted, the bad ones before
  // it have been passed over and the zero counts below are final.
  EXPECT_TRUE(testing::eventually([&] { return f.hellos == 1 && f.pointers == 1; }));
  EXPECT_EQ(f.cursors, 0);
  EXPECT_EQ(f.lists, 0);
  EXPECT_FALSE(f.viewer->done());
}

TEST(LiveViewer, MovesCoalesceAndOtherEventsKeepTheirOrder) {
  viewerFixture f;
  // Queued before start, so the writer finds them together: it keeps replacing the move in hand
  // until it meets the click, which it sends on the next turn.
  for (int i = 0; i < 10; i++) {
    input::Event m;
    m.Action = "move";
    m.X = m.Y = i;
    ASSERT_TRUE(f.events.TrySend(m));
  }
  input::Event click;
  click.Action = "click";
  click.X = 3;
  click.Y = 4;
  ASSERT_TRUE(f.events.TrySend(click));
  f.start();
  ASSERT_EQ(f.read().kind, kindWish);
  auto move = f.read();
  ASSERT_EQ(move.kind, kindPointerInput);
  EXPECT_EQ(move.body[0], 0);                        // move
  EXPECT_EQ(base::GetU16(move.body.data() + 4), 9);  // the last one
  auto c = f.read();
  ASSERT_EQ(c.kind, kindPointerInput);
  EXPECT_EQ(c.body[0], 3);  // click
  EXPECT_EQ(c.body[2], 1);
}

TEST(LiveViewer, PointerInputWaitsWhileTheHostSwitchesDisplays) {
  viewerFixture f;
  f.start();
  ASSERT_EQ(f.read().kind, kindWish);
  // Screen 2 differs from the 0 in the first wish, which starts the hold.
  ASSERT_FALSE(f.wishes.Send(base::Background(), Wish{0, "", false, 0, 2}));
  auto w = f.read();
  ASSERT_EQ(w.kind, kindWish);
  EXPECT_EQ(decodeWish(w.body)->Screen, 2u);
  // Moves and clicks are held back; a release still goes out (last, so that once it is out
  // the viewer has taken the others too).
  for (const char* a : {"move", "click", "up"}) {
    input::Event e;
    e.Action = a;
    e.X = 5;
    ASSERT_FALSE(f.events.Send(base::Background(), e));
  }
  // Had the move or the click been sent, it would be read here first.
  auto up = f.read();
  ASSERT_EQ(up.kind, kindPointerInput);
  EXPECT_EQ(up.body[0], 2);
  // The host's new display list lifts the hold.
  Screens s{{Screen{1, 0, 0, 800, 600, true}, Screen{2, 800, 0, 640, 480, false}}, 2};
  auto list = encodeScreens(s);
  f.send(kindScreens, base::Bytes(list.begin(), list.end()));
  // The reader clears the hold before it calls Screens, so once the count is 1 the next move
  // cannot be dropped.
  ASSERT_TRUE(testing::eventually([&] { return f.lists == 1; }));
  input::Event move;
  move.Action = "move";
  move.X = 7;
  ASSERT_FALSE(f.events.Send(base::Background(), move));
  auto m = f.read();
  ASSERT_EQ(m.kind, kindPointerInput);
  EXPECT_EQ(m.body[0], 0);
  EXPECT_EQ(base::GetU16(m.body.data() + 4), 7);

  // Without a list, the hold ends after 2 s.
  ASSERT_FALSE(f.wishes.Send(base::Background(), Wish{0, "", false, 0, 1}));
  ASSERT_EQ(f.read().kind, kindWish);
  // Advanced only after the wish is read, because the end of the hold is computed before the wish
  // is written. Exactly 2 s is enough: input is held only while the time is below that end.
  f.clock.Advance(2s);
  move.X = 9;
  ASSERT_FALSE(f.events.Send(base::Background(), move));
  auto late = f.read();
  ASSERT_EQ(late.kind, kindPointerInput);
  EXPECT_EQ(base::GetU16(late.body.data() + 4), 9);
}

TEST(LiveViewer, AClosedInputQueueEndsTheSession) {
  viewerFixture f;
  f.start();
  f.read();
  f.events.Close();
  // The writer receives an empty event from the closed queue and returns ErrSessionEnded.
  EXPECT_TRUE(base::Is(f.viewer->wait(), ErrSessionEnded));
}

}  // namespace
}  // namespace attended
