// The programs as a person installs them: `cmake --install` into a prefix of the test's own
// (what `make install` does), and the Debian packages `make package` makes from the same build
// folder. Each test checks the files that land, with the desktop's own validators, and runs
// the installed programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop_shell.h"
#include "tests/coordinator/coordinator.h"

// Installs or packages a finished build into a temporary directory, then inspects the files and
// runs the programs found there. Nearly every step goes through run(), which waits for a child
// process and returns its exit status with its merged output, so a failed check can print what the
// tool said. The test of the listening coordinator spawns its process directly, because it has to
// talk to the program while it is still running. Each test owns a prefix object whose destructor
// removes the tree, so tests leave no installed files to one another.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The build passes these in as macros, so the tests look for the build folder, application ID and
// version they were compiled with.
const std::string kBuild = VZ_BUILD_DIR;
const std::string kAppID = VZ_APP_ID;
const std::string kVersion = VZ_VERSION;

// A program ended by a signal also keeps status -1, since only a normal exit sets it. Comparing
// status with 0 therefore catches crashes too.
struct ran {
  int status = -1;  // the exit status; -1 when it did not start or did not end in time
  std::string out;  // standard output and error together
};

// Runs a program (looked up in PATH) with extra environment settings, up to a time limit.
ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
        std::chrono::seconds limit = std::chrono::seconds(120)) {
  ran r;
  int out[2];
  // O_CLOEXEC closes both original pipe ends in the child at exec. The copies that dup2 puts on
  // descriptors 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // An inherited variable that env also names is dropped here, so the child never sees the same
    // name twice with two values.
    if (!env.count(key)) envText.push_back(kv);
  }
  // The inherited value is already gone at this point, so skipping the marker value leaves the
  // variable unset rather than empty.
  for (auto& [k, v] : env) {
    if (v != "\x01") envText.push_back(k + "=" + v);  // "\x01": left out
  }
  // These arrays point into the strings of envText and copy. Neither vector may change between
  // here and the spawn call.
  std::vector<char*> envp, argv;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  // A program that reads standard input gets end of file at once instead of waiting for a
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    r.out = "could not start " + args[0];
    return r;
  }
  // The limit is one fixed point in time for the whole run. A program that keeps printing cannot
  // extend it, because each round computes the time left anew.
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  // Reading ends when the last write end of the pipe closes. The parent has closed its own copy
  // above; with it open, read would never report end of file.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Both a timeout (0) and an interrupted call (-1) go back to the top, where the clock alone
    // decides whether the run is late.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The kill has to come before waitpid, which would otherwise block for as long as the program
  // runs. The wait then reaps the child in either case.
  if (late) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!late && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (late) r.out += "\n(killed after the time limit)";
  return r;
}

// "command -v" is built into the shell, hence the sh. The name is pasted into the command text, so
// it must be a plain word.
bool have(const std::string& tool) { return run({"sh", "-c", "command -v " + tool}).status == 0; }

// A file that cannot be opened reads as an empty string, so callers see a failed comparison and
// not an exception.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The environment a program's --help runs in here: no display, a home of its own.
std::map<std::string, std::string> headless(const std::string& home) {
  // This also creates home itself, and it does nothing when the directories exist, so one home can
  // serve several calls.
  fs::create_directories(home + "/config");
  return {{"DISPLAY", "\x01"},
          {"WAYLAND_DISPLAY", "\x01"},
          {"QT_QPA_PLATFORM", "\x01"},
          {"HOME", home},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"XDG_DATA_HOME", home + "/data"}};
}

