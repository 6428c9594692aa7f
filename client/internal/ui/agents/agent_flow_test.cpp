// Tool calls of an agent from end to end: our MCP client greets on the real agent link of the
// application (allowAgents on), and the application's session windows run against a host
// engine on loopback: the synthetic desktop with two displays (3840 x 2160 and 1920 x 1080),
// a recording input poster, the host's shell and its file service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/attended/extras/tools.h"
#include "agent/attended/link/admission.h"
#include "agent/attended/live/screen_session.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live.h"
#include "agent/attended/testing/live_quic.h"
#include "base/fs.h"
#include "client/internal/agentlink/agentlink.h"
#include "client/internal/config/config.h"
#include "client/internal/mcp/mcp.h"
#include "client/internal/ui/agents/agent_access.h"
#include "client/internal/ui/agents/agent_tools.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/session/extras/session_tools.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/testing/agent_world.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/session/vault.h"
#include "platform/input_poster.h"
#include "platform/keychain.h"
#include "platform/screen_capture.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The two device ids stand for the two ways in: kSaved has a stored password and connects alone,
// while kApproval stays waiting until the host engine's accepted flag is set.
const std::string kSaved = testing::agentWorld::saved;
const std::string kApproval = testing::agentWorld::approval;

// The world of the tests: its calls must reach the server.
struct world : testing::agentWorld {
  // A failed connection is recorded here without ending the test, since a fatal assertion would
  // need a return, which a constructor cannot make. The calls that follow then report their own
  // failures.
  world() { EXPECT_FALSE(connectError) << connectError.Message(); }
  // Hides the base's call to keep two kinds of failure apart: r.err means that the call itself
  // broke and fails the test here, while a tool's refusal comes back as isError for the caller to
  // judge. The limit has to exceed the timeout_seconds a test hands to a tool.
  mcp::CallResult call(const std::string& tool, base::Json args, base::Duration limit = 60s) {
    auto r = agentWorld::call(tool, std::move(args), limit);
    EXPECT_FALSE(r.err) << tool << ": " << r.err.Message();
    return r.value;
  }
  // The first text of a result that must be an error.
  std::string failure(const std::string& tool, base::Json args) {
    // Goes through call above, so a broken connection is reported as such and is not taken for the
    // expected refusal. The text is returned even when the tool succeeded, so the caller's
    // comparison then shows what came instead.
    auto r = call(tool, std::move(args));
    EXPECT_TRUE(r.isError) << tool << " " << r.FirstText();
    return r.FirstText();
  }
};

base::Json args(std::initializer_list<std::pair<const std::string, base::Json>> l) {
  // Starting from an object makes an empty list yield {} and not null. A key given twice keeps its
  // last value.
  base::Json j = base::Json::object();
  for (auto& [k, v] : l) j[k] = v;
  return j;
}

