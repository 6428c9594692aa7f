// The executable itself: its switches, the JSON lines and the exit statuses, run with a
// temporary home and configuration folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "client/internal/agentcli/agentcli.h"
#include "client/internal/instance/instance.h"
#include "tests/fakes/agent_tools.h"
#include "tests/fakes/service.h"

namespace {

namespace stdfs = std::filesystem;

// The status stays -1 when the program could not be spawned or was ended by a signal. An exit
// status lies between 0 and 255, so -1 can never match an expected one.
struct runOutput {
  std::string out, err;
  int status = -1;
};

// Reads until end of file, which a pipe reports only once no process holds its write end. The
// parent must therefore close its own write ends before calling this, or the read would never end.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

// Runs the executable; its standard output goes to stdoutPath when one is given.
runOutput runBinary(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env,
                    const char* stdoutPath = nullptr) {
  // The pointers in argv refer to the strings held here, so this vector must not grow or change
  // once they have been taken. The same holds for envText and envp below.
  std::vector<std::string> all{VZ_PREVIEW_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These entries are the child's whole environment. Nothing of the test's own environment passes
  // through, so a display variable set on the developer's machine does not reach the program.
  std::vector<std::string> envText;
  for (auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe(outPipe), 0);
  EXPECT_EQ(::pipe(errPipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The path is opened without O_CREAT, so it must exist already, as /dev/full does. In that case
  // the pipe carries nothing and the returned out is empty.
  if (stdoutPath) {
    posix_spawn_file_actions_addopen(&fa, 1, stdoutPath, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  pid_t pid;
  // posix_spawn takes argv[0] as a path without searching PATH, and returns the error number
  // instead of setting errno.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  runOutput r;
  // No child exists after a failed spawn, so there is nothing to read or wait for, and the result
  // keeps its status of -1.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return r;
  }
  // The pipes are read before waitpid. A child that fills a pipe blocks until someone reads it, so
  // waiting first could hang on long output.
  r.out = drain(outPipe[0]);
  r.err = drain(errPipe[0]);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Gives each test its own temporary root. The home folder is created but the configuration folder
// is not, so a profile found after a run was made by the program or by the test itself.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/preview-binary-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    stdfs::create_directories(root_ + "/home");
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Returned by value, so a test can erase or replace entries for one run without touching the
  // next. HOME and XDG_CONFIG_HOME both lead into the temporary root, away from the real profile.
  std::map<std::string, std::string> env() {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", root_ + "/home"},
            {"XDG_CONFIG_HOME", root_ + "/xdg"},
            {"TMPDIR", root_}};
  }
  std::string profile() { return root_ + "/xdg/com.orvu.zeduvor.preview"; }
  bool profileExists() { return stdfs::exists(profile()); }

  std::string root_;
};

// The record with nothing filled in by a switch. It is also what a refused diagnostic call prints,
// because diagnose sets these members before it looks at the arguments.
const std::string kDiagnose =
    "{\"version\":\"1.0.97\",\"os\":\"linux\",\"screen\":false,\"control\":false,"
    "\"probe\":\"not_requested\"}\n";

// Checks each row by exact output, status and whether a profile appeared. The configuration folder
// is removed before each run, so an earlier row's profile cannot count for a later one.
TEST_F(BinaryTest, SwitchesAndStatuses) {
  struct row {
    std::vector<std::string> args;
    std::string out;  // exact standard output
    int status;
    bool createsProfile;
  };
  // A second word changes the outcome: "--version x" is no longer the version switch and goes on
  // to the interface, while "--diagnose extra" still prints the record but ends with 2. Of the
  // diagnostic switches here, only a lone "--check-account" creates the profile.
  const row rows[] = {
      {{"--version"}, "1.0.97\n", 0, false},
      // Anything else starts the interface, which finds no display here.
      {{"--version", "x"}, "", 1, true},
      {{}, "", 1, true},
      {{"--json", "devices"}, "", 1, true},
      {{"--diagnose"}, kDiagnose, 0, false},
      {{"--diagnose", "extra"}, kDiagnose, 2, false},
      {{"--check-input"},
       "{\"version\":\"1.0.97\",\"os\":\"linux\",\"screen\":false,\"control\":false,"
       "\"input_works\":false,\"probe\":\"not_requested\"}\n",
       1,
       false},
      {{"--check-account"},
       "{\"version\":\"1.0.97\",\"os\":\"linux\",\"screen\":false,\"control\":false,"
       "\"probe\":\"not_requested\",\"account\":\"guest\"}\n",
       1,
       true},
      {{"--check-account", "x"}, kDiagnose, 2, false},
      {{"frobnicate"}, "", 1, true},
  };
  for (const row& r : rows) {
    stdfs::remove_all(root_ + "/xdg");
    runOutput got = runBinary(r.args, env());
    std::string name =
        r.args.empty() ? "(none)" : r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "");
    EXPECT_EQ(got.out, r.out) << name;
    EXPECT_EQ(got.status, r.status) << name << "\n" << got.err;
    EXPECT_EQ(profileExists(), r.createsProfile) << name;
    // Status 1 with nothing printed marks a row that reached the interface. The message is checked
    // too, so that another failure with the same status does not pass.
    if (r.status == 1 && r.out.empty() && r.args != std::vector<std::string>{"--check-input"}) {
      EXPECT_NE(got.err.find("no display"), std::string::npos) << name << "\n" << got.err;
    }
  }
  struct stat st {};
  // This works because the last row, "frobnicate", leaves a profile behind. A new last row must
  // also create one.
  ASSERT_EQ(::stat(profile().c_str(), &st), 0);
  // The profile is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The usage: on standard output with status 0, without a display, before the profile, the
// second-start socket or the interface are reached.
TEST_F(BinaryTest, UsageWithoutDisplay) {
  // The expected text comes from the function the program itself uses, so the comparison alone
  // would accept an empty usage. The three searches below rule that out.
  const std::string usage = agentcli::UsageText();
  ASSERT_NE(usage.find("--diagnose"), std::string::npos);
  ASSERT_NE(usage.find("devices [-json]"), std::string::npos);
  ASSERT_NE(usage.find("desktop.log"), std::string::npos);
  const std::vector<std::vector<std::string>> calls = {
      {"--help"}, {"-h"}, {"help"}, {"help", "run"}, {"--help", "--diagnose"}};
  for (const auto& args : calls) {
    stdfs::remove_all(root_ + "/xdg");
    runOutput got = runBinary(args, env());
    EXPECT_EQ(got.status, 0) << args[0] << "\n" << got.err;
    EXPECT_EQ(got.out, usage) << args[0];
    EXPECT_EQ(got.err, "") << args[0];
    EXPECT_FALSE(profileExists()) << args[0];
  }
  // With a profile whose socket path holds a stale entry, the entry stays as it is.
  stdfs::create_directories(profile());
  const std::string sock = profile() + "/desktop-instance.sock";
  // The temporary stream is closed at the end of the statement, so the entry is complete before it
  // is examined.
  std::ofstream(sock) << "stale";
  struct stat before {};
  ASSERT_EQ(::stat(sock.c_str(), &before), 0);
  for (const char* a : {"--help", "-h", "help"}) {
    runOutput got = runBinary({a}, env());
    EXPECT_EQ(got.status, 0) << a;
    EXPECT_EQ(got.out, usage) << a;
  }
  struct stat after {};
  ASSERT_EQ(::stat(sock.c_str(), &after), 0);
  // The same inode number shows that the entry was not deleted and created again, which its name
  // alone would not reveal. The next check shows that no socket took its place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_FALSE(stdfs::exists(profile() + "/logs")) << "nothing was logged";
}

// A diagnostic line that cannot be written ends the process with status 2.
TEST_F(BinaryTest, UnwritableDiagnosticLine) {
  for (const char* sw : {"--diagnose", "--check-input"}) {
    // Opening /dev/full succeeds but writing to it fails. The short line sits in the stdio buffer,
    // so the error appears only at the flush. Without it these switches would end with 0 and 1, so
    // 2 shows that the failed write wins.
    runOutput got = runBinary({sw}, env(), "/dev/full");
    EXPECT_EQ(got.status, 2) << sw;
  }
}

// "run" needs a device and a command, so a single word is refused with status 2. The profile
// exists all the same, because Main prepares it before handing the words to the tool.
TEST_F(BinaryTest, ToolWordsRunAfterTheProfile) {
  runOutput got = runBinary({"run", "x"}, env());
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "vavoziradad: wrong arguments. Try “help”\n");
  EXPECT_TRUE(profileExists());
}

// The tool's start in the background, in a profile whose interface runs: the running
// interface hears "hidden" (so it shows nothing) and the new process ends at once.
TEST_F(BinaryTest, HiddenStartHandsOverToTheRunningInterface) {
  stdfs::create_directories(profile());
  ::chmod(profile().c_str(), 0700);
  // The callback may run on another thread than the test, so both the append and the final
  // comparison hold this mutex.
  std::mutex mu;
  std::vector<instance::Request> heard;
  // The test process plays the running interface. The request given here differs from the expected
  // one, so hearing "hidden" proves that it came from the new process.
  auto [primary, err] = instance::Start(profile(), {"reopen", ""}, [&](const instance::Request& r) {
    std::lock_guard l(mu);
    heard.push_back(r);
  });
  ASSERT_FALSE(err) << err.Message();
  runOutput got = runBinary({agentcli::HiddenStartArgument}, env());
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "");
  // The primary is released before the lock is taken, so that a callback still waiting for the
  // mutex is not held up by this thread.
  primary.reset();
  std::lock_guard l(mu);
  EXPECT_EQ(heard, (std::vector<instance::Request>{{"hidden", ""}}));
}

// The saved-desktop probe is run on an empty configuration. Both switches must name a reason in
// the record and end with 1, since only the answer "found" gives 0.
TEST_F(BinaryTest, ProbeSwitches) {
  for (const char* sw : {"--probe-saved", "--probe-saved-id"}) {
    runOutput got = runBinary({sw}, env());
    // Without a saved desktop the answer depends only on whether this machine has a private
    // network.
    std::smatch m;
    // The pattern needs "probe" to be the last member, which also shows that no account was
    // written. The match must be asserted before m[1] is read.
    ASSERT_TRUE(std::regex_match(got.out, m, std::regex(R"re(\{.*"probe":"([a-z_]+)"\}\n)re")))
        << got.out;
    EXPECT_TRUE(m[1] == "no_lan" || m[1] == "no_valid_saved_route") << m[1];
    EXPECT_EQ(got.status, 1);
    EXPECT_FALSE(profileExists()) << "the probe does not create the profile";
  }
  auto relative = env();
  // With a relative folder diagnose returns before it probes, so the record still says
  // "not_requested" and the status is 2 instead of 1.
  relative["XDG_CONFIG_HOME"] = "relative/xdg";
  runOutput got = runBinary({"--probe-saved"}, relative);
  EXPECT_EQ(got.out, kDiagnose);
  EXPECT_EQ(got.status, 2);
}

// The account check asks the service with the saved session token: the service's answer (a
// fake on loopback) decides the word and the status.
TEST_F(BinaryTest, AccountCheckAsksTheService) {
  fakes::FakeService svc;
  struct row {
    std::string token;
    std::optional<fakes::Behaviour> answer;  // nullopt: the fake's own list
    std::string base;                        // "" is the fake
    std::string want;
    int status;
  };
  // Three different failures share the word "unreachable": a status of 500, a body that is not
  // JSON and an address where the fake does not listen. A refused token is told apart from these,
  // and an empty token means a guest whatever the service would say.
  const row rows[] = {
      {"tok-1", std::nullopt, "", "signed_in", 0},
      {"expired", std::nullopt, "", "sign_in_again", 1},
      {"tok-1", fakes::Behaviour{.status = 500}, "", "unreachable", 1},
      {"tok-1", fakes::Behaviour{.body = "not json"}, "", "unreachable", 1},
      {"tok-1", std::nullopt, "http://127.0.0.1:1/api", "unreachable", 1},
      {"", std::nullopt, "", "guest", 1},
  };
  for (const row& r : rows) {
    stdfs::remove_all(root_ + "/xdg");
    stdfs::create_directories(profile());
    // Plants a saved sign-in, with the row's token placed between two raw strings. The stream
    // closes at the end of the statement, so the file is whole before the program starts.
    std::ofstream(profile() + "/desktop.json")
        << R"({"email":"a@b","token":")" << r.token << R"("})";
    svc.Clear();
    if (r.answer) svc.Set("GET", "/v1/remote/devices", *r.answer);
    auto e = env();
    // Points this one child at the fake, or at the row's own address. The variable is set in a
    // copy of the environment, not in the test process.
    e["DIDEVOREDOR_ARU_DORO"] = r.base.empty() ? svc.BaseURL() : r.base;
    runOutput got = runBinary({"--check-account"}, e);
    EXPECT_EQ(got.out,
              "{\"version\":\"1.0.97\",\"os\":\"linux\",\"screen\":false,\"control\":false,"
              "\"probe\":\"not_requested\",\"account\":\"" +
                  r.want + "\"}\n")
        << r.token << " " << r.base;
    EXPECT_EQ(got.status, r.status) << r.want;
    if (r.want == "signed_in") {
      // The saved token went to the service as the bearer token.
      auto reqs = svc.Requests();
      // The count must be asserted before the first element is read. It also shows that one check
      // costs a single request.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Header("authorization"), std::optional<std::string>("Bearer tok-1"));
    }
  }

  // Without a configuration folder the profile cannot be prepared: no account, status 2.
  auto none = env();
  // Both variables have to go, since either one is enough to find a folder. Main then passes an
  // empty folder to diagnose and skips the account check, so the account member is left out and
  // the line equals kDiagnose.
  none.erase("HOME");
  none.erase("XDG_CONFIG_HOME");
  runOutput got = runBinary({"--check-account"}, none);
  EXPECT_EQ(got.out, kDiagnose);
  EXPECT_EQ(got.status, 2);
}

// Starts that fail while the profile is being prepared, before the tool or the interface is
// reached. They report on standard error and end with 1, whereas a diagnostic switch in the same
// situation ends with 2.
TEST_F(BinaryTest, FatalStartErrors) {
  auto none = env();
  none.erase("HOME");
  none.erase("XDG_CONFIG_HOME");
  runOutput got = runBinary({}, none);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  // regex_match has to cover the whole text, so this one dated line must be everything on standard
  // error.
  EXPECT_TRUE(std::regex_match(
      got.err,
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} neither \$XDG_CONFIG_HOME nor \$HOME are defined\n)")))
      << got.err;

  auto relative = env();
  relative["XDG_CONFIG_HOME"] = "relative/xdg";
  // "devices" is a tool word, but the folder is checked first, so the tool never gets to run.
  got = runBinary({"devices"}, relative);
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.err.find(" preview requires an absolute user configuration directory\n"),
            std::string::npos)
      << got.err;
}

// The command-line tool of the executable against the fake tool server on a real agent link
// in the profile.
class ToolTest : public BinaryTest {
 protected:
  // The base set-up must come first, because profile() is built from the root it creates. The
  // variables set below affect only the test process: the program gets env() and sets its own in
  // configurePreview.
  void SetUp() override {
    BinaryTest::SetUp();
    stdfs::create_directories(profile());
    // The listener writes its invitation under the name the operator profile uses.
    ::setenv("VAVOZIRADAD_PROFILE_DIR", profile().c_str(), 1);
    ::setenv("VAVOZIRADAD_OPERATOR_ONLY", "1", 1);
    auto [l, err] = tools_.Listen(profile());
    ASSERT_FALSE(err) << err.Message();
    listener_ = std::move(l);
  }
  void TearDown() override {
    // The listener goes first, while its folder and the variables it was started with are still
    // there.
    listener_.reset();
    ::unsetenv("VAVOZIRADAD_PROFILE_DIR");
    ::unsetenv("VAVOZIRADAD_OPERATOR_ONLY");
    BinaryTest::TearDown();
  }

