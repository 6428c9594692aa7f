// The chat window between two real chats over a loopback session: lines that open the window
// and notify, the length limit, the conversation kept across closing, the button's count, and
// the notes of the session's end and of a reconnection.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <thread>

#include "agent/attended/extras/chat.h"
#include "agent/attended/testing/extras.h"
#include "client/internal/ui/session/extras/chat_window.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/shell_services.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

template <class F>
bool until(F f, int ms = 20000) {
  return testing::waitFor(f, std::chrono::milliseconds(ms));
}

// One session: the host's chat in its extras, the viewer's joined over the connection.
struct chatSession {
  std::shared_ptr<sessionChat> host;
  std::unique_ptr<attended::testing::extrasLink> link;
  std::thread joined;
  chatSession(appState& s, std::shared_ptr<sessionChat> viewer) {
    host = newSessionChat(s, [&s] { return hostChatTitle(s); });
    host->notifier = [](const std::string&) {};
    attended::Extras e;
    e.Chat = host->core;
    link = std::make_unique<attended::testing::extrasLink>(e);
    if (link->pair.err) return;
    attended::peer p{link->viewerCtx, link->pair.viewerConn,
                     attended::newFilePacer(link->pair.viewerConn)};
    joined = std::thread([p, c = viewer->core] { (void)attended::joinChat(p, c); });
  }
  ~chatSession() {
    end();
    if (host->win) host->win->close();
  }
  void end() {
    if (!link) return;
    link->stop();
    if (joined.joinable()) joined.join();
    link.reset();
  }
};

// The view's blocks after the hidden first one: "note: " and the note, or the header's
// first part, ": " and the text. The header of the last message goes to head.
std::vector<std::string> shown(sessionChat& c, std::string* head = nullptr) {
  std::vector<std::string> out;
  if (!c.box) return out;
  const QChar ls(QChar::LineSeparator);
  for (QTextBlock b = c.box->document()->firstBlock().next(); b.isValid(); b = b.next()) {
    QString t = b.text();
    t.remove(QChar(0x2068)).remove(QChar(0x2069));  // the isolates around header and text
    QStringList parts = t.split(ls);
    if (!parts.isEmpty() && parts.front().isEmpty()) parts.pop_front();  // the blank line
    if (b.userState() == 2) {
      out.push_back("note: " + kit::Utf8(parts.join("\n")));
      continue;
    }
    std::string h = parts.isEmpty() ? std::string() : kit::Utf8(parts.takeFirst());
    if (head) *head = h;
    out.push_back(h.substr(0, h.find("  ·  ")) + ": " + kit::Utf8(parts.join("\n")));
  }
  return out;
}

struct viewerChat {
  testing::harness h;
  std::shared_ptr<sessionChat> chat;
  std::vector<std::string> notified;
  std::unique_ptr<QPushButton> button = std::make_unique<QPushButton>();
  viewerChat() {
    chat = newSessionChat(h.s(), [this] { return chatTitle(h.s(), "Ada's Mac"); });
    chat->notifier = [this](const std::string& t) { notified.push_back(t); };
    chat->button = button.get();
  }
  ~viewerChat() {
    if (chat->win) chat->win->close();
    h.settle();
  }
};

