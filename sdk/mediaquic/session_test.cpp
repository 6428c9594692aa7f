// The viewer against the fake media endpoint on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "sdk/mediaquic/mediaquic.h"
#include "tests/fakes/media.h"

namespace mediaquic {
namespace {

using namespace std::chrono_literals;
using fakes::MediaEndpoint;

// Checks the parsing of tickets and certificate texts, then plays frames from the fake endpoint
// into a viewer and compares the bytes it reads. The viewer tests build their endpoint from
// options(), whose ticket matches the one given to OpenViewer, so a refusal test starts from a
// working setup and changes one thing. The stream opens with initialisation bytes, 64 of 0x49 by
// default, and a test must read or expect these before the first frame. FrameBytes gives the same
// bytes for the same number and size, so expected data is computed again rather than stored.
Ticket ticket() {
  Ticket t;
  for (size_t i = 0; i < t.size(); i++) t[i] = uint8_t(i + 1);
  return t;
}

fakes::MediaOptions options() {
  fakes::MediaOptions o;
  o.ticket = ticket();
  return o;
}

// Reads exactly n bytes.
base::Bytes readN(ReadCloser& r, size_t n) {
  base::Bytes out(n);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  // After a failure the buffer still comes back, and the caller's comparison runs on it.
  EXPECT_FALSE(base::ReadFull(r, out)) << n;
  return out;
}

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ParseTicket, Lengths) {
  std::string good(64, 'a');
  auto [t, err] = ParseTicket(good);
  ASSERT_FALSE(err);
  // 64 hex digits make 32 bytes, so index 31 is the last one: the whole text was decoded.
  EXPECT_EQ(t[31], 0xaa);
  EXPECT_TRUE(base::Is(ParseTicket(std::string(63, 'a')).err, ErrInvalidTicket));
  EXPECT_TRUE(base::Is(ParseTicket(std::string(65, 'a')).err, ErrInvalidTicket));
  EXPECT_TRUE(base::Is(ParseTicket("").err, ErrInvalidTicket));
  std::string bad = good;
  // The length stays at 64, so the length check passes and the hex decoder's own error has to come
  // through.
  bad[10] = 'g';
  auto e = ParseTicket(bad).err;
  EXPECT_TRUE(base::Is(e, base::ErrHex)) << e.Message();
}

TEST(Trust, CertificateTexts) {
  EXPECT_TRUE(Trust("").value.trusted.empty());
  // 6145 is not a multiple of four, so this text is not proper base64 either; the expected error
  // shows that the size is judged first.
  EXPECT_TRUE(base::Is(Trust(std::string(6145, 'A')).err, ErrCertificateTooLarge));
  EXPECT_TRUE(base::Is(Trust("not base64!").err, base::ErrBase64));
  // Proper base64 whose 100 bytes form no certificate: the failure comes after the decoding.
  EXPECT_TRUE(Trust(base::Base64Encode(base::Bytes(100, 1))).err);
  MediaEndpoint ep(options());
  auto [t, err] = Trust(ep.CertificateText());
  ASSERT_FALSE(err);
  EXPECT_EQ(t.trusted.size(), 1u);
}

TEST(Viewer, FramesInOrderWithRecoveryAndResync) {
  MediaEndpoint ep(options());
  auto [v, err] = OpenViewer(base::Background(), ep.Endpoint(), ep.CertificateText(), ticket());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(ep.WaitViewer());
  EXPECT_EQ(readN(*v, 64), base::Bytes(64, 0x49));

  // Each frame has its own size, 5001 bytes for frame 1 and 5010 for frame 10, so a missing or
  // swapped frame also shifts the bytes after it.
  auto bytes = [](uint32_t n) { return MediaEndpoint::FrameBytes(n, 5000 + n); };
  // The function returns true for a chunk that gets through. Recovery chunks (r) pass here, and
  // only data chunk 2 is dropped.
  fakes::MediaPath oneLost{[](uint16_t i, bool r) { return r || i != 2; }};
  // Two data chunks are gone, more than the recovery can make up for.
  fakes::MediaPath twoLost{[](uint16_t i, bool r) { return r || (i != 1 && i != 4); }};
  fakes::MediaPath shuffled;
  shuffled.reorder = true;
  ep.Send(1, bytes(1), true);
  ep.Send(2, bytes(2), false, oneLost);                           // rebuilt from the recovery chunk
  ep.Send(3, bytes(3), false, shuffled);                          // reordered datagrams
  ep.Send(4, bytes(4), false, twoLost);                           // stays incomplete
  for (uint32_t n = 5; n <= 8; n++) ep.Send(n, bytes(n), false);  // 8 forces the jump
  ep.Send(9, bytes(9), true);  // the next key frame resynchronises
  ep.Send(10, bytes(10), false);
  EXPECT_EQ(readN(*v, bytes(1).size() + bytes(2).size() + bytes(3).size()),
            cat({bytes(1), bytes(2), bytes(3)}));
  // The bytes right after frame 3 must be frame 9: nothing of 4 to 8 may reach the reader, not
  // even 5 to 8, which arrived whole behind the gap.
  EXPECT_EQ(readN(*v, bytes(9).size() + bytes(10).size()), cat({bytes(9), bytes(10)}));

  // A read that ends with the connection reports its cause; an empty read never fails.
  ASSERT_FALSE(v->Close());
  uint8_t one;
  auto r = v->Read(base::MutableByteView(&one, 1));
  EXPECT_TRUE(r.err);
  auto empty = v->Read(base::MutableByteView());
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.value, 0u);
}

