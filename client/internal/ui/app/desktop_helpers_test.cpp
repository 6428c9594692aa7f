#include "client/internal/ui/app/desktop_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "client/internal/instance/instance.h"
#include "client/internal/ui/app/run.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/service/service_start.h"
#include "platform/fake/desktop_shell.h"
#include "platform/linux/desktop_shell.h"

namespace ui {
namespace {

// Runs the event loop until the condition holds or 5 s have passed.

TEST(DesktopHelpers, SystemFontOnlyForPlainTextInItsLocales) {
  testing::harness h;
  h.shell().fontFile = "/usr/share/fonts/sans.ttf";
  struct row {
    const char* locale;
    kit::TextStyle style;
    bool font;
  } rows[] = {
      {"de", {}, true},
      {"vi", {}, true},
      {"en", {.bold = true}, false},
      {"en", {.italic = true}, false},
      {"en", {.monospace = true}, false},
      {"en", {.tabWidth = 4}, false},
      {"en", {.underline = true}, false},
      {"ru", {}, false},
      {"ja", {}, false},
      {"deu", {}, false},
      {"d", {}, false},
      {"", {}, false},
      {"pt_BR", {}, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(desktopSystemFont(r.locale, r.style), r.font ? "/usr/share/fonts/sans.ttf" : "")
        << r.locale << " bold=" << r.style.bold;
  }
}

TEST(DesktopHelpers, FolderChooserAndRequestSound) {
  testing::harness h;
  std::vector<std::string> chosen;
  chooseFolder([&](const std::string& p) { chosen.push_back(p); });
  EXPECT_EQ(h.shell().choosers, 1);
  h.shell().ChooseFolderAnswer("", /*cancelled=*/true);
  EXPECT_TRUE(chosen.empty()) << "cancelling calls nothing";
  chooseFolder([&](const std::string& p) { chosen.push_back(p); });
  h.shell().ChooseFolderAnswer("/home/u/Downloads");
  EXPECT_EQ(chosen, std::vector<std::string>{"/home/u/Downloads"});

  // "Play test sound" on the Sound settings page plays the request sound.
  h.shell().soundWorks = false;  // then the toolkit beeps instead
  playRequestSound();
  EXPECT_EQ(h.shell().sounds, 1);
}

// A later start in the same profile: "reopen" brings the hidden window back; a connect link of
// up to 160 UTF-16 units reaches the link handler in the full mode, a longer one is dropped.
TEST(DesktopHelpers, SecondStartHandOff) {
  // The links that reach the link handler: a parser that takes every one in place of the
  // real one, which also holds the identifier to 64 characters.
  std::vector<std::string> links;
  testing::options o;
  o.operatorOnly = false;
  o.trayAvailable = true;
  o.install = [&links](appState& s) {
    osw(s).linkDevice = [&links](const std::string& link) {
      links.push_back(link);
      return std::string("123456789012");
    };
  };
  testing::harness h(o);
  appState* sp = &h.s();
  auto [primary, err] = instance::Start(
      h.profile(), {"reopen", ""},
      [sp](const instance::Request& r) { kit::DoOnMain([sp, r] { secondStart(*sp, r); }); });
  ASSERT_FALSE(err) << err.Message();

  h.window()->hide();
  h.s().background.shown = false;
  ASSERT_FALSE(instance::Send(h.profile(), {"reopen", ""}));
  EXPECT_TRUE(testing::waitFor([&] { return h.window()->isVisible(); }))
      << "reopen shows the window";

  auto link = [](size_t units, const std::string& unit) {
    std::string text = "vavoziradad://zeduvor/";
    while (platform::UTF16Length(text) < units) text += unit;
    return text;
  };
  std::string at160 = link(160, "\xc3\xa9");  // é: one unit, two bytes
  std::string at161 = link(161, "\xc3\xa9");
  ASSERT_EQ(platform::UTF16Length(at160), 160u);
  ASSERT_EQ(platform::UTF16Length(at161), 161u);
  ASSERT_EQ(platform::UTF16Length("\xf0\x9f\x98\x80"), 2u)
      << "a character beyond U+FFFF counts twice";
  ASSERT_FALSE(instance::Send(h.profile(), {"link", at161}));
  ASSERT_FALSE(instance::Send(h.profile(), {"link", at160}));
  EXPECT_TRUE(testing::waitFor([&] { return !links.empty(); }));
  h.settle();
  EXPECT_EQ(links, std::vector<std::string>{at160}) << "only the 160-unit link";
  EXPECT_EQ(h.s().pendingShortcutDevice, "123456789012") << "its device is opened";

  // What a start sends: hidden at sign-in, a link it was started with, else reopen.
  platform::FakeDesktopShell shell;
  EXPECT_EQ(startRequest(shell), (instance::Request{"reopen", ""}));
  shell.startLink = at160;
  EXPECT_EQ(startRequest(shell), (instance::Request{"link", at160}));
  shell.startLink = at161;
  EXPECT_EQ(startRequest(shell), (instance::Request{"reopen", ""}));
  shell.signIn = true;
  EXPECT_EQ(startRequest(shell), (instance::Request{"hidden", ""}));

  // The operator mode takes no links.
  links.clear();
  h.s().operatorOnly = true;
  secondStart(h.s(), {"link", at160});
  EXPECT_TRUE(links.empty());
}

// The system's quit requests (SIGTERM, SIGINT) take the quit path on the UI thread, with or
// without a menu-bar item.
TEST(DesktopHelpers, TerminationSignalsQuit) {
  for (bool tray : {false, true}) {
    for (int sig : {SIGTERM, SIGINT}) {
      platform::LinuxDesktopShell linux({.args = {"test"}});
      testing::options o;
      o.desktopShell = &linux;
      o.trayAvailable = tray;
      int quits = 0;
      o.install = [&quits](appState& s) {
        QObject::connect(s.events, &appEvents::quitRequested, [&quits] { ++quits; });
      };
      testing::harness h(o);
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(testing::waitFor([&] { return h.s().closingRemoteWindow; }))
          << "signal " << sig << " tray " << tray;
      h.settle();
      // The quit path: with a menu-bar item it ends the loop itself, without one the closed
      // window does.
      EXPECT_EQ(quits, h.s().background.icon ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace ui
