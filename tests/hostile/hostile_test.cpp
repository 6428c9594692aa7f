// The engine attacked from outside, as a hostile peer would: a viewer flooding input records
// and wishes of every extreme size, a peer exhausting streams and datagrams, a host sending
// every live record kind at and past its limits, and a discovery flood while a session runs.
// The attacked end runs in a process of its own (hostile_peer) so that its memory can be read;
// every load is bounded in count and time. The figures are recorded as test properties.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/attended/link/admission.h"
#include "agent/attended/link/discovery.h"
#include "agent/attended/link/lan.h"
#include "agent/attended/live/records.h"
#include "agent/attended/live/vp9.h"
#include "agent/attended/testing/live.h"
#include "agent/attended/testing/vp9.h"
#include "base/bytes.h"
#include "quic/flood.h"
#include "quic/quic.h"
#include "quic/testutil.h"
#include "tests/support/sanitizer.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using quic::testutil::procStatusKB;

// Starts this process's peak memory afresh (the kernel's "clear_refs" 5), so a figure of one
// test is not an earlier test's.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

base::Context timeout(base::Duration d) { return base::WithTimeout(base::Background(), d).first; }

// A hostile_peer process; it ends when this object goes.
class peerProcess {
 public:
  uint16_t port = 0;
  base::Bytes cert;
  std::string certHex;
  bool ok = false;

