/*
 * Exercises the preview's main routine piece by piece: the JSON record, the status of each
 * diagnostic switch, the profile folder, the hidden start and the thread check of the entry.
 * Probes, input checks and the interface are replaced by lambdas that record their calls, so no
 * network or window is needed. The profile tests work in fresh folders under /tmp but change
 * environment variables of the whole test process, which is why they unset them at the end.
 */
#include "client/cmd/vavoziradad-preview/preview.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

// Declared by hand with C linkage, so the name links to the unmangled entry symbol.
extern "C" void JQDesktop(int argc, char** argv);

namespace preview {
namespace {

namespace stdfs = std::filesystem;

TEST(Diagnostics, JSONLine) {
  diagnostics d;
  d.Version = "1.0.97";
  d.OS = "darwin";
  d.Screen = true;
  EXPECT_EQ(encodeDiagnostics(d),
            "{\"version\":\"1.0.97\",\"os\":\"darwin\",\"screen\":true,\"control\":false,"
            "\"probe\":\"not_requested\"}\n");
  // An optional that holds false is still printed; only an unset one leaves "input_works" out, so
  // a reader can tell "failed" from "not checked".
  d.InputWorks = false;
  d.Account = "a<b>&";
  EXPECT_EQ(encodeDiagnostics(d),
            "{\"version\":\"1.0.97\",\"os\":\"darwin\",\"screen\":true,\"control\":false,"
            "\"input_works\":false,\"probe\":\"not_requested\",\"account\":"
            "\"a\\u003cb\\u003e\\u0026\"}\n");
}

TEST(Diagnostics, Switches) {
  std::vector<std::string> probes;
  // Answers by mode, so the two probe switches end differently: "no_reply" must give status 1 and
  // "found" status 0. Every call must carry a deadline.
  probeFunc probe = [&](const base::Context& ctx, const std::string& profile, bool byID) {
    EXPECT_TRUE(ctx.Deadline().has_value());
    probes.push_back(profile + (byID ? " id" : " saved"));
    return std::string(byID ? "found" : "no_reply");
  };
  bool works = true;
  auto input = [&] { return works; };
  struct row {
    std::vector<std::string> args;
    std::string config;
    int status;
    std::string probe;
    std::optional<bool> input;
  };
  // The empty and the relative folder must give status 2 without reaching the probe; the list
  // compared at the end holds two calls, not four. An extra argument, no argument and
  // "--check-account" are also refused by diagnose with 2.
  const row rows[] = {
      {{"--diagnose"}, "/c", 0, "not_requested", std::nullopt},
      {{"--diagnose", "x"}, "/c", 2, "not_requested", std::nullopt},
      {{"--check-input"}, "/c", 0, "not_requested", true},
      {{"--probe-saved"}, "/c", 1, "no_reply", std::nullopt},
      {{"--probe-saved-id"}, "/c", 0, "found", std::nullopt},
      {{"--probe-saved"}, "", 2, "not_requested", std::nullopt},
      {{"--probe-saved-id"}, "rel/c", 2, "not_requested", std::nullopt},
      {{"--check-account"}, "/c", 2, "not_requested", std::nullopt},
      {{}, "/c", 2, "not_requested", std::nullopt},
  };
  for (const row& r : rows) {
    diagnosis d = diagnose(r.args, r.config, true, false, probe, input);
    std::string name = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(d.status, r.status) << name;
    EXPECT_EQ(d.record.Probe, r.probe) << name;
    EXPECT_EQ(d.record.InputWorks, r.input) << name;
    EXPECT_EQ(d.record.Version, "1.0.97");
    EXPECT_EQ(d.record.OS, "linux");
    EXPECT_TRUE(d.record.Screen);
    EXPECT_FALSE(d.record.Control);
  }
  works = false;
  // Input that does not arrive is a completed check with a negative result: status 1 with the
  // field set, not the 2 of a refused switch.
  diagnosis d = diagnose({"--check-input"}, "/c", false, false, probe, input);
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.record.InputWorks, false);
  std::vector<std::string> want = {"/c/com.orvu.zeduvor.preview saved",
                                   "/c/com.orvu.zeduvor.preview id"};
  EXPECT_EQ(probes, want);
}

TEST(Profile, Isolation) {
  EXPECT_TRUE(base::Is(configurePreview(""), ErrRelativeConfigDir));
  EXPECT_TRUE(base::Is(configurePreview("relative"), ErrRelativeConfigDir));
  char tmpl[] = "/tmp/preview-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  // Neither "a" nor "a/b" exists yet, so the parents have to be created as well.
  ASSERT_FALSE(configurePreview(root + "/a/b"));
  std::string profile = root + "/a/b/com.orvu.zeduvor.preview";
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The expected mode is 0700 less the bits the umask removes; a umask of 022 leaves 0700 as it
  // is.
  EXPECT_EQ(
      st.st_mode & 0777, 0700u & ~[] {
        // The umask can be read only by setting it, so it is set to 0 and put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_EQ(std::string(std::getenv("VAVOZIRADAD_PROFILE_DIR")), profile);
  EXPECT_EQ(std::string(std::getenv("VAVOZIRADAD_OPERATOR_ONLY")), "1");
  // A file in the way is the system's error, returned unchanged.
  std::string blocked = root + "/file";
  // A plain file stands where the configuration folder should be, so creating the profile beneath
  // it must fail.
  std::FILE* f = std::fopen(blocked.c_str(), "w");
  std::fclose(f);
  base::Error err = configurePreview(blocked);
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrNotIsolated));
  unsetenv("VAVOZIRADAD_PROFILE_DIR");
  unsetenv("VAVOZIRADAD_OPERATOR_ONLY");
  stdfs::remove_all(root);
}

TEST(Profile, HiddenStartLeavesARunningInterfaceAlone) {
  char tmpl[] = "/tmp/preview-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  struct row {
    std::vector<std::string> argv;
    bool running;  // an interface answers in the profile
    bool interfaceRuns;
    bool marked;
  };
  // Only the mark as the sole argument asks the running interface. In the last row the extra "x"
  // makes it an ordinary start: the interface runs although another answers, and nothing is
  // marked.
  const row rows[] = {
      {{"p", "--started-at-sign-in"}, true, false, false},
      {{"p", "--started-at-sign-in"}, false, true, true},
      {{"p"}, true, true, false},
      {{"p", "--started-at-sign-in", "x"}, true, true, false},
  };
  for (const auto& r : rows) {
    Env env = Defaults();
    std::string asked;
    bool ran = false, marked = false;
    env.handOverHidden = [&](const std::string& profile) {
      asked = profile;
      return r.running;
    };
    env.markStartedAtSignIn = [&] { marked = true; };
    env.runInterface = [&](const std::string&) {
      ran = true;
      return 0;
    };
    EXPECT_EQ(Main(r.argv, env), 0);
    EXPECT_EQ(ran, r.interfaceRuns) << r.argv.size() << r.running;
    EXPECT_EQ(marked, r.marked) << r.argv.size() << r.running;
    // Two entries in argv mean the hidden start alone; the other rows are not checked for a
    // question to the running interface.
    if (r.argv.size() == 2) {
      EXPECT_EQ(asked, root + "/com.orvu.zeduvor.preview");
    }
  }
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("VAVOZIRADAD_PROFILE_DIR");
  unsetenv("VAVOZIRADAD_OPERATOR_ONLY");
  stdfs::remove_all(root);
}

TEST(Entry, RefusesAnyThreadButTheFirst) {
  // The block runs in a child process, because the refusal ends the whole process. Should the
  // entry return instead, exit(0) gives a status other than 2 and the test fails.
  EXPECT_EXIT(
      {
        std::thread t([] {
          char prog[] = "vavoziradad-preview";
          char* argv[] = {prog, nullptr};
          JQDesktop(1, argv);
        });
        t.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "ORVU ZEDUVOR needs the AppKit main thread");
}

}  // namespace
}  // namespace preview
