// The remote tools over a real QUIC connection on loopback: the host's accept loop with the
// tool services on one end, the viewer's Tools client on the other. The host's shell is
// /bin/sh with a home folder of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/attended/extras/tools.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live.h"
#include "agent/terminal/terminal.h"
#include "base/bytes.h"
#include "base/fs.h"
#include "tests/support/env.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace fs = std::filesystem;

// Reads a stream (a terminal or a TCP connection) on a task of its own and keeps all of it.
class collector {
 public:
  explicit collector(base::Reader& r)
      : t_([this, &r] {
          base::Bytes buf(4096);
          for (;;) {
            auto [n, err] = r.Read(buf);
            std::lock_guard<std::mutex> l(mu_);
            text_.append(reinterpret_cast<char*>(buf.data()), n);
            if (err) {
              err_ = err;
              ended_ = true;
              return;
            }
          }
        }) {}
  ~collector() { t_.join(); }
  std::string text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  bool shows(const std::string& s, base::Duration limit = 20s) {
    return eventually([&] { return text().find(s) != std::string::npos; }, limit);
  }
  // Waits for the end of the stream and gives its error.
  base::Error end(base::Duration limit = 20s) {
    if (!eventually([&] { return ended(); }, limit)) return base::NewError("no end");
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }
  bool ended() {
    std::lock_guard<std::mutex> l(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  base::Error err_;
  bool ended_ = false;
  std::thread t_;
};

class stringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView data) override {
    std::lock_guard<std::mutex> l(mu);
    text.append(base::AsString(data));
    return data.size();
  }
  std::mutex mu;
  std::string text;
};

class stringReader final : public base::Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (at_ >= s_.size()) return base::ErrEOF;
    size_t n = std::min(buf.size(), s_.size() - at_);
    std::memcpy(buf.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

// An input that gives nothing until it is let go, then ends.
class heldReader final : public base::Reader {
 public:
  base::Result<size_t> Read(base::MutableByteView) override {
    std::unique_lock<std::mutex> l(mu_);
    reads_++;
    cv_.wait(l, [&] { return free_; });
    return base::ErrEOF;
  }
  void letGo() {
    std::lock_guard<std::mutex> l(mu_);
    free_ = true;
    cv_.notify_all();
  }
  int reads() {
    std::lock_guard<std::mutex> l(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool free_ = false;
  int reads_ = 0;
};

// A TCP service on 127.0.0.1 that runs `serve` for every connection it accepts.
class service {
 public:
  using serveFunc = std::function<void(tcpConn&)>;
  explicit service(serveFunc serve, int port = 0) : serve_(std::move(serve)) {
    auto [l, err] = tcpListener::Listen(port);
    EXPECT_FALSE(err) << err.Message();
    listener_ = l;
    if (!l) return;
    address = l->Addr();
    accepter_ = std::thread([this] {
      for (;;) {
        auto [c, err] = listener_->Accept();
        if (err) return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c = c] {
          serve_(*c);
          (void)c->Close();
          ended++;
        });
      }
    });
  }
  ~service() {
    if (!listener_) return;
    listener_->Close();
    accepter_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  std::string address;
  std::atomic<int> ended{0};

 private:
  serveFunc serve_;
  std::shared_ptr<tcpListener> listener_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcpConn>> conns_;
  std::vector<std::thread> workers_;
};

void echo(tcpConn& c) {
  base::Bytes buf(65536);
  for (;;) {
    auto [n, err] = c.Read(buf);
    if (n > 0 && c.Write(base::ByteView(buf.data(), n)).err) return;
    if (err) return;
  }
}

// A port nothing listens on now.
// A port nothing listens on, below the kernel's ephemeral range: no listener on port 0 and no
// outgoing connection of a test running beside this one can be given it meanwhile.
int freePort() {
  int first = 20000 + int(::getpid() % 5000) * 2;
  for (int p = first; p < first + 2000; p++) {
    auto [l, err] = tcpListener::Listen(p);
    if (!err) return p;
  }
  ADD_FAILURE() << "no free port from " << first;
  return first;
}

std::shared_ptr<tcpConn> connect(const std::string& address) {
  auto [c, err] = dialTCP(base::Background(), address, 5s);
  EXPECT_FALSE(err) << err.Message();
  return c;
}

// Reads exactly n bytes.
std::string readN(tcpConn& c, size_t n) {
  std::string s(n, '\0');
  auto err = base::ReadFull(c, base::MutableByteView(reinterpret_cast<uint8_t*>(s.data()), n));
  EXPECT_FALSE(err) << err.Message();
  return s;
}

bool processGone(int pid) {
  return eventually([&] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  });
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = base::fs::CreateTemp("", "tools-home-*").value;
    (void)base::fs::Remove(home_);
    ASSERT_FALSE(base::fs::MkdirAll(home_));
    env_.set("SHELL", "/bin/sh");
    env_.set("HOME", home_.c_str());
  }
  void TearDown() override {
    link_.reset();
    (void)base::fs::RemoveAll(home_);
  }

  // Starts the session; offered false leaves the tools out of the host's services.
  void start(bool offered = true) {
    Extras e;
    if (offered) {
      auto a = std::make_shared<ToolAccess>();
      a->Allowed = [this] { return allowed_.load(); };
      a->Note = [this](const ToolNote& n) {
        std::lock_guard<std::mutex> l(mu_);
        notes_.push_back(n);
      };
      e.Tools = a;
    }
    link_ = std::make_unique<testing::extrasLink>(e);
    ASSERT_FALSE(link_->pair.err) << link_->pair.err.Message();
    tools_ =
        Tools(peer{link_->viewerCtx, link_->pair.viewerConn, newFilePacer(link_->pair.viewerConn)});
  }

  std::vector<ToolNote> notes() {
    std::lock_guard<std::mutex> l(mu_);
    return notes_;
  }
  bool noted(const std::string& action, const std::string& text, bool over) {
    return eventually([&] {
      for (const auto& n : notes()) {
        if (n.Action == action && n.Text == text && n.Over == over) return true;
      }
      return false;
    });
  }

  std::string home_;
  testsupport::EnvGuard env_{{"SHELL", "HOME", "ENV"}};
  std::atomic<bool> allowed_{true};
  std::mutex mu_;
  std::vector<ToolNote> notes_;
  std::unique_ptr<testing::extrasLink> link_;
  Tools tools_;
};

