// Clipboard sharing between two X displays, each with its own private Xvfb: the host's and the
// viewer's boards are X11 clipboards, and on each display a second X client plays the user's
// programs that copy and paste.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/attended/extras/clipboard.h"
#include "agent/attended/framing.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live.h"
#include "platform/linux/x11_test_owner.h"
#include "platform/linux/x11_testenv.h"

namespace attended {
namespace {

using namespace std::chrono_literals;

// A board that counts the content written into it.
class counted final : public Clipboard {
 public:
  explicit counted(std::shared_ptr<Clipboard> in) : in_(std::move(in)) {}
  std::pair<Clip, bool> Read() override { return in_->Read(); }
  int64_t Stamp() override { return in_->Stamp(); }
  base::Error Write(const Clip& c) override {
    auto err = in_->Write(c);
    if (!err) writes++;
    return err;
  }
  std::atomic<int> writes{0};

 private:
  std::shared_ptr<Clipboard> in_;
};

Clip text(std::string t) {
  Clip c;
  c.Text = std::move(t);
  return c;
}

Clip png(size_t n) {
  Clip c;
  c.PNG.resize(n);
  for (size_t i = 0; i < n; i++) c.PNG[i] = uint8_t(i * 13 + i / 509);
  const uint8_t sig[4] = {0x89, 'P', 'N', 'G'};
  std::copy(sig, sig + 4, c.PNG.begin());
  return c;
}

void polls(int n = 4) { std::this_thread::sleep_for(n * clipboardPoll + 200ms); }

TEST(ClipboardX11, TwoDisplaysKeptInStep) {
  platform::TestX hostX, viewerX;
  std::string why;
  if (!hostX.Start(&why, "640x480x24") || !viewerX.Start(&why, "640x480x24")) GTEST_SKIP() << why;
  auto hostBoard = std::make_shared<counted>(platform::NewX11Clipboard(hostX.Display()));
  auto viewerBoard = std::make_shared<counted>(platform::NewX11Clipboard(viewerX.Display()));
  auto hostApp = platform::NewX11Clipboard(hostX.Display());
  auto viewerApp = platform::NewX11Clipboard(viewerX.Display());
  ASSERT_TRUE(hostApp && viewerApp);

  // Before the session: something copied on each side.
  ASSERT_FALSE(viewerApp->Write(text("copied on the viewer")));
  ASSERT_FALSE(hostApp->Write(text("copied on the host before")));

  auto access = std::make_shared<ClipboardAccess>();
  access->Board = hostBoard;
  Extras e;
  e.Clipboard = access;
  testing::extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  ClipboardAccess viewerAccess;
  viewerAccess.Board = viewerBoard;
  std::thread sync([&] { (void)shareClipboard(l.files.link(), viewerAccess); });
  auto pasted = [](platform::Clipboard& app, const Clip& want) {
    return testing::eventually([&] { return app.Read() == std::make_pair(want, true); }, 10s);
  };

  // The first sync: the viewer's content reaches the host; the host's is not sent.
  EXPECT_TRUE(pasted(*hostApp, text("copied on the viewer")));
  polls();
  EXPECT_EQ(viewerBoard->writes, 0);
  EXPECT_EQ(hostBoard->writes, 1);

  // Text and images both ways, never echoed.
  ASSERT_FALSE(hostApp->Write(text("from the host")));
  EXPECT_TRUE(pasted(*viewerApp, text("from the host")));
  ASSERT_FALSE(viewerApp->Write(png(2 << 20)));  // INCR on both displays
  EXPECT_TRUE(pasted(*hostApp, png(2 << 20)));
  polls();
  EXPECT_EQ(viewerBoard->writes, 1);
  EXPECT_EQ(hostBoard->writes, 2);

  // A password manager's secret is never read, a file list never sent, nor an 8 MiB image.
  {
    platform::TestClipboardOwner secret;
    ASSERT_TRUE(secret.Own(hostX.Display(),
                           {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}));
    polls();
    for (auto& t : secret.Asked()) EXPECT_NE(t, "UTF8_STRING");
  }
  {
    platform::TestClipboardOwner files;
    ASSERT_TRUE(files.Own(hostX.Display(), {{"UTF8_STRING", "/home/me/notes.txt"},
                                            {"text/uri-list", "file:///home/me/notes.txt"}}));
    polls();
    EXPECT_EQ(files.Asked(), std::vector<std::string>{"TARGETS"});
  }
  ASSERT_FALSE(hostApp->Write(png(8 << 20)));
  polls();
  EXPECT_EQ(viewerBoard->writes, 1);
  EXPECT_TRUE(viewerApp->Read() == std::make_pair(png(2 << 20), true));

  // Invalid records from a peer are ignored; a valid one is applied.
  auto raw = l.open({.op = "clipboard"});
  ASSERT_TRUE(raw);
  ASSERT_FALSE(hearAnswer(*raw).err);
  ASSERT_FALSE(record(*raw, clipText, {}));
  ASSERT_FALSE(record(*raw, clipText, {base::AsBytes("\xc0\xaf")}));
  ASSERT_FALSE(record(*raw, clipPNG, {base::AsBytes("not a png")}));
  ASSERT_FALSE(record(*raw, 9, {base::AsBytes("other")}));
  ASSERT_FALSE(record(*raw, clipText, {base::AsBytes("from a raw stream")}));
  EXPECT_TRUE(pasted(*hostApp, text("from a raw stream")));
  // The content shows on the display before the board's write has returned and been counted.
  EXPECT_TRUE(testing::eventually([&] { return hostBoard->writes.load() == 3; }, 10s));
  EXPECT_EQ(hostBoard->writes, 3);

  l.stop();
  sync.join();
}

}  // namespace
}  // namespace attended
