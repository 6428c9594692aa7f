// The tool's own parts: flags, help text, the people's line and the dial with a start.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/internal/agentcli/agentcli.h"

namespace agentcli {
namespace {

using namespace std::chrono_literals;

// Each row gives the arguments and the flags expected from them. The member defaults let a refused
// row state just its arguments and false.
TEST(Flags, Table) {
  struct row {
    std::vector<std::string> args;
    bool ok;
    bool json = false;
    std::string folder{};
    int64_t timeout = 0;
    std::vector<std::string> rest{};
  };
  // The rows worth keeping in mind when changing the parser: "-folder" swallows a following
  // "-json", flags after the first plain word stay in rest, "--" itself is dropped while "-" is
  // kept, and "-h" and "--help" are refused here as unknown flags.
  const row rows[] = {
      {{}, true, false, "", 0, {}},
      {{"-json"}, true, true, "", 0, {}},
      {{"--json"}, true, true, "", 0, {}},
      {{"-json=false", "x"}, true, false, "", 0, {"x"}},
      {{"-json", "false"}, true, true, "", 0, {"false"}},  // a bool flag takes no next argument
      {{"-folder", "/tmp", "d", "ls"}, true, false, "/tmp", 0, {"d", "ls"}},
      {{"--folder=/a b", "d"}, true, false, "/a b", 0, {"d"}},
      {{"-folder", "-json", "d"}, true, false, "-json", 0, {"d"}},
      {{"-timeout", "9"}, true, false, "", 9, {}},
      {{"-timeout=-5", "d"}, true, false, "", -5, {"d"}},
      {{"d", "-timeout", "5", "ls"}, true, false, "", 0, {"d", "-timeout", "5", "ls"}},
      {{"--", "-json"}, true, false, "", 0, {"-json"}},
      {{"-", "x"}, true, false, "", 0, {"-", "x"}},
      {{"-timeout", "x"}, false},
      {{"-timeout", "1.5"}, false},
      {{"-timeout"}, false},
      {{"-folder"}, false},
      {{"-json=maybe"}, false},
      {{"-verbose"}, false},
      {{"-h"}, false},
      {{"--help"}, false},
      {{"---json"}, false},
      {{"-=x"}, false},
  };
  for (const auto& r : rows) {
    std::ostringstream name;
    // Brackets show where each argument begins and ends, so "/a b" is not mistaken for two.
    for (const auto& a : r.args) name << "[" << a << "]";
    auto [f, err] = parseFlags(r.args);
    // For a refused row only the error counts; the flags are not looked at.
    if (!r.ok) {
      EXPECT_TRUE(base::Is(err, ErrWrongArguments)) << name.str();
      continue;
    }
    ASSERT_FALSE(err) << name.str();
    EXPECT_EQ(f.json, r.json) << name.str();
    EXPECT_EQ(f.folder, r.folder) << name.str();
    EXPECT_EQ(f.timeout, r.timeout) << name.str();
    EXPECT_EQ(f.rest, r.rest) << name.str();
  }
}

TEST(Help, Columns) {
  std::string help = HelpText();
  std::istringstream lines(help);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  // Title, blank line, eight lines for seven words because "run" takes two, another blank line and
  // three lines of note: 14.
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all[0], "ORVU ZEDUVOR for AI agents and scripts");
  EXPECT_EQ(all[1], "");
  EXPECT_EQ(all[2],
            "  mcp" + std::string(37, ' ') + "serves an AI agent (Model Context Protocol, stdio)");
  EXPECT_EQ(all[4], "  run [-folder F] [-timeout S] DEVICE COMMAND...");
  EXPECT_EQ(all[5], std::string(42, ' ') + "runs a command there, ends with its exit code");
  for (int i : {2, 3, 5, 6, 7, 8, 9}) {
    EXPECT_EQ(all[i].find_first_not_of(' ', 2 + all[i].substr(2).find("  ")), 42u) << all[i];
  }
  EXPECT_EQ(all[9], "  close DEVICE" + std::string(28, ' ') + "ends the connection");
  EXPECT_EQ(all[10], "");
  EXPECT_EQ(all[13], "on the other computer: Settings, Access. Very long output is shortened.");
  // getline drops the line breaks, so the final one has to be checked on the text itself.
  EXPECT_EQ(help.back(), '\n');
}

TEST(Devices, PeoplesLine) {
  struct row {
    device d;
    std::string line;
  };
  // "Büro" is there for a name beyond ASCII, and the empty state must still fill its column. In
  // the third row the escape character becomes "?" and its "[31m" remains as text. In the last row
  // the bytes C2 9B are one control character and give one "?", the invalid FF becomes U+FFFD, and
  // the 13 characters of "system-longer" are not cut to 10.
  const row rows[] = {
      {{"123456789012", "Studio", "macOS", "online", true, "none"},
       "123456789012  online    macOS       Studio\n"},
      {{"123456789012", "Büro", "Linux", "", false, "none"},
       "123456789012            Linux       Büro\n"},
      {{"123456789012", "a\x1b[31mred\tb\r", "Wïndows\x7f", "off\nline", false, "none"},
       "123456789012  off?line  Wïndows?    a?[31mred?b?\n"},
      {{"123456789012",
        "c1\xc2\x9b"
        "x\xff",
        "system-longer", "", false, "none"},
       "123456789012            system-longer  c1?x\xef\xbf\xbd\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(deviceLine(r.d), r.line);
}

// Gives each test a folder of its own for the invitation, so no running application can answer the
// dial.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agentcli-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DialTest, StartsTheApplicationAndWaits) {
  // Kept outside the thread that fills it, because the listener has to live on after that thread
  // ends.
  std::unique_ptr<agentlink::Listener> listener;
  std::thread late;
  int starts = 0;
  App app;
  app.Folder = dir_;
  app.Wait = 3s;
  // Returns at once and lets the listener appear 400 ms later, as a real application needs time to
  // come up. The first dials after the start are therefore refused and the loop has to try again.
  app.Start = [&] {
    ++starts;
    late = std::thread([&] {
      std::this_thread::sleep_for(400ms);
      listener = agentlink::Listen(dir_, [](const base::Context&, auto) {}).value;
    });
    return base::Error();
  };
  auto start = base::SteadyClock::now();
  auto [c, err] = app.dial();
  // Joined before anything is checked: a joinable thread must not be destroyed, and listener may
  // be touched here only once the thread has finished writing it.
  late.join();
  EXPECT_FALSE(err) << err.Message();
  // Several dials, but a single start.
  EXPECT_EQ(starts, 1);
  EXPECT_GE(base::SteadyClock::now() - start, 400ms);
  (void)c->Close();
  // The connection and then the listener are released, so the folder refuses again for the cases
  // that follow.
  c.reset();
  listener.reset();

  // A start that succeeds while agents stay refused: the whole wait, then the error.
  app.Wait = 700ms;
  app.Start = [] { return base::Error(); };
  start = base::SteadyClock::now();
  EXPECT_TRUE(base::Is(app.dial().err, ErrNoAgents));
  auto took = base::SteadyClock::now() - start;
  // With a pause of 250 ms the dials fall at about 0, 250 and 500 ms, and the loop ends near 750.
  // The upper bound of 2 s leaves room for a slow machine.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);

  // A start that fails, or none: the error at once.
  app.Start = [] { return base::NewError("no bundle"); };
  start = base::SteadyClock::now();
  EXPECT_TRUE(base::Is(app.dial().err, ErrNoAgents));
  app.Start = nullptr;
  EXPECT_TRUE(base::Is(app.dial().err, ErrNoAgents));
  // One bound for both calls together; Wait is still 700 ms, so a single call that waited would
  // break it.
  EXPECT_LT(base::SteadyClock::now() - start, 300ms);
}

TEST_F(DialTest, HiddenStartRunsTheProgramMarkedAndDetached) {
  std::string probe = dir_ + "/probe";
  // The script writes its arguments, the targets of its standard input and output and its working
  // folder to "seen" beside itself. The temporary stream closes at the end of the statement, so
  // the file is complete before it is run.
  std::ofstream(probe) << "#!/bin/sh\n"
                          "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                          "echo \"$@ $in $out $(pwd)\" > \"$(dirname \"$0\")/seen\"\n";
  ::chmod(probe.c_str(), 0755);
  ASSERT_FALSE(startHidden(probe));
  std::string seen;
  // The program runs on its own, so its file is polled, for up to 100 times 20 ms. The line break
  // comes last and shows that the line is complete.
  for (int i = 0; i < 100 && seen.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream f(dir_ + "/seen");
    seen.assign(std::istreambuf_iterator<char>(f), {});
  }
  // The mark is the only argument, both streams lead to /dev/null and the working folder is the
  // root, not the caller's.
  EXPECT_EQ(seen, "--started-at-sign-in /dev/null /dev/null /\n");
  // A program that cannot be run must be reported to the caller, since dial would otherwise wait
  // for it in vain.
  EXPECT_TRUE(startHidden(dir_ + "/missing"));
}

}  // namespace
}  // namespace agentcli

namespace agentcli {
namespace {

// The server's words for agents, told to a person in this tool's words.
TEST(Messages, TheToolsOwnWords) {
  struct row {
    const char* server;
    const char* shown;
  };
  // The first two rows need the whole phrases to be replaced before the bare tool name, the third
  // has nothing to translate and must pass unchanged, and the last shows that every occurrence is
  // replaced, not just the first.
  const row rows[] = {
      {"no device is called \"Lab\". Use list_devices, or the 12-digit ID",
       "no device is called \"Lab\". See “devices”, or use the 12-digit ID"},
      {"still connecting. Call zeduvor again to wait longer",
       "still connecting. Run the command again to wait longer"},
      {"2 devices fit \"Lab\". Use the 12-digit ID", "2 devices fit \"Lab\". Use the 12-digit ID"},
      {"list_devices and list_devices", "devices and devices"},
  };
  for (const row& r : rows) EXPECT_EQ(inToolWords(r.server), r.shown) << r.server;
}

}  // namespace
}  // namespace agentcli
