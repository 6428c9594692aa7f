/*
 * Checks the framing functions against in-memory streams, and duplex against real pipes and
 * threads. The framing tests send output into a writeLog, count its writes, then join them and
 * read the bytes back through a bytesReader, so writer and reader are tested against each other as
 * well as against fixed sizes. The duplex tests block a half on a pipe read or on its context, and
 * check which result comes back and that both halves have returned by then.
 */
#include "agent/attended/framing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace attended {
namespace {

using base::Bytes;
using base::ByteView;

// Records every write separately, so tests can count writes.
class writeLog final : public base::Writer {
 public:
  // Accepts the whole buffer every time, so the number of entries in writes is the number of
  // writes the tested code chose to make.
  base::Result<size_t> Write(ByteView data) override {
    writes.emplace_back(data.begin(), data.end());
    return data.size();
  }
  Bytes all() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<Bytes> writes;
};

class bytesReader final : public base::Reader {
 public:
  explicit bytesReader(Bytes b) : b_(std::move(b)) {}
  // Reports the end only on a call that finds no bytes left; a call that finds some returns what
  // there is, even if buf is larger. This lets the tests tell an end between frames from an end
  // inside one.
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (pos_ == b_.size()) return base::Result<size_t>(base::ErrEOF);
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::copy_n(b_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  // Bytes consumed so far, used to show where a rejected read stopped.
  size_t pos() const { return pos_; }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

// The announced length n and the number of payload bytes that follow are separate, so a test can
// build a frame that promises more than it holds.
Bytes frame(uint32_t n, size_t payload) {
  Bytes b = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  b.resize(4 + payload, 0x5a);
  return b;
}

TEST(Packet, LengthBounds) {
  struct {
    const char* name;
    uint32_t n;
    uint32_t limit;
    bool ok;
  } cases[] = {
      {"zero", 0, 10, false},
      {"one", 1, 10, true},
      {"at limit", 10, 10, true},
      {"one past limit", 11, 10, false},
      {"huge", 0xffffffff, 4096, false},
  };
  for (const auto& c : cases) {
    // Rejected cases carry the header only. If packet went on to the body, the result would be a
    // stream error instead of ErrInvalidDesktopData.
    bytesReader r(frame(c.n, c.ok ? c.n : 0));
    auto [payload, err] = packet(r, c.limit);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(payload.size(), c.n) << c.name;
    } else {
      EXPECT_TRUE(base::Is(err, ErrInvalidDesktopData)) << c.name;
      EXPECT_EQ(r.pos(), 4u) << c.name << ": nothing read past the length";
    }
  }
}

TEST(Packet, StreamErrorsPassThrough) {
  // An end before the first header byte is a plain ErrEOF, which a caller can take as the end
  // between frames. Once part of a header or body has arrived, the same end becomes
  // ErrUnexpectedEOF.
  bytesReader empty(Bytes{});
  EXPECT_TRUE(base::Is(packet(empty, 10).err, base::ErrEOF));
  bytesReader shortHeader(Bytes{0, 0});
  EXPECT_TRUE(base::Is(packet(shortHeader, 10).err, base::ErrUnexpectedEOF));
  // The header announces 5 bytes and only 2 follow.
  bytesReader shortBody(frame(5, 2));
  auto [payload, err] = packet(shortBody, 10);
  EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF));
}

TEST(Send, WritesAndLimits) {
  // The head counts towards both the limit and the one-write threshold, hence the "- 3" in the
  // body sizes below. With 8192 bytes in total, the first write has 4 + 3 = 7 bytes and the second
  // the 8189 of the body.
  Bytes head(3, 'h');
  struct {
    const char* name;
    size_t body;
    int64_t limit;
    bool ok;
    size_t writes;
  } cases[] = {
      {"8191 bytes in one write", 8191 - 3, 1 << 20, true, 1},
      {"8192 bytes in two writes", 8192 - 3, 1 << 20, true, 2},
      {"at limit", 97, 100, true, 1},
      {"over limit", 98, 100, false, 0},
  };
  for (const auto& c : cases) {
    writeLog w;
    Bytes body(c.body, 'b');
    base::Error err = send(w, head, body, c.limit);
    EXPECT_EQ(!err, c.ok) << c.name;
    EXPECT_EQ(w.writes.size(), c.writes) << c.name;
    if (c.ok) {
      bytesReader r(w.all());
      auto [payload, rerr] = packet(r, uint32_t(c.limit));
      ASSERT_FALSE(rerr) << c.name;
      Bytes want = head;
      want.insert(want.end(), body.begin(), body.end());
      EXPECT_EQ(payload, want) << c.name;
    } else {
      EXPECT_TRUE(base::Is(err, ErrInvalidDesktopData)) << c.name;
    }
  }
  writeLog w;
  // An empty payload would be a frame of length zero, which packet refuses, so send refuses it
  // before writing.
  EXPECT_TRUE(base::Is(send(w, {}, {}, 100), ErrInvalidDesktopData));
  EXPECT_TRUE(w.writes.empty());
}