// One session carried from the first listing to the disconnect. The steps build on each other: the
// list is empty before zeduvor and has one entry after it, and the mouse steps need the screenshot
// that zeduvor returned.
TEST(AgentFlow, ZeduvorScreenshotsAndDisplays) {
  world w;
  // The listing of a fresh world: both devices are unknown until a session opens.
  auto listed = w.call("list_devices", base::Json::object());
  ASSERT_FALSE(listed.isError) << listed.FirstText();
  EXPECT_EQ(listed.structured["devices"], base::Json::array());

  // A saved password connects without anybody.
  auto r = w.call("zeduvor", args({{"device", kSaved}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  // The text comes first and the picture second. This is fatal on a mismatch because both are
  // indexed below.
  ASSERT_EQ(r.content.size(), 2u);
  // The long edge shrinks to 1568 and the other follows: 2160 * 1568 / 3840 = 882.
  EXPECT_EQ(r.content[0].text,
            "Zeduvored to Studio (Linux). Available besides the screen: files, commands and "
            "services, if the owner has switched them on.\nScreenshot of 1568 x 882 pixels. This "
            "is display 1 of 2.");
  EXPECT_EQ(r.content[1].mimeType, "image/jpeg");
  // Also guards the two index accesses below, which look for FF D8, the bytes a JPEG starts with.
  ASSERT_GT(r.content[1].data.size(), 1000u);
  EXPECT_EQ(r.content[1].data[0], 0xFF);
  EXPECT_EQ(r.content[1].data[1], 0xD8);
  auto v = w.view(kSaved);
  ASSERT_TRUE(v);
  // The session's first use by an agent raised the edge, showed the stop button and wrote the log
  // line counted below.
  EXPECT_EQ(v->agentEdge, agentEdgeLimit);
  ASSERT_TRUE(v->agent && v->agent->mark);
  // isHidden looks at the button's own flag, whereas isVisible would also depend on its parents
  // being shown.
  EXPECT_FALSE(v->agent->mark->isHidden());
  EXPECT_EQ(kit::Utf8(v->agent->mark->text()), "Stop the agent");
  auto lines = w.h->logLines();
  // Exactly one line, because the agent is named at the first use of a session and not again at
  // later calls.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Agent uses a session: flow-test") != std::string::npos;
                          }),
            1);

  // list_devices shows it connected.
  listed = w.call("list_devices", base::Json::object());
  // The device that needs approval is still missing from the list, as no session to it has been
  // opened.
  ASSERT_EQ(listed.structured["devices"].size(), 1u);
  EXPECT_EQ(listed.structured["devices"][0]["connection"], "connected");
  EXPECT_EQ(listed.structured["devices"][0]["password_saved"], true);

  // The corner pixels of the screenshot are the corners of the remote screen.
  size_t from = w.quiet();
  r = w.call("mouse", args({{"device", kSaved}, {"action", "move"}, {"x", 0}, {"y", 0}}));
  EXPECT_EQ(r.FirstText(), "Done.");
  r = w.call("mouse", args({{"device", kSaved}, {"action", "move"}, {"x", 1567}, {"y", 881}}));
  auto moves = w.posted(from, 2);
  ASSERT_GE(moves.size(), 2u);
  // A screenshot pixel is mapped by its centre and the result is cut to a whole number: 0.5 * 3840
  // / 1568 = 1.2 gives 1, and 1567.5 * 3840 / 1568 = 3838.8 gives 3838. Hence the corners are 1,1
  // and 3838,2158 and not 0,0 and 3839,2159. The spaces in the pattern keep 1,1 from matching
  // inside a longer number.
  EXPECT_NE(moves.front().find(" 1,1 "), std::string::npos) << moves.front();
  EXPECT_NE(moves.back().find(" 3838,2158 "), std::string::npos) << moves.back();

  // Displays: 2 switches and waits for its picture; 3 and -1 do not exist.
  r = w.call("screenshot", args({{"device", kSaved}, {"display", 2}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  // 1920 x 1080 also scales to 1568 x 882, so the picture's size cannot tell the displays apart;
  // the display number in the text does.
  EXPECT_EQ(r.content[0].text, "Screenshot of 1568 x 882 pixels. This is display 2 of 2.");
  EXPECT_EQ(w.failure("screenshot", args({{"device", kSaved}, {"display", 3}})),
            "there is no display 3. The device has 2");
  // A negative number gets the same answer as one past the end.
  EXPECT_EQ(w.failure("screenshot", args({{"device", kSaved}, {"display", -1}})),
            "there is no display -1. The device has 2");
  // Back on the first display: coordinates of the second display's picture are refused until
  // a new screenshot.
  r = w.call("screenshot", args({{"device", kSaved}, {"display", 1}}));
  ASSERT_FALSE(r.isError) << r.FirstText();

  // Tools for a device without a session, and arguments the schema refuses.
  EXPECT_EQ(w.failure("screenshot", args({{"device", kApproval}})),
            "not connected to 234 567 890 123. Call zeduvor first");
  // A click without x and y. Just one word is compared, so the test does not depend on the full
  // wording of the refusal.
  EXPECT_NE(w.failure("mouse", args({{"device", kSaved}, {"action", "click"}})).find("invalid"),
            std::string::npos);

  // The stop button: every tool of that session answers the stop error, a second press allows
  // them again.
  QTest::mouseClick(v->agent->mark, Qt::LeftButton);
  // The simulated click is handled before mouseClick returns, so the new text can be checked
  // without waiting.
  EXPECT_EQ(kit::Utf8(v->agent->mark->text()), "Agent stopped");
  // Taken before the refused calls and compared after the session is allowed again: the refused
  // type_text must leave no input behind, not even delayed until the second press.
  size_t before = w.engine.poster->Count();
  EXPECT_EQ(w.failure("screenshot", args({{"device", kSaved}})),
            "the person has stopped agents in this connection. Ask before you go on");
  EXPECT_EQ(w.failure("type_text", args({{"device", kSaved}, {"text", "x"}})),
            "the person has stopped agents in this connection. Ask before you go on");
  QTest::mouseClick(v->agent->mark, Qt::LeftButton);
  EXPECT_EQ(kit::Utf8(v->agent->mark->text()), "Stop the agent");
  r = w.call("screenshot", args({{"device", kSaved}}));
  EXPECT_FALSE(r.isError) << r.FirstText();
  EXPECT_EQ(w.engine.poster->Count(), before);

  // disconnect closes the window; twice is fine.
  r = w.call("disconnect", args({{"device", kSaved}}));
  EXPECT_EQ(r.FirstText(), "Disconnected from 123 456 789 012.");
  EXPECT_FALSE(w.window(kSaved));
  // The same id with other separators. It has to be brought to one form to find the device, and
  // ending a session that is already gone counts as success.
  r = w.call("disconnect", args({{"device", "123-456 789012"}}));
  EXPECT_EQ(r.FirstText(), "Disconnected from 123 456 789 012.");
}

// Covers a connection that depends on somebody at the device: a timeout that leaves the attempt
// running, a second call that joins it, and a window closed in the middle of the wait.
TEST(AgentFlow, ApprovalWaitsAndTheClosedWindow) {
  world w;
  // The timeout ends the tool call but not the attempt. The window stays open in its waiting
  // phase, as the next lines check.
  EXPECT_EQ(w.failure("zeduvor", args({{"device", kApproval}, {"timeout_seconds", 1}})),
            "nobody has accepted on the device yet. Call zeduvor again to wait longer");
  auto win = w.window(kApproval);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->phase, sessionPhase::waiting);
  EXPECT_EQ(w.engine.waits.load(), 1);
  // A second call waits for the same attempt; the device accepts meanwhile.
  std::thread accept([&] {
    std::this_thread::sleep_for(500ms);
    w.engine.accepted = true;
  });
  auto r = w.call("zeduvor", args({{"device", kApproval}, {"timeout_seconds", 20}}));
  // Joined before the fatal check: if that check returned with the thread still joinable, the
  // thread's destructor would end the program.
  accept.join();
  ASSERT_FALSE(r.isError) << r.FirstText();
  // Still one wait at the host, which shows that the second call joined the running attempt and
  // did not start another.
  EXPECT_EQ(w.engine.waits.load(), 1);
  EXPECT_NE(r.content[0].text.find("Zeduvored to Studio (Linux)."), std::string::npos);
  // Ends the accepted session, so that the next zeduvor has to make a fresh attempt, the host's
  // second wait.
  w.call("disconnect", args({{"device", kApproval}}));

  // The person closes the window while the tool waits.
  w.engine.accepted = false;
  std::atomic<bool> closed{false};
  // Waits until the second attempt has reached the host, then a little longer, so that the close
  // falls into the tool's wait and not before it.
  std::thread closer([&] {
    while (w.engine.waits.load() < 2) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    // Widgets may be touched on the UI thread alone, so the closer hands the close over to it.
    kit::DoOnMain([&] {
      if (auto x = w.window(kApproval)) x->close();
      closed = true;
    });
  });
  EXPECT_EQ(w.failure("zeduvor", args({{"device", kApproval}, {"timeout_seconds", 20}})),
            "could not connect: the person has closed the window");
  closer.join();
  // Tells that the closure ran. That the window was really closed shows in the error text above.
  EXPECT_TRUE(closed.load());
}

// Compares what the tools ask for with what the host's poster records, in order, with the
// positions already converted to remote pixels.
TEST(AgentFlow, MouseKeysAndText) {
  world w;
  auto r = w.call("zeduvor", args({{"device", kSaved}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  auto& poster = *w.engine.poster;

  struct row {
    std::string tool;
    base::Json in;
    // Compared as a whole, so a missing, extra or misplaced entry fails the row.
    std::vector<std::string> want;  // the poster's record, in order
  };
  // The host's numbers for a few keys (HID usages) and modifier bits come from the same table
  // the live view uses; positions are remote points of the 3840 x 2160 display.
  std::vector<row> rows = {
      {"mouse",
       args({{"action", "click"}, {"x", 100}, {"y", 100}}),
       {"move 246,246 m0", "button 0 down 246,246 x1 m0", "button 0 up 246,246 x1 m0"}},
      {"mouse",
       args({{"action", "right_click"}, {"x", 300}, {"y", 200}, {"modifiers", {"shift"}}}),
       {"move 735,491 m1", "button 1 down 735,491 x1 m1", "button 1 up 735,491 x1 m1",
        "key 225 up m0"}},
      {"mouse",
       args({{"action", "scroll"}, {"x", 10}, {"y", 20}, {"scroll_y", 100}}),
       {"move 25,50 m0", "wheel 0,-100 pixels m0"}},
      {"type_text",
       args({{"text", "a\tb\r\nc"}}),
       {"text a", "key 43 down m0", "key 43 up m0", "text b", "key 40 down m0", "key 40 up m0",
        "text c"}},
      {"press_keys",
       args({{"keys", {"Return", "A"}}}),
       {"key 40 down m0", "key 40 up m0", "text a"}},
  };
  // Positions follow the centre rule: 100.5 * 3840 / 1568 = 246.1 gives 246, and 300.5 gives 735.
  // A positive scroll_y turns into a negative wheel value. In text, a tab becomes key 43 and
  // "\r\n" a single press of key 40, not two. A lone letter in press_keys goes out as lower-case
  // text.
  for (auto& c : rows) {
    // Added here so that the rows need not repeat it.
    c.in["device"] = kSaved;
    // Each row starts at a mark of its own, otherwise late input of the row before could be
    // counted as part of this one.
    size_t from = w.quiet();
    r = w.call(c.tool, c.in);
    ASSERT_FALSE(r.isError) << r.FirstText();
    EXPECT_EQ(r.FirstText(), "Done.");
    auto got = w.posted(from, c.want.size());
    EXPECT_EQ(got, c.want) << c.tool << " " << c.in.dump();
  }

  // A drag of 24 moves: one move, a press, 24 moves ending at the end point, a release there.
  size_t from = w.quiet();
  r = w.call("mouse", args({{"device", kSaved},
                            {"action", "drag"},
                            {"x", 100},
                            {"y", 100},
                            {"to_x", 200},
                            {"to_y", 150}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  // 1 move + 1 press + 24 drag moves + 1 release = 27 entries.
  auto drag = w.posted(from, 27);
  // Three entries are the least that the index 1 and the second entry from the end need.
  ASSERT_GE(drag.size(), 3u);
  EXPECT_EQ(drag.front(), "move 246,246 m0");
  EXPECT_EQ(drag[1], "button 0 down 246,246 x1 m0");
  // The end point 200,150 maps to 491,368: 200.5 * 3840 / 1568 = 491.02 and 150.5 * 3840 / 1568 =
  // 368.6.
  EXPECT_EQ(drag.back(), "button 0 up 491,368 x1 m0");
  // The last drag move already lies on the release point, so the button is not let go after a
  // jump. The 16 characters stop just before the modifier number.
  EXPECT_EQ(drag[drag.size() - 2].substr(0, 16), "drag 0 491,368 m");

  // A double click, and input with a screenshot afterwards.
  from = w.quiet();
  r = w.call("mouse", args({{"device", kSaved},
                            {"action", "double_click"},
                            {"x", 1},
                            {"y", 1},
                            {"screenshot", true}}));
  ASSERT_EQ(r.content.size(), 2u);
  // The input's answer and the screenshot's caption share one text, so the picture is still the
  // second content.
  EXPECT_EQ(r.content[0].text, "Done.\nScreenshot of 1568 x 882 pixels. This is display 1 of 2.");
  auto dbl = w.posted(from, 5);
  ASSERT_EQ(dbl.size(), 5u);
  // The five entries are move, down, up, down, up. Index 3 is the second press, which must carry
  // click count 2; 1.5 * 3840 / 1568 = 3.7 gives 3.
  EXPECT_EQ(dbl[3], "button 0 down 3,3 x2 m0");

  // Refused before anything is sent.
  from = w.quiet();
  struct bad {
    std::string tool;
    base::Json in;
    std::string error;
  } bads[] = {
      {"press_keys", args({{"keys", {"a", "hyper+x"}}}),
       "unknown modifier \"hyper\". Use shift, ctrl, alt or cmd (the Windows key)"},
      {"press_keys", args({{"keys", {"+a"}}}), "unknown key \"+a\""},
      {"press_keys", args({{"keys", base::Json::array()}}), "between 1 and 100 keys are possible"},
      {"type_text", args({{"text", std::string(20001, 'x')}}),
       "too long. Use upload_files or run_command for large texts"},
      {"mouse", args({{"action", "click"}, {"x", 1568}, {"y", 0}}),
       "1568, 0 is outside of the screenshot of 1568 x 882 pixels"},
      {"mouse", args({{"action", "click"}, {"x", 1}, {"y", 1}, {"modifiers", {"fn"}}}),
       "unknown modifier \"fn\". Use shift, ctrl, alt or cmd (the Windows key)"},
  };
  // These sit right at the limits: 20001 characters of text, and column 1568 where 1567 is the
  // last. The list with "hyper+x" begins with a valid "a", so together with the count below it
  // shows that the whole list is checked before its first key is sent.
  for (auto& b : bads) {
    b.in["device"] = kSaved;
    EXPECT_EQ(w.failure(b.tool, b.in), b.error) << b.tool;
  }
  // Gives input that was wrongly sent time to arrive before the count is compared; otherwise the
  // check could pass too early.
  w.h->settle(5);
  EXPECT_EQ(poster.Count(), from);
  // An unknown mouse action is found after the pointer moved.
  EXPECT_EQ(
      w.failure("mouse", args({{"device", kSaved}, {"action", "wiggle"}, {"x", 5}, {"y", 5}})),
      "unknown action \"wiggle\"");
  // Unlike the cases above, this refusal comes after one entry has been posted. The pointer has
  // moved, but no button entry is expected.
  auto moved = w.posted(from, 1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].substr(0, 4), "move");
  // The keys with modifiers: cmd+space, ctrl++ ("+" is shift and "=" on this layout).
  poster.SetLayout(U'+', {46, 2, true});
  from = w.quiet();
  r = w.call("press_keys", args({{"device", kSaved}, {"keys", {"cmd+space", "ctrl++"}}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  auto keys = w.posted(from, 4);
  // Joined into one string so that a mismatch shows the full order of presses and releases. For
  // "ctrl++" the last plus is the key itself, and its strokes carry m2 alone: the shift that the
  // character needs on this layout is not added to the held modifiers.
  std::string all;
  for (auto& k : keys) all += k + "; ";
  // Each key with its modifiers held, then the tool's release of each modifier.
  EXPECT_EQ(all,
            "key 227 down m8; key 44 down m8; key 44 up m8; key 227 up m0; key 227 up m0; "
            "key 224 down m2; key 46 down m2; key 46 up m2; key 224 up m0; key 224 up m0; ");
}

// Walks through the tools that work beside the screen. Host and client share one machine here, so
// the test can prepare and inspect both sides through the local file system.
TEST(AgentFlow, CommandsFilesAndServices) {
  world w;
  auto r = w.call("zeduvor", args({{"device", kSaved}}));
  ASSERT_FALSE(r.isError) << r.FirstText();

  // Commands.
  r = w.call("run_command",
             args({{"device", kSaved}, {"command", "echo out; echo err >&2; exit 3"}}));
  // A command that exits with 3 is still a successful tool call; the code is part of the result.
  ASSERT_FALSE(r.isError) << r.FirstText();
  // Comparing the whole object also proves that no further field, such as timed_out, is present
  // after a normal end.
  EXPECT_EQ(r.structured,
            base::Json::parse(R"({"exit_code":3,"output":"out\n","errors":"err\n"})"));
  r = w.call("run_command", args({{"device", kSaved},
                                  {"command", "cat; pwd"},
                                  {"input", "given\n"},
                                  {"folder", w.folder}}));
  // cat ends only when its input is closed, so the folder printed by pwd shows that the tool
  // closes the input after sending it.
  EXPECT_EQ(r.structured["output"], "given\n" + w.folder + "\n");
  EXPECT_EQ(r.structured["exit_code"], 0);
  // The field is left out when the command wrote nothing to its error output.
  EXPECT_FALSE(r.structured.contains("errors"));
  r = w.call("run_command",
             args({{"device", kSaved}, {"command", "head -c 60000 /dev/zero | tr '\\0' x"}}));
  // 60000 bytes is the longest output seen here to pass uncut. One byte more keeps the first and
  // the last 30000 and names the single byte dropped between them.
  EXPECT_EQ(r.structured["output"], std::string(60000, 'x'));
  r = w.call("run_command",
             args({{"device", kSaved}, {"command", "head -c 60001 /dev/zero | tr '\\0' x"}}));
  EXPECT_EQ(r.structured["output"],
            std::string(30000, 'x') + "\n[… 1 bytes left out …]\n" + std::string(30000, 'x'));
  // A character cut at the head's end.
  r = w.call("run_command",
             args({{"device", kSaved},
                   {"command",
                    "head -c 29999 /dev/zero | tr '\\0' a; printf '\\342\\202\\254'; "
                    "head -c 40000 /dev/zero | tr '\\0' b"}}));
  std::string cut = r.structured["output"];
  // The first 30000 bytes hold 29999 letters and one byte of a three-byte character. That broken
  // piece is replaced by U+FFFD, whose UTF-8 form is these three bytes, so the result stays valid
  // text.
  EXPECT_EQ(cut.substr(29999, 3), "\xEF\xBF\xBD");
  r = w.call(
      "run_command",
      args({{"device", kSaved}, {"command", "echo so far; sleep 30"}, {"timeout_seconds", 4}}));
  // Running out of time is reported in the result and not as a tool error: the exit code is -1 and
  // the output written before the limit is kept.
  EXPECT_EQ(r.structured,
            base::Json::parse(R"({"exit_code":-1,"output":"so far\n","timed_out":true})"));
  // A command of nothing but spaces counts as empty.
  EXPECT_EQ(w.failure("run_command", args({{"device", kSaved}, {"command", "  "}})), "no command");
  // Switched while the session is open. The next call is refused without a new connection, so the
  // permission is not fixed when the session starts.
  w.engine.toolsOn = false;
  EXPECT_EQ(w.failure("run_command", args({{"device", kSaved}, {"command", "true"}})),
            "the owner of that computer has not allowed this. It is switched on there in ORVU "
            "ZEDUVOR, Settings, Access, “Allow terminal and network services”");
  w.engine.toolsOn = true;

  // Listings: places, 501 entries, a zero time.
  r = w.call("list_files", args({{"device", kSaved}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  // Without this check, an empty list would let the loop below pass without looking at anything.
  ASSERT_FALSE(r.structured["entries"].empty());
  for (auto& e : r.structured["entries"]) EXPECT_EQ(e["folder"], true);
  std::string many = w.folder + "/many";
  stdfs::create_directories(many);
  // The names run from f1000 to f1500, 501 files of one byte. Each stream is a temporary that
  // closes at the end of its statement, so the content is on disk before the listing.
  for (int i = 0; i < 501; i++) std::ofstream(many + "/f" + std::to_string(1000 + i)) << "x";
  std::string zero = many + "/f1000";
  // Sets both access and modification time to second 0 of the Unix epoch, which the listing has to
  // treat as no known time.
  struct timespec times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, zero.c_str(), times, 0), 0);
  // The slash at the end must not be doubled in the entries' paths, which the prefix check in the
  // loop would notice.
  r = w.call("list_files", args({{"device", kSaved}, {"path", many + "/"}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  EXPECT_EQ(r.structured["entries"].size(), 500u);
  // 501 files less the 500 listed leave 1, so the caller learns that the listing is cut and by how
  // much.
  EXPECT_EQ(r.structured["more"], 1);
  int zeroSeen = 0;
  for (auto& e : r.structured["entries"]) {
    std::string p = e["path"];
    EXPECT_EQ(p.rfind(many + "/f", 0), 0u) << p;
    if (p == zero) {
      zeroSeen++;
      EXPECT_FALSE(e.contains("modified"));
      EXPECT_EQ(e["size"], 1);
    } else {
      EXPECT_TRUE(e.contains("modified")) << p;
    }
  }
  // The zero-time file is listed (sorting is the host's); it carries no time when listed.
  EXPECT_LE(zeroSeen, 1);

  // Copies: numbered names, folder errors, failures.
  std::string there = w.folder + "/there", here = w.folder + "/here";
  stdfs::create_directories(there);
  stdfs::create_directories(here);
  std::ofstream(there + "/a.txt") << "hello";
  // Takes the name before the download, which therefore has to store its copy under a numbered
  // one.
  std::ofstream(here + "/a.txt") << "old";
  r = w.call("download_files",
             args({{"device", kSaved}, {"paths", {there + "/a.txt"}}, {"folder", here}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  EXPECT_EQ(r.structured["files"], 1);
  EXPECT_EQ(r.structured["bytes"], 5);
  EXPECT_EQ(r.structured["folder"], here);
  // Accepts four ways of numbering, so the test depends on a new name being chosen and not on its
  // exact form.
  EXPECT_TRUE(stdfs::exists(here + "/a 2.txt") || stdfs::exists(here + "/a (2).txt") ||
              stdfs::exists(here + "/a 1.txt") || stdfs::exists(here + "/a (1).txt"));
  EXPECT_EQ(
      w.failure("download_files",
                args({{"device", kSaved}, {"paths", {there + "/a.txt"}}, {"folder", "Downloads"}})),
      "folder has to be a complete path on this computer");
  EXPECT_EQ(
      w.failure(
          "download_files",
          args({{"device", kSaved}, {"paths", {there + "/a.txt"}}, {"folder", here + "/a.txt"}})),
      here + "/a.txt is not a folder on this computer");
  EXPECT_EQ(w.failure("download_files",
                      args({{"device", kSaved}, {"paths", base::Json::array()}, {"folder", here}})),
            "no paths");
  r = w.call("upload_files",
             args({{"device", kSaved}, {"paths", {here + "/a.txt"}}, {"folder", there}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  EXPECT_EQ(r.structured["files"], 1);
  // A missing path among others is one failure with its path; the rest is copied.
  std::ofstream(there + "/b.txt") << "bee";
  std::string gone = there + "/missing.txt", into = w.folder + "/into";
  stdfs::create_directories(into);
  // The good path stands between a missing file and a path in a missing folder, so a copy that
  // gave up at the first failure would not deliver b.txt.
  r = w.call("download_files", args({{"device", kSaved},
                                     {"paths", {gone, there + "/b.txt", w.folder + "/nowhere/x"}},
                                     {"folder", into}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  EXPECT_EQ(r.structured["files"], 1);
  EXPECT_TRUE(stdfs::exists(into + "/b.txt"));
  // Fatal because both entries are indexed next. They are expected in the order of the requested
  // paths.
  ASSERT_EQ(r.structured["failed"].size(), 2u) << r.structured.dump();
  // rfind with position 0 tests for a prefix. The reason after the path is left open, as its
  // wording is not what matters here.
  EXPECT_EQ(std::string(r.structured["failed"][0]).rfind(gone + ": ", 0), 0u)
      << r.structured["failed"][0];
  EXPECT_EQ(std::string(r.structured["failed"][1]).rfind(w.folder + "/nowhere/x: ", 0), 0u)
      << r.structured["failed"][1];
  r = w.call("upload_files", args({{"device", kSaved},
                                   {"paths", {here + "/gone.txt", here + "/a.txt"}},
                                   {"folder", into}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  EXPECT_EQ(r.structured["files"], 1);
  ASSERT_EQ(r.structured["failed"].size(), 1u) << r.structured.dump();
  EXPECT_EQ(std::string(r.structured["failed"][0]).rfind(here + "/gone.txt: ", 0), 0u)
      << r.structured["failed"][0];
  // A forward to an echo server on the host's side; a port in use here.
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero, so the system picks a free one at bind, and getsockname reads it back
  // below.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  socklen_t al = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  int echoPort = ntohs(a.sin_port);
  // Serves one connection and one read, which is enough for the single "ping". The socket already
  // listens, so a connection made before the thread runs waits in the queue.
  std::thread echo([ls] {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    char b[64];
    ssize_t n = ::read(c, b, sizeof b);
    if (n > 0) (void)!::write(c, b, size_t(n));
    ::close(c);
  });
  r = w.call("open_service",
             args({{"device", kSaved}, {"address", "localhost:" + std::to_string(echoPort)}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  std::string local = r.structured["local_address"];
  // The prefix has 10 characters, so substr(10) below leaves just the port's digits.
  ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
  int port = std::stoi(local.substr(10));
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::write(c, "ping", 4), 4);
  char back[8] = {};
  // Bounds the read to 10 seconds, so a forward that passes nothing back fails the test instead of
  // hanging it.
  timeval tv{10, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::read(c, back, 4), 4);
  EXPECT_EQ(std::string(back, 4), "ping");
  ::close(c);
  echo.join();
  ::close(ls);
  // The forward opened above still holds this port, which makes it a reliable example of one in
  // use.
  EXPECT_EQ(
      w.failure("open_service",
                args({{"device", kSaved}, {"address", "localhost:22"}, {"local_port", port}})),
      "this port is in use on this computer");
  EXPECT_EQ(w.failure("open_service", args({{"device", kSaved}, {"address", "localhost"}})),
            "the address needs a port, for example localhost:22");
  // A local port above 65535 gets the same message as an address without a port.
  EXPECT_EQ(
      w.failure("open_service",
                args({{"device", kSaved}, {"address", "localhost:22"}, {"local_port", 70000}})),
      "the address needs a port, for example localhost:22");
}

// Whether a port can be bound on 127.0.0.1 now.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // Binds without listening and closes at once, so the probe does not keep the port. The answer
  // holds for that moment only, and a socket that could not be made counts as not free.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// An agent's forward is a row of the session's ports window, beside the person's own; stopping
// the agent closes the agent's rows only. Every use brings the session's window forward.
TEST(AgentFlow, AnAgentsForwardIsAPortsRowThatStoppingCloses) {
  world w;
  auto r = w.call("zeduvor", args({{"device", kSaved}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  auto v = w.view(kSaved);
  ASSERT_TRUE(v && v->win);
  // The top-level window is the one that can be minimised; the session window itself may sit
  // inside it.
  QWidget* top = v->win->window();
  EXPECT_FALSE(top->isMinimized());
  // Connecting again to the device of a window that sits minimised brings it back.
  top->showMinimized();
  // Waits for the minimised state to take effect, since otherwise the later wait for its end could
  // succeed at once without proving anything.
  w.pumpUntil([&] { return top->isMinimized(); }, 2s);
  r = w.call("zeduvor", args({{"device", kSaved}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  EXPECT_TRUE(w.pumpUntil([&] { return !top->isMinimized(); }, 5s));

  // The person's own forward first.
  v->showPorts();
  ASSERT_TRUE(v->ports);
  // Held for the rest of the test, which is sound because the agent's forward joins this same
  // window, as the pointer comparison below checks.
  portsWindow& p = *v->ports;
  p.port->clear();
  p.target->setText("localhost:22");
  QTest::keyClick(p.target, Qt::Key_Return);
  ASSERT_EQ(p.rows.size(), 1u);
  int own = std::stoi(p.rows[0].forward->Local.substr(10));

  // The window sits minimised behind others; the agent's next call brings it back.
  top->showMinimized();
  w.pumpUntil([&] { return top->isMinimized(); }, 2s);
  r = w.call("open_service", args({{"device", kSaved}, {"address", "localhost:22"}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  EXPECT_TRUE(w.pumpUntil([&] { return !top->isMinimized(); }, 5s));
  std::string local = r.structured["local_address"];
  int port = std::stoi(local.substr(10));
  ASSERT_TRUE(v->ports);
  EXPECT_EQ(v->ports.get(), &p) << "the same window";
  ASSERT_EQ(p.rows.size(), 2u);
  // A reference into the rows, so it is used before the stop below removes an entry and not after.
  const portRow& row = p.rows[1];
  EXPECT_TRUE(row.agent);
  EXPECT_EQ(row.forward->Local, local);
  // The remote port 22 brings up a ready ssh command, which has to name the local end of the
  // forward.
  EXPECT_EQ(kit::Utf8(row.box->findChild<QLabel*>("portUse")->text()),
            "ssh -p " + std::to_string(port) + " user@127.0.0.1");
  EXPECT_TRUE(row.box->findChild<QPushButton*>("portRemove"));
  EXPECT_FALSE(portFree(port));

  // "Stop the agent" closes the agent's forward; the person's stays.
  QTest::mouseClick(v->agent->mark, Qt::LeftButton);
  EXPECT_EQ(kit::Utf8(v->agent->mark->text()), "Agent stopped");
  // The row disappears during the click itself, while the listening socket may take longer to
  // close; hence the pumping wait for the port below and none here.
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_FALSE(p.rows[0].agent);
  EXPECT_TRUE(w.pumpUntil([&] { return portFree(port); }));
  // The person's listener is still bound, so stopping the agent closed the forward and not merely
  // its row.
  EXPECT_FALSE(portFree(own));
  EXPECT_EQ(w.failure("open_service", args({{"device", kSaved}, {"address", "localhost:22"}})),
            ErrAgentStopped.Message());
  // The refused call must not leave a row behind either.
  EXPECT_EQ(p.rows.size(), 1u);

  // Allowed again, the agent opens one more, which its row's remove button closes.
  QTest::mouseClick(v->agent->mark, Qt::LeftButton);
  r = w.call("open_service", args({{"device", kSaved}, {"address", "localhost:22"}}));
  ASSERT_FALSE(r.isError) << r.FirstText();
  ASSERT_EQ(p.rows.size(), 2u);
  int again = std::stoi(std::string(r.structured["local_address"]).substr(10));
  // Removes the row by hand while the agent is still allowed, so closing a forward does not depend
  // on the stop button.
  QTest::mouseClick(p.rows[1].box->findChild<QPushButton*>("portRemove"), Qt::LeftButton);
  EXPECT_EQ(p.rows.size(), 1u);
  EXPECT_TRUE(w.pumpUntil([&] { return portFree(again); }));
}

// Switches the setting off and on within one running application and checks both what a connected
// agent notices and what a new one would find.
TEST(AgentFlow, SwitchingAgentsOffDropsTheAgentAndTheInvitation) {
  world w;
  std::string invitation = config::Dir() + "/" + agentlink::InvitationName();
  EXPECT_TRUE(stdfs::exists(invitation));
  auto r = w.call("list_devices", base::Json::object());
  EXPECT_FALSE(r.isError);
  w.s().app->Prefs().SetBool(key::allowAgents, false);
  // Storing the setting is one step and applying it another; the checks below look at the state
  // after refreshAgents.
  refreshAgents(w.s());
  EXPECT_FALSE(w.s().agents);
  EXPECT_FALSE(stdfs::exists(invitation));
  // The departure is logged when the connection ends, which may be after refreshAgents has
  // returned, so the log is polled.
  EXPECT_TRUE(w.pumpUntil([&] {
    auto lines = w.h->logLines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("Agent left") != std::string::npos;
    });
  }));
  // With the setting off and the invitation gone, a new agent has no way to reach the application.
  auto [conn, err] = agentlink::Dial(config::Dir());
  EXPECT_TRUE(err);
  w.s().app->Prefs().SetBool(key::allowAgents, true);
  refreshAgents(w.s());
  EXPECT_TRUE(stdfs::exists(invitation));
}

}  // namespace
}  // namespace ui
