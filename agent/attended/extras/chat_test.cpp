// Chat over a real QUIC connection on loopback: the line rules, the queue that outlives its
// stream, ignored records, and a second stream on one chat.
#include "agent/attended/extras/chat.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/attended/extras/services.h"
#include "agent/attended/framing.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live.h"
#include "base/text.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::extrasLink;

// Lines heard by one side.
struct ear {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string)> fn() {
    return [this](std::string s) {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(std::move(s));
    };
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  bool has(size_t n) {
    return testing::eventually([&] { return got().size() >= n; }, 10s);
  }
};

// Reads chat records from a raw stream until n lines came.
std::vector<std::string> readLines(quic::Stream& s, size_t n) {
  std::vector<std::string> out;
  (void)s.SetReadDeadline(base::SteadyClock::now() + 10s);
  while (out.size() < n) {
    auto [rec, err] = readRecord(s, chatReadLimit);
    if (err) break;
    EXPECT_EQ(rec.kind, chatLine);
    out.emplace_back(reinterpret_cast<const char*>(rec.body.data()), rec.body.size());
  }
  return out;
}

TEST(Chat, WhatSendTakes) {
  std::string three;
  for (int i = 0; i < 667; i++) three += "\xe2\x82\xac";  // 667 x 3 = 2001 bytes
  struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty", "", false},
      {"white space only", " \t\n\r ", false},
      {"2000 bytes in spaces", "  " + std::string(2000, 'a') + "\n ", true},
      {"2001 bytes", std::string(2001, 'a'), false},
      {"667 three-byte characters", three, false},
      {"666 of them", three.substr(3), true},
      {"invalid UTF-8", "ab\xc3", false},
      {"an encoded surrogate", "\xed\xa0\x80", false},
  };
  for (auto& c : cases) {
    Chat chat(nullptr);
    base::Error err = chat.Send(c.text);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      EXPECT_TRUE(err.Same(ErrMessageSize)) << c.name;
      EXPECT_FALSE(chat.next()) << c.name;
    } else {
      EXPECT_EQ(*chat.next(), std::string(base::TrimSpace(c.text))) << c.name;
    }
  }
}

TEST(Chat, LinesQueuedBeforeTheStreamArriveInOrderBothWays) {
  ear host, viewer;
  auto hostChat = NewChat(host.fn());
  std::atomic<int> joins{0};
  hostChat->OnJoin([&] { joins++; });
  Extras e;
  e.Chat = hostChat;
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto viewerChat = NewChat(viewer.fn());
  for (auto line : {"one", "two", "  three  "}) ASSERT_FALSE(viewerChat->Send(line));
  std::string big(2000, 'x');
  ASSERT_FALSE(viewerChat->Send(big));
  std::thread join([&] { (void)joinChat(l.files.link(), viewerChat); });
  ASSERT_TRUE(host.has(4));
  EXPECT_EQ(host.got(), (std::vector<std::string>{"one", "two", "three", big}));
  EXPECT_EQ(joins, 1);
  EXPECT_FALSE(viewerChat->next()) << "sent lines leave the queue";
  ASSERT_FALSE(hostChat->Send("back"));
  ASSERT_TRUE(viewer.has(1));
  EXPECT_EQ(viewer.got(), std::vector<std::string>{"back"});
  l.stop();
  join.join();
}

TEST(Chat, OtherRecordsAreIgnoredAndTooLongOnesEndTheStream) {
  ear host;
  Extras e;
  e.Chat = NewChat(host.fn());
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto s = l.open({.op = "chat"});
  ASSERT_TRUE(s);
  auto [a, err] = hearAnswer(*s);
  ASSERT_FALSE(err);
  EXPECT_EQ(a.error, "");
  ASSERT_FALSE(record(*s, 2, {base::AsBytes("kind two")}));
  ASSERT_FALSE(record(*s, chatLine, {}));
  ASSERT_FALSE(record(*s, chatLine, {base::AsBytes("bad \xff")}));
  ASSERT_FALSE(record(*s, chatLine, {base::AsBytes("fine")}));
  ASSERT_TRUE(host.has(1));
  EXPECT_EQ(host.got(), std::vector<std::string>{"fine"});
  // A body over 2000 bytes is more than the chat reads: the stream ends with code 23.
  ASSERT_FALSE(record(*s, chatLine, {base::AsBytes(std::string(2001, 'y'))}));
  EXPECT_EQ(testing::resetCode(*s), 23);
  EXPECT_EQ(host.got().size(), 1u);
}