// The words of a manual page's text as a reader sees them, roff's markup taken out.
std::set<std::string> pageWords(const std::string& roff) {
  // A set keeps neither order nor number: the comparison with --help asks only whether a word
  // occurs at all.
  std::set<std::string> words;
  std::istringstream in(roff);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. Title and section lines are left out whole, so a
    // word found only in a heading does not count as documented.
    if (line.rfind(".TH", 0) == 0 || line.rfind(".SH", 0) == 0) continue;
    // Other macro lines lose the macro's name and keep its arguments: ".B port" becomes "port",
    // and a bare ".TP" becomes an empty line.
    if (!line.empty() && line[0] == '.') {
      size_t sp = line.find(' ');
      line = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    std::string plain;
    // Resolves the escapes. "\fB\-\-help\fR" becomes "--help": the font changes are skipped as
    // three characters each, and each "\-" gives one dash. Escapes other than "\-" and "\e" add
    // nothing.
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        char c = line[i + 1];
        if (c == '-') plain += '-';
        if (c == 'e') plain += '\\';
        if (c == 'f' && i + 2 < line.size()) ++i;  // \fB, \fR
        ++i;
        continue;
      }
      plain += line[i];
    }
    std::istringstream w(plain);
    std::string word;
    while (w >> word) words.insert(word);
  }
  return words;
}

// Every word --help prints is in the page, outside the section headings' own words.
void expectPageSaysWhatHelpSays(const std::string& help, const std::string& page) {
  // Words are split at white space on both sides and keep their punctuation, so "port," in the
  // help needs "port," in the page.
  std::set<std::string> inPage = pageWords(page);
  std::istringstream in(help);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string word;
    // A section heading ("Options:") is in the page in capitals.
    bool heading = !line.empty() && line[0] != ' ' && line.back() == ':' &&
                   line.find('.') == std::string::npos &&
                   std::count(line.begin(), line.end(), ' ') <= 2;
    // Only an unindented line of at most three words that ends in ':' and has no dot is excused as
    // a heading. A longer sentence ending in a colon is still checked.
    while (w >> word) {
      if (heading || word == "usage:" || word == "Usage:") continue;
      EXPECT_TRUE(inPage.count(word)) << "the manual page lacks \"" << word << "\" of: " << line;
    }
  }
}

// A prefix of the test's own, removed at the end.
struct prefix {
  std::string dir;
  prefix() {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a string literal.
    char t[] = "/tmp/vz-install-XXXXXX";
    dir = ::mkdtemp(t);
  }
  // The destructor also runs when an ASSERT returns early from a test, so a failed test removes
  // its tree as well.
  ~prefix() { fs::remove_all(dir); }
  // A copy would hold the same path, and the first of the two to go would delete the directory
  // under the other.
  prefix(const prefix&) = delete;
  prefix& operator=(const prefix&) = delete;
};

// Without a component everything is installed; with one, only the files assigned to that component
// are.
ran install(const std::string& to, const std::string& component = {}) {
  std::vector<std::string> args = {VZ_CMAKE, "--install", kBuild, "--prefix", to};
  if (!component.empty()) {
    args.push_back("--component");
    args.push_back(component);
  }
  return run(args);
}

// The width and height a PNG file says it has.
std::pair<int, int> pngSize(const std::string& path) {
  std::string b = readFile(path);
  // A PNG starts with an 8-byte signature, then the header chunk's 4-byte length and 4-byte type,
  // so width sits at byte 16 and height at byte 20. Shorter or different data, a missing file
  // included, gives {0, 0}, which matches no expected size.
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
  // Reads four bytes, highest first: 00 00 01 00 gives 256. The casts to uint8_t keep bytes from
  // 0x80 up from turning negative before the shift.
  auto be = [&](size_t at) {
    return (uint8_t(b[at]) << 24) | (uint8_t(b[at + 1]) << 16) | (uint8_t(b[at + 2]) << 8) |
           uint8_t(b[at + 3]);
  };
  return {int(be(16)), int(be(20))};
}