TEST(ChatWindow, ALineWhileClosedOpensTheWindowAndNotifies) {
  viewerChat v;
  chatSession s(v.h.s(), v.chat);
  ASSERT_FALSE(s.link->pair.err) << s.link->pair.err.Message();
  ASSERT_FALSE(s.host->core->Send("Look at <b>this</b> & that"));
  ASSERT_TRUE(until([&] { return !v.chat->lines.empty(); }));
  ASSERT_TRUE(v.chat->win);
  EXPECT_EQ(kit::Utf8(v.chat->win->windowTitle()), "Chat · Ada's Mac");
  ASSERT_EQ(v.notified.size(), 1u);
  EXPECT_EQ(v.notified[0], "Chat · Ada's Mac: Look at <b>this</b> & that");
  // A notification server that reads markup gets it escaped.
  EXPECT_EQ(notificationBody(v.notified[0], true),
            "Chat · Ada's Mac: Look at &lt;b&gt;this&lt;/b&gt; &amp; that");
  EXPECT_EQ(shown(*v.chat), (std::vector<std::string>{"Other side: Look at <b>this</b> & that"}));
  // One plain-text view: markup of the peer stays text.
  EXPECT_EQ(v.chat->win->findChildren<QPlainTextEdit*>().size(), 1u);
  EXPECT_EQ(kit::Utf8(v.button->text()), "Chat");

  // A second line while the window is open adds a row and no notification.
  ASSERT_FALSE(s.host->core->Send("second"));
  ASSERT_TRUE(until([&] { return v.chat->lines.size() == 2; }));
  EXPECT_EQ(v.notified.size(), 1u);
  EXPECT_EQ(shown(*v.chat).back(), "Other side: second");
}

TEST(ChatWindow, TheLimitIsTheEnginesBytes) {
  viewerChat v;
  std::vector<std::string> atHost;
  chatSession s(v.h.s(), v.chat);
  ASSERT_FALSE(s.link->pair.err) << s.link->pair.err.Message();
  v.chat->show();
  QLineEdit* field = v.chat->field;
  // Blanks only: nothing is sent and the field keeps them.
  field->setText("   ");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(v.chat->lines.empty());
  EXPECT_EQ(kit::Utf8(field->text()), "   ");

  // 2001 bytes: the dialog names the engine's 2000 bytes; nothing is sent or added.
  std::string tooLong(2001, 'x');
  field->setText(kit::Q(tooLong));
  QTest::mouseClick(v.chat->send, Qt::LeftButton);
  auto panels = kit::Overlays(v.chat->win);
  ASSERT_EQ(panels.size(), 1u);
  std::string all;
  for (QLabel* l : panels[0]->findChildren<QLabel*>()) all += kit::Utf8(l->text()) + "\n";
  EXPECT_NE(all.find("A message can have up to 2000 bytes of text."), std::string::npos) << all;
  EXPECT_TRUE(v.chat->lines.empty());
  EXPECT_EQ(kit::Utf8(field->text()), tooLong);
  for (QPushButton* b : panels[0]->findChildren<QPushButton*>()) b->click();
  v.h.settle();

  // 1500 Cyrillic letters are 3000 bytes: refused too; 1500 ASCII characters are sent.
  std::string cyrillic;
  for (int i = 0; i < 1500; ++i) cyrillic += "ж";
  field->setText(kit::Q(cyrillic));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(v.chat->lines.empty());
  for (QWidget* p : kit::Overlays(v.chat->win))
    for (QPushButton* b : p->findChildren<QPushButton*>()) b->click();
  v.h.settle();
  std::string ascii(1500, 'a');
  field->setText(kit::Q("  " + ascii + "  "));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_EQ(shown(*v.chat), (std::vector<std::string>{"You: " + ascii}));
  ASSERT_TRUE(until([&] { return !s.host->lines.empty(); }));
  EXPECT_EQ(s.host->lines[0].text, ascii);
}

TEST(ChatWindow, TheConversationOutlivesTheWindowAndTheButtonCounts) {
  viewerChat v;
  chatSession s(v.h.s(), v.chat);
  ASSERT_FALSE(s.link->pair.err) << s.link->pair.err.Message();
  v.chat->show();
  v.chat->field->setText("hello");
  QTest::keyClick(v.chat->field, Qt::Key_Return);
  v.chat->win->close();
  v.h.settle();
  EXPECT_FALSE(v.chat->win);
  // Lines of the peer while closed: the first opens the window; closed again, they count.
  v.chat->unread = 0;
  v.chat->add("one", false, false, QDateTime::currentDateTime());
  v.chat->add("two", false, false, QDateTime::currentDateTime());
  v.chat->add("mine", true, false, QDateTime::currentDateTime());
  EXPECT_EQ(kit::Utf8(v.button->text()), "Chat (2)");
  v.chat->show();
  EXPECT_EQ(kit::Utf8(v.button->text()), "Chat");
  EXPECT_EQ(shown(*v.chat), (std::vector<std::string>{"You: hello", "Other side: one",
                                                      "Other side: two", "You: mine"}));
  std::string head;
  shown(*v.chat, &head);
  ASSERT_EQ(head.size(), std::string("You  ·  09:05").size()) << head;
  EXPECT_EQ(head[head.size() - 3], ':');
}

