/*
 * Tests the forwarding with a recording fake, then the refusals of the system's own openers. The
 * installed openers are shared by the process, so each test sets what it needs.
 */
#include "client/internal/openurl/openurl.h"
#include "platform/fake/openers.h"

#include <gtest/gtest.h>

namespace openurl {
namespace {

TEST(OpenURL, PassesItemsOnAndReportsOneError) {
  platform::FakeOpeners fake;
  SetOpeners(&fake);
  EXPECT_FALSE(URL("https://example.com"));
  EXPECT_FALSE(Path("/tmp/a.txt"));
  EXPECT_FALSE(Reveal("/tmp"));
  EXPECT_FALSE(Relaunch());
  // This call must not show up in the recorded list below.
  EXPECT_TRUE(base::Is(OpenPath("", true), ErrCannotOpen));  // nothing asked for no path
  // The fake still records calls it answers with a failure, hence the second url and relaunch
  // entries.
  fake.SetAnswer(false);
  base::Error err = URL("https://example.com");
  EXPECT_TRUE(base::Is(err, ErrCannotOpen));
  EXPECT_EQ(err.Message(), "the system could not open this item");
  EXPECT_TRUE(base::Is(Relaunch(), ErrCannotOpen));
  std::vector<platform::FakeOpeners::Call> want = {
      {"url", "https://example.com"}, {"open", "/tmp/a.txt"}, {"reveal", "/tmp"}, {"relaunch", ""},
      {"url", "https://example.com"}, {"relaunch", ""}};
  EXPECT_EQ(fake.Calls(), want);
  // Needed before fake goes out of scope, as its pointer stays installed otherwise.
  SetOpeners(nullptr);
}

TEST(OpenURL, SystemOpenersRefuseMissingPathsAtOnce) {
  SetOpeners(nullptr);
  EXPECT_TRUE(base::Is(Reveal("/nonexistent/path/for/test"), ErrCannotOpen));
  EXPECT_TRUE(base::Is(Path("/nonexistent/path/for/test"), ErrCannotOpen));
  EXPECT_TRUE(base::Is(URL("no url here"), ErrCannotOpen));
}

}  // namespace
}  // namespace openurl