TEST(Install, EveryFileLandsInThePrefixAndPassesTheDesktopsValidators) {
  prefix p;
  ran in = install(p.dir);
  // A failed install stops the test here, as every later check would fail for the same reason.
  ASSERT_EQ(in.status, 0) << in.out;
  const std::string& P = p.dir;

  std::vector<std::string> files = {
      "bin/vavoziradad-preview",
      "bin/vavoziradad-coordinator",
      platform::kDesktopEntryPath,
      "share/icons/hicolor/scalable/apps/" + kAppID + ".svg",
      "share/metainfo/" + kAppID + ".metainfo.xml",
      "share/metainfo/com.orvu.zeduvor.coordinator.metainfo.xml",
      "share/man/man1/vavoziradad-coordinator.1.gz",
      "lib/systemd/system/vavoziradad-coordinator.service",
      "etc/default/vavoziradad-coordinator",
      "share/doc/vavoziradad-preview/copyright",
      "share/doc/vavoziradad-coordinator/copyright",
  };
  for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(P + "/" + f)) << f;
  // The folder name promises a size, and this compares it with the size stored in the image, so an
  // icon copied into the wrong folder fails.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    std::string s = std::to_string(size);
    std::string icon = P + "/share/icons/hicolor/" + s + "x" + s + "/apps/" + kAppID + ".png";
    EXPECT_EQ(pngSize(icon), std::make_pair(size, size)) << icon;
  }
  EXPECT_EQ(std::string(platform::kDesktopEntryPath), "share/applications/" + kAppID + ".desktop");

  // The desktop entry starts this installation's program and names the window's class.
  std::string entry = readFile(P + "/" + platform::kDesktopEntryPath);
  // The newline on both sides makes each search match a whole line. "Terminal=false" inside a
  // longer line would not pass.
  for (const std::string& line :
       {"Exec=" + P + "/bin/vavoziradad-preview %u", "Icon=" + kAppID, "StartupWMClass=" + kAppID,
        std::string("Terminal=false"), std::string("Categories=Network;RemoteAccess;"),
        std::string("Name=ORVU ZEDUVOR")}) {
    EXPECT_NE(entry.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << entry;
  }
  ran desktop = run({"desktop-file-validate", P + "/" + platform::kDesktopEntryPath});
  EXPECT_EQ(desktop.status, 0) << desktop.out;
  // The exit status and the text are checked separately, so an "error" printed along with status 0
  // fails too.
  EXPECT_EQ(desktop.out.find("error"), std::string::npos) << desktop.out;

  for (const std::string& info : {kAppID, std::string("com.orvu.zeduvor.coordinator")}) {
    std::string path = P + "/share/metainfo/" + info + ".metainfo.xml";
    // --no-net keeps the validator from checking web addresses, so the result does not depend on a
    // network connection.
    ran v = run({"appstreamcli", "validate", "--no-net", "--pedantic", path});
    EXPECT_EQ(v.status, 0) << v.out;
    std::string xml = readFile(path);
    // The search text stops after the version's closing quote, so further attributes may follow in
    // the same tag.
    EXPECT_NE(xml.find("<release version=\"" + kVersion + "\""), std::string::npos) << path;
  }
  std::string xml = readFile(P + "/share/metainfo/" + kAppID + ".metainfo.xml");
  EXPECT_NE(xml.find("<binary>vavoziradad-preview</binary>"), std::string::npos);
  EXPECT_NE(xml.find("<launchable type=\"desktop-id\">" + kAppID + ".desktop</launchable>"),
            std::string::npos);

  // The service names this installation's program and settings.
  std::string unit = readFile(P + "/lib/systemd/system/vavoziradad-coordinator.service");
  // The blank after the program's path makes sure the path ends there and arguments follow.
  EXPECT_NE(unit.find("ExecStart=" + P + "/bin/vavoziradad-coordinator "), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("EnvironmentFile=" + P + "/etc/default/vavoziradad-coordinator\n"),
            std::string::npos)
      << unit;

  // The installed program answers its version and is "the installed app" of this prefix.
  ran version = run({P + "/bin/vavoziradad-preview", "--version"}, headless(P + "/home"));
  EXPECT_EQ(version.status, 0) << version.out;
  // Standard error is part of the captured text, so a single warning printed beside the version
  // fails this comparison.
  EXPECT_EQ(version.out, kVersion + "\n");
  EXPECT_EQ(platform::InstallationPrefix(P + "/bin/vavoziradad-preview"), P);
  EXPECT_EQ(platform::InstallationPrefix(kBuild + "/client/cmd/vavoziradad-preview/"
                                                  "vavoziradad-preview"),
            "")
      << "the build's copy is no installation";
  ran coordinatorVersion = run({P + "/bin/vavoziradad-coordinator", "--version"});
  EXPECT_EQ(coordinatorVersion.status, 0);
  EXPECT_EQ(coordinatorVersion.out, kVersion + "\n");

  // A second install keeps the administrator's settings.
  std::ofstream(P + "/etc/default/vavoziradad-coordinator") << "VAVOZIRADAD_COORDINATOR_PORT=5\n";
  // The settings file was overwritten just above with a value no default install would contain by
  // chance. Reinstalling the component must leave it byte for byte as it is.
  ran again = install(P, "coordinator");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(readFile(P + "/etc/default/vavoziradad-coordinator"),
            "VAVOZIRADAD_COORDINATOR_PORT=5\n");
}

