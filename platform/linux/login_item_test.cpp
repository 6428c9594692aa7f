// The autostart entry as the sign-in item.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "platform/desktop_shell.h"
#include "platform/login_item.h"

namespace platform {
namespace {

// Gives a test its own directory and removes it with its contents when the test's scope ends, also
// after a failed ASSERT.
struct tempHome {
  std::string dir;
  tempHome() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array; the
    // result is copied before the array goes out of scope.
    char t[] = "/tmp/loginitem-XXXXXX";
    dir = ::mkdtemp(t);
  }
  ~tempHome() { std::filesystem::remove_all(dir); }
};

// Checks the mapping from identifier, sandbox flag and status to a record, one row per case. An
// unknown identifier or a status outside 0 to 3 must give an empty record.
TEST(LoginItem, RecordForEachStatusAndIdentifier) {
  struct row {
    std::string id;
    bool sandboxed;
    int status;
    std::string key;
    bool enabled, approval, missing, ask, set;
  } rows[] = {
      {"com.orvu.zeduvor.direct", false, 0, "loginItem.com.orvu.zeduvor.direct", false, false,
       false, false, true},
      {"com.orvu.zeduvor.direct", false, 1, "loginItem.com.orvu.zeduvor.direct", true, false, false,
       false, true},
      {"com.orvu.zeduvor.direct", false, 2, "loginItem.com.orvu.zeduvor.direct", false, true, false,
       false, false},
      {"com.orvu.zeduvor.direct", true, 3, "loginItem.com.orvu.zeduvor.direct", false, false, true,
       true, true},
      {"com.orvu.zeduvor", false, 0, "loginItem.com.orvu.zeduvor", false, false, false, true, true},
      {"com.orvu.zeduvor.preview", false, 1, "", false, false, false, false, false},
      {"com.orvu.zeduvor", false, 4, "", false, false, false, false, false},
      {"com.orvu.zeduvor", false, -1, "", false, false, false, false, false},
  };
  for (const auto& r : rows) {
    // Both callbacks are passed non-empty, so an empty one in the result shows that LoginItemFor
    // dropped it, as it does with set for status 2.
    LoginItem item = LoginItemFor(
        r.id, r.sandboxed, r.status, [](bool) { return true; }, [] {});
    SCOPED_TRACE(r.id + " status " + std::to_string(r.status));
    EXPECT_EQ(item.key, r.key);
    EXPECT_EQ(item.enabled, r.enabled);
    EXPECT_EQ(item.approval, r.approval);
    EXPECT_EQ(item.missing, r.missing);
    EXPECT_EQ(item.ask, r.ask);
    // defaultOn and settings have no column of their own: in these rows they are true exactly when
    // the record has a key.
    EXPECT_EQ(item.defaultOn, !r.key.empty());
    EXPECT_EQ(static_cast<bool>(item.set), r.set);
    EXPECT_EQ(static_cast<bool>(item.settings), !r.key.empty());
  }
}

TEST(LoginItem, AnInstallationIsTheProgramInBinBesideItsDesktopEntry) {
  tempHome t;
  // The ASSERT macros leave the enclosing function with a plain return, so they need a lambda that
  // returns void.
  auto put = [](const std::string& path, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_FALSE(base::fs::WriteFile(path, "x"));
    // The mode is set explicitly because the umask can remove bits from a newly created file.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const std::string prefix = t.dir + "/opt", exe = prefix + "/bin/vavoziradad-preview";
  put(exe, 0755);
  // The order matters: the prefix is asked for once before the desktop entry exists and once
  // after, so the entry alone makes the difference.
  EXPECT_EQ(InstallationPrefix(exe), "") << "no desktop entry: a copy, not an installation";
  put(prefix + "/" + kDesktopEntryPath, 0644);
  EXPECT_EQ(InstallationPrefix(exe), prefix);
  // Another name, a folder that is not bin, a relative or unclean path: none.
  put(prefix + "/bin/other", 0755);
  put(prefix + "/libexec/vavoziradad-preview", 0755);
  // The paths with ".." and "." lead to the very file accepted above, which shows that the
  // spelling of the path is checked as well as the file.
  for (const std::string& other :
       {prefix + "/bin/other", prefix + "/libexec/vavoziradad-preview",
        std::string("opt/bin/vavoziradad-preview"), prefix + "/../opt/bin/vavoziradad-preview",
        prefix + "/./bin/vavoziradad-preview", std::string()}) {
    EXPECT_EQ(InstallationPrefix(other), "") << other;
  }
  // The test program is no installed copy: the installed program is the build's path.
  EXPECT_EQ(InstalledExecutable().rfind("/bin/vavoziradad-preview"),
            InstalledExecutable().size() - std::string("/bin/vavoziradad-preview").size());
}

TEST(LoginItem, OnlyAnInstalledProgramHasAnEntry) {
  // Only the path the build installs the program at; never a copy elsewhere.
  EXPECT_TRUE(XdgLoginItems::Installed(InstalledExecutable()));
  EXPECT_FALSE(XdgLoginItems::Installed("/work/main/build/vavoziradad-preview"));
  EXPECT_FALSE(XdgLoginItems::Installed("/usr/bin/other/vavoziradad-preview"));
  // The two strings are equal, yet the path is relative, and that check comes before the
  // comparison.
  EXPECT_FALSE(XdgLoginItems::Installed("build/vavoziradad-preview", "build/vavoziradad-preview"));
  EXPECT_FALSE(XdgLoginItems::Installed(""));
  EXPECT_TRUE(XdgLoginItems::Installed("/opt/z/app", "/opt/z/app"));
  // Both name the same file once ".." is resolved, but Installed compares text.
  EXPECT_FALSE(XdgLoginItems::Installed("/usr/../opt/z/app", "/opt/z/app"));

  tempHome home;
  // No installed path is given, so the comparison falls back to the build's path. The program in
  // the temporary directory differs from it, Current takes the -1 branch, and the record has
  // neither key nor setter.
  XdgLoginItems fromBuild(
      {.executable = home.dir + "/build/vavoziradad-preview", .configHome = home.dir});
  LoginItem item = fromBuild.Current("com.orvu.zeduvor", false);
  EXPECT_TRUE(item.key.empty());
  EXPECT_FALSE(item.set);
}

TEST(LoginItem, SwitchingWritesAndRemovesTheAutostartEntry) {
  tempHome home;
  // Executable and installed are the same path, so Installed passes without a real program on
  // disk. The space in it forces quoting in the Exec line.
  XdgLoginItems items({.executable = "/usr/lib/orvu zeduvor/vavoziradad-preview",
                       .configHome = home.dir + "/config",
                       .installed = "/usr/lib/orvu zeduvor/vavoziradad-preview"});
  std::string path = home.dir + "/config/autostart/com.orvu.zeduvor.desktop";
  EXPECT_EQ(items.EntryPath("com.orvu.zeduvor"), path);

  // No entry has been written yet: the read fails with "not exist", which means off, not
  // unavailable.
  LoginItem off = items.Current("com.orvu.zeduvor", false);
  EXPECT_EQ(off.key, "loginItem.com.orvu.zeduvor");
  EXPECT_FALSE(off.enabled);
  EXPECT_TRUE(off.ask);
  ASSERT_TRUE(off.set);
  EXPECT_FALSE(off.settings) << "no system page of sign-in items to open";

  // Neither config nor autostart exists under the temporary home, so this also covers creating the
  // directories.
  ASSERT_TRUE(off.set(true));
  auto text = base::fs::ReadFile(path);
  ASSERT_FALSE(text.err);
  EXPECT_NE(text.value.find("[Desktop Entry]\n"), std::string::npos);
  // The path is quoted for its space, the argument is not. The argument was not passed above, so
  // this also pins its default.
  EXPECT_NE(text.value.find("Exec=\"/usr/lib/orvu zeduvor/vavoziradad-preview\" "
                            "--started-at-sign-in\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(items.Current("com.orvu.zeduvor", false).enabled);

  // An entry the desktop's own settings switched off counts as off.
  ASSERT_FALSE(base::fs::WriteFile(path, "[Desktop Entry]\nExec=x\nHidden=true\n"));
  // Current reads the file afresh on each call, so a change made behind its back shows at once.
  EXPECT_FALSE(items.Current("com.orvu.zeduvor", false).enabled);
  ASSERT_FALSE(base::fs::WriteFile(path, "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"));
  EXPECT_FALSE(items.Current("com.orvu.zeduvor", false).enabled);

  ASSERT_TRUE(items.Current("com.orvu.zeduvor", false).set(false));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The file is already gone: unlink fails with ENOENT, which the setter counts as success.
  EXPECT_TRUE(items.Current("com.orvu.zeduvor", false).set(false)) << "already off";
}

TEST(LoginItem, ExecQuoting) {
  EXPECT_EQ(DesktopExecQuote("/usr/bin/app"), "/usr/bin/app");
  EXPECT_EQ(DesktopExecQuote("/opt/a b/app"), "\"/opt/a b/app\"");
  // With the C++ escapes removed, the argument is /opt/$x`y"z\/app. In the result each of the four
  // special characters has one backslash before it, and the whole stands in quotes.
  EXPECT_EQ(DesktopExecQuote("/opt/$x`y\"z\\/app"), "\"/opt/\\$x\\`y\\\"z\\\\/app\"");
  EXPECT_EQ(DesktopExecQuote("/opt/100%/app"), "/opt/100%%/app");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(DesktopExecQuote(""), "\"\"");
}

}  // namespace
}  // namespace platform