TEST(Chat, ASecondStreamTakesOverAndEachLineGoesOnce) {
  ear host;
  auto hostChat = NewChat(host.fn());
  std::atomic<int> joins{0};
  hostChat->OnJoin([&] { joins++; });
  Extras e;
  e.Chat = hostChat;
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto first = l.open({.op = "chat"});
  ASSERT_TRUE(first);
  ASSERT_FALSE(hearAnswer(*first).err);
  ASSERT_FALSE(hostChat->Send("to the first"));
  EXPECT_EQ(readLines(*first, 1), std::vector<std::string>{"to the first"});

  auto second = l.open({.op = "chat"});
  ASSERT_TRUE(second);
  ASSERT_FALSE(hearAnswer(*second).err);
  // The older stream ends with code 1; only then does the newer one run.
  EXPECT_EQ(testing::resetCode(*first), 1);
  ASSERT_TRUE(testing::eventually([&] { return joins == 2; }));
  for (auto line : {"a", "b", "c", "d"}) ASSERT_FALSE(hostChat->Send(line));
  EXPECT_EQ(readLines(*second, 4), (std::vector<std::string>{"a", "b", "c", "d"}));
  // A line leaves the queue once its write has returned, which can be just after the viewer
  // read it.
  EXPECT_TRUE(testing::eventually([&] { return !hostChat->next(); }));
  // The newer stream still hears the viewer.
  ASSERT_FALSE(record(*second, chatLine, {base::AsBytes("hello")}));
  ASSERT_TRUE(host.has(1));
  EXPECT_EQ(host.got(), std::vector<std::string>{"hello"});
}

TEST(Chat, TheQueueOutlivesItsStream) {
  auto hostChat = NewChat(nullptr);
  Extras e;
  e.Chat = hostChat;
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto s = l.open({.op = "chat"});
  ASSERT_TRUE(s);
  ASSERT_FALSE(hearAnswer(*s).err);
  // The viewer ends its stream; once the host's side has ended too, lines wait for the next.
  ASSERT_FALSE(s->Close());
  EXPECT_GE(testing::resetCode(*s), 1);
  ASSERT_FALSE(hostChat->Send("kept"));
  ASSERT_FALSE(hostChat->Send("and this"));
  auto again = l.open({.op = "chat"});
  ASSERT_TRUE(again);
  ASSERT_FALSE(hearAnswer(*again).err);
  EXPECT_EQ(readLines(*again, 2), (std::vector<std::string>{"kept", "and this"}));
}

TEST(Chat, TheViewerJoinsWhenTheGreetingOffersChat) {
  ear host, viewer;
  Extras e;
  e.Chat = NewChat(host.fn());
  extrasLink l(e);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  ViewerOptions o;
  o.Chat = NewChat(viewer.fn());
  ASSERT_FALSE(o.Chat->Send("from the set-up"));
  {
    serviceTasks tasks;
    Hello none;
    setUpServices(none, o, l.files.link(), tasks);  // not offered: nothing joins
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(host.got().empty());
    Hello offered;
    offered.Chat = 1;
    setUpServices(offered, o, l.files.link(), tasks);
    ASSERT_TRUE(host.has(1));
    EXPECT_EQ(host.got(), std::vector<std::string>{"from the set-up"});
    l.endViewer();  // the session's end ends the task
  }
}

}  // namespace
}  // namespace attended