// The manual pages are made from --help: a page holds every word the program prints there.
TEST(Install, ManualPagesSayWhatHelpPrints) {
  prefix p;
  ran in = install(p.dir);
  ASSERT_EQ(in.status, 0) << in.out;
  // Programs without a page are collected and judged after the loop, so one missing page does not
  // keep the other program from being checked.
  std::vector<std::string> missing;
  for (const std::string program : {"vavoziradad-coordinator", "vavoziradad-preview"}) {
    SCOPED_TRACE(program);
    std::string page = p.dir + "/share/man/man1/" + program + ".1.gz";
    // The short limit is for a program that ignores --help and keeps running: it is killed after
    // 20 seconds and its status is -1, which counts as not answering.
    ran help = run({p.dir + "/bin/" + program, "--help"}, headless(p.dir + "/home"),
                   std::chrono::seconds(20));
    if (!fs::exists(page)) {
      // Only a program that does not answer --help goes without a page.
      EXPECT_NE(help.status, 0) << "--help works, but no manual page was made";
      missing.push_back(program);
      continue;
    }
    ASSERT_EQ(help.status, 0) << help.out;
    ran roff = run({"gzip", "-dc", page});
    ASSERT_EQ(roff.status, 0) << roff.out;
    EXPECT_EQ(roff.out.rfind(".TH ", 0), 0u) << roff.out.substr(0, 200);
    // The page source writes each dash as "\-", so the name has to be searched in that form.
    // Elsewhere pageWords resolves it.
    EXPECT_NE(
        roff.out.find(".SH NAME\n" +
                      std::string(program == "vavoziradad-preview" ? "vavoziradad\\-preview"
                                                                   : "vavoziradad\\-coordinator") +
                      " \\- "),
        std::string::npos);
    EXPECT_NE(roff.out.find("\"" + program + " " + kVersion + "\""), std::string::npos);
    expectPageSaysWhatHelpSays(help.out, roff.out);
    if (have("groff")) {
      // -z suppresses the formatted page and -ww turns on all warnings, so whatever is left in the
      // output is a complaint.
      ran lint = run({"sh", "-c", "gzip -dc '" + page + "' | groff -k -man -Tutf8 -ww -z 2>&1"});
      EXPECT_EQ(lint.out, "") << "groff's warnings";
    }
  }
  // The coordinator must have its page. Only the other program may lack one, and the test then
  // reports itself as skipped.
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "vavoziradad-coordinator"), 0);
  if (!missing.empty()) {
    GTEST_SKIP() << "vavoziradad-preview does not answer --help yet, so it has no manual page";
  }
}