// The text of one visible row of the screen.
std::string row(terminal::Screen& s, int r) {
  auto v = s.View();
  return s.Text({0, v.Top + r}, {v.Cols - 1, v.Top + r});
}

TEST_F(ToolsTest, ATerminalRunsAFullScreenProgram) {
  start();
  {
    std::ofstream f(home_ + "/long.txt");
    for (int i = 1; i <= 200; i++) f << "line " << i << "\n";
  }
  auto [term, err] = tools_.Terminal(base::Background(), 80, 24);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(term->Code(), (std::pair<int32_t, bool>{0, false}));
  auto screen = terminal::Screen::New(
      80, 24, [t = term](base::ByteView b) { (void)t->Write(b); }, nullptr);
  base::Error followed;
  std::thread follow([&] { followed = screen->Follow(*term); });

  screen->Type("less long.txt\n");
  EXPECT_TRUE(eventually([&] { return row(*screen, 0) == "line 1"; }));
  EXPECT_TRUE(eventually([&] { return row(*screen, 22) == "line 23"; }));
  EXPECT_NE(row(*screen, 23).find("long.txt"), std::string::npos) << row(*screen, 23);
  EXPECT_EQ(screen->View().Past, 0);  // the alternate screen
  ASSERT_TRUE(screen->Key("space", 0));
  EXPECT_TRUE(eventually([&] { return row(*screen, 0) == "line 24"; })) << row(*screen, 0);
  EXPECT_EQ(row(*screen, 22), "line 46");
  ASSERT_TRUE(screen->Key("q", 0));
  // Back on the main screen, where the command line is.
  EXPECT_TRUE(eventually([&] { return screen->All().find("less long.txt") != std::string::npos; }))
      << screen->All();

  // A resize reaches the programs of the terminal.
  ASSERT_FALSE(term->Resize(100, 30));
  screen->Resize(100, 30);
  screen->Type("stty size\n");
  EXPECT_TRUE(eventually([&] { return screen->All().find("30 100") != std::string::npos; }))
      << screen->All();

  // The shell's own end: the exit code arrives and the output ends.
  screen->Type("exit 3\n");
  follow.join();
  EXPECT_TRUE(followed.Same(base::ErrEOF)) << followed.Message();
  EXPECT_EQ(term->Code(), (std::pair<int32_t, bool>{3, true}));
  uint8_t one[1];
  EXPECT_TRUE(term->Read(one).err.Same(base::ErrEOF));
  EXPECT_TRUE(noted("terminal", "", false));
  EXPECT_TRUE(noted("terminal", "", true));
  EXPECT_FALSE(term->Close());
  screen->Close();
}