  explicit peerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), HOSTILE_PEER_PATH);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rv = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rv != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    FILE* f = fdopen(out[0], "r");
    char line[8192];
    while (fgets(line, sizeof(line), f)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (s.rfind("PORT ", 0) == 0) port = uint16_t(std::stoi(s.substr(5)));
      if (s.rfind("CERT ", 0) == 0) {
        certHex = s.substr(5);
        for (size_t i = 0; i + 1 < certHex.size(); i += 2)
          cert.push_back(uint8_t(std::stoi(certHex.substr(i, 2), nullptr, 16)));
        ok = true;
        break;
      }
    }
    fclose(f);
  }
  ~peerProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  long rssKB() const { return procStatusKB(pid_, "VmRSS"); }
  long peakKB() const { return procStatusKB(pid_, "VmHWM"); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A log file the peer appends to, removed with this object.
struct peerLog {
  std::string path;
  peerLog() {
    char tmpl[] = "/tmp/hostile-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path = tmpl;
  }
  ~peerLog() { unlink(path.c_str()); }
  std::vector<std::string> lines() const {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // The first line that starts with prefix, waiting up to limit for it.
  std::optional<std::string> await(const std::string& prefix, base::Duration limit = 20s) const {
    std::optional<std::string> found;
    testing::eventually(
        [&] {
          for (auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) {
              found = l;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
};

quic::Config sessionSettings() {
  quic::Config c = sessionConfig();
  c.maxIdleTimeout = 30s;
  return c;
}

// The viewer's end of a live session, written by the test: a reader that counts what the
// host sends and acknowledges every frame, and records the test writes itself.
class rawViewer {
 public:
  ~rawViewer() { stop(); }

  base::Error open(uint16_t port, const base::Bytes& cert, Wish first = Wish{0, "", true, 0, 0}) {
    auto [dialed, err] = quic::DialAddr(
        timeout(10s), quic::testutil::loopback(port),
        quic::testutil::clientTLS(quic::Certificate{cert, {}}, {std::string(mediaLive)}),
        sessionSettings());
    if (err) return err;
    d_ = dialed;
    auto [s, serr] = d_.conn->OpenStreamSync(timeout(10s));
    if (serr) return serr;
    s_ = std::make_shared<plainStream>(s, d_.conn, std::string(mediaLive));
    first.Limit = 4096;
    if (auto e = send(kindWish, base::AsBytes(encodeWish(first)))) return e;
    reader_ = std::thread([this] { read(); });
    return {};
  }
  base::Error send(uint8_t kind, base::ByteView body) {
    std::lock_guard<std::mutex> l(writeMu_);
    return record(*s_, kind, {body});
  }
  // Waits until n more frames arrived than now; false when they did not within limit.
  bool moreFrames(int n, base::Duration limit = 20s) {
    uint64_t from = frames;
    return testing::eventually([&] { return frames >= from + uint64_t(n) || ended; }, limit) &&
           !ended;
  }
  void stop() {
    if (d_.conn) (void)d_.conn->CloseWithError(0, "end");
    if (reader_.joinable()) reader_.join();
  }
  quic::Connection& conn() { return *d_.conn; }

  std::atomic<uint64_t> frames{0};
  std::atomic<bool> ended{false};
  base::Error readErr;

 private:
  void read() {
    for (;;) {
      auto [rec, err] = readRecord(*s_, liveViewerReadLimit);
      if (err) {
        readErr = err;
        ended = true;
        return;
      }
      if (rec.kind == kindFrame && rec.body.size() >= 4) {
        frames++;
        uint8_t ack[4];
        std::memcpy(ack, rec.body.data(), 4);
        (void)send(kindAck, base::ByteView(ack, 4));
      }
    }
  }
  quic::Dialed d_;
  std::shared_ptr<plainStream> s_;
  std::mutex writeMu_;
  std::thread reader_;
};

base::Bytes pointerRecord(uint8_t action, uint8_t button, uint8_t count, uint8_t mods, uint16_t x,
                          uint16_t y, int16_t dx, int16_t dy) {
  base::Bytes b = {action, button, count, mods};
  base::AppendU16(b, x);
  base::AppendU16(b, y);
  base::AppendU16(b, uint16_t(dx));
  base::AppendU16(b, uint16_t(dy));
  return b;
}

// ---------------------------------------------------------------------------------------------
// A hostile viewer against a host

// Wishes of every extreme the protocol allows, then a million input records of every kind at
// the edges of their fields, as fast as the connection takes them: the host applies all of
// them, keeps sending pictures and stays small; a wish past the limits then ends the session
// with "invalid desktop data", and the host serves the next viewer.
TEST(HostileViewer, InputFloodAndWishesOfEveryExtreme) {
  peerLog log;
  peerProcess host({"host", log.path});
  ASSERT_TRUE(host.ok);
  rawViewer v;
  ASSERT_FALSE(v.open(host.port, host.cert));
  ASSERT_TRUE(v.moreFrames(5));
  long before = host.rssKB();

  int wishes = 0;
  for (int edge : {0, 1, 639, 640, 641, 4095, 4096, 4097, 16384}) {
    for (int limit : {0, 1, 640, 4096, 65536}) {
      for (const char* picture : {"", "saver", "detail", "motion"}) {
        for (uint32_t screen : {0u, 1u, 2u, 3u, 0xffffffffu}) {
          Wish w{edge, picture, (edge & 1) != 0, limit, screen};
          ASSERT_FALSE(v.send(kindWish, base::AsBytes(encodeWish(w))));
          wishes++;
        }
      }
    }
  }
  ASSERT_TRUE(v.moreFrames(5)) << "frames stopped after " << wishes << " wishes";

  // Valid records of every input kind, each reaching the hands once.
  std::vector<std::pair<uint8_t, base::Bytes>> kinds = {
      {kindPointerInput, pointerRecord(0, 0, 0, 15, 65535, 65535, 0, 0)},
      {kindPointerInput, pointerRecord(1, 2, 1, 0, 0, 0, 0, 0)},
      {kindPointerInput, pointerRecord(2, 2, 0, 0, 0, 0, 0, 0)},
      {kindPointerInput, pointerRecord(3, 1, 255, 255, 1, 1, 0, 0)},
      {kindPointerInput, pointerRecord(4, 0, 0, 0, 500, 500, 32767, -32768)},
      {kindPointerInput, pointerRecord(5, 0, 0, 0, 500, 500, -32768, 32767)},
      {kindKeyInput, {0, 15, 0xff, 0xff}},
      {kindKeyInput, {1, 0, 0, 4}},
      {kindKeyInput, {2, 0, 0, 4}},
      {kindKeyInput, {3, 0, 0xf0, 0x9f, 0x98, 0x80}},
      {kindTextInput, base::Bytes(64, 'a')},
  };
  std::string longText(65535 - 1, 'x');
  const uint64_t total = 1000000;
  uint64_t sent = 0;
  auto start = base::SteadyClock::now();
  auto deadline = start + 8s;
  for (; sent < total && base::SteadyClock::now() < deadline; sent++) {
    auto& k = kinds[sent % kinds.size()];
    ASSERT_FALSE(v.send(k.first, k.second)) << "after " << sent;
  }
  // Text records at the host's read limit.
  for (int i = 0; i < 32; i++, sent++) {
    ASSERT_FALSE(v.send(kindTextInput, base::AsBytes(longText)));
  }
  double secs = std::chrono::duration<double>(base::SteadyClock::now() - start).count();
  ASSERT_TRUE(v.moreFrames(5)) << "frames stopped after the input flood";
  long peak = host.peakKB();

  // Past the limits: the session ends with the documented error, after every input record.
  ASSERT_FALSE(v.send(kindWish, base::AsBytes(R"({"edge":16385})")));
  auto end = log.await("END ");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "END invalid desktop data | inputs " + std::to_string(sent));
  v.stop();

  rawViewer next;
  ASSERT_FALSE(next.open(host.port, host.cert));
  EXPECT_TRUE(next.moreFrames(5));
  if (!testsupport::kSanitized) {
    EXPECT_LT(peak - before, 64 * 1024) << "from " << before << " KiB to " << peak << " KiB";
  }
  RecordProperty("wishes", wishes);
  RecordProperty("input_records", int(sent));
  RecordProperty("input_records_per_second", int(double(sent) / secs));
  RecordProperty("host_growth_kib", int(peak - before));
}

// Records the host does not take end the session with "invalid desktop data", each on its
// own session, and the host serves the next viewer after each.
TEST(HostileViewer, MalformedRecordsEndOnlyTheirSession) {
  peerLog log;
  peerProcess host({"host", log.path});
  ASSERT_TRUE(host.ok);
  struct {
    const char* what;
    uint8_t kind;
    base::Bytes body;
  } cases[] = {
      {"acknowledgement of 3 bytes", kindAck, {0, 0, 1}},
      {"wish that is not JSON", kindWish, {'{'}},
      {"wish of an unknown picture mode", kindWish, bytesOf(R"({"picture":"x"})")},
      {"wish with a negative limit", kindWish, bytesOf(R"({"limit":-1})")},
      {"pointer record of 11 bytes", kindPointerInput, base::Bytes(11, 0)},
      {"pointer record with button 3", kindPointerInput, pointerRecord(0, 3, 0, 0, 0, 0, 0, 0)},
      {"key record of 2 bytes", kindKeyInput, {0, 0}},
      {"chord of two characters", kindKeyInput, {3, 0, 'a', 'b'}},
      {"text that is not UTF-8", kindTextInput, {0xff, 0xfe}},
      {"record past the host's read limit", kindTextInput, base::Bytes(liveHostReadLimit, 'a')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t ends = log.lines().size();
    rawViewer v;
    ASSERT_FALSE(v.open(host.port, host.cert));
    ASSERT_TRUE(v.moreFrames(2));
    ASSERT_FALSE(v.send(c.kind, c.body));
    ASSERT_TRUE(testing::eventually([&] { return log.lines().size() > ends; }));
    EXPECT_EQ(log.lines().back().rfind("END invalid desktop data", 0), 0u) << log.lines().back();
  }
  rawViewer last;
  ASSERT_FALSE(last.open(host.port, host.cert));
  EXPECT_TRUE(last.moreFrames(5));
}

// Attacking connections open and reset streams as fast as they can, open every stream they may
// and fill each with data the host never reads, and flood datagrams at the size limit: no
// connection gets more streams than its limit, the host's memory stays bounded, and the
// session on the first connection keeps getting pictures throughout.
TEST(HostileViewer, StreamAndDatagramExhaustion) {
  peerLog log;
  peerProcess host({"host", log.path});
  ASSERT_TRUE(host.ok);
  rawViewer legit;
  ASSERT_FALSE(legit.open(host.port, host.cert));
  ASSERT_TRUE(legit.moreFrames(5));

  // Two attacking connections, each with a session of its own (so the host spends what a
  // session costs before the count starts): one resets streams, the other holds them.
  rawViewer churner, holder;
  ASSERT_FALSE(churner.open(host.port, host.cert));
  ASSERT_FALSE(holder.open(host.port, host.cert));
  ASSERT_TRUE(churner.moreFrames(5) && holder.moreFrames(5));
  long before = host.rssKB();

  int churned = 0;
  auto churnEnd = base::SteadyClock::now() + 2s;
  while (base::SteadyClock::now() < churnEnd && churned < 100000) {
    auto [s, err] = churner.conn().OpenStreamSync(timeout(100ms));
    if (err) break;
    (void)s->Write(base::AsBytes("x"));
    s->CancelWrite(1);
    s->CancelRead(1);
    churned++;
  }
  auto& c = holder.conn();
  std::vector<std::shared_ptr<quic::Stream>> held;
  base::Bytes chunk(64 << 10, 0xaa);
  int opened = 0;
  for (; opened < 100; opened++) {
    auto [s, err] = c.OpenStreamSync(timeout(500ms));
    if (err) break;
    (void)s->SetWriteDeadline(base::SteadyClock::now() + 500ms);
    for (int k = 0; k < 8; k++) {
      if (s->Write(chunk).err) break;  // the host's window is full
    }
    held.push_back(s);
  }
  size_t max = c.MaxDatagramSize();
  ASSERT_GT(max, 1000u);
  base::Bytes d(max, 0x5a);
  uint64_t dgrams = 0;
  auto floodEnd = base::SteadyClock::now() + 2s;
  while (base::SteadyClock::now() < floodEnd) {
    if (!c.SendDatagram(d)) dgrams++;
  }
  EXPECT_TRUE(legit.moreFrames(10)) << "the first session stopped getting pictures";
  long peak = host.peakKB();
  // A stream reset before any of its data reached the host is never opened there, so its
  // credit comes back at once and the churner may open one or two more than the limit; what
  // matters is that the count stays bounded (and the memory below).
  EXPECT_GE(churned, 64);
  EXPECT_LT(churned, 1000) << "streams beyond the limit";
  EXPECT_EQ(opened, 64) << "streams beyond the limit";
  if (!testsupport::kSanitized) {
    EXPECT_LT(peak - before, 64 * 1024) << "from " << before << " KiB to " << peak << " KiB";
  }
  RecordProperty("streams_held", opened);
  RecordProperty("streams_reset", churned);
  RecordProperty("datagrams_offered", int(dgrams));
  RecordProperty("host_growth_kib", int(peak - before));
}

// ---------------------------------------------------------------------------------------------
// A hostile host against a viewer

// The test's own host end: a listener the viewer process connects to.
struct hostileHost {
  quic::Listening l;
  quic::Certificate cert = quic::testutil::makeCert();
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<plainStream> s;
  std::thread drain;
  std::atomic<uint32_t> acked{0};  // the newest frame the viewer acknowledged

  bool listen() {
    auto [listening, err] = quic::ListenAddr(
        quic::testutil::loopback(), quic::testutil::serverTLS(cert, {std::string(mediaLive)}),
        sessionSettings());
    l = listening;
    return !err;
  }
  std::string certHex() const {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (uint8_t b : cert.der) {
      h += d[b >> 4];
      h += d[b & 15];
    }
    return h;
  }
  bool accept() {
    auto [c, err] = l.listener->Accept(timeout(10s));
    if (err) return false;
    conn = c;
    auto [st, serr] = conn->AcceptStream(timeout(10s));
    if (serr) return false;
    s = std::make_shared<plainStream>(st, conn, std::string(mediaLive));
    auto [rec, rerr] = readRecord(*s, liveHostReadLimit);  // the viewer's first wish
    if (rerr || rec.kind != kindWish) return false;
    drain = std::thread([this] {
      for (;;) {
        auto [r, e] = readRecord(*s, liveHostReadLimit);
        if (e) return;
        if (r.kind == kindAck && r.body.size() == 4) acked = base::GetU32(r.body.data());
      }
    });
    return true;
  }
  base::Error send(uint8_t kind, base::ByteView body) { return record(*s, kind, {body}); }
  ~hostileHost() {
    if (conn) (void)conn->CloseWithError(0, "end");
    if (drain.joinable()) drain.join();
  }
};

base::Bytes frameRecord(uint32_t seq, bool key, int w, int h, base::ByteView vp9) {
  base::Bytes b(frameHeaderSize);
  putFrameHeader(b.data(), {seq, key, 800, 600, uint16_t(w), uint16_t(h)});
  b.insert(b.end(), vp9.begin(), vp9.end());
  return b;
}

std::string jsonPadded(std::string head, size_t size) {
  // head is an object without its closing brace; a padding member fills it to size bytes.
  std::string pad = ",\"pad\":\"";
  size_t room = size - head.size() - pad.size() - 2;
  return head + pad + std::string(room, 'p') + "\"}";
}

// Every record kind a host sends, at and past its limits, and floods of the small ones: the
// viewer skips what is malformed, keeps decoding pictures, stays small, and a frame it cannot
// take ends its session with "invalid desktop data".
TEST(HostileHost, EveryRecordKindAtAndPastItsLimits) {
  hostileHost h;
  ASSERT_TRUE(h.listen());
  peerLog log;
  peerProcess viewer(
      {"viewer", std::to_string(h.l.listener->Addr().Port()), h.certHex(), log.path});
  ASSERT_TRUE(viewer.ok);
  ASSERT_TRUE(h.accept());
  long before = viewer.rssKB();

  const size_t most = liveViewerReadLimit - 1;  // the largest body a record carries
  std::string bigName(1 << 20, 'n');
  std::vector<std::pair<uint8_t, base::Bytes>> records = {
      {kindHello, bytesOf(jsonPadded(R"({"name":")" + bigName + "\"", most))},
      {kindHello, base::Bytes(most, '{')},
      {kindCursor, base::Bytes(61440, 0x10)},
      {kindCursor, base::Bytes(61441, 0x10)},
      {kindCursor, base::Bytes(most, 0x10)},
      {kindPointer, base::Bytes(most, 0xff)},
      {kindScreens, base::Bytes(most, '[')},
      {kindScreens, bytesOf(jsonPadded(R"({"shown":1,"all":[)" +
                                           [] {
                                             std::string all;
                                             for (int i = 1; i <= 17; i++) {
                                               if (i > 1) all += ",";
                                               all += "{\"id\":" + std::to_string(i) +
                                                      ",\"w\":16384,\"h\":16384}";
                                             }
                                             return all;
                                           }() +
                                           "]",
                                       4096))},
      {0, base::Bytes(most, 0)},
      {200, base::Bytes(most, 0)},
  };
  for (auto& [kind, body] : records) ASSERT_FALSE(h.send(kind, body)) << int(kind);
  // Floods of the small kinds.
  base::Bytes pointer = pointerBody(65535, 65535, true);
  base::Bytes cursor(9, 0x10);
  auto hello = encodeHello({"Host", "macOS"});
  const int flood = 200000;
  for (int i = 0; i < flood; i++) {
    ASSERT_FALSE(h.send(i % 3 == 0   ? kindPointer
                        : i % 3 == 1 ? kindCursor
                                     : kindHello,
                        i % 3 == 0   ? base::ByteView(pointer)
                        : i % 3 == 1 ? base::ByteView(cursor)
                                     : base::AsBytes(hello)));
  }
  // Pictures still decode: a key frame and inter frames of 64 x 48.
  vpxEncoder enc(9, 1);
  base::Bytes planes(64 * 48 * 3 / 2, 128);
  rawPicture p;
  p.w = 64;
  p.h = 48;
  p.y = base::ByteView(planes.data(), 64 * 48);
  p.uv = base::ByteView(planes.data() + 64 * 48, 64 * 24);
  p.yRow = p.cRow = 64;
  for (uint32_t seq = 1; seq <= 30; seq++) {
    auto [f, err] = enc.encode(p, 300, 4, 56, 16ms);
    ASSERT_FALSE(err);
    ASSERT_FALSE(h.send(kindFrame, frameRecord(seq, f.key, 64, 48, f.bytes)));
  }
  ASSERT_TRUE(testing::eventually([&] { return h.acked == 30; })) << h.acked;
  long peak = viewer.peakKB();

  // A frame record at the read limit that is not a frame ends the session.
  base::Bytes junk(most - frameHeaderSize, 0x82);
  ASSERT_FALSE(h.send(kindFrame, frameRecord(31, false, 64, 48, junk)));
  auto end = log.await("END ");
  ASSERT_TRUE(end);
  int floodHellos = 0, floodCursors = 0;
  for (int i = 0; i < flood; i++) {
    floodCursors += i % 3 == 1;
    floodHellos += i % 3 == 2;
  }
  // One valid greeting and one valid cursor among the large records.
  EXPECT_EQ(
      end->rfind("END invalid desktop data | frames 30 hellos " + std::to_string(floodHellos + 1) +
                     " cursors " + std::to_string(floodCursors + 1),
                 0),
      0u)
      << *end;
  if (!testsupport::kSanitized) {
    EXPECT_LT(peak - before, 96 * 1024) << "from " << before << " KiB to " << peak << " KiB";
  }
  RecordProperty("viewer_growth_kib", int(peak - before));
}

// A record longer than the viewer reads, and a key frame stating the largest picture the live
// protocol allows but carrying nothing decodable: each ends the session with "invalid desktop
// data"; the second costs the viewer the decoder's room for that picture, and no more.
TEST(HostileHost, OverlongRecordAndAKeyFrameAtTheLiveLimit) {
  for (bool overlong : {true, false}) {
    SCOPED_TRACE(overlong ? "record past the limit" : "key frame of 4096 x 4096");
    hostileHost h;
    ASSERT_TRUE(h.listen());
    peerLog log;
    peerProcess viewer(
        {"viewer", std::to_string(h.l.listener->Addr().Port()), h.certHex(), log.path});
    ASSERT_TRUE(viewer.ok);
    ASSERT_TRUE(h.accept());
    long before = viewer.rssKB();
    if (overlong) {
      uint8_t len[4];
      base::PutU32(len, liveViewerReadLimit + 1);
      ASSERT_FALSE(h.s->Write(base::ByteView(len, 4)).err);
    } else {
      // The uncompressed header of a key frame stating 4096 x 4096, then nothing that decodes.
      base::Bytes key = testing::frameStart(true, true)
                            .put(0x498342, 24)
                            .put(1, 3)
                            .put(0, 1)
                            .put(4095, 16)
                            .put(4095, 16)
                            .done(4096);
      ASSERT_FALSE(h.send(kindFrame, frameRecord(1, true, 4096, 4096, key)));
    }
    auto end = log.await("END ");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->rfind("END invalid desktop data", 0), 0u) << *end;
    long peak = viewer.peakKB();
    RecordProperty(overlong ? "overlong_growth_kib" : "live_limit_key_growth_kib",
                   int(peak - before));
    if (!testsupport::kSanitized) {
      EXPECT_LT(peak - before, 512 * 1024);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A discovery flood while a session runs

// A hosting attempt on loopback with a session that echoes; while the viewer's session runs,
// one socket floods the discovery port with queries for this device, and another floods the
// session's own port with queries (not QUIC) and Initials. The session keeps echoing, and this
// process stays small.
TEST(HostileNetwork, DiscoveryFloodWhileASessionRuns) {
  const std::string id = "123456789012";
  Network lo = Network::parse("127.0.0.1/8").value();
  auto [disc, derr] = udpSocket::open(0x7F000001, 0);
  ASSERT_FALSE(derr);
  UDPAddr target = disc->local();
  base::Signal ready, running;
  std::atomic<uint16_t> sessionPort{0};
  std::atomic<uint64_t> echoed{0};
  Session hostSide = [&](const base::Context&, SessionStream& stream) -> base::Error {
    uint8_t buf[4096];
    for (;;) {
      auto [n, err] = stream.Read(buf);
      if (err) return {};
      if (auto [m, werr] = stream.Write(base::ByteView(buf, n)); werr) return {};
    }
  };
  Confirm approve = [&](const base::Context&, const std::string&) { return true; };
  base::Error hostErr;
  std::thread host([&] {
    hostErr =
        hostSession(lo, base::Background(), id, disc, [&] { ready.Fire(); }, approve, hostSide, {});
  });
  ready.Wait();

  base::Bytes q = query(id).value;
  quic::testutil::Flooder flooder;
  ASSERT_TRUE(flooder.ok());
  std::atomic<bool> stop{false};
  uint64_t floodSent = 0;
  // Made before the session starts (a QUIC packet does not name the address it goes to).
  auto initials =
      quic::testutil::makeInitials(2000, flooder.addr(), quic::Addr::FromIP("127.0.0.1", 9).value,
                                   passwordExchange{}.protocols());
  std::vector<base::Bytes> queries(2000, q);
  long before = 0, peak = 0;
  Session viewerSide = [&](const base::Context&, SessionStream& stream) -> base::Error {
    auto* c = dynamic_cast<connected*>(&stream);
    if (c && c->connection()) sessionPort = c->connection()->RemoteAddr().Port();
    resetPeak();
    before = procStatusKB(getpid(), "VmRSS");
    running.Fire();
    base::Bytes msg(1024, 0x33), back(1024);
    auto end = base::SteadyClock::now() + 3s;
    while (base::SteadyClock::now() < end) {
      if (auto [n, err] = stream.Write(msg); err) return err;
      if (auto err = base::ReadFull(stream, back)) return err;
      echoed++;
    }
    stop = true;
    peak = procStatusKB(getpid(), "VmHWM");
    return {};
  };
  std::thread flood([&] {
    running.Wait();
    auto discAddr = quic::Addr::FromIP("127.0.0.1", target.port).value;
    auto sessionAddr = quic::Addr::FromIP("127.0.0.1", sessionPort).value;
    while (!stop) {
      floodSent += flooder.send(queries, discAddr);
      floodSent += flooder.send(queries, sessionAddr);
      floodSent += flooder.send(initials, sessionAddr);
    }
  });
  Confirm viewerWait = [](const base::Context&, const std::string&) { return true; };
  base::Error viewerErr = joinSession(lo, base::Background(), target, id, viewerWait, viewerSide,
                                      passwordExchange{}, 30s);
  stop = true;
  running.Fire();
  flood.join();
  host.join();
  EXPECT_FALSE(viewerErr) << viewerErr.Message();
  EXPECT_GT(echoed, 100u);
  EXPECT_GT(floodSent, 10000u);
  if (!testsupport::kSanitized) {
    EXPECT_LT(peak - before, 64 * 1024) << "from " << before << " KiB to " << peak << " KiB";
  }
  RecordProperty("flood_datagrams", int(floodSent));
  RecordProperty("echoes", int(echoed));
  RecordProperty("growth_kib", int(peak - before));
}

}  // namespace
}  // namespace attended