TEST(Record, EmptyRecordIsFiveBytes) {
  writeLog w;
  ASSERT_FALSE(record(w, 7));
  ASSERT_EQ(w.writes.size(), 1u);
  // The length is 1 because it counts the kind byte but not its own four bytes.
  EXPECT_EQ(w.writes[0], (Bytes{0, 0, 0, 1, 7}));

  bytesReader r(w.all());
  auto [rec, err] = readRecord(r, 16);
  ASSERT_FALSE(err);
  EXPECT_EQ(rec.kind, 7);
  EXPECT_TRUE(rec.body.empty());
}

TEST(Record, GatheringAndLargeParts) {
  Bytes a(100, 'a'), b(5000, 'b'), c(10, 'c');
  writeLog w;
  ASSERT_FALSE(record(w, 3, {a, b, c}));
  // header+a gathered, b written alone, c gathered again.
  ASSERT_EQ(w.writes.size(), 3u);
  // 4 length bytes, 1 kind byte and the 100 bytes of a.
  EXPECT_EQ(w.writes[0].size(), 105u);
  EXPECT_EQ(w.writes[1].size(), 5000u);
  EXPECT_EQ(w.writes[2].size(), 10u);

  bytesReader r(w.all());
  auto [rec, err] = readRecord(r, 1 << 20);
  ASSERT_FALSE(err);
  EXPECT_EQ(rec.kind, 3);
  // 100 + 5000 + 10: the body leaves out the kind byte, and the split into writes does not show on
  // the reading side.
  ASSERT_EQ(rec.body.size(), 5110u);
  EXPECT_EQ(rec.body[0], 'a');
  EXPECT_EQ(rec.body[100], 'b');
  EXPECT_EQ(rec.body[5109], 'c');

  writeLog small;
  // 5 + 100 + 10 = 115 bytes stay below the gathering size, so several small parts still cost one
  // write.
  ASSERT_FALSE(record(small, 1, {a, c}));
  EXPECT_EQ(small.writes.size(), 1u);
}

TEST(Record, EightMiBBound) {
  // The kind byte uses one byte of the limit, so the largest body is 8388607 bytes and a body of
  // maxRecordLength is one too many.
  Bytes atLimit(maxRecordLength - 1);
  writeLog w;
  EXPECT_FALSE(record(w, 1, {atLimit}));
  Bytes over(maxRecordLength);
  writeLog w2;
  EXPECT_TRUE(base::Is(record(w2, 1, {over}), ErrInvalidDesktopData));
  EXPECT_TRUE(w2.writes.empty());
}

TEST(MediaNames, Tests) {
  // The row with a doubled suffix loses only one of them, and the remainder no longer equals the
  // delta name. The live test compares only the beginning, so a suffix does not matter there, and
  // a name shorter than the live name fails on its size.
  struct {
    std::string name;
    bool live, delta, vp9;
  } cases[] = {
      {"orvu-attended/3+vp9", true, false, false},
      {"orvu-attended/3+vp9+scram-sha256-plus", true, false, false},
      {"orvu-attended/2+vp9", false, false, true},
      {"orvu-attended/2+vp9+either+login+scram-sha256-plus", false, false, true},
      {"orvu-attended/2+delta1+login+scram-sha256-plus", false, true, false},
      {"orvu-attended/2+delta1+scram-sha256-plus+scram-sha256-plus", false, false, false},
      {"orvu-attended/2", false, false, false},
      {"orvu-attended/3", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLiveName(c.name), c.live) << c.name;
    EXPECT_EQ(usesDelta(c.name), c.delta) << c.name;
    EXPECT_EQ(selectedVideoName(c.name), c.vp9) << c.name;
  }
}

