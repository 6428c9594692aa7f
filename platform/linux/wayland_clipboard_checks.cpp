#include "platform/linux/wayland_clipboard_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/mutter_session.h"

namespace platform {

using namespace std::chrono_literals;

void CheckClipboardBetween(Clipboard* a, Clipboard* b) {
  std::string why;
  EXPECT_FALSE(a->Read().second);  // nothing copied yet

  auto changed = [](Clipboard* c, int64_t from) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (c->Stamp() == from && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return c->Stamp() != from;
  };
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  std::string big(300000, 'x');  // more than a pipe holds at once
  struct copy {
    const char* what;
    Clipboard *from, *to;
    Clip clip;
  } copies[] = {
      {"text from a", a, b, Clip{"Grüße, 世界!", {}}},
      {"text from b", b, a, Clip{"back again", {}}},
      {"an image from a", a, b, Clip{{}, png}},
      {"long text from b", b, a, Clip{big, {}}},
  };
  for (auto& c : copies) {
    SCOPED_TRACE(c.what);
    int64_t fromStamp = c.from->Stamp(), toStamp = c.to->Stamp();
    ASSERT_FALSE(c.from->Write(c.clip));
    EXPECT_EQ(c.from->Stamp(), fromStamp + 1);  // counted before Write returns
    ASSERT_TRUE(changed(c.to, toStamp));
    auto [got, ok] = c.to->Read();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(got == c.clip) << got.Text.size() << " bytes of text, " << got.PNG.size()
                               << " of PNG";
    auto [own, ownOk] = c.from->Read();
    EXPECT_TRUE(ownOk && own == c.clip);
    std::this_thread::sleep_for(100ms);  // no second count of one change
    EXPECT_EQ(c.from->Stamp(), fromStamp + 1);
    EXPECT_EQ(c.to->Stamp(), toStamp + 1);
  }
  int64_t s = a->Stamp();
  EXPECT_FALSE(a->Write(Clip{}));
  EXPECT_EQ(a->Stamp(), s);
  EXPECT_TRUE(a->Write(Clip{std::string("\xff\xfe"), {}}).Same(ErrClipboardRefused));

  // Another program's content with the secret mark or as a list of files is not read; with a
  // mark that says something else it is.
  auto third = MutterSession::Start("", false, &why);
  ASSERT_TRUE(third) << why;
  std::mutex markMu;
  std::string mark;  // guarded by markMu
  third->OnClipboard(MutterSession::ClipboardEvents{
      nullptr, [&](const std::string& type, uint32_t serial) {
        std::unique_lock lock(markMu);
        std::string data = type == "x-kde-passwordManagerHint" ? mark
                           : type == "text/uri-list"           ? "file:///etc/passwd\r\n"
                                                                : "hunter2";
        lock.unlock();
        int fd = third->SelectionWrite(serial);
        bool ok = fd >= 0 && write(fd, data.data(), data.size()) == ssize_t(data.size());
        if (fd >= 0) close(fd);
        third->SelectionWriteDone(serial, ok);
      }});
  ASSERT_TRUE(third->EnableClipboard());
  std::atomic<bool> stop{false};
  std::thread poll([&] {
    while (!stop) {
      third->Poll();
      std::this_thread::sleep_for(5ms);
    }
  });
  struct offer {
    const char* what;
    std::vector<std::string> types;
    std::string mark;
    bool read;
  } offers[] = {
      {"marked secret", {"x-kde-passwordManagerHint", "text/plain;charset=utf-8"}, "secret", false},
      {"marked otherwise", {"x-kde-passwordManagerHint", "text/plain;charset=utf-8"}, "plain", true},
      {"a list of files", {"text/uri-list", "text/plain;charset=utf-8"}, "", false},
  };
  for (auto& o : offers) {
    SCOPED_TRACE(o.what);
    {
      std::lock_guard lock(markMu);
      mark = o.mark;
    }
    int64_t from = a->Stamp();
    ASSERT_TRUE(third->SetSelection(o.types));
    ASSERT_TRUE(changed(a, from));
    // The compositor may tell of one new owner in more than one step (the last offer's end,
    // then the new one): what is read is the offer once the owner changes have settled.
    for (int64_t seen = a->Stamp();; seen = a->Stamp()) {
      std::this_thread::sleep_for(150ms);
      if (a->Stamp() == seen) break;
    }
    auto [got, ok] = a->Read();
    EXPECT_EQ(ok, o.read);
    EXPECT_EQ(got.Text, o.read ? "hunter2" : "");
  }
  stop = true;
  poll.join();
}

}  // namespace platform