TEST_F(ToolsTest, TerminalSizesAreClamped) {
  start();
  struct row {
    int cols, rows;
    std::string size;  // what stty says: rows columns
  };
  for (const auto& r : std::vector<row>{{1, 0, "1 2"}, {5000, 5000, "500 1000"}}) {
    SCOPED_TRACE(r.size);
    auto [term, err] = tools_.Terminal(base::Background(), r.cols, r.rows);
    ASSERT_FALSE(err) << err.Message();
    collector out(*term);
    ASSERT_FALSE(term->Write(base::AsBytes("stty size; exit\r")).err);
    EXPECT_TRUE(out.shows(r.size + "\r\n")) << out.text();
    EXPECT_TRUE(out.end().Same(base::ErrEOF));
    EXPECT_TRUE(term->Code().second);
  }
  auto [term, err] = tools_.Terminal(base::Background(), 80, 24);
  ASSERT_FALSE(err) << err.Message();
  collector out(*term);
  ASSERT_FALSE(term->Resize(0, -5));
  ASSERT_FALSE(term->Write(base::AsBytes("stty size; exit\r")).err);
  EXPECT_TRUE(out.shows("1 2\r\n")) << out.text();
  EXPECT_TRUE(out.end().Same(base::ErrEOF));
}

// The host's terminal service seen from a raw stream: resize records of other lengths are
// skipped, a column count of 0 becomes 2, and an oversized record closes the terminal, whose
// exit code then comes.
TEST_F(ToolsTest, TheHostReadsTerminalRecordsByTheirRules) {
  start();
  auto s = link_->open({.op = "terminal", .cols = 80, .rows = 24});
  ASSERT_TRUE(s);
  auto [a, aerr] = hearAnswer(*s);
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_TRUE(a.error.empty());
  std::string out;
  auto readUntil = [&](const std::string& want) {
    while (out.find(want) == std::string::npos) {
      auto [rec, err] = readRecord(*s, terminalReadLimit);
      if (err) return false;
      if (rec.kind == toolData) out += base::AsString(rec.body);
    }
    return true;
  };
  uint8_t three[3] = {0, 50, 0};
  ASSERT_FALSE(record(*s, toolResize, {base::ByteView(three, 3)}));
  ASSERT_FALSE(record(*s, toolData, {base::AsBytes("stty size\r")}));
  EXPECT_TRUE(readUntil("24 80\r\n")) << out;
  uint8_t zero[4] = {0, 0, 0, 30};
  ASSERT_FALSE(record(*s, toolResize, {base::ByteView(zero, 4)}));
  ASSERT_FALSE(record(*s, 9, {base::AsBytes("unknown")}));
  ASSERT_FALSE(record(*s, toolData, {base::AsBytes("stty size\r")}));
  EXPECT_TRUE(readUntil("30 2\r\n")) << out;
  // A frame longer than the host reads.
  ASSERT_FALSE(record(*s, toolData, {base::AsBytes(std::string(terminalReadLimit, 'x'))}));
  for (;;) {
    auto [rec, err] = readRecord(*s, terminalReadLimit);
    ASSERT_FALSE(err) << err.Message();
    if (rec.kind != toolExit) continue;
    ASSERT_EQ(rec.body.size(), 4u);
    EXPECT_EQ(base::GetI32(rec.body.data()), 129);  // the hang-up of the closed terminal
    break;
  }
  EXPECT_TRUE(testing::endsGracefully(*s));
}

// A terminal with a reader of its output; closed on the way out whatever happens.
struct openTerminal {
  std::shared_ptr<Terminal> term;
  std::unique_ptr<collector> out;
  explicit openTerminal(base::Result<std::shared_ptr<Terminal>> r) : term(r.value) {
    EXPECT_FALSE(r.err) << r.err.Message();
    if (term) out = std::make_unique<collector>(*term);
  }
  ~openTerminal() {
    if (term) (void)term->Close();
    out.reset();
  }
  // The shell's process ID, as it prints it; 0 when it does not.
  int shell() {
    if (!term || term->Write(base::AsBytes("echo pid=$$.\r")).err) return 0;
    int pid = 0;
    eventually([&] {
      auto t = out->text();
      for (size_t at = t.find("pid="); at != std::string::npos; at = t.find("pid=", at + 1)) {
        size_t end = t.find('.', at);
        if (end == std::string::npos || end == at + 4) continue;
        std::string digits = t.substr(at + 4, end - at - 4);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        pid = std::stoi(digits);
        return true;
      }
      return false;
    });
    EXPECT_GT(pid, 0) << out->text();
    return pid;
  }
};