// The coordinator as the service runs it: it starts from the installed copy, listens (a client
// that pins its key reaches it) and ends on SIGTERM.
TEST(Install, TheInstalledCoordinatorStartsListensAndStopsOnSIGTERM) {
  prefix p;
  ran in = install(p.dir, "coordinator");
  ASSERT_EQ(in.status, 0) << in.out;
  std::string bin = p.dir + "/bin/vavoziradad-coordinator";
  std::mt19937 rng(std::random_device{}());
  // The port is a guess between 20000 and 49999 and may be in use, so up to five are tried.
  for (int attempt = 0; attempt < 5; attempt++) {
    uint16_t port = uint16_t(20000 + rng() % 30000);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {bin, "127.0.0.1:" + std::to_string(port), p.dir + "/cert.pem",
                                     p.dir + "/key.pem"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The stream takes over the descriptor, so fclose is what closes the read end from here on.
    FILE* f = ::fdopen(out[0], "r");
    std::string pin;
    char line[512];
    // Blocks until the pin line arrives or the program closes its output. The pin line thus also
    // serves as the signal that it is up.
    while (fgets(line, sizeof line, f)) {
      std::string s(line);
      if (s.rfind("key pin: ", 0) == 0) {
        // The prefix is 9 characters and the line ends in a newline, so 10 are taken off: "key
        // pin: abc\n" has 13 characters and yields the 3 of "abc".
        pin = s.substr(9, s.size() - 10);
        break;
      }
    }
    if (pin.empty()) {  // the port was taken: another one
      fclose(f);
      ::waitpid(pid, nullptr, 0);
      continue;
    }
    auto [own, perr] = rendezvous::ParseOwn("127.0.0.1:" + std::to_string(port), pin);
    ASSERT_FALSE(perr) << perr.Message();
    auto [ep, rerr] = own.Resolve(base::Background());
    ASSERT_FALSE(rerr);
    int fd = quic::OpenUDPSocket(quic::Addr::FromIP("127.0.0.1", 0).value).value;
    auto tr = quic::Transport::New(fd, true).value;
    // Asks for a locator that nobody has registered in this fresh coordinator. ErrNotRegistered is
    // the good outcome: it shows that the request was answered, where a timeout or a wrong pin
    // would give another error.
    rendezvous::Request probe;
    probe.Action = "probe";
    probe.Locator = rendezvous::Locator("123456789012");
    EXPECT_TRUE(base::Is(ep.Exchange(base::Background(), tr, nullptr, nullptr, probe).err,
                         rendezvous::ErrNotRegistered));
    (void)tr->Close();
    // The pipe's read end stays open until the process has ended, so a last line printed during
    // shutdown cannot kill it with SIGPIPE.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int st = 0;
    ::waitpid(pid, &st, 0);
    fclose(f);
    // WIFEXITED is false for a process that SIGTERM itself ended, so this demands that the program
    // handles the signal and returns 0.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(fs::status(p.dir + "/key.pem").permissions() & fs::perms::others_all,
              fs::perms::none);
    // One complete run is enough; the remaining attempts exist only for ports that were taken.
    return;
  }
  FAIL() << "the installed coordinator did not start";
}