// The viewer presses Disconnect: the session window and its view go at once, before the run
// has told the parts. The chat window, which stays open, still says the session is over.
TEST(ChatWindow, AViewThatGoesEndsItsChat) {
  testing::harness h;
  auto win = std::make_unique<QWidget>();
  auto v = newScreenView(h.s(), base::Background(), "123456789012", win.get(),
                         {.canvas = canvasKind::raster});
  std::shared_ptr<sessionChat> chat = v->chat;
  ASSERT_TRUE(chat);
  chat->show();
  chat->add("hello", true, false, QDateTime::currentDateTime());
  v.reset();
  win.reset();
  ASSERT_TRUE(testing::waitFor([&] { return chat->lines.size() == 2; }));
  EXPECT_EQ(shown(*chat), (std::vector<std::string>{"You: hello", "note: The session has ended."}));
  EXPECT_FALSE(chat->field->isEnabled());
  EXPECT_FALSE(chat->send->isEnabled());
  chat->win->close();
  h.settle();
}

TEST(ChatWindow, EndAndReconnectionNotes) {
  {
    // An empty conversation gets no note, but writing stops.
    viewerChat v;
    v.chat->show();
    v.chat->ended();
    EXPECT_TRUE(v.chat->lines.empty());
    EXPECT_FALSE(v.chat->field->isEnabled());
    EXPECT_FALSE(v.chat->send->isEnabled());
    v.chat->resumed();
    EXPECT_TRUE(v.chat->lines.empty());
    EXPECT_TRUE(v.chat->field->isEnabled());
  }
  viewerChat v;
  std::unique_ptr<chatSession> first = std::make_unique<chatSession>(v.h.s(), v.chat);
  ASSERT_FALSE(first->link->pair.err) << first->link->pair.err.Message();
  v.chat->show();
  v.chat->field->setText("before");
  QTest::keyClick(v.chat->field, Qt::Key_Return);
  ASSERT_TRUE(until([&] { return !first->host->lines.empty(); }));
  first->end();
  v.chat->ended();
  v.chat->ended();
  EXPECT_EQ(shown(*v.chat),
            (std::vector<std::string>{"You: before", "note: The session has ended."}));
  EXPECT_FALSE(v.chat->send->isEnabled());
  v.chat->field->setText("ignored");
  v.chat->write();
  EXPECT_EQ(v.chat->lines.size(), 2u);

  // The same chat on a new session: the same window says so and writing works again.
  QPointer<QWidget> window = v.chat->win;
  chatSession second(v.h.s(), v.chat);
  ASSERT_FALSE(second.link->pair.err) << second.link->pair.err.Message();
  v.chat->resumed();
  v.chat->resumed();
  EXPECT_EQ(v.chat->win, window);
  EXPECT_EQ(shown(*v.chat).back(), "note: Connected again.");
  int notes = 0;
  for (auto& l : v.chat->lines) notes += l.note;
  EXPECT_EQ(notes, 2);
  EXPECT_TRUE(v.chat->send->isEnabled());
  v.chat->field->setText("after");
  QTest::mouseClick(v.chat->send, Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !second.host->lines.empty(); }));
  EXPECT_EQ(second.host->lines.back().text, "after");
}

