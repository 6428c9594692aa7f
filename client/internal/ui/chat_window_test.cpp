// The chat window between two real chats over a loopback session: lines that open the window
// and notify, the length limit, the conversation kept across closing, the button's count, and
// the notes of the session's end and of a reconnection.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <thread>

#include "agent/attended/extras/chat.h"
#include "agent/attended/testing/extras.h"
#include "client/internal/ui/chat_window.h"
#include "client/internal/ui/os_integration.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

// Runs a viewer's chat against a host's chat over a loopback link and checks both the stored lines
// and the widgets drawn from them. The viewer fixture owns the harness, the chat and a button; the
// session fixture owns the host's chat, the link and the thread that joins the viewer to it.
// Received lines are posted to the UI thread, so a test that waits for one has to keep pumping
// events here until the condition holds or the time runs out. A session can end before its viewer
// chat, which a second session then takes over.
template <class F>
bool until(F f, int ms = 20000) {
  auto end = base::SteadyClock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (base::SteadyClock::now() > end) return false;
    // Pumping on the test's own thread is what delivers the posted lines; a plain sleep would wait
    // until the timeout.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One session: the host's chat in its extras, the viewer's joined over the connection.
struct chatSession {
  std::shared_ptr<sessionChat> host;
  std::unique_ptr<attended::testing::extrasLink> link;
  std::thread joined;
  // Builds the host's side first, because its core has to be in the extras before the link is
  // made. If the link fails, no thread is started and the link stays, so that the test can print
  // its error.
  chatSession(appState& s, std::shared_ptr<sessionChat> viewer) {
    host = newSessionChat(s, [&s] { return hostChatTitle(s); });
    // Replaces the host's notifier, so a line sent by the viewer raises no desktop notification
    // during the test.
    host->notifier = [](const std::string&) {};
    attended::Extras e;
    e.Chat = host->core;
    link = std::make_unique<attended::testing::extrasLink>(e);
    if (link->pair.err) return;
    attended::peer p{link->viewerCtx, link->pair.viewerConn,
                     attended::newFilePacer(link->pair.viewerConn)};
    // The thread holds its own reference to the viewer's core, so the core stays alive for as long
    // as the join runs.
    joined = std::thread([p, c = viewer->core] { (void)attended::joinChat(p, c); });
  }
  ~chatSession() {
    end();
    if (host->win) host->win->close();
  }
  // The order matters: the joining thread works on the link's connection, so the link is stopped,
  // the thread joined, and then the link freed. A second call, such as the destructor's after an
  // explicit end, finds no link and returns.
  void end() {
    if (!link) return;
    link->stop();
    if (joined.joinable()) joined.join();
    link.reset();
  }
};

// Reads the conversation from the drawn rows instead of the stored lines, so a line that was kept
// but never drawn is noticed. Without a window the result is empty.
std::vector<std::string> shown(sessionChat& c) {
  std::vector<std::string> out;
  if (!c.box) return out;
  for (QWidget* w : c.box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (w->objectName() == "chatNote") {
      out.push_back("note: " + kit::Utf8(static_cast<QLabel*>(w)->text()));
    } else if (w->objectName() == "chatMessage") {
      auto* head = w->findChild<QLabel*>("chatHead");
      auto* text = w->findChild<QLabel*>("chatText");
      std::string h = kit::Utf8(head->text());
      // Cuts the time off the head, as it changes from run to run: "You  ·  09:05" becomes "You".
      out.push_back(h.substr(0, h.find("  ·  ")) + ": " + kit::Utf8(text->text()));
    }
  }
  return out;
}

// The harness is declared first and therefore destroyed last, after the button and the chat that
// use it.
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
  // The window is closed and its pending events are run while the harness still exists.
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
  // Plain text keeps the tags of a received line visible as characters instead of formatting them.
  EXPECT_EQ(v.chat->box->findChild<QLabel*>("chatText")->textFormat(), Qt::PlainText);
  // The line opened the window, so it counts as read and the button carries no number.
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
  // One byte over the limit, so this pins the exact border.
  field->setText(kit::Q(tooLong));
  QTest::mouseClick(v.chat->send, Qt::LeftButton);
  auto panels = kit::Overlays(v.chat->win);
  ASSERT_EQ(panels.size(), 1u);
  std::string all;
  for (QLabel* l : panels[0]->findChildren<QLabel*>()) all += kit::Utf8(l->text()) + "\n";
  EXPECT_NE(all.find("A message can have up to 2000 bytes of text."), std::string::npos) << all;
  EXPECT_TRUE(v.chat->lines.empty());
  // The refused text stays in the field, where the user can shorten it.
  EXPECT_EQ(kit::Utf8(field->text()), tooLong);
  // Pressing the panel's buttons dismisses it, so the next attempt starts without an overlay.
  for (QPushButton* b : panels[0]->findChildren<QPushButton*>()) b->click();
  v.h.settle();

  // 1500 Cyrillic letters are 3000 bytes: refused too; 1500 ASCII characters are sent.
  std::string cyrillic;
  // The letter takes two bytes in UTF-8, so 1500 of them would pass a limit that counted
  // characters.
  for (int i = 0; i < 1500; ++i) cyrillic += "ж";
  field->setText(kit::Q(cyrillic));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(v.chat->lines.empty());
  for (QWidget* p : kit::Overlays(v.chat->win))
    for (QPushButton* b : p->findChildren<QPushButton*>()) b->click();
  v.h.settle();
  std::string ascii(1500, 'a');
  // The blanks around the text are dropped before sending: the host gets 1500 characters, not
  // 1504.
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
  // The pointer is cleared because closing destroys the window; the lines live in the chat and
  // fill the next one.
  EXPECT_FALSE(v.chat->win);
  // Lines of the peer while closed: the first opens the window; closed again, they count.
  v.chat->unread = 0;
  // Calling add directly stores a line without opening the window, which lets the count grow: the
  // two lines of the peer give 2, and the own line adds nothing.
  v.chat->add("one", false, false, QDateTime::currentDateTime());
  v.chat->add("two", false, false, QDateTime::currentDateTime());
  v.chat->add("mine", true, false, QDateTime::currentDateTime());
  EXPECT_EQ(kit::Utf8(v.button->text()), "Chat (2)");
  v.chat->show();
  EXPECT_EQ(kit::Utf8(v.button->text()), "Chat");
  EXPECT_EQ(shown(*v.chat), (std::vector<std::string>{"You: hello", "Other side: one",
                                                      "Other side: two", "You: mine"}));
  std::string head = kit::Utf8(v.chat->box->findChild<QLabel*>("chatHead")->text());
  // The time has a fixed width, so the head is as long as the sample and has its colon third from
  // the end.
  ASSERT_EQ(head.size(), std::string("You  ·  09:05").size()) << head;
  EXPECT_EQ(head[head.size() - 3], ':');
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
  // The repeated call must not add a second note.
  v.chat->ended();
  EXPECT_EQ(shown(*v.chat),
            (std::vector<std::string>{"You: before", "note: The session has ended."}));
  EXPECT_FALSE(v.chat->send->isEnabled());
  v.chat->field->setText("ignored");
  // Calls write directly, past the disabled button, to show that an ended chat refuses by itself:
  // the line and the note remain the two entries.
  v.chat->write();
  EXPECT_EQ(v.chat->lines.size(), 2u);

  // The same chat on a new session: the same window says so and writing works again.
  QPointer<QWidget> window = v.chat->win;
  // The same viewer core joins a second host, as it does after a reconnection.
  chatSession second(v.h.s(), v.chat);
  ASSERT_FALSE(second.link->pair.err) << second.link->pair.err.Message();
  v.chat->resumed();
  v.chat->resumed();
  EXPECT_EQ(v.chat->win, window);
  EXPECT_EQ(shown(*v.chat).back(), "note: Zeduvored again.");
  int notes = 0;
  for (auto& l : v.chat->lines) notes += l.note;
  // One note for the end and one for the return, although both calls were made twice.
  EXPECT_EQ(notes, 2);
  EXPECT_TRUE(v.chat->send->isEnabled());
  v.chat->field->setText("after");
  QTest::mouseClick(v.chat->send, Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !second.host->lines.empty(); }));
  EXPECT_EQ(second.host->lines.back().text, "after");
}

}  // namespace
}  // namespace ui
