// The X11 clipboard on a private Xvfb: two clipboards of one display read each other (whole and
// by INCR), the change counter, the secret mark, file lists and what Write refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clipboard.h"
#include "platform/linux/x11_test_owner.h"
#include "platform/linux/x11_testenv.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms for up to 5 s. The predicate runs before the deadline is looked at, so it is
// tried at least once, and a true result counts even when it comes late.
template <class P>
bool soon(P pred) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until the counter has stood still for 100 ms.
void settle(Clipboard& c) {
  int64_t s = c.Stamp();
  // There is no upper limit here: a selection that keeps changing owners keeps this loop going.
  do {
    s = c.Stamp();
    std::this_thread::sleep_for(100ms);
  } while (c.Stamp() != s);
}

Clip textClip(std::string t) {
  Clip c;
  c.Text = std::move(t);
  return c;
}

// The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes. Data moved by
// one INCR chunk of 262144 bytes then differs by 20 or 21 per byte, so swapped chunks fail the
// comparison. n must be at least 4, because the signature is copied over the start.
Clip pngClip(size_t n) {
  Clip c;
  c.PNG.resize(n);
  for (size_t i = 0; i < n; i++) c.PNG[i] = uint8_t(i * 7 + i / 251);
  const uint8_t sig[4] = {0x89, 'P', 'N', 'G'};
  std::copy(sig, sig + 4, c.PNG.begin());
  return c;
}

// One X server serves the whole suite, while each test gets two new clipboards with their own
// connections and counters starting at zero. They are members of the fixture, so they are gone
// before the suite's teardown deletes the server.
class X11Clipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new TestX;
    if (!x_->Start(&why_)) return;
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    // A non-empty why_ is the only sign that the server did not start; the skip also keeps the
    // test body from running with null clipboards.
    if (!why_.empty()) GTEST_SKIP() << why_;
    a_ = NewX11Clipboard(x_->Display());
    b_ = NewX11Clipboard(x_->Display());
    ASSERT_TRUE(a_ && b_);
  }
  static TestX* x_;
  static std::string why_;
  std::unique_ptr<Clipboard> a_, b_;
};
TestX* X11Clipboard::x_ = nullptr;
std::string X11Clipboard::why_;

TEST_F(X11Clipboard, TextAndImagesPassBetweenTwoClients) {
  int64_t before = b_->Stamp();
  ASSERT_FALSE(a_->Write(textClip("héllo from a")));
  int64_t mine = a_->Stamp();
  ASSERT_FALSE(a_->Write(textClip("again")));
  // No polling is needed: the write pumps events until its own owner change is counted. The other
  // clipboard hears of it on its own connection, hence the wait below.
  EXPECT_NE(a_->Stamp(), mine) << "a write is counted before it returns";
  EXPECT_TRUE(soon([&] { return b_->Stamp() != before; }));
  auto [got, ok] = b_->Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(got, textClip("again"));
  EXPECT_EQ(a_->Read(), std::make_pair(textClip("again"), true)) << "its own content";

  // Small and INCR-sized images, and text large enough for INCR.
  for (size_t n : {size_t(1000), size_t(3 << 20)}) {
    // 1000 bytes fit in one property; 3 MiB needs at least 12 chunks of 262144 bytes and then the
    // zero-length end.
    ASSERT_FALSE(b_->Write(pngClip(n)));
    auto [img, iok] = a_->Read();
    ASSERT_TRUE(iok) << n;
    EXPECT_EQ(img.PNG.size(), n);
    EXPECT_TRUE(img == pngClip(n)) << n;
  }
  std::string big(1 << 20, 'x');
  ASSERT_FALSE(a_->Write(textClip(big)));
  EXPECT_EQ(b_->Read().first.Text.size(), big.size());

  // Content over the limit is not read; Write refuses invalid text and does nothing empty.
  ASSERT_FALSE(a_->Write(pngClip(kClipMax + 1)));
  // The write above succeeded because the limit is kept by the reader, which gives up once the
  // pieces add up to more than kClipMax.
  EXPECT_FALSE(b_->Read().second);
  EXPECT_TRUE(a_->Write(textClip("bad \xff")).Same(ErrClipboardRefused));
  int64_t s = a_->Stamp();
  EXPECT_FALSE(a_->Write(Clip{}));
  // An empty clip returns without an error before any job is queued, so the selection keeps its
  // owner and the counter stands still.
  EXPECT_EQ(a_->Stamp(), s);
}

TEST_F(X11Clipboard, SecretsAndFileListsAreNeverRead) {
  struct {
    const char* name;
    std::map<std::string, std::string> content;
    bool ok;
    // The exact targets requested from the owner, in order. A missing UTF8_STRING shows that the
    // content was not even requested, which the failed read alone would not prove.
    std::vector<std::string> asked;
  } cases[] = {
      {"secret",
       {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}},
       false,
       {"TARGETS", "x-kde-passwordManagerHint"}},
      {"hint that is not secret",
       {{"UTF8_STRING", "shown"}, {"x-kde-passwordManagerHint", "other"}},
       true,
       {"TARGETS", "x-kde-passwordManagerHint", "UTF8_STRING"}},
      {"uri list with text",
       {{"UTF8_STRING", "/home/u/a.txt"}, {"text/uri-list", "file:///home/u/a.txt"}},
       false,
       {"TARGETS"}},
      {"gnome files",
       {{"text/plain;charset=utf-8", "a"}, {"x-special/gnome-copied-files", "copy\nfile:///a"}},
       false,
       {"TARGETS"}},
      {"plain text target",
       {{"text/plain;charset=utf-8", "plain"}},
       true,
       {"TARGETS", "text/plain;charset=utf-8"}},
      {"nothing shareable", {{"STRING", "latin"}}, false, {"TARGETS"}},
      {"an image that is not PNG", {{"image/png", "GIF89a"}}, false, {"TARGETS", "image/png"}},
  };
  for (auto& c : cases) {
    settle(*a_);  // the previous owner's end has been counted
    TestClipboardOwner owner;
    // Taken after settling, since a late event from the previous owner would otherwise end the
    // wait below before the new owner is counted.
    int64_t before = a_->Stamp();
    ASSERT_TRUE(owner.Own(x_->Display(), c.content));
    ASSERT_TRUE(soon([&] { return a_->Stamp() != before; })) << c.name;
    auto [got, ok] = a_->Read();
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(owner.Asked(), c.asked) << c.name;
  }
}

TEST_F(X11Clipboard, AnOwnerThatIsGoneGivesNothing) {
  {
    TestClipboardOwner owner;
    ASSERT_TRUE(owner.Own(x_->Display(), {{"UTF8_STRING", "short-lived"}}));
    ASSERT_TRUE(soon([&] { return a_->Read().second; }));
  }
  // Polled because the server drops the selection only once it has noticed that the owner's
  // connection or window is gone.
  EXPECT_TRUE(soon([&] { return !a_->Read().second; }));
}

}  // namespace
}  // namespace platform