TEST(Install, TheServiceUnitVerifies) {
  if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  prefix p;
  ran in = install(p.dir, "coordinator");
  ASSERT_EQ(in.status, 0) << in.out;
  std::string unit = p.dir + "/lib/systemd/system/vavoziradad-coordinator.service";
  // The manual page is checked on its own (a page under a test prefix is not in man's path).
  ran v = run({"systemd-analyze", "verify", "--man=no", unit}, {{"SYSTEMD_LOG_COLOR", "0"}});
  EXPECT_EQ(v.status, 0) << v.out;
  // Messages about this unit start with its file name, so even a warning that leaves the status at
  // 0 fails here.
  EXPECT_EQ(v.out.find("vavoziradad-coordinator.service:"), std::string::npos) << v.out;
  std::string text = readFile(unit);
  for (const char* line : {"DynamicUser=yes", "NoNewPrivileges=yes", "PrivateTmp=yes",
                           "StateDirectory=vavoziradad-coordinator"}) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  // The settings file gives every value the service's command line takes.
  std::string settings = readFile(p.dir + "/etc/default/vavoziradad-coordinator");
  // Each name must be used in the unit as ${NAME} and set in the settings file at the start of a
  // line. A commented-out "#NAME=" does not count.
  for (const char* key : {"ADDRESS", "PORT", "CERTIFICATE", "KEY"}) {
    std::string name = std::string("VAVOZIRADAD_COORDINATOR_") + key;
    EXPECT_NE(text.find("${" + name + "}"), std::string::npos) << name;
    EXPECT_NE(settings.find("\n" + name + "="), std::string::npos) << name;
  }
}

// The field of a package's control text ("" when it has none).
std::string field(const std::string& info, const std::string& name) {
  // dpkg-deb --info indents the control fields by one blank. Including the newline and that blank
  // keeps a name from matching inside another field's text.
  size_t at = info.find("\n " + name + ": ");
  if (at == std::string::npos) return {};
  // The 4 covers the newline, the blank before the name, the colon and the blank after it: for
  // "Version" the value starts 11 characters on.
  at += name.size() + 4;
  return info.substr(at, info.find('\n', at) - at);
}

