// The small shell actions: the two links to the maker's pages and the close-to-background
// completion.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <chrono>
#include <thread>

#include "client/internal/config/product.h"
#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/settings/settings.h"
#include "platform/fake/openers.h"
#include "platform/openers.h"

namespace ui {
namespace {

// The code entries keep ASCII digits only, at most 8 of them.
TEST(ShellActions, CodeDigitFilter) {
  struct row {
    const char* typed;
    const char* kept;
  } rows[] = {
      {"", ""},
      {"Code: 1234 5678.", "12345678"},
      {"1 2\t3\n4", "1234"},
      {"a1b2c3d4e5f6g7h8i9", "12345678"},
      {"12\xd9\xa3"
       "4\xdb\xb5"
       "6",
       "1246"},                                      // Arabic-Indic 3, extended 5
      {"\xef\xbc\x91\xef\xbc\x92", ""},              // fullwidth 1 2
      {"\xe0\xa5\xa7\xe0\xa5\xa8\xe0\xa5\xa9", ""},  // Devanagari 1 2 3
      {"\xc2\xb2\xc2\xb3", ""},                      // superscript 2 3
      {"--12--34--", "1234"},
  };
  for (const row& r : rows) EXPECT_EQ(mailDigits(r.typed), r.kept) << r.typed;
}

TEST(ShellActions, LinksOpenTheMakersPages) {
  platform::FakeOpeners openers;
  openurl::SetOpeners(&openers);
  {
    testing::harness h;
    openSettingsPage(h.s(), settingsPage::about);
    h.settle();
    auto* privacy = testing::find<QPushButton>(h.window(), "privacyPolicy");
    ASSERT_NE(privacy, nullptr);
    privacy->click();
    EXPECT_TRUE(testing::waitFor([&] { return !openers.Calls().empty(); }));
  }
  {
    testing::harness h({.operatorOnly = false});
    showLogin(h.s());
    h.settle();
    auto* reset = testing::find<QPushButton>(h.window(), "passwordLink");
    ASSERT_NE(reset, nullptr);
    reset->click();
    EXPECT_TRUE(testing::waitFor([&] { return openers.Calls().size() == 2; }));
  }
  openurl::SetOpeners(nullptr);
  using call = platform::FakeOpeners::Call;
  EXPECT_EQ(openers.Calls(), (std::vector<call>{{"url", std::string(config::PrivacyPolicyURL)},
                                                {"url", std::string(config::PasswordResetURL)}}));
}

// Closing the window with a tray to go to hides it to the tray and leaves the application
// running.
TEST(ShellActions, CloseToBackgroundHidesTheWindowAndKeepsRunning) {
  testing::harness h({.trayAvailable = true, .prefs = [](kit::Preferences& p) {
                        p.SetBool(key::backgroundExplained, true);
                      }});
  ASSERT_TRUE(h.window()->isVisible());
  closeWindow(h.s());
  h.settle();
  EXPECT_FALSE(h.window()->isVisible());
  EXPECT_FALSE(h.s().closingRemoteWindow);
}

}  // namespace
}  // namespace ui
