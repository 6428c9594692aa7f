/*
 * Exercises the console against real shells and processes: pure rules (shell choice, environment,
 * locale) through tables, then Open and Run through children whose records, output and exit codes
 * are checked. The fixture gives a test a temporary home folder and can write a probe shell there,
 * which leaves its arguments, environment and folder in files the test reads back. Terminal output
 * is gathered by a reader thread and matched against marks; command output goes to small in-memory
 * writers. Timing is part of the contract under test, so several cases measure how long Close or
 * Run took. Tests must wait for a file or mark from the child before they signal or close it, or
 * they would race its start.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "agent/internal/console/console.h"
#include "agent/internal/console/console_internal.h"
#include "base/context.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/env.h"

namespace console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a home folder of its own and the environment back afterwards.
class ConsoleTest : public ::testing::Test {
 protected:
  // The shells under test are login shells, which read startup files from HOME; a new, empty home
  // keeps the user's own profile from changing what they print.
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X characters in place.
    char tmpl[] = "/tmp/console_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ / "home";
    fs::create_directories(home_);
    env_.set("HOME", home_.c_str());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell that records its arguments, environment and folder, then runs what it was given
  // (for "-l -c line") or stays until hung up.
  std::string probeShell(const std::string& tail = "") {
    // The script finds its folder from $0, so its records land in dir_ whatever folder it was
    // started in. "recorded" is made last: once it exists, args, env and pwd are complete. With -c
    // the exec replaces the script and tail is never reached; without it tail runs and may still
    // use $d.
    auto path = dir_ / "probe";
    std::ofstream f(path);
    f << "#!/bin/sh\n"
      << "d=$(dirname \"$0\")\n"
      << "printf '%s\\n' \"$@\" > \"$d/args\"\n"
      << "env > \"$d/env\"\n"
      << "pwd > \"$d/pwd\"\n"
      << "touch \"$d/recorded\"\n"
      << "[ \"$2\" = -c ] && exec /bin/sh -c \"$3\"\n"
      << tail << "\n";
    // Closed before the script is used: this flushes the text, and Linux refuses to execute a file
    // that is still open for writing.
    f.close();
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string file(const std::string& name) {
    std::ifstream f(dir_ / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Splits at the first "=", so a value may itself contain "="; a line without one, such as the
  // rest of a multi-line value, is dropped.
  std::map<std::string, std::string> probedEnv() {
    std::map<std::string, std::string> env;
    std::istringstream in(file("env"));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
  // Waits until the probe shell has made a file ("recorded": its records are written).
  void awaitProbe(const std::string& name = "recorded") {
    // Gives up silently after 1000 waits of 10 ms, about 10 s; the checks that follow in the test
    // then show that the file never came.
    for (int i = 0; i < 1000 && !fs::exists(dir_ / name); ++i) std::this_thread::sleep_for(10ms);
  }

  // The variables the tests change; the locale ones start unset.
  testsupport::EnvGuard env_{"HOME",     "SHELL",        "LANG",
                             "LC_ALL",   "LC_CTYPE",     "VAVOZIRADAD_SECRET",
                             "TERM",     "TERM_PROGRAM", "TERM_PROGRAM_VERSION",
                             "COLORTERM"};
  fs::path dir_, home_;
};

// Collects what a terminal prints, from a thread of its own.
class screenText {
 public:
  // The thread is started in the body, not in the initialiser list: mu_, cv_, text_ and end_ are
  // declared after reader_ and would not yet be constructed when the thread first used them.
  explicit screenText(std::shared_ptr<Terminal> t) : t_(std::move(t)) {
    reader_ = std::thread([this] {
      uint8_t buf[4096];
      for (;;) {
        // Reads without holding the lock, since Read may block for long and await must be able to
        // look at the text meanwhile.
        auto [n, err] = t_->Read(base::MutableByteView(buf, sizeof buf));
        std::lock_guard<std::mutex> l(mu_);
        // The bytes are kept before the error is looked at, so output delivered together with the
        // end is not lost.
        text_.append(reinterpret_cast<char*>(buf), n);
        if (err) {
          end_ = err;
          cv_.notify_all();
          return;
        }
        cv_.notify_all();
      }
    });
  }
  // Close has to come before join: it wakes the Read in which the thread may be blocked, and
  // without it join could wait forever.
  ~screenText() {
    (void)t_->Close();
    reader_.join();
  }
  // What was printed before the next mark, taking both from what is kept.
  std::optional<std::string> await(const std::string& mark, base::Duration limit = 10s) {
    // The wait's condition also does the taking. It is not evaluated again once it has held, so
    // one mark is removed per call: with "a@@42@@b" kept, await("@@42@@") gives "a" and leaves
    // "b". When the time runs out or the terminal ends without the mark, the result is empty and
    // the text stays.
    std::unique_lock<std::mutex> l(mu_);
    std::optional<std::string> found;
    cv_.wait_for(l, limit, [&] {
      size_t at = text_.find(mark);
      if (at != std::string::npos) {
        found = text_.substr(0, at);
        text_.erase(0, at + mark.size());
      }
      return found.has_value() || end_;
    });
    return found;
  }
  // Gives an empty error when the terminal has not ended within the limit, so callers check for
  // the particular error they expect.
  base::Error awaitEnd(base::Duration limit = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, limit, [&] { return bool(end_); });
    return end_;
  }
  void type(const std::string& s) { ASSERT_TRUE(t_->Write(base::AsBytes(s)).ok()); }
  // Runs a command line in the shell and gives what it printed before the marker.
  std::string run(const std::string& line) {
    // The terminal echoes the typed line, which holds "@@$((40+2))@@" and so cannot match;
    // "@@42@@" appears only when the shell has evaluated the sum. The text returned may still
    // contain the prompt and the echoed command, so tests search within it instead of comparing it
    // whole.
    type(line + "; echo @@$((40+2))@@\n");
    auto m = await("@@42@@");
    return m.value_or("<no answer>");
  }
  Terminal& t() { return *t_; }

 private:
  std::shared_ptr<Terminal> t_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  base::Error end_;
};

// Keeps what a command prints. The lock is needed because Run writes from copying threads while a
// test may poll get() from another.
class bufWriter : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView d) override {
    std::lock_guard<std::mutex> l(mu);
    text.append(base::AsString(d));
    return d.size();
  }
  std::string get() {
    std::lock_guard<std::mutex> l(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Refuses the first write; err is public so that a test can check that Run hands back this very
// error.
class failWriter : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView) override { return err; }
  base::Error err = base::NewError("writer broke");
};

// Hands out its text in pieces as large as the buffer allows, then ErrEOF on each further call.
class stringReader : public base::Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (s_.empty()) return base::ErrEOF;
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.begin(), n, buf.begin());
    s_.erase(0, n);
    return n;
  }

 private:
  std::string s_;
};

// A reader that never ends until closed, as a viewer's input that is still open.
class openReader : public base::Reader, public base::Closer {
 public:
  // Ignores the buffer and blocks until Close, so Run can get its copying thread back only by
  // closing this input.
  base::Result<size_t> Read(base::MutableByteView) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return base::ErrClosed;
  }
  base::Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Error();
  }
  bool closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Whether a process is gone (or only a zombie waiting for its parent).
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // Covers both ways to be gone: the file could not be opened, or the process ended between
  // opening and reading.
  if (!std::getline(f, stat)) return true;
  // The program's name stands in parentheses and may itself contain ")" or spaces, so the search
  // is for the last one. The state letter is two characters on: in "123 (sleep) S" the parenthesis
  // is at 10 and the S at 12.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}
// Polls for about 3 s, as a killed process disappears a little after the signal.
bool awaitGone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs under a context that never ends; tests of cancelling call console::Run themselves.
base::Result<int> run(const std::string& line, base::Reader* in = nullptr,
                      base::Writer* out = nullptr, base::Writer* err = nullptr,
                      const std::string& folder = "") {
  return Run(base::Background(), line, folder, in, out, err);
}

// exists is answered from the case's own list, so the result does not depend on which shells the
// machine has. "bin/bash" shows that a relative path counts as no choice, just like a bare name.
TEST(ConsoleShell, Choice) {
  struct {
    const char* shell;
    std::vector<std::string> present;
    const char* want;
  } cases[] = {
      {"/usr/bin/fish", {}, "/usr/bin/fish"},  // absolute: taken as it is, even if missing
      {"zsh", {"/bin/zsh", "/bin/bash"}, "/bin/zsh"},
      {"zsh", {"/bin/bash"}, "/bin/bash"},
      {"bin/bash", {"/bin/bash"}, "/bin/bash"},
      {"", {"/bin/zsh"}, "/bin/zsh"},
      {"", {}, "/bin/sh"},
  };
  for (auto& c : cases) {
    auto exists = [&](const std::string& p) {
      return std::find(c.present.begin(), c.present.end(), p) != c.present.end();
    };
    EXPECT_EQ(program(c.shell, exists), c.want) << "SHELL=" << c.shell;
  }
}

// The last two cases fix finer rules: of two inherited entries with one name the later wins, and
// the prefix filter applies to the inherited entries but not to the added ones.
TEST(ConsoleShell, Environment) {
  struct {
    std::vector<std::string> env, add, want;
  } cases[] = {
      {{"A=1", "VAVOZIRADAD_KEY=secret", "B=2"}, {"TERM=dumb"}, {"A=1", "B=2", "TERM=dumb"}},
      // An added entry replaces the inherited one and appears where it was added.
      {{"LANG=", "TERM=xterm", "A=1"},
       {"LANG=en_US.UTF-8", "TERM=dumb"},
       {"A=1", "LANG=en_US.UTF-8", "TERM=dumb"}},
      {{"A=1", "A=2"}, {}, {"A=2"}},
      {{"VAVOZIRADAD_X=1"}, {"VAVOZIRADAD_Y=2"}, {"VAVOZIRADAD_Y=2"}},
  };
  for (auto& c : cases) EXPECT_EQ(environment(c.env, c.add), c.want);
}

// An empty value counts as unset, and LC_MESSAGES alone does not count as having a locale.
TEST(ConsoleShell, LocaleRule) {
  struct {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{}, "LANG=en_US.UTF-8"},
      {{"LANG=", "LC_ALL=", "LC_CTYPE="}, "LANG=en_US.UTF-8"},
      {{"LANG=de_DE.UTF-8"}, ""},
      {{"LC_CTYPE=C.UTF-8"}, ""},
      {{"LC_ALL=fr_FR.UTF-8", "LANG="}, ""},
      {{"LC_MESSAGES=de_DE.UTF-8"}, "LANG=en_US.UTF-8"},
  };
  for (auto& c : cases) EXPECT_EQ(localeEntry(c.env), c.want) << ::testing::PrintToString(c.env);
}

// What each kind of child sees, by the process's locale variables.
// The end of a terminal looks through the files under /proc of every process. A process that
// ends between the opening of its file and the reading gives a failed read (ESRCH), which
// reads as a process gone, not as an error that ends the host.
TEST(ConsoleProc, AFileOfAProcessThatEndedReadsAsGone) {
  // The child does nothing but wait for a signal, so its /proc file can be read while it lives and
  // the moment of its end is the test's choice.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::string path = "/proc/" + std::to_string(child) + "/stat";
  std::string live;
  EXPECT_TRUE(readToEnd(::open(path.c_str(), O_RDONLY | O_CLOEXEC), &live));
  EXPECT_FALSE(live.empty());

  // Opened while the child still lives; the descriptor outlasts the process, which is what makes
  // the later read, not the open, fail.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::kill(child, SIGKILL);
  // Reaping is essential here: a zombie still has a readable stat file, so killing alone would not
  // bring about the failed read.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  std::string gone;
  EXPECT_FALSE(readToEnd(fd, &gone));
  EXPECT_TRUE(gone.empty());
  // Here the open itself fails and passes -1 on, the same input as the explicit -1 in the next
  // check.
  EXPECT_FALSE(readToEnd(::open(path.c_str(), O_RDONLY | O_CLOEXEC), &gone));
  EXPECT_FALSE(readToEnd(-1, &gone));
}

// Each case sets the three locale variables, then looks at both kinds of child through the same
// probe shell: the terminal's by its record files, the command's by what env prints. In the last
// case LC_CTYPE alone is a locale, so no LANG may be added.
TEST_F(ConsoleTest, ChildrenSeeTheirEnvironment) {
  struct {
    const char *lcAll, *lcCtype, *lang;
    const char* wantLang;  // nullptr: none
  } cases[] = {
      {nullptr, nullptr, nullptr, "en_US.UTF-8"},
      {"", "", "", "en_US.UTF-8"},
      {nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8"},
      {nullptr, "C.UTF-8", nullptr, nullptr},
  };
  // The tail keeps the terminal's shell alive until it is hung up; for a command the probe has
  // already exec'd /bin/sh by then.
  std::string shell = probeShell("exec sleep 100");
  for (auto& c : cases) {
    for (auto [name, value] :
         {std::pair{"LC_ALL", c.lcAll}, {"LC_CTYPE", c.lcCtype}, {"LANG", c.lang}}) {
      // Unset and empty are different states of the environment that must lead to the same
      // default, so a null pointer removes the variable while "" sets it.
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    env_.set("SHELL", shell.c_str());
    env_.set("VAVOZIRADAD_SECRET", "1");
    env_.set("TERM_PROGRAM", "Elsewhere");
    env_.set("TERM_PROGRAM_VERSION", "3");
    env_.set("TERM", "vt100");
    env_.set("COLORTERM", "no");
    std::string trace = std::string("LANG=") + (c.lang ? c.lang : "(unset)");

    // The terminal's shell.
    fs::remove(dir_ / "recorded");
    auto [t, err] = Open(80, 24);
    ASSERT_FALSE(err) << err.Message();
    // The marker of the previous round was removed before Open, so this waits for the records of
    // this shell and not for old ones.
    awaitProbe();
    auto env = probedEnv();
    EXPECT_EQ(file("args"), "-l\n");
    EXPECT_EQ(file("pwd"), home_.string() + "\n");
    EXPECT_EQ(env["TERM"], "xterm-256color") << trace;
    EXPECT_EQ(env["COLORTERM"], "truecolor");
    EXPECT_FALSE(env.count("TERM_PROGRAM") || env.count("TERM_PROGRAM_VERSION"));
    EXPECT_FALSE(env.count("VAVOZIRADAD_SECRET"));
    if (c.wantLang) {
      EXPECT_EQ(env["LANG"], c.wantLang) << trace;
    } else {
      EXPECT_FALSE(env.count("LANG")) << trace;
    }
    (void)t->Close();
    t.reset();

    // A command's shell.
    bufWriter out;
    auto [code, rerr] = run("env", nullptr, &out);
    ASSERT_FALSE(rerr) << rerr.Message();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(file("args"), "-l\n-c\nenv\n");
    std::string printed = out.get();
    // The newlines on both sides make this match a whole line, not the tail of a longer variable
    // name.
    EXPECT_NE(printed.find("\nTERM=dumb\n"), std::string::npos) << trace;
    // Unlike the terminal's shell, a command keeps the inherited TERM_PROGRAM.
    EXPECT_NE(printed.find("TERM_PROGRAM=Elsewhere"), std::string::npos);
    EXPECT_EQ(printed.find("VAVOZIRADAD_"), std::string::npos);
    if (c.wantLang) {
      EXPECT_NE(printed.find(std::string("LANG=") + c.wantLang), std::string::npos) << trace;
    } else {
      EXPECT_EQ(printed.find("LANG="), std::string::npos) << trace;
    }
  }
}

TEST_F(ConsoleTest, BareShellNameFallsBackToAKnownShell) {
  env_.set("SHELL", "zsh");
  bufWriter out;
  // With -c and no further arguments, $0 is the name the shell was started under, so the output
  // tells which one was chosen.
  auto [code, err] = run("echo $0", nullptr, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.get(), fs::exists("/bin/zsh") ? "/bin/zsh\n" : "/bin/bash\n");
}

// Sizes go in as columns and rows but stty prints rows first: 1 x 0 is raised to 2 columns and 1
// row and reads "1 2"; 5000 x 5000 is cut to 1000 columns and 500 rows and reads "500 1000".
TEST_F(ConsoleTest, TerminalSizesAreClamped) {
  env_.set("SHELL", "/bin/sh");
  struct {
    int cols, rows;
    std::optional<std::pair<int, int>> resize;
    const char* want;  // "rows cols", as stty prints it
  } cases[] = {
      {1, 0, {}, "1 2"},
      {5000, 5000, {}, "500 1000"},
      {80, 24, {}, "24 80"},
      {80, 24, {{1, 0}}, "1 2"},
      {80, 24, {{5000, 5000}}, "500 1000"},
      {80, 24, {{132, 43}}, "43 132"},
  };
  for (auto& c : cases) {
    auto [t, err] = Open(c.cols, c.rows);
    ASSERT_FALSE(err) << err.Message();
    screenText s(t);
    if (c.resize) {
      ASSERT_FALSE(t->Resize(c.resize->first, c.resize->second));
    }
    std::string size = s.run("stty size");
    EXPECT_NE(size.find(c.want), std::string::npos)
        << c.cols << "x" << c.rows << " printed " << size;
  }
}

TEST_F(ConsoleTest, ShellThatExitsEndsReadingAndGivesItsCode) {
  env_.set("SHELL", "/bin/sh");
  auto [t, err] = Open(80, 24);
  ASSERT_FALSE(err) << err.Message();
  screenText s(t);
  // The terminal turns "\n" into "\r\n" on output. In the echoed command "hello" is followed by
  // ";", so only the real output matches.
  EXPECT_THAT(s.run("echo hello"), ::testing::HasSubstr("hello\r\n"));
  // Typed directly, since after exit no shell is left to print the mark that run waits for.
  s.type("exit 5\n");
  EXPECT_TRUE(base::Is(s.awaitEnd(), base::ErrEOF));
  EXPECT_EQ(t->Wait(), 5);
}

TEST_F(ConsoleTest, CloseHangsUpTheShell) {
  // The user's login shell, as a remote user gets it.
  env_.set("SHELL", "/bin/bash");
  auto [t, err] = Open(80, 24);
  ASSERT_FALSE(err) << err.Message();
  screenText s(t);
  // An answer proves that bash has finished starting, so the hang-up meets a shell that is ready
  // for it.
  EXPECT_THAT(s.run("echo ready"), ::testing::HasSubstr("ready\r\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t->Close());
  EXPECT_FALSE(t->Close());  // a second call does nothing
  EXPECT_EQ(t->Wait(), 128 + SIGHUP);
  // Well below the 2 s after which a shell is killed, so the end came from the hang-up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(base::Is(s.awaitEnd(), base::ErrClosed));
  EXPECT_TRUE(base::Is(t->Write(base::AsBytes("x")).err, base::ErrClosed));
  EXPECT_TRUE(base::Is(t->Resize(80, 24), base::ErrClosed));
}

TEST_F(ConsoleTest, ShellIgnoringHangUpIsKilledAfterTwoSeconds) {
  // An ignored signal stays ignored across exec, so the sleep that replaces the script withstands
  // SIGHUP too. "trapped" is made after the trap is set.
  env_.set("SHELL", probeShell("trap '' HUP\ntouch \"$d/trapped\"\nexec sleep 100").c_str());
  auto [t, err] = Open(80, 24);
  ASSERT_FALSE(err) << err.Message();
  // Closing earlier could hang up the shell before its trap is in place, and it would end at once.
  awaitProbe("trapped");
  auto start = std::chrono::steady_clock::now();
  // Close from two threads at once: one of them does the work.
  std::thread other([&] { EXPECT_FALSE(t->Close()); });
  EXPECT_FALSE(t->Close());
  other.join();
  EXPECT_EQ(t->Wait(), 128 + SIGKILL);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the shell was given its 2 s, with 100 ms of slack for the clock.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

// What a terminal started ends with it, also what ignores the hang-up (nohup), left the
// shell's process group (a background job) or its session (setsid).
TEST_F(ConsoleTest, CloseEndsTheWholeSessionOfTheTerminal) {
  env_.set("SHELL", "/bin/bash");
  auto [t, err] = Open(80, 24);
  ASSERT_FALSE(err) << err.Message();
  screenText s(t);
  EXPECT_THAT(s.run("echo ready"), ::testing::HasSubstr("ready\r\n"));
  const std::string d = dir_.string();
  // The single quotes keep bash from expanding $$, so it is the inner sh that writes its own
  // number; exec then keeps that number for the sleep. p1 has a session of its own, p2 ignores
  // SIGHUP, p3 is started from a subshell that exits at once, and p4 is a plain background job.
  s.type("setsid sh -c 'echo $$ > " + d + "/p1; exec sleep 4711' &\n");
  s.type("nohup sh -c 'echo $$ > " + d + "/p2; exec sleep 4712' >/dev/null 2>&1 &\n");
  s.type("(setsid sh -c 'echo $$ > " + d + "/p3; exec sleep 4713' &)\n");
  s.type("sh -c 'echo $$ > " + d + "/p4; exec sleep 4714' &\n");
  auto alive = [](pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  std::vector<pid_t> pids;
  for (const char* name : {"p1", "p2", "p3", "p4"}) {
    awaitProbe(name);
    // The file is there once the shell has opened it; the number follows.
    pid_t pid = 0;
    // An empty file converts to 0, which no child can have as its number, so the file is read
    // again for up to about 5 s.
    for (int i = 0; i < 500 && pid <= 0; i++) {
      pid = pid_t(std::atol(file(name).c_str()));
      if (pid <= 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0) << name;
    pids.push_back(pid);
  }
  // Shows that the four processes were running before Close, so their absence afterwards means
  // something.
  for (pid_t pid : pids) EXPECT_TRUE(alive(pid)) << pid;
  EXPECT_FALSE(t->Close());
  (void)t->Wait();
  for (pid_t pid : pids) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
      gone = !alive(pid);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << pid;
    // Keeps a failed test from leaving its sleeper behind.
    if (!gone) ::kill(pid, SIGKILL);
  }
}

TEST_F(ConsoleTest, CloseWakesABlockedRead) {
  env_.set("SHELL", probeShell("exec sleep 100").c_str());
  auto [t, err] = Open(80, 24);
  ASSERT_FALSE(err) << err.Message();
  awaitProbe();
  base::Error readErr;
  std::thread reader([&] {
    uint8_t buf[64];
    for (;;) {
      auto r = t->Read(base::MutableByteView(buf, sizeof buf));
      if (r.err) {
        readErr = r.err;
        return;
      }
    }
  });
  // Gives the reader time to use up early output and block in Read, the state that Close has to
  // wake it from.
  std::this_thread::sleep_for(100ms);
  (void)t->Close();
  // After the join readErr can be read without a lock, as its writer has ended.
  reader.join();
  EXPECT_TRUE(base::Is(readErr, base::ErrClosed));
  EXPECT_EQ(t->Wait(), 128 + SIGHUP);
}

// Reading without waiting, beside a poll of the terminal's descriptor: nothing while the shell
// is quiet, what it prints once the descriptor is readable, its end once it has exited.
TEST_F(ConsoleTest, TryReadTakesWhatThePollShows) {
  env_.set("SHELL", probeShell("read line; echo \"got $line\"; exit 3").c_str());
  auto [t, err] = Open(80, 24);
  ASSERT_FALSE(err) << err.Message();
  awaitProbe();
  uint8_t buf[256];
  auto quiet = t->TryRead(base::MutableByteView(buf, sizeof buf));
  EXPECT_FALSE(quiet.err) << quiet.err.Message();
  EXPECT_EQ(quiet.value, 0u);
  ASSERT_FALSE(t->Write(base::AsBytes("hi\n")).err);
  std::string got;
  base::Error end;
  while (!end) {
    // The descriptor is polled anew each round. A hang-up also makes poll return, so the loop
    // reaches the end of the terminal instead of timing out after 10 s.
    pollfd p{t->PollFD(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    auto r = t->TryRead(base::MutableByteView(buf, sizeof buf));
    got.append(reinterpret_cast<char*>(buf), r.value);
    end = r.err;
  }
  EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Message();
  // The terminal's echo of "hi" is in the text as well; "got hi" can come only from the script.
  EXPECT_THAT(got, ::testing::HasSubstr("got hi"));
  EXPECT_EQ(t->Wait(), 3);
  (void)t->Close();
  EXPECT_EQ(t->PollFD(), -1);
  EXPECT_TRUE(base::Is(t->TryRead(base::MutableByteView(buf, sizeof buf)).err, base::ErrClosed));
}

TEST_F(ConsoleTest, OpenFailsWithoutItsShell) {
  // An absolute SHELL is taken as it is, so a missing file is an error and does not lead to one of
  // the known shells.
  env_.set("SHELL", (dir_ / "no-such-shell").c_str());
  auto [t, err] = Open(80, 24);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_EQ(t, nullptr);
}

// A non-zero status is a result and not an error. $$ is the shell itself, so the signals end it:
// SIGTERM gives 128 + 15 = 143, SIGKILL 128 + 9 = 137.
TEST_F(ConsoleTest, RunExitCodes) {
  struct {
    const char* line;
    int want;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (auto& c : cases) {
    auto [code, err] = run(c.line);
    EXPECT_FALSE(err) << c.line << ": " << err.Message();
    EXPECT_EQ(code, c.want) << c.line;
  }
}

TEST_F(ConsoleTest, RunWithInputAndOutputs) {
  // cat ends only when its input does, so this also shows that the reader's ErrEOF reaches the
  // command as the end of its input.
  stringReader in("hello\nworld\n");
  bufWriter out, errOut;
  auto [code, err] = run("cat; echo oops >&2; exit 4", &in, &out, &errOut);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(code, 4);
  EXPECT_EQ(out.get(), "hello\nworld\n");
  EXPECT_EQ(errOut.get(), "oops\n");
}

TEST_F(ConsoleTest, RunWithoutInputOrOutputs) {
  bufWriter errOut;
  // No input: the command reads the end at once. No output writer: its output goes nowhere.
  auto [code, err] = run("cat; echo dropped; echo kept >&2", nullptr, nullptr, &errOut);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(errOut.get(), "kept\n");
}

TEST_F(ConsoleTest, RunInFolder) {
  fs::create_directories(dir_ / "work");
  struct {
    std::string folder, want;
  } cases[] = {
      {(dir_ / "work").string(), (dir_ / "work").string() + "\n"},
      {"", home_.string() + "\n"},
  };
  for (auto& c : cases) {
    bufWriter out;
    auto [code, err] = run("pwd", nullptr, &out, nullptr, c.folder);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.get(), c.want);
  }
}

TEST_F(ConsoleTest, RunThatCannotStart) {
  auto [code, err] = run("pwd", nullptr, nullptr, nullptr, (dir_ / "missing").string());
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();

  env_.set("SHELL", (dir_ / "no-such-shell").c_str());
  auto [code2, err2] = run("true");
  EXPECT_EQ(code2, -1);
  EXPECT_TRUE(base::Is(err2, base::ErrNotExist)) << err2.Message();
}

TEST_F(ConsoleTest, RunOutputWriterFailure) {
  failWriter out;
  auto [code, err] = run("echo hello", nullptr, &out);
  EXPECT_EQ(code, -1);
  // The writer's failure outranks the command's own status, and its error comes back recognisable.
  EXPECT_TRUE(base::Is(err, out.err)) << err.Message();
}

TEST_F(ConsoleTest, RunDrainsLeftOverBackgroundProcessForTwoSeconds) {
  bufWriter out;
  auto start = std::chrono::steady_clock::now();
  // The sleep inherits the output and holds it open after the shell has exited, so copying cannot
  // end by itself and Run stops it after 2 s.
  auto [code, err] = run("sleep 100 & echo $!", nullptr, &out);
  auto took = std::chrono::steady_clock::now() - start;
  pid_t sleeper = std::atoi(out.get().c_str());
  // The check matters: kill with 0 would signal the test's own process group, and atoi gives 0
  // when nothing was printed.
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(code, 0);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(ConsoleTest, RunInputStillOpenWhenTheCommandEnds) {
  // The command ignores its input; the input is closed once the command's time is up.
  openReader in;
  bufWriter out;
  auto [code, err] = run("echo done", &in, &out);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.get(), "done\n");
  EXPECT_TRUE(in.closed());
}

TEST_F(ConsoleTest, CancelKillsTheCommandAndItsChildren) {
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  const base::Error why = base::NewError("terminal access is off");
  bufWriter out;
  std::thread canceller([&] {
    // Waits for the first whole line, the background child's number, for up to about 5 s;
    // cancelling sooner could leave the test without a process to look for.
    for (int i = 0; i < 500 && out.get().find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    cancel(why);
  });
  auto start = std::chrono::steady_clock::now();
  auto [code, err] =
      console::Run(ctx, "sleep 100 & echo $!; sleep 100", "", nullptr, &out, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(code, -1);
  // The cause given to cancel is what Run reports, not the general ErrCanceled.
  EXPECT_TRUE(base::Is(err, why)) << err.Message();
  EXPECT_LT(took, 5s);
  pid_t child = std::atoi(out.get().c_str());
  ASSERT_GT(child, 0);
  // The background sleep is not the process Run started, so its end shows that the kill reached
  // the whole group.
  EXPECT_TRUE(awaitGone(child));
}

TEST_F(ConsoleTest, RunWithEndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The command would create this file, so its absence shows that nothing ran, which the returned
  // error alone would not prove.
  auto marker = dir_ / "ran";
  auto [code, err] = console::Run(ctx, "touch " + marker.string(), "", nullptr, nullptr, nullptr);
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace console