TEST(Package, TwoDebianPackagesWithTheirDependenciesFilesAndNoLintianError) {
  prefix p;
  // -B sends the packages and cpack's working files into the test's own directory, not into the
  // build folder. Packaging gets a longer limit than run()'s default.
  ran made = run({VZ_CPACK, "-G", "DEB", "--config", kBuild + "/CPackConfig.cmake", "-B", p.dir},
                 {}, std::chrono::seconds(400));
  ASSERT_EQ(made.status, 0) << made.out;
  std::string arch = run({"dpkg", "--print-architecture"}).out;
  // The captured output ends in a newline, which would otherwise end up in the middle of the file
  // name built below.
  arch = arch.substr(0, arch.find('\n'));
  struct want {
    std::string name;
    std::vector<std::string> files;
  } packages[] = {
      {"vavoziradad-preview",
       {"./usr/bin/vavoziradad-preview", "./usr/share/applications/" + kAppID + ".desktop",
        "./usr/share/icons/hicolor/scalable/apps/" + kAppID + ".svg",
        "./usr/share/icons/hicolor/48x48/apps/" + kAppID + ".png",
        "./usr/share/icons/hicolor/512x512/apps/" + kAppID + ".png",
        "./usr/share/metainfo/" + kAppID + ".metainfo.xml",
        "./usr/share/doc/vavoziradad-preview/copyright",
        "./usr/share/doc/vavoziradad-preview/changelog.Debian.gz"}},
      {"vavoziradad-coordinator",
       {"./usr/bin/vavoziradad-coordinator", "./usr/share/man/man1/vavoziradad-coordinator.1.gz",
        "./usr/lib/systemd/system/vavoziradad-coordinator.service",
        "./etc/default/vavoziradad-coordinator",
        "./usr/share/metainfo/com.orvu.zeduvor.coordinator.metainfo.xml",
        "./usr/share/doc/vavoziradad-coordinator/copyright"}},
  };
  // The program's manual page goes with it once the build made one (from its --help).
  if (fs::exists(kBuild + "/packaging/man/vavoziradad-preview.1.gz")) {
    // Index 0 is the desktop program and index 1 the coordinator. The checks after the loop rely
    // on this order as well, through debs[1].
    packages[0].files.push_back("./usr/share/man/man1/vavoziradad-preview.1.gz");
  }
  std::vector<std::string> debs;
  for (const auto& w : packages) {
    SCOPED_TRACE(w.name);
    std::string deb = p.dir + "/" + w.name + "_" + kVersion + "-1_" + arch + ".deb";
    ASSERT_TRUE(fs::exists(deb)) << made.out;
    debs.push_back(deb);
    ran info = run({"dpkg-deb", "--info", deb});
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(field(info.out, "Package"), w.name);
    EXPECT_EQ(field(info.out, "Version"), kVersion + "-1");
    EXPECT_EQ(field(info.out, "Section"), "net");
    EXPECT_NE(field(info.out, "Maintainer").find('<'), std::string::npos);
    std::string depends = field(info.out, "Depends");
    EXPECT_NE(depends.find("libc6 (>="), std::string::npos) << "from dpkg-shlibdeps: " << depends;
    EXPECT_NE(depends.find("libgnutls30"), std::string::npos) << depends;
    if (w.name == "vavoziradad-preview") {
      EXPECT_NE(depends.find("libqt6widgets6"), std::string::npos) << depends;
      // dpkg-shlibdeps sees only libraries a program is linked with. Those opened at run time have
      // to be declared separately, which is why they are checked by name.
      for (const char* opened : {"libcurl4", "libpulse0"}) {
        EXPECT_NE(depends.find(opened), std::string::npos) << opened << ", opened when needed";
      }
    } else {
      EXPECT_EQ(depends.find("libqt6"), std::string::npos) << "the coordinator needs no Qt";
    }
    ran contents = run({"dpkg-deb", "--contents", deb});
    ASSERT_EQ(contents.status, 0) << contents.out;
    for (const auto& f : w.files) {
      // In the listing a path stands between a blank and the line's end, so the match covers the
      // full path and not just a part of it.
      EXPECT_NE(contents.out.find(" " + f + "\n"), std::string::npos) << f;
    }
    // Neither the default install prefix nor cpack's staging folder may show up among the packaged
    // paths.
    EXPECT_EQ(contents.out.find("/usr/local"), std::string::npos);
    EXPECT_EQ(contents.out.find("_CPack_Packages"), std::string::npos);
  }
  // The package's files name the package's own paths.
  ran unit = run({"sh", "-c",
                  "dpkg-deb --fsys-tarfile '" + debs[1] +
                      "' | tar -xO ./usr/lib/systemd/system/vavoziradad-coordinator.service"});
  EXPECT_NE(unit.out.find("ExecStart=/usr/bin/vavoziradad-coordinator "), std::string::npos)
      << unit.out;
  EXPECT_NE(unit.out.find("EnvironmentFile=/etc/default/vavoziradad-coordinator\n"),
            std::string::npos);
  ran conffiles =
      run({"sh", "-c", "dpkg-deb --ctrl-tarfile '" + debs[1] + "' | tar -xO ./conffiles"});
  // Equality, not a search: the settings file has to be the only file dpkg treats as
  // configuration.
  EXPECT_EQ(conffiles.out, "/etc/default/vavoziradad-coordinator\n");

  // A missing lintian fails the test, unlike groff or systemd-analyze, whose absence only leaves
  // checks out.
  if (!have("lintian")) {
    ADD_FAILURE() << "lintian is not installed (scripts/install-deps installs it)";
    return;
  }
  for (const auto& deb : debs) {
    ran lint = run({"lintian", "--fail-on", "error", "--tag-display-limit", "0", deb}, {},
                   std::chrono::seconds(300));
    EXPECT_EQ(lint.status, 0) << lint.out;
    // The first search finds an error tag on any line but the first, which has no newline before
    // it; the next check covers that one.
    EXPECT_EQ(lint.out.find("\nE: "), std::string::npos) << lint.out;
    EXPECT_NE(lint.out.rfind("E: ", 0), 0u) << lint.out;
  }
}

}  // namespace