// A peer that writes long lines without end: one view of plain text whose blocks are bounded
// by the history, the oldest dropped with one note at the top, and nothing per line beside it.
TEST(ChatWindow, AFloodOfLongLinesKeepsOneBoundedView) {
  viewerChat v;
  base::FakeClock clock;
  v.chat->clock = &clock;
  v.chat->show();
  v.h.settle();
  const int widgets = int(v.chat->win->findChildren<QWidget*>().size());
  const std::string line(2000, 'w');
  std::vector<double> micros;
  for (int i = 0; i < 1050; i++) {
    clock.Advance(std::chrono::milliseconds(1000 / chatRate));
    auto t0 = base::SteadyClock::now();
    v.chat->heard(std::to_string(i) + " " + line.substr(0, 1990 + i % 10));
    QApplication::processEvents();
    micros.push_back(std::chrono::duration<double, std::micro>(base::SteadyClock::now() - t0).count());
  }
  ASSERT_EQ(v.chat->lines.size(), chatHistory);
  EXPECT_EQ(v.chat->dropped, 50u);
  EXPECT_EQ(v.chat->lines.front().text.substr(0, 3), "50 ");
  EXPECT_EQ(v.chat->win->findChildren<QPlainTextEdit*>().size(), 1u);
  EXPECT_EQ(int(v.chat->win->findChildren<QWidget*>().size()), widgets);
  QTextDocument* doc = v.chat->box->document();
  EXPECT_EQ(doc->blockCount(), int(chatHistory) + 1);
  EXPECT_TRUE(doc->firstBlock().isVisible());
  EXPECT_EQ(kit::Utf8(doc->firstBlock().text()), "Earlier messages are no longer shown.");
  auto all = shown(*v.chat);
  ASSERT_EQ(all.size(), chatHistory);
  EXPECT_EQ(all.front().substr(0, 15), "Other side: 50 ");
  EXPECT_EQ(all.back().substr(0, 17), "Other side: 1049 ");
  // Reopened, the window shows the same bounded history.
  v.chat->win->close();
  v.h.settle();
  v.chat->show();
  EXPECT_EQ(v.chat->box->document()->blockCount(), int(chatHistory) + 1);
  EXPECT_EQ(shown(*v.chat), all);
  // The UI's time per line near the start and near the end (the bench measures it).
  auto mean = [&](int from, int n) {
    double sum = 0;
    for (int i = from; i < from + n; i++) sum += micros[size_t(i)];
    return sum / n;
  };
  RecordProperty("us_per_line_first_50", int(mean(0, 50)));
  RecordProperty("us_per_line_last_50", int(mean(1000, 50)));
}

// Lines beyond the rate are left out and counted in a note; what the peer wrote is shown with
// its direction and control characters written out.
TEST(ChatWindow, LinesBeyondTheRateAreCountedAndControlsShown) {
  viewerChat v;
  base::FakeClock clock;
  v.chat->clock = &clock;
  for (int i = 0; i < 100; i++) v.chat->heard("line " + std::to_string(i));
  EXPECT_EQ(v.chat->lines.size(), size_t(chatRate));
  EXPECT_EQ(v.notified.size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  v.chat->heard("photo\xe2\x80\xaegpj.exe\nsecond line");
  auto all = shown(*v.chat);
  ASSERT_EQ(all.size(), size_t(chatRate) + 2);
  EXPECT_EQ(all[size_t(chatRate) - 1], "Other side: line 19");
  EXPECT_EQ(all[size_t(chatRate)],
            "note: 80 messages of the other side were left out: they arrived too fast.");
  EXPECT_EQ(all.back(), "Other side: photo\\u202egpj.exe\\nsecond line");
  // Without a further line the note comes by itself a moment later.
  for (int i = 0; i < 29; i++) v.chat->heard("again");
  ASSERT_TRUE(until([&] { return shown(*v.chat).back().rfind("note: 10 messages", 0) == 0; }, 5000));
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

TEST(ChatTitles, TheHostNamesThePeer) {
  testing::harness en;
  EXPECT_EQ(hostChatTitle(en.s(), "10.201.0.7"), "Chat · 10.201.0.7");
  EXPECT_EQ(hostChatTitle(en.s()), "Chat · Remote session");
}

}  // namespace
}  // namespace ui