  // Each device serves a case: "Build box" is offline and cannot be connected to, "Laptop A" has
  // an escape byte in its name and no system or state, and the two laptops make the word "laptop"
  // ambiguous.
  fakes::AgentTools tools_{{
      {"123456789012", "Studio", "macOS", "online", true, "connected"},
      {"234567890123", "Build box", "Linux", "offline", false, "none"},
      {"345678901234", "Laptop A\x1b[2J", "", "", false, "none"},
      {"456789012345", "Laptop B", "Windows", "online", false, "none"},
  }};
  std::unique_ptr<agentlink::Listener> listener_;
};

// Every row is a separate run of the program against the same listener, so the server's log at the
// end covers all of them.
TEST_F(ToolTest, WordsFlagsOutputsAndStatuses) {
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // The child inherits this working directory, so a relative target such as "rel" must be reported
  // as a path below it.
  const std::string here = cwd;
  // Printed for a call that is malformed in itself, with status 2. A well-formed call that fails
  // later has its own message and, apart from the timeout's 124, status 1.
  const std::string wrong = "vavoziradad: wrong arguments. Try “help”\n";
  struct row {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // After the ID and two spaces, the state fills 10 columns and the system 12, so the laptop
  // without either has 24 spaces before its name. The escape byte is shown as a question mark
  // here, while the JSON keeps it as an escape.
  const std::string devices =
      "123456789012  online    macOS       Studio\n"
      "234567890123  offline   Linux       Build box\n"
      "345678901234                        Laptop A?[2J\n"
      "456789012345  online    Windows     Laptop B\n";
  // A remote exit status of 3 passes through and -1 becomes 255. 256 becomes 1, since its low
  // eight bits are 0 and would look like success. Flags count only before the device: "-timeout 5
  // ls" after "Studio" belongs to the command. A copy that fails in part still reports what
  // arrived, as in "1 → ", but ends with 1.
  const row rows[] = {
      {{"help"}, agentcli::UsageText(), "", 0},
      {{"help", "extra"}, agentcli::UsageText(), "", 0},
      {{"devices"}, devices, "", 0},
      {{"devices", "-timeout", "9"}, devices, "", 0},
      {{"devices", "--json=false"}, devices, "", 0},
      {{"devices", "-json"},
       "[\n  {\n    \"id\": \"123456789012\",\n    \"name\": \"Studio\",\n    \"system\": "
       "\"macOS\",\n"
       "    \"state\": \"online\",\n    \"password_saved\": true,\n    \"connection\": "
       "\"connected\"\n  },\n"
       "  {\n    \"id\": \"234567890123\",\n    \"name\": \"Build box\",\n    \"system\": "
       "\"Linux\",\n"
       "    \"state\": \"offline\",\n    \"password_saved\": false,\n    \"connection\": "
       "\"none\"\n  },\n"
       "  {\n    \"id\": \"345678901234\",\n    \"name\": \"Laptop A\\u001b[2J\",\n    \"system\": "
       "\"\",\n"
       "    \"state\": \"\",\n    \"password_saved\": false,\n    \"connection\": \"none\"\n  },\n"
       "  {\n    \"id\": \"456789012345\",\n    \"name\": \"Laptop B\",\n    \"system\": "
       "\"Windows\",\n"
       "    \"state\": \"online\",\n    \"password_saved\": false,\n    \"connection\": \"none\"\n "
       " }\n]\n",
       "",
       0},
      {{"devices", "-bogus"}, "", wrong, 2},
      {{"devices", "-h"}, "", wrong, 2},
      {{"run", "Studio"}, "", wrong, 2},
      {{"get", "Studio", "/a"}, "", wrong, 2},
      {{"close"}, "", wrong, 2},
      {{"run", "Studio", "exit", "3"}, "", "", 3},
      {{"run", "Studio", "exit", "256"}, "", "", 1},
      {{"run", "Studio", "exit", "-1"}, "", "", 255},
      {{"run", "studio", "echo", "hello", "world"}, "hello world\n", "", 0},
      {{"run", "Studio", "warn", "careful"}, "", "careful\n", 0},
      {{"run", "Studio", "forever"},
       "so far\n",
       "vavoziradad: the command took too long and was stopped\n",
       124},
      {{"run", "-folder", "/srv", "--timeout=5", "Studio", "args", "x"},
       "folder=/srv timeout=5 command=args x\n",
       "",
       0},
      {{"run", "Studio", "-timeout", "5", "ls"}, "ran: -timeout 5 ls\n", "", 0},
      {{"run", "Build box", "echo", "x"},
       "",
       "vavoziradad: could not connect: the device is offline\n",
       1},
      {{"run", "nobody", "echo"},
       "",
       "vavoziradad: no device is called \"nobody\". See “devices”, or use the 12-digit ID\n",
       1},
      {{"get", "Studio", "/bad/a", "/b/c", "out"}, "1 → " + here + "/out\n", "a: denied\n", 1},
      {{"get", "Studio", "/bad/a", "/bad/b", "/tmp/x/.."},
       "0 → /tmp\n",
       "a: denied\nb: denied\n",
       1},
      {{"get", "Studio", "/b/c", "rel"}, "1 → " + here + "/rel\n", "", 0},
      {{"put", "Studio", "a", "b", "/remote"}, "2 → /remote\n", "", 0},
      {{"open", "Studio", "localhost:22"}, "127.0.0.1:40000\n", "", 0},
      {{"open", "Studio", "localhost:22", "8022"}, "127.0.0.1:8022\n", "", 0},
      {{"open", "Studio", "localhost:22", "22a"}, "", wrong, 2},
      {{"open", "Studio", "localhost"},
       "",
       "vavoziradad: the address needs a port, for example localhost:22\n",
       1},
      {{"close", "laptop"}, "", "vavoziradad: 2 devices fit \"laptop\". Use the 12-digit ID\n", 1},
      {{"close", "Studio"}, "", "", 0},
      {{"close", "123 456-789012"}, "", "", 0},
  };
  for (const row& r : rows) {
    std::string name;
    // Brackets keep the words apart in a failure message, since one such as "Build box" contains a
    // space.
    for (const auto& a : r.args) name += "[" + a + "]";
    runOutput got = runBinary(r.args, env());
    EXPECT_EQ(got.out, r.out) << name;
    EXPECT_EQ(got.err, r.err) << name;
    EXPECT_EQ(got.status, r.status) << name;
  }
  // The server saw each command's own client name. It logs a client's leaving once it sees the
  // connection end, which may come just after the program itself has ended.
  auto log = tools_.Log();
  // Captures the log by reference, so it judges the fresh copy that the loop below fetches after
  // each sleep.
  auto left = [&] {
    return std::count(log.begin(), log.end(), "Agent connected") ==
           std::count(log.begin(), log.end(), "Agent left");
  };
  // Waits at most five seconds in steps of 20 milliseconds, and not at all when the counts already
  // agree. If time runs out, the comparison at the end fails and shows both counts.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !left() && std::chrono::steady_clock::now() < until; log = tools_.Log())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(std::find(log.begin(), log.end(), "Agent tool list_devices (vavoziradad devices)"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Agent tool run_command (vavoziradad run)"),
            log.end());
  EXPECT_EQ(std::count(log.begin(), log.end(), "Agent connected"),
            std::count(log.begin(), log.end(), "Agent left"));
}

// The tests' stand-ins (platform/fake/) are a library of their own that the program never links:
// none of their names is in the executable, not even as a type name or inlined code's symbol.
TEST(Executable, HoldsNoFakeBackend) {
  std::ifstream in(VZ_PREVIEW_BINARY, std::ios::binary);
  ASSERT_TRUE(in);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the searches below: an empty or cut-off file would contain none of the names and pass
  // for the wrong reason.
  ASSERT_GT(bytes.size(), 1000000u);
  for (const char* name :
       {"SyntheticCapture", "RecordingPoster", "FakeSoundCapture", "FakeSpeakerOutput",
        "FakeClipboard", "FakePermissions", "FakeOpeners", "FakeSystemTools", "FakeTrash",
        "FakeServiceJobs", "FakeAdminRemover", "FakeLoginItems", "FakeDesktopShell",
        "FakeComputerNames", "InstallFakeBackends", "synthetic desktop"}) {
    // The string knows its own length, so the search goes on past the zero bytes of the
    // executable.
    EXPECT_EQ(bytes.find(name), std::string::npos) << name;
  }
}

}  // namespace