// Input larger than one record (70000 bytes go as 32768 + 32768 + 4464) reaches the program
// whole.
TEST_F(ToolsTest, LargeInputReachesTheTerminalsProgramWhole) {
  start();
  openTerminal t(tools_.Terminal(base::Background(), 80, 24));
  ASSERT_TRUE(t.term);
  // The echoed command line differs from what it prints ("re''ady", "$((7*10000))").
  ASSERT_FALSE(
      t.term->Write(base::AsBytes("stty raw -echo; echo re''ady; head -c $((7*10000)) | wc -c\r"))
          .err);
  ASSERT_TRUE(t.out->shows("ready")) << t.out->text();
  std::string input(70000, 'x');
  auto [n, werr] = t.term->Write(base::AsBytes(input));
  EXPECT_FALSE(werr) << werr.Message();
  EXPECT_EQ(n, input.size());
  EXPECT_TRUE(t.out->shows("70000")) << t.out->text();
  EXPECT_FALSE(t.term->Code().second);
}

// Output that goes from a few bytes at a time (echoes, prompts) to a run and back, which the
// host moves in different ways, arrives whole and in order, and the exit code after it.
TEST_F(ToolsTest, TerminalOutputKeepsItsOrderFromEchoesToRunsAndBack) {
  start();
  openTerminal t(tools_.Terminal(base::Background(), 80, 24));
  ASSERT_TRUE(t.term);
  ASSERT_FALSE(t.term->Write(base::AsBytes("echo st''arted\r")).err);
  ASSERT_TRUE(t.out->shows("started\r\n")) << t.out->text();
  // Keys one at a time, each echoed before the next.
  std::string typed;
  for (char key : std::string("echo ab")) {
    typed += key;
    ASSERT_FALSE(t.term->Write(base::AsBytes(std::string(1, key))).err);
    ASSERT_TRUE(t.out->shows(typed)) << t.out->text();
  }
  ASSERT_FALSE(t.term->Write(base::AsBytes("; seq 1 40000; echo e''nd; exit 6\r")).err);
  base::Error end = t.out->end();
  EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Message();
  EXPECT_EQ(t.term->Code(), std::make_pair(6, true));
  std::string text = t.out->text();
  size_t from = text.find("ab\r\n1\r\n");
  ASSERT_NE(from, std::string::npos) << text.substr(0, 400);
  std::string want;
  for (int i = 1; i <= 40000; i++) want += std::to_string(i) + "\r\n";
  want += "end\r\n";
  EXPECT_EQ(text.compare(from + 4, want.size(), want), 0);
}

TEST_F(ToolsTest, ATerminalEndsWithCloseThePolicyAndTheSession) {
  start();
  {
    SCOPED_TRACE("Close");
    openTerminal t(tools_.Terminal(base::Background(), 80, 24));
    ASSERT_TRUE(t.term);
    int pid = t.shell();
    EXPECT_FALSE(t.term->Close());
    EXPECT_FALSE(t.term->Close());
    EXPECT_TRUE(processGone(pid));
    EXPECT_TRUE(t.out->end().Same(base::ErrCanceled)) << t.out->end().Message();
    EXPECT_FALSE(t.term->Code().second);
    EXPECT_TRUE(noted("terminal", "", true));
  }
  {
    SCOPED_TRACE("tools turned off");
    openTerminal t(tools_.Terminal(base::Background(), 80, 24));
    ASSERT_TRUE(t.term);
    int pid = t.shell();
    auto off = base::SteadyClock::now();
    allowed_ = false;
    base::Error end = t.out->end();
    EXPECT_LT(base::SteadyClock::now() - off, 2500ms);
    EXPECT_TRUE(end.Same(ErrToolsOff)) << end.Message();
    EXPECT_EQ(end.Message(), "terminal access is off");
    EXPECT_TRUE(processGone(pid));
    // And while they are off, nothing starts.
    EXPECT_TRUE(tools_.Terminal(base::Background(), 80, 24).err.Same(ErrToolsOff));
    allowed_ = true;
  }
  {
    SCOPED_TRACE("the caller's context");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    openTerminal t(tools_.Terminal(ctx, 80, 24));
    ASSERT_TRUE(t.term);
    int pid = t.shell();
    cancel();
    EXPECT_TRUE(t.out->end().Same(base::ErrCanceled)) << t.out->end().Message();
    EXPECT_TRUE(processGone(pid));
  }
  {
    SCOPED_TRACE("the session's end");
    openTerminal t(tools_.Terminal(base::Background(), 80, 24));
    ASSERT_TRUE(t.term);
    int pid = t.shell();
    link_->endViewer();
    EXPECT_TRUE(t.out->end().Same(ErrSessionEnded)) << t.out->end().Message();
    EXPECT_TRUE(processGone(pid));
    EXPECT_TRUE(tools_.Terminal(base::Background(), 80, 24).err.Same(ErrSessionEnded));
  }
}