// A pipe end that also tells a media name.
class namedStream final : public SessionStream, public mediaNamer {
 public:
  namedStream(std::shared_ptr<base::PipeEnd> p, std::string name)
      : p_(std::move(p)), name_(std::move(name)) {}
  base::Result<size_t> Read(base::MutableByteView b) override { return p_->Read(b); }
  base::Result<size_t> Write(ByteView b) override { return p_->Write(b); }
  base::Error SetDeadline(base::TimePoint t) override { return p_->SetDeadline(t); }
  base::Error SetReadDeadline(base::TimePoint t) override { return p_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::TimePoint t) override { return p_->SetWriteDeadline(t); }
  base::Error Close() override { return p_->Close(); }
  std::string mediaName() override { return name_; }

 private:
  std::shared_ptr<base::PipeEnd> p_;
  std::string name_;
};

// Leaves out mediaNamer on purpose: the dynamic_cast in isLive then gives null, and the stream
// counts as not live.
class plainPipe final : public SessionStream {
 public:
  explicit plainPipe(std::shared_ptr<base::PipeEnd> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(base::MutableByteView b) override { return p_->Read(b); }
  base::Result<size_t> Write(ByteView b) override { return p_->Write(b); }
  base::Error SetDeadline(base::TimePoint t) override { return p_->SetDeadline(t); }
  base::Error SetReadDeadline(base::TimePoint t) override { return p_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::TimePoint t) override { return p_->SetWriteDeadline(t); }
  base::Error Close() override { return p_->Close(); }

 private:
  std::shared_ptr<base::PipeEnd> p_;
};

TEST(MediaNames, StreamWithoutNameIsNotLive) {
  auto [a, b] = base::Pipe();
  // isLive receives a SessionStream reference; the cast across to mediaNamer works because the
  // object's class derives from both.
  namedStream live(a, "orvu-attended/3+vp9+scram-sha256-plus");
  plainPipe plain(b);
  EXPECT_TRUE(isLive(live));
  EXPECT_FALSE(isLive(plain));
}

TEST(Duplex, WriterFirstReleasesBlockedReader) {
  auto [a, b] = base::Pipe();
  std::atomic<bool> readerReturned{false};
  // A plain variable is enough although the reader thread writes it, because duplex waits for both
  // halves before the test reads it.
  base::Error readerErr;
  base::Error err = duplex(
      base::Background(), a.get(),
      [&](const base::Context&) {
        uint8_t buf[8];
        readerErr = a->Read(buf).err;  // nothing ever arrives
        readerReturned = true;
        return readerErr;
      },
      [&](const base::Context&) { return base::Error(); });
  // The writer's success came first and is the result; the timeout that the reader reports
  // afterwards is dropped.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(readerReturned) << "duplex returned before the reader half";
  // The timeout shows that the reader was released by the deadline duplex set, since its function
  // ignores the context.
  EXPECT_TRUE(readerErr.Timeout()) << readerErr.Message();
}

TEST(Duplex, FirstErrorWins) {
  auto [a, b] = base::Pipe();
  const base::Error boom = base::NewError("boom");
  base::Error err = duplex(
      base::Background(), a.get(), [&](const base::Context&) { return boom; },
      [&](const base::Context& ctx) {
        // Returns only once duplex cancels the child context, as the background context does not
        // end by itself. That makes "boom" the first result every time.
        ctx.Wait();
        return base::NewError("later");
      });
  EXPECT_TRUE(base::Is(err, boom));
}

TEST(Duplex, ContextEndReturnsItsErrorAfterBothHalves) {
  auto [a, b] = base::Pipe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> returned{0};
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  base::Error err = duplex(
      ctx, a.get(),
      [&](const base::Context&) {
        uint8_t buf[8];
        auto r = a->Read(buf);
        ++returned;
        return r.err;
      },
      [&](const base::Context& c) {
        // This half may report success before duplex notices that ctx has ended. The result is
        // still ErrCanceled, because duplex tests ctx again after taking a first result.
        c.Wait();
        ++returned;
        return base::Error();
      });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  // Both increments come before the halves return, so a count of 2 shows that duplex waited for
  // the blocked read as well.
  EXPECT_EQ(returned.load(), 2);
}

}  // namespace
}  // namespace attended
