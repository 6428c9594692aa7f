/*
 * Checks the URL and path helpers, the Linux openers and the recording fake. The openers run real
 * programs such as /bin/true and /bin/false in place of the desktop's, so exit statuses and failed
 * starts are exercised without opening a thing.
 */
#include "platform/fake/openers.h"
#include "platform/linux/openers.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Openers, URLShape) {
  EXPECT_TRUE(LooksLikeURL("https://example.com/a?b=c"));
  EXPECT_TRUE(LooksLikeURL("x-apple.systempreferences:com.apple.preference.security"));
  EXPECT_TRUE(LooksLikeURL("mailto:support@example.com"));
  // The refusals, in order: empty, no colon, a scheme starting with a sign or a digit, a space, a
  // newline, nothing after the colon.
  EXPECT_FALSE(LooksLikeURL(""));
  EXPECT_FALSE(LooksLikeURL("example.com"));
  EXPECT_FALSE(LooksLikeURL("-https://x"));
  EXPECT_FALSE(LooksLikeURL("1http://x"));
  EXPECT_FALSE(LooksLikeURL("https://a b"));
  EXPECT_FALSE(LooksLikeURL("https://a\nb"));
  EXPECT_FALSE(LooksLikeURL("https:"));
  EXPECT_EQ(FileURL("/tmp/a b/ü%.txt"), "file:///tmp/a%20b/%C3%BC%25.txt");
}

TEST(Openers, StartsTheOpenerAndJudgesItsStatus) {
  // The fields are opener, self and useFileManagerBus; false keeps these tests off the session
  // bus.
  auto ok = NewXdgOpeners({"/bin/true", "/bin/true", false});
  auto failing = NewXdgOpeners({"/bin/false", "/nonexistent/program", false});
  auto missing = NewXdgOpeners({"/nonexistent/opener", "/bin/true", false});

  EXPECT_TRUE(ok->OpenURL("https://example.com"));
  EXPECT_FALSE(ok->OpenURL("not a url"));
  EXPECT_FALSE(failing->OpenURL("https://example.com"));
  EXPECT_FALSE(missing->OpenURL("https://example.com"));

  EXPECT_TRUE(ok->OpenPath("/tmp", false));
  EXPECT_FALSE(failing->OpenPath("/tmp", false));
  EXPECT_FALSE(ok->OpenPath("", false));
  EXPECT_FALSE(ok->OpenPath("/nonexistent/file", false));
  // Revealing a missing path fails before anything is asked; without the bus it fails too.
  EXPECT_FALSE(ok->OpenPath("/nonexistent/file", true));
  EXPECT_FALSE(ok->OpenPath("/tmp", true));

  EXPECT_TRUE(ok->Relaunch());
  EXPECT_FALSE(failing->Relaunch());
}

TEST(Openers, FakeRecords) {
  FakeOpeners fake;
  EXPECT_TRUE(fake.OpenURL("https://x"));
  fake.SetAnswer(false);
  EXPECT_FALSE(fake.OpenPath("/a", true));
  EXPECT_FALSE(fake.Relaunch());
  // Calls answered false are recorded too, and a path opened with reveal is stored as "reveal".
  std::vector<FakeOpeners::Call> want = {{"url", "https://x"}, {"reveal", "/a"}, {"relaunch", ""}};
  EXPECT_EQ(fake.Calls(), want);
}

}  // namespace
}  // namespace platform