TEST_F(ToolsTest, ToolsThatAreNotOfferedAreOff) {
  start(false);
  EXPECT_TRUE(tools_.Terminal(base::Background(), 80, 24).err.Same(ErrToolsOff));
  auto [code, err] = tools_.Run(base::Background(), {.Line = "true"});
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(err.Same(ErrToolsOff));
  EXPECT_TRUE(Tools().Run(base::Background(), {.Line = "true"}).err.Same(ErrSessionEnded));
}

TEST_F(ToolsTest, RunCommands) {
  start();
  std::string file = home_ + "/a-file";
  ASSERT_FALSE(base::fs::WriteFile(file, "x"));
  struct row {
    const char* what;
    Command cmd;
    bool out, errs;  // writers present
    int code;
    base::Error err;
    std::string stdoutText, stderrText;
  };
  std::vector<row> rows = {
      {"input, output and error",
       {.Line = "cat; echo oops >&2; exit 4",
        .Input = std::make_shared<stringReader>(std::string(100000, 'i'))},
       true,
       true,
       4,
       {},
       std::string(100000, 'i'),
       "oops\n"},
      {"no input: the command sees its end",
       {.Line = "cat; echo done"},
       true,
       true,
       0,
       {},
       "done\n",
       ""},
      {"without Out", {.Line = "echo dropped; echo kept >&2"}, false, true, 0, {}, "", "kept\n"},
      {"a folder", {.Line = "pwd", .Folder = home_}, true, true, 0, {}, home_ + "\n", ""},
      {"the home folder", {.Line = "pwd"}, true, true, 0, {}, home_ + "\n", ""},
      {"a large output",
       {.Line = "head -c 300000 /dev/zero | tr '\\0' o"},
       true,
       true,
       0,
       {},
       std::string(300000, 'o'),
       ""},
      {"a missing folder",
       {.Line = "pwd", .Folder = home_ + "/nope"},
       true,
       true,
       -1,
       ErrNotFound,
       "",
       ""},
      {"a folder that is a file",
       {.Line = "pwd", .Folder = file},
       true,
       true,
       -1,
       ErrNotFound,
       "",
       ""},
      {"a relative folder", {.Line = "pwd", .Folder = "tmp"}, true, true, -1, ErrNotFound, "", ""},
      {"an empty line", {.Line = ""}, true, true, -1, ErrFailed, "", ""},
      {"a NUL in the line", {.Line = std::string("true\0x", 6)}, true, true, -1, ErrFailed, "", ""},
      {"262145 bytes",
       {.Line = std::string(maxCommandLine + 1, ' ')},
       true,
       true,
       -1,
       ErrFailed,
       "",
       ""},
      {"a long line",
       {.Line = "echo " + std::string(100000, 'l')},
       true,
       true,
       0,
       {},
       std::string(100000, 'l') + "\n",
       ""},
      // Accepted by the host, but longer than Linux lets one argument of a program be.
      {"262144 bytes",
       {.Line = "#" + std::string(maxCommandLine - 1, 'l')},
       true,
       true,
       -1,
       ErrFailed,
       "",
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    stringWriter out, errs;
    Command cmd = r.cmd;
    cmd.Out = r.out ? &out : nullptr;
    cmd.Err = r.errs ? &errs : nullptr;
    auto [code, err] = tools_.Run(base::Background(), cmd);
    EXPECT_EQ(code, r.code);
    if (r.err) {
      EXPECT_TRUE(err.Same(r.err)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(out.text, r.stdoutText);
    EXPECT_EQ(errs.text, r.stderrText);
  }
}

TEST_F(ToolsTest, ACommandsNoteShowsItsLineVisiblyAndItRunsUnchanged) {
  start();
  stringWriter out;
  auto [code, err] = tools_.Run(base::Background(), {.Line = "echo a\necho b", .Out = &out});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.text, "a\nb\n");
  EXPECT_TRUE(noted("command", "echo a\\necho b", false));
  EXPECT_TRUE(noted("command", "echo a\\necho b", true));
  for (const auto& n : notes()) EXPECT_EQ(n.Text.find('\n'), std::string::npos);
}

TEST_F(ToolsTest, ACommandThatPrintsNothingSendsOnlyItsExitCode) {
  start();
  auto s = link_->open({.op = "command", .line = "true"});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Close());  // no input
  auto [a, aerr] = hearAnswer(*s);
  ASSERT_FALSE(aerr) << aerr.Message();
  std::vector<std::pair<uint8_t, size_t>> recs;
  for (;;) {
    auto [rec, err] = readRecord(*s, terminalReadLimit);
    if (err) {
      EXPECT_TRUE(err.Same(base::ErrEOF)) << err.Message();
      break;
    }
    recs.emplace_back(rec.kind, rec.body.size());
    if (rec.kind == toolExit) {
      EXPECT_EQ(base::GetI32(rec.body.data()), 0);
    }
  }
  EXPECT_EQ(recs, (std::vector<std::pair<uint8_t, size_t>>{{toolExit, 4}}));
}

TEST_F(ToolsTest, RunEndsWithoutWaitingForItsInput) {
  start();
  auto held = std::make_shared<heldReader>();
  auto started = base::SteadyClock::now();
  auto [code, err] = tools_.Run(base::Background(), {.Line = "exit 7", .Input = held});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(code, 7);
  EXPECT_LT(base::SteadyClock::now() - started, 5s);
  EXPECT_TRUE(eventually([&] { return held->reads() == 1; }));
  held->letGo();  // the input task stops at its next read
}

TEST_F(ToolsTest, ARunEndsWhenToolsAreTurnedOffOrTheCallerGivesUp) {
  start();
  {
    SCOPED_TRACE("tools turned off");
    std::thread off([&] {
      std::this_thread::sleep_for(300ms);
      allowed_ = false;
    });
    auto started = base::SteadyClock::now();
    auto [code, err] = tools_.Run(base::Background(), {.Line = "sleep 30"});
    off.join();
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(err.Same(ErrToolsOff)) << err.Message();
    EXPECT_LT(base::SteadyClock::now() - started, 3s);
    allowed_ = true;
  }
  {
    SCOPED_TRACE("the caller's context");
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
    auto [code, err] = tools_.Run(ctx, {.Line = "sleep 30"});
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(err.Same(base::ErrCanceled)) << err.Message();
    cancel();
  }
}

TEST_F(ToolsTest, AForwardRelaysConnectionsThroughTheHost) {
  start();
  service echoes(echo);
  auto [fw, err] = tools_.Forward(base::Background(), 0, echoes.address);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fw->Target, echoes.address);
  ASSERT_EQ(fw->Local.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(fw->Local, "127.0.0.1:0");
  // Two connections at once, each with its own bytes.
  auto a = connect(fw->Local), b = connect(fw->Local);
  ASSERT_FALSE(a->Write(base::AsBytes("first")).err);
  ASSERT_FALSE(b->Write(base::AsBytes("second")).err);
  EXPECT_EQ(readN(*b, 6), "second");
  EXPECT_EQ(readN(*a, 5), "first");
  std::string big(1 << 20, 'z');
  std::thread w([&] { EXPECT_FALSE(a->Write(base::AsBytes(big)).err); });
  EXPECT_EQ(readN(*a, big.size()), big);
  w.join();
  EXPECT_TRUE(eventually([&] { return fw->State().first == 2; }));
  EXPECT_FALSE(fw->State().second);
  EXPECT_TRUE(noted("port", echoes.address, false));
  // Close returns once both relays have ended.
  fw->Close();
  EXPECT_EQ(fw->State().first, 0);
  EXPECT_TRUE(fw->Done().Fired());
  uint8_t one[1];
  EXPECT_TRUE(a->Read(one).err);
  EXPECT_TRUE(b->Read(one).err);
  EXPECT_TRUE(eventually([&] { return echoes.ended.load() == 2; }));
  EXPECT_TRUE(noted("port", echoes.address, true));
  // The listener is closed.
  EXPECT_TRUE(dialTCP(base::Background(), fw->Local, 2s).err);
}

// The relays hand a stream's bytes to their socket as they arrive and write themselves only
// what a full socket leaves: a client that reads slowly still gets every byte, in order.
TEST_F(ToolsTest, AForwardKeepsTheOrderOfBytesWhenTheClientReadsSlowly) {
  start();
  service echoes(echo);
  auto [fw, err] = tools_.Forward(base::Background(), 0, echoes.address);
  ASSERT_FALSE(err) << err.Message();
  auto c = connect(fw->Local);
  int small = 16384;  // the viewer's relay finds the client's socket full again and again
  ASSERT_EQ(::setsockopt(c->FD(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = char(i * 13 % 251);
  std::thread w([&] { EXPECT_FALSE(c->Write(base::AsBytes(sent)).err); });
  std::this_thread::sleep_for(100ms);  // everything on the way fills up meanwhile
  std::string got;
  base::Bytes buf(4096);
  while (got.size() < sent.size()) {
    auto [n, rerr] = c->Read(buf);
    got.append(reinterpret_cast<char*>(buf.data()), n);
    if (rerr) break;
    if (got.size() < (1 << 20) && got.size() % 65536 < n) std::this_thread::sleep_for(1ms);
  }
  w.join();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  fw->Close();
}

// A connection that goes from exchanges of a few bytes to runs of bytes and back (which the
// relays move in different ways) gets every byte back in order, and its end after them.
TEST_F(ToolsTest, AForwardKeepsExchangesAndRunsOfBytesInOrder) {
  start();
  service echoes(echo);
  auto [fw, err] = tools_.Forward(base::Background(), 0, echoes.address);
  ASSERT_FALSE(err) << err.Message();
  auto c = connect(fw->Local);
  const size_t pieces[] = {1, 1, 7, 100, 5000, 300000, 1, 3, 40000, 2, 1 << 21, 1, 9};
  unsigned next = 0;
  for (size_t size : pieces) {
    SCOPED_TRACE(size);
    std::string piece(size, '\0');
    for (auto& ch : piece) ch = char(next++ * 31 % 251);
    std::thread w([&] { EXPECT_FALSE(c->Write(base::AsBytes(piece)).err); });
    std::string back = readN(*c, piece.size());
    w.join();
    ASSERT_TRUE(back == piece);
  }
  // The client's end of sending reaches the service, whose end comes back.
  ASSERT_FALSE(c->Write(base::AsBytes("last")).err);
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_EQ(readN(*c, 4), "last");
  uint8_t one[1];
  EXPECT_TRUE(base::Is(c->Read(one).err, base::ErrEOF));
  fw->Close();
}

TEST_F(ToolsTest, AForwardShowsTheProblemOfItsLastConnection) {
  start();
  int port = freePort();
  std::string target = "127.0.0.1:" + std::to_string(port);
  auto [fw, err] = tools_.Forward(base::Background(), 0, std::to_string(port));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fw->Target, target);
  auto c = connect(fw->Local);
  uint8_t one[1];
  EXPECT_TRUE(base::Is(c->Read(one).err, base::ErrEOF));  // the accepted connection is closed
  // Its task stops counting it right after closing it.
  EXPECT_TRUE(eventually([&] { return fw->State().first == 0; }));
  auto [open, problem] = fw->State();
  EXPECT_EQ(open, 0);
  EXPECT_TRUE(problem.Same(ErrNoService)) << problem.Message();
  EXPECT_EQ(problem.Message(), "nothing answers at this address");
  // The service comes up: the next connection clears the problem.
  service echoes(echo, port);
  auto d = connect(fw->Local);
  ASSERT_FALSE(d->Write(base::AsBytes("up")).err);
  EXPECT_EQ(readN(*d, 2), "up");
  EXPECT_FALSE(fw->State().second);
  fw->Close();
}

TEST_F(ToolsTest, AServiceThatClosesFirstStillGetsTheViewersBytes) {
  start();
  std::mutex mu;
  std::string got;
  std::atomic<bool> sawEnd{false};
  service bye([&](tcpConn& c) {
    (void)c.Write(base::AsBytes("bye"));
    (void)c.CloseWrite();
    base::Bytes buf(1024);
    for (;;) {
      auto [n, err] = c.Read(buf);
      std::lock_guard<std::mutex> l(mu);
      got.append(reinterpret_cast<char*>(buf.data()), n);
      if (err) {
        sawEnd = base::Is(err, base::ErrEOF);
        return;
      }
    }
  });
  auto [fw, err] = tools_.Forward(base::Background(), 0, bye.address);
  ASSERT_FALSE(err) << err.Message();
  auto c = connect(fw->Local);
  EXPECT_EQ(readN(*c, 3), "bye");
  uint8_t one[1];
  EXPECT_TRUE(base::Is(c->Read(one).err, base::ErrEOF));  // a clean end on the viewer's side
  ASSERT_FALSE(c->Write(base::AsBytes("still here")).err);
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_TRUE(eventually([&] { return sawEnd.load(); }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(got, "still here");
  }
  EXPECT_TRUE(eventually([&] { return fw->State().first == 0; }));
  EXPECT_FALSE(fw->State().second);
  fw->Close();
}

// This process's thread count.
long threads() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Any local user reaches the forward's port. Connections beyond the session's streams wait in
// the listener's backlog and cost no task; thousands that come and go leave nothing behind,
// and the forward serves the next connection once a stream is free.
TEST_F(ToolsTest, AForwardHoldsNoMoreConnectionsThanItHasStreamsFor) {
  start();
  service echoes(echo);
  auto [fw, err] = tools_.Forward(base::Background(), 0, echoes.address);
  ASSERT_FALSE(err) << err.Message();
  // More connections that stay open than the session has streams.
  std::vector<std::shared_ptr<tcpConn>> held;
  for (int i = 0; i < 80; i++) {
    held.push_back(connect(fw->Local));
    ASSERT_FALSE(held.back()->Write(base::AsBytes("x")).err);
  }
  ASSERT_TRUE(eventually([&] { return fw->State().first >= 60; }));
  std::this_thread::sleep_for(300ms);
  int holding = fw->State().first;
  EXPECT_LE(holding, 66);  // the session's 65 streams and the one connection waiting for one
  long before = threads();

  // A flood of local connections that go away again.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::stoi(fw->Local.substr(fw->Local.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int round = 0; round < 30; round++) {
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(5ms);
    for (int fd : fds) ::close(fd);
  }
  std::this_thread::sleep_for(300ms);
  long flooded = threads();
  EXPECT_LE(flooded - before, 3) << "threads before the flood " << before;
  EXPECT_LE(fw->State().first, holding);
  RecordProperty("threads_before_flood", std::to_string(before));
  RecordProperty("threads_after_flood", std::to_string(flooded));

  // The held connections go; a new one is served.
  for (auto& c : held) (void)c->Close();
  held.clear();
  auto c = connect(fw->Local);
  ASSERT_FALSE(c->Write(base::AsBytes("y")).err);
  EXPECT_EQ(readN(*c, 1), "y");
  fw->Close();
  EXPECT_EQ(fw->State().first, 0);
}

TEST_F(ToolsTest, ForwardRefusesBadTargetsAndBusyPorts) {
  start();
  EXPECT_TRUE(tools_.Forward(base::Background(), 0, "a/b:80").err.Same(ErrInvalidDesktopData));
  service held(echo);
  int port = std::stoi(held.address.substr(held.address.rfind(':') + 1));
  auto [fw, err] = tools_.Forward(base::Background(), port, "22");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Errno(), EADDRINUSE) << err.Message();
  // A forward ends with the session.
  auto [live, lerr] = tools_.Forward(base::Background(), 0, held.address);
  ASSERT_FALSE(lerr) << lerr.Message();
  auto c = connect(live->Local);
  ASSERT_FALSE(c->Write(base::AsBytes("x")).err);
  EXPECT_EQ(readN(*c, 1), "x");
  link_->endViewer();
  EXPECT_TRUE(live->Done().WaitUntil(base::SteadyClock::now() + 10s));
  EXPECT_EQ(live->State().first, 0);
  uint8_t one[1];
  EXPECT_TRUE(c->Read(one).err);
}

}  // namespace
}  // namespace attended
