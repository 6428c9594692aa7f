// The remote tools' parts that need no connection: target addresses, command lines and their
// notes, the paced writer on a fake clock, the viewer's record readers and the input pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/attended/extras/tools.h"
#include "base/bytes.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

// Everything written, as one byte string.
class recorder final : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView data) override {
    std::lock_guard<std::mutex> l(mu);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return data.size();
  }
  std::mutex mu;
  base::Bytes bytes;
};

class failingWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView) override { return {size_t(0), err}; }
  base::Error err = base::NewError("disk full");
};

class memReader final : public base::Reader {
 public:
  explicit memReader(base::Bytes b) : b_(std::move(b)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (buf.empty()) return size_t(0);
    if (at_ >= b_.size()) return base::ErrEOF;
    size_t n = std::min(buf.size(), b_.size() - at_);
    std::copy_n(b_.begin() + long(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  base::Bytes b_;
  size_t at_ = 0;
};

struct rec {
  uint8_t kind;
  std::string body;
};

base::Bytes frames(const std::vector<rec>& recs) {
  recorder w;
  for (const auto& r : recs) EXPECT_FALSE(record(w, r.kind, {base::AsBytes(r.body)}));
  return w.bytes;
}

std::vector<rec> parse(const base::Bytes& bytes) {
  memReader r(bytes);
  std::vector<rec> out;
  for (;;) {
    auto [v, err] = readRecord(r, maxRecordLength);
    if (err) break;
    out.push_back({v.kind, std::string(base::AsString(v.body))});
  }
  return out;
}

std::string exitBody(int32_t code) {
  std::string b(4, '\0');
  base::PutI32(reinterpret_cast<uint8_t*>(b.data()), code);
  return b;
}

TEST(ServiceAddress, NormalFormsAndRefusals) {
  struct row {
    std::string in;
    std::string out;  // "" for refused
  };
  std::vector<row> rows = {
      {"8080", "127.0.0.1:8080"},
      {" :22 \t", "127.0.0.1:22"},
      {"[::1]:5432", "[::1]:5432"},
      {"db.local:5432", "db.local:5432"},
      {"10.0.0.2:65535", "10.0.0.2:65535"},
      {"host:080", "host:080"},  // the port keeps its text
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80"},
      {std::string(253, 'h') + ":1", std::string(253, 'h') + ":1"},
      {"0", ""},
      {"65536", ""},
      {"x:abc", ""},
      {"x:", ""},
      {"x:-1", ""},
      {"x:+80", ""},
      {"a/b:80", ""},
      {"a\\b:80", ""},
      {"a b:80", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"[::1]x:80", ""},
      {"a:b:80", ""},
      {"[a]:b]:80", ""},
      {"a]:80", ""},
      {"", ""},
      {std::string(254, 'h') + ":1", ""},
      {std::string("db\0x:80", 7), ""},  // a NUL would cut the name before it is resolved
      {"db\n:80", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto [out, err] = ServiceAddress(r.in);
    if (r.out.empty()) {
      EXPECT_TRUE(err.Same(ErrInvalidDesktopData)) << out;
      EXPECT_EQ(err.Message(), "invalid desktop data");
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out, r.out);
    }
  }
}

TEST(CommandLine, UsableLines) {
  struct row {
    const char* what;
    std::string line;
    bool ok;
  };
  std::vector<row> rows = {
      {"plain", "ls -l", true},
      {"262144 bytes", std::string(maxCommandLine, 'a'), true},
      {"262145 bytes", std::string(maxCommandLine + 1, 'a'), false},
      {"empty", "", false},
      {"a NUL", std::string("ls\0x", 4), false},
      {"invalid UTF-8", "echo \xff", false},
      {"an encoded surrogate", "echo \xed\xa0\x80", false},
      {"cut short", "echo \xc3", false},
      {"UTF-8 and a replacement character", "echo \xc3\xa9 \xef\xbf\xbd", true},
      {"line breaks", "a\nb\r\nc", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(usableCommandLine(r.line), r.ok);
  }
}

TEST(CommandLine, TheNoteShowsControlCharactersVisibly) {
  struct row {
    std::string line, shown;
  };
  std::vector<row> rows = {
      {"ls -l /tmp", "ls -l /tmp"},
      {"true\nrm -rf ~", "true\\nrm -rf ~"},
      {"a\tb\r\n", "a\\tb\\r\\n"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"x\x7fy\x01", "x\\x7fy\\x01"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},  // other text unchanged
      {"a\xc2\x85z", "a\\u0085z"},                               // C1 next line
      {"ls \xe2\x80\xae#gpj.exe", "ls \\u202e#gpj.exe"},         // right-to-left override
      {"a\xe2\x80\xa8z", "a\\u2028z"},                           // line separator
      {"a\\nb", "a\\nb"},                                        // a backslash stays
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(visibleLine(r.line), r.shown);
  }
}

// The paced writer and the pacer on one fake clock.
struct pacedFixture {
  base::FakeClock clock;
  filePacer pace{[] { return std::pair{20ms, 50ms}; }, clock};  // the rate stays 8 MiB/s
  recorder out;
  std::mutex mu;
  pacedWriter w{base::Background(), out, pace, toolData, mu, clock};

  // Writes n bytes. A write expected to wait on the pacer sleeps on the clock, which is then
  // moved on by `advance`; a write that sleeps unexpectedly fails the test.
  void write(size_t n, base::Duration advance = {}) {
    std::string data(n, 'x');
    std::atomic<bool> done{false};
    base::Error err;
    std::thread t([&] {
      err = w.Write(base::AsBytes(data)).err;
      done = true;
    });
    if (advance > base::Duration{}) {
      EXPECT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(advance);
    } else {
      for (int i = 0; i < 2000 && !done; i++) {
        if (clock.Sleepers() > 0) {
          ADD_FAILURE() << "the write waited on the pacer";
          clock.Advance(1s);
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    t.join();
    EXPECT_FALSE(err) << err.Message();
  }
  // Time the pacer has booked beyond now: zero when nothing was booked since.
  base::Duration booked() { return pace.next(clock.Now(), 0); }
  std::vector<size_t> sizes() {
    std::vector<size_t> s;
    for (const auto& r : parse(out.bytes)) s.push_back(r.body.size());
    out.bytes.clear();
    return s;
  }
};

// What the pacer books for n bytes at 8 MiB/s.
base::Duration bookedFor(size_t n) {
  return std::chrono::nanoseconds(int64_t(double(n) / pacerStartRate * 1000000000.0));
}

TEST(PacedWriter, PiecesAndTheBurstWindow) {
  {
    SCOPED_TRACE("40000 bytes: two records, both through the pacer");
    pacedFixture f;
    // The first piece is booked and goes at once; the second waits until the first's time
    // has passed, and is booked too.
    f.write(40000, bookedFor(32768));
    EXPECT_EQ(f.sizes(), (std::vector<size_t>{32768, 7232}));
    EXPECT_EQ(f.booked(), bookedFor(7232));
  }
  {
    SCOPED_TRACE("10000 and 6000 bytes in one window, then 1000");
    pacedFixture f;
    f.write(10000);
    f.clock.Advance(50ms);
    f.write(6000);
    EXPECT_EQ(f.sizes(), (std::vector<size_t>{10000, 6000}));
    EXPECT_EQ(f.booked(), 0ms);  // 16000 bytes went out without the pacer
    f.write(1000);
    EXPECT_EQ(f.sizes(), (std::vector<size_t>{1000}));
    EXPECT_EQ(f.booked(), bookedFor(1000));  // 17000 in the window: this one was paced
  }
  {
    SCOPED_TRACE("a new window after 100 ms");
    pacedFixture f;
    f.write(16384);
    f.clock.Advance(101ms);
    f.write(16384);
    EXPECT_EQ(f.booked(), 0ms);
    f.clock.Advance(100ms);  // exactly 100 ms: still the same window
    f.write(1);
    EXPECT_EQ(f.booked(), bookedFor(1));
  }
}

TEST(PacedWriter, ErrorsReturnWhatWentOut) {
  base::FakeClock clock;
  filePacer pace({}, clock);
  std::mutex mu;
  failingWriter bad;
  pacedWriter w(base::Background(), bad, pace, toolStderr, mu, clock);
  auto [n, err] = w.Write(base::AsBytes(std::string(100, 'e')));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.Same(bad.err));
  // A pacer wait that ends with the context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  recorder out;
  pacedWriter paced(ctx, out, pace, toolData, mu, clock);
  auto [m, perr] = paced.Write(base::AsBytes(std::string(40000, 'o')));
  EXPECT_EQ(m, 0u);
  EXPECT_TRUE(base::Is(perr, base::ErrCanceled)) << perr.Message();
  EXPECT_TRUE(out.bytes.empty());
}

TEST(TerminalOutput, RecordsBecomeBytesUntilTheExitCode) {
  base::Bytes in = frames({
      {toolData, "hello "},
      {toolData, ""},                 // no zero-byte read: the reader goes on
      {9, "unknown kind"},            // skipped
      {toolExit, std::string(3, 0)},  // not 4 bytes: skipped
      {toolData, "world"},
      {toolExit, exitBody(-7)},
      {toolData, "after the end"},
  });
  memReader r(in);
  terminalOutput out;
  std::string got;
  uint8_t buf[4];
  EXPECT_FALSE(out.code().second);
  for (;;) {
    auto [n, err] = out.read(r, buf);
    got.append(reinterpret_cast<char*>(buf), n);
    if (err) {
      EXPECT_TRUE(err.Same(base::ErrEOF));
      EXPECT_EQ(n, 0u);
      break;
    }
    EXPECT_GT(n, 0u);
  }
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(out.code(), (std::pair<int32_t, bool>{-7, true}));
  EXPECT_TRUE(out.read(r, buf).err.Same(base::ErrEOF));  // and on every later read
}

TEST(TerminalOutput, StreamAndFrameErrorsComeBack) {
  struct row {
    const char* what;
    base::Bytes in;
    base::Error want;
  };
  base::Bytes big(4);
  base::PutU32(big.data(), terminalReadLimit + 1);
  base::Bytes cut = frames({{toolData, "abc"}});
  cut.pop_back();
  std::vector<row> rows = {
      {"the end without an exit code", frames({{toolData, "x"}}), base::ErrEOF},
      {"a record over 65536 bytes", big, ErrInvalidDesktopData},
      {"an empty frame", base::Bytes{0, 0, 0, 0}, ErrInvalidDesktopData},
      {"cut short", cut, base::ErrUnexpectedEOF},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    memReader in(r.in);
    terminalOutput out;
    uint8_t buf[64];
    base::Error err;
    while (!err) err = out.read(in, buf).err;
    EXPECT_TRUE(err.Same(r.want)) << err.Message();
    EXPECT_FALSE(out.code().second);
  }
  // The largest record that is read.
  memReader in(frames({{toolData, std::string(terminalReadLimit - 1, 'z')}}));
  terminalOutput out;
  base::Bytes buf(70000);
  EXPECT_EQ(out.read(in, buf).value, terminalReadLimit - 1);
}

// A terminal for terminalInput: what reached it, in order, and how much it takes at once.
struct fakeTerminal {
  std::string log;  // keystrokes as they are, a resize as "[cols x rows]"
  size_t (*takes)(size_t call, size_t offered) = nullptr;
  size_t calls = 0;
  bool gone = false;
  terminalInput::sink sink() {
    return {
        .tryWrite =
            [this](base::ByteView b) {
              size_t k = std::min(takes(calls++, b.size()), b.size());
              log.append(reinterpret_cast<const char*>(b.data()), k);
              return k;
            },
        .write =
            [this](base::ByteView b) {
              if (gone) return false;
              log.append(reinterpret_cast<const char*>(b.data()), b.size());
              return true;
            },
        .resize =
            [this](int cols, int rows) {
              log += "[" + std::to_string(cols) + " x " + std::to_string(rows) + "]";
            },
    };
  }
};

std::string resizeBody(int cols, int rows) {
  std::string b(4, '\0');
  base::PutU16(reinterpret_cast<uint8_t*>(b.data()), uint16_t(cols));
  base::PutU16(reinterpret_cast<uint8_t*>(b.data()) + 2, uint16_t(rows));
  return b;
}

// However the stream's bytes arrive (a piece at a time, a record cut anywhere, several pieces
// queued while the task is busy) and whatever the terminal takes at once, the keystrokes and
// resizes reach it once each and in their order.
TEST(TerminalInput, KeystrokesArriveInOrderHoweverTheBytesCome) {
  // Keystrokes that look like a record: cut after its header, the rest must not pass for one.
  base::Bytes inner = frames({{toolData, "zz"}});
  std::string nested(inner.begin(), inner.end());
  base::Bytes in = frames({
      {toolData, "a"},
      {toolData, "bc"},
      {toolData, ""},
      {toolResize, resizeBody(100, 30)},
      {toolData, "def"},
      {9, "unknown kind"},              // skipped
      {toolResize, std::string(3, 0)},  // not 4 bytes: skipped
      {toolData, std::string(300, 'g')},
      {toolData, "h"},
      {toolResize, resizeBody(2, 1)},
      {toolData, "ij"},
      {toolData, nested},
  });
  std::string want = "abc[100 x 30]def" + std::string(300, 'g') + "h[2 x 1]ij" + nested;
  struct terminalCase {
    const char* name;
    size_t (*takes)(size_t call, size_t offered);
  };
  const terminalCase terminals[] = {
      {"takes everything", [](size_t, size_t n) { return n; }},
      {"takes nothing", [](size_t, size_t) { return size_t(0); }},
      {"takes one byte a time", [](size_t, size_t n) { return std::min<size_t>(n, 1); }},
      {"takes every other time", [](size_t call, size_t n) { return call % 2 ? n : 0; }},
  };
  for (const auto& tc : terminals) {
    std::vector<size_t> pieces = {64, in.size()};
    for (size_t piece = 1; piece <= 16; piece++) pieces.push_back(piece);
    for (size_t piece : pieces) {
      for (int queued : {0, 3}) {  // every queued-th piece waits for the task (0: none)
        SCOPED_TRACE(std::string(tc.name) + ", pieces of " + std::to_string(piece) +
                     (queued ? ", some queued" : ""));
        fakeTerminal term;
        term.takes = tc.takes;
        terminalInput keys(term.sink());
        size_t n = 0;
        for (size_t at = 0; at < in.size(); at += piece, n++) {
          base::ByteView b = base::ByteView(in).subspan(at, std::min(piece, in.size() - at));
          size_t k = (queued && n % queued == 0) ? 0 : keys.take(b);
          ASSERT_LE(k, b.size());
          if (k < b.size()) {
            ASSERT_FALSE(keys.feed(b.subspan(k)));
          }
        }
        EXPECT_EQ(term.log, want);
      }
    }
  }
}

TEST(TerminalInput, FramingFaultsAndAGoneTerminal) {
  base::Bytes big(4);
  base::PutU32(big.data(), terminalReadLimit + 1);
  struct row {
    const char* what;
    base::Bytes after;  // what follows a first keystroke record
    base::Error want;
  };
  std::vector<row> rows = {
      {"a record over 65536 bytes", big, ErrInvalidDesktopData},
      {"an empty frame", base::Bytes{0, 0, 0, 0}, ErrInvalidDesktopData},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    base::Bytes in = frames({{toolData, "k"}});
    in.insert(in.end(), r.after.begin(), r.after.end());
    fakeTerminal term;
    term.takes = [](size_t, size_t n) { return n; };
    terminalInput keys(term.sink());
    size_t k = keys.take(in);
    EXPECT_EQ(k, in.size() - r.after.size());  // the fault is left for the task
    EXPECT_TRUE(keys.feed(base::ByteView(in).subspan(k)).Same(r.want));
    EXPECT_EQ(term.log, "k");
  }
  // A terminal that has gone ends the reading.
  fakeTerminal term;
  term.takes = [](size_t, size_t) { return size_t(0); };
  term.gone = true;
  terminalInput keys(term.sink());
  base::Bytes in = frames({{toolData, "x"}});
  EXPECT_EQ(keys.take(in), 0u);
  EXPECT_TRUE(keys.feed(in).Same(base::ErrClosed));
}

TEST(CommandOutput, RecordsGoToTheirWriters) {
  base::Bytes in = frames({{toolData, "out1 "},
                           {toolStderr, "err1"},
                           {toolData, ""},
                           {7, "skipped"},
                           {toolExit, "no"},
                           {toolData, "out2"},
                           {toolExit, exitBody(3)},
                           {toolData, "never read"}});
  {
    memReader r(in);
    recorder out, errs;
    auto [code, err] = readCommandOutput(r, &out, &errs);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(code, 3);
    EXPECT_EQ(base::AsString(out.bytes), "out1 out2");
    EXPECT_EQ(base::AsString(errs.bytes), "err1");
  }
  {
    SCOPED_TRACE("no writers");
    memReader r(in);
    EXPECT_EQ(readCommandOutput(r, nullptr, nullptr).value, 3);
  }
  {
    SCOPED_TRACE("a failing writer stops the reading");
    memReader r(in);
    failingWriter bad;
    recorder out;
    auto [code, err] = readCommandOutput(r, &out, &bad);
    EXPECT_TRUE(err.Same(bad.err));
    EXPECT_EQ(base::AsString(out.bytes), "out1 ");
  }
  {
    SCOPED_TRACE("the end before the exit code");
    memReader r(frames({{toolData, "x"}}));
    EXPECT_TRUE(readCommandOutput(r, nullptr, nullptr).err.Same(base::ErrEOF));
  }
}

TEST(InputPipe, WritesWaitForTheReader) {
  inputPipe p;
  std::atomic<bool> written{false};
  std::thread w([&] {
    auto [n, err] = p.write(base::AsBytes("abcdef"));
    EXPECT_EQ(n, 6u);
    EXPECT_FALSE(err);
    written = true;
    p.closeWrite();
  });
  uint8_t buf[4];
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(written.load());  // nothing taken yet
  EXPECT_EQ(p.reader().Read(buf).value, 4u);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(written.load());  // two bytes still offered
  EXPECT_EQ(p.reader().Read(buf).value, 2u);
  w.join();
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(p.reader().Read(buf).err.Same(base::ErrEOF));

  // Closing the reading end fails a waiting write with what was taken, and later writes.
  inputPipe q;
  std::thread w2([&] {
    auto [n, err] = q.write(base::AsBytes("abcdef"));
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(err.Same(base::ErrClosed));
  });
  EXPECT_EQ(q.reader().Read(buf).value, 4u);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(q.reader().Close());
  EXPECT_FALSE(q.reader().Close());  // a second close is fine
  w2.join();
  EXPECT_TRUE(q.write(base::AsBytes("x")).err.Same(base::ErrClosed));
  EXPECT_TRUE(q.reader().Read(buf).err.Same(base::ErrClosed));
}

}  // namespace
}  // namespace attended