TEST(Viewer, ASlowReaderLosesAtMostTheQueue) {
  MediaEndpoint ep(options());
  auto [v, err] = OpenViewer(base::Background(), ep.Endpoint(), ep.CertificateText(), ticket());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(ep.WaitViewer());
  // Key frames at 1 and 11: 1 to 5 fill the queue, 6 finds it full (all dropped, skipping
  // until 11), 11 to 15 fill it again.
  ep.Play(1, 15, 10, 1200, {}, 0ms);
  // Nobody reads during this pause, so all 15 frames meet a queue that is not being emptied.
  std::this_thread::sleep_for(500ms);
  // The initialisation bytes take none of the five places and survive the drop: 64 + 5 * 1200 =
  // 6064 bytes are expected.
  base::Bytes want(64, 0x49);
  for (uint32_t n = 11; n <= 15; n++) {
    auto b = MediaEndpoint::FrameBytes(n, 1200);
    want.insert(want.end(), b.begin(), b.end());
  }
  EXPECT_EQ(readN(*v, want.size()), want);
  // Nothing else is waiting: the next read waits for the next frame.
  ep.Play(16, 1, 1, 1200, {}, 0ms);
  // A frame left over from 1 to 10 would come out here instead of 16.
  EXPECT_EQ(readN(*v, 1200), MediaEndpoint::FrameBytes(16, 1200));
}

TEST(Viewer, HandshakeAndInitialisationRefusals) {
  {
    MediaEndpoint ep(options());
    Ticket wrong = ticket();
    // One flipped bit, 1 becoming 0 in the first byte, is enough for a refusal.
    wrong[0] ^= 1;
    auto err = OpenViewer(base::Background(), ep.Endpoint(), ep.CertificateText(), wrong).err;
    EXPECT_TRUE(base::Is(err, ErrHandshakeRejected)) << err.Message();
    // The ticket did reach the endpoint, and the viewer did not try again after the refusal.
    EXPECT_EQ(ep.TicketsSeen(), 1);
  }
  {
    fakes::MediaOptions o = options();
    o.datagrams = false;
    MediaEndpoint ep(o);
    auto err = OpenViewer(base::Background(), ep.Endpoint(), ep.CertificateText(), ticket()).err;
    EXPECT_TRUE(base::Is(err, ErrHandshakeRejected)) << err.Message();
  }
  // One below and one above the accepted sizes; the next loop shows that the bounds themselves, 16
  // and 1048576 (1024 * 1024), go in.
  for (uint32_t n : {15u, 1048577u}) {
    fakes::MediaOptions o = options();
    o.initLength = n;
    MediaEndpoint ep(o);
    auto err = OpenViewer(base::Background(), ep.Endpoint(), ep.CertificateText(), ticket()).err;
    EXPECT_TRUE(base::Is(err, ErrInvalidInitSize)) << n << ": " << err.Message();
  }
  for (size_t n : {16u, 1048576u}) {
    fakes::MediaOptions o = options();
    o.init = base::Bytes(n, 0x42);
    MediaEndpoint ep(o);
    auto [v, err] = OpenViewer(base::Background(), ep.Endpoint(), ep.CertificateText(), ticket());
    ASSERT_FALSE(err) << n << ": " << err.Message();
    EXPECT_EQ(readN(*v, n), base::Bytes(n, 0x42));
  }
  // No port, no host, a port that is no number, and too many colons.
  for (std::string bad : {"127.0.0.1", ":4433", "127.0.0.1:x", "a:b:c"}) {
    EXPECT_TRUE(base::Is(OpenViewer(base::Background(), bad, "", ticket()).err, ErrInvalidEndpoint))
        << bad;
  }
  // Another certificate than the endpoint's: the handshake fails.
  MediaEndpoint ep(options()), other(options());
  EXPECT_TRUE(OpenViewer(base::Background(), ep.Endpoint(), other.CertificateText(), ticket()).err);
}

TEST(Viewer, TheCallersContextEndsTheStream) {
  MediaEndpoint ep(options());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [v, err] = OpenViewer(ctx, ep.Endpoint(), ep.CertificateText(), ticket());
  ASSERT_FALSE(err) << err.Message();
  // Takes everything the endpoint has sent, so the Read below has nothing to return and is still
  // waiting when the cancel comes.
  EXPECT_EQ(readN(*v, 64).size(), 64u);
  // The init capture copies cancel: a structured binding cannot be captured by its plain name
  // before C++20.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  uint8_t b[16];
  auto r = v->Read(b);
  t.join();
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace mediaquic
