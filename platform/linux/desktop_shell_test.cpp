/*
 * Checks the Linux shell against made-up places: arguments, a Flatpak info file, a desktop entry
 * and XDG directories below a temporary folder, so the user's own configuration is not touched.
 * Each test sets just the Places fields it needs and leaves the others at their defaults. Tests
 * that expect a start link call WatchLaunch first, because that call fills it in. Nothing here
 * creates a Qt application, and the methods that need one are not called.
 */
#include "platform/linux/desktop_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"

namespace platform {
namespace {

struct tempDir {
  std::string dir;
  tempDir() {
    // A writable array and not a literal, because mkdtemp replaces the X's in place.
    char t[] = "/tmp/desktop-shell-XXXXXX";
    dir = ::mkdtemp(t);
  }
  ~tempDir() { std::filesystem::remove_all(dir); }
};

TEST(LinuxDesktopShell, LaunchMarkerAndStartLink) {
  struct row {
    std::vector<std::string> args;
    bool signIn;
    std::string link;
  } rows[] = {
      {{"p"}, false, ""},
      {{"p", "--started-at-sign-in"}, true, ""},
      {{"p", "--started-at-sign-in", "x"}, false, ""},
      {{"p", "vavoziradad://zeduvor/123456789012"}, false, "vavoziradad://zeduvor/123456789012"},
      {{"p", "VavoZiradad://zeduvor/1"}, false, "VavoZiradad://zeduvor/1"},
      {{"p", "orvuconnect://zeduvor/1"}, false, ""},
      {{"p", "vavoziradad://zeduvor/1", "more"}, false, ""},
  };
  // A second argument voids both the marker and the link, and a scheme in mixed case matches but
  // comes back as typed.
  for (const row& r : rows) {
    LinuxDesktopShell shell({.args = r.args});
    shell.WatchLaunch();
    EXPECT_EQ(shell.StartedAtSignIn(), r.signIn) << r.args.back();
    EXPECT_EQ(shell.StartLink(), r.link) << r.args.back();
  }
}

TEST(LinuxDesktopShell, SandboxDetailsAndInstalledEntry) {
  tempDir t;
  std::string info = t.dir + "/flatpak-info", entry = t.dir + "/com.orvu.zeduvor.desktop";
  // Neither file exists yet. The same shell is asked again after they are written, which shows
  // that both answers are looked up at each call and not remembered.
  LinuxDesktopShell shell({.flatpakInfo = info, .installedEntry = entry});
  EXPECT_FALSE(shell.Sandboxed());
  EXPECT_EQ(shell.DesktopBundleID(), "") << "not installed";
  std::string details = shell.Details("1.0.97");
  // The kernel release differs between machines, so only the fixed parts around it are compared.
  EXPECT_EQ(details.rfind("Linux ", 0), 0u) << details;
  EXPECT_NE(details.find(" \u00b7 Build 1.0.97 \u00b7 Sandbox 0"), std::string::npos) << details;
  EXPECT_NE(shell.Details("").find("Build \u2013"), std::string::npos);
  // WriteFile returns an error that is true on failure, so ASSERT_FALSE means the file was
  // written.
  ASSERT_FALSE(base::fs::WriteFile(info, "[Application]\n"));
  ASSERT_FALSE(base::fs::WriteFile(entry, "[Desktop Entry]\n"));
  EXPECT_TRUE(shell.Sandboxed()) << "running under Flatpak";
  EXPECT_NE(shell.Details("1").find("Sandbox 1"), std::string::npos);
  EXPECT_EQ(shell.DesktopBundleID(), "com.orvu.zeduvor");
  EXPECT_EQ(shell.PaneName(0), "");
}

TEST(LinuxDesktopShell, LinkHandlerEntryBecomesTheSchemesDefault) {
  tempDir t;
  std::string data = t.dir + "/data", config = t.dir + "/config";
  // Only the config folder is made here; the handler has to create data/applications itself.
  ASSERT_FALSE(base::fs::MkdirAll(config, 0755));
  ASSERT_FALSE(
      base::fs::WriteFile(config + "/mimeapps.list",
                          "[Added Associations]\ntext/plain=editor.desktop;\n"
                          "[Default Applications]\nx-scheme-handler/vavoziradad=old.desktop\n"
                          "text/html=browser.desktop\n"));
  // The space in the executable's path is deliberate: it makes the Exec line need quotes.
  LinuxDesktopShell shell({.args = {"p", "vavoziradad://zeduvor/123456789012"},
                           .executable = "/opt/orvu zeduvor/vavoziradad-preview",
                           .dataHome = data,
                           .configHome = config});
  shell.WatchLaunch();
  std::vector<std::string> links;
  // The action runs before this call returns, so the captured list can be checked right after it.
  shell.InstallShortcutHandler([&](const std::string& l) { links.push_back(l); });
  EXPECT_EQ(links, std::vector<std::string>{"vavoziradad://zeduvor/123456789012"})
      << "the link the program was started with";
  auto text = base::fs::ReadFile(data + "/applications/com.orvu.zeduvor-link.desktop");
  ASSERT_FALSE(text.err);
  EXPECT_NE(text.value.find("Exec=\"/opt/orvu zeduvor/vavoziradad-preview\" %u\n"),
            std::string::npos)
      << text.value;
  EXPECT_NE(text.value.find("MimeType=x-scheme-handler/vavoziradad;\n"), std::string::npos);
  auto list = base::fs::ReadFile(config + "/mimeapps.list");
  ASSERT_FALSE(list.err);
  // Compares the whole file: the old default is replaced in its place, and the other section and
  // the neighbouring line stay as they were.
  EXPECT_EQ(list.value,
            "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
            "x-scheme-handler/vavoziradad=com.orvu.zeduvor-link.desktop\n"
            "text/html=browser.desktop\n");

  // With no text at all, the section header is added before the key.
  EXPECT_EQ(SetKeyFileValue("", "Default Applications", "k", "v"), "[Default Applications]\nk=v\n");
  // Section A lacks the key and B follows, so k=v goes in when the "[B]" line is reached, not at
  // the end of the file.
  EXPECT_EQ(SetKeyFileValue("[A]\nx=1\n[B]\ny=2\n", "A", "k", "v"), "[A]\nx=1\nk=v\n[B]\ny=2\n");
}

}  // namespace
}  // namespace platform
