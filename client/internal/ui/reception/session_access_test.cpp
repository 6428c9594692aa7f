// Host-side access: the extras and title of a shared session from the preferences, the consent
// texts, the running notes, and the access tests read at every request of a real session.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <filesystem>
#include <thread>

#include "agent/attended/extras/clipboard.h"
#include "agent/attended/extras/protocol.h"
#include "agent/attended/extras/tools.h"
#include "agent/attended/live/sound_session.h"
#include "agent/attended/testing/extras.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/reception/session_access.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

// Waits through testing::waitFor, 20 s unless the caller gives a limit, and returns its result, so
// a caller has to assert on it. The notes are posted to the UI thread, so a test waiting for one
// has to wait here and not in a blocking call.
template <class F>
bool until(F f, int ms = 20000) {
  return testing::waitFor(f, std::chrono::milliseconds(ms));
}

// Cases fill this by position: files, clipboard, sound, tools. Three fields forbid and the last
// one permits, so {} means everything but the tools, and {false, false, true, true} means sound
// off and tools on.
struct prefs4 {
  bool noFiles = false, noClipboard = false, noSound = false, allowTools = false;
  // Writes all four values, the false ones too, so a case does not depend on what the store holds
  // for a missing key.
  void apply(kit::Preferences& p) const {
    p.SetBool(key::noFiles, noFiles);
    p.SetBool(key::noClipboard, noClipboard);
    p.SetBool(key::noSound, noSound);
    p.SetBool(key::allowTools, allowTools);
  }
};

TEST(HostAccess, ExtrasAndTheirTitle) {
  struct c {
    const char* name;
    bool viewOnly, sandboxed;
    prefs4 p;
    // f t c s for files, tools, clipboard, sound (files and tools are offered whenever the
    // application is not sandboxed: their tests answer for the preferences)
    const char* offered;
    // Names only what the preferences allow when the session is shared, so it can be empty while
    // all four services are offered, as in the "nothing" case.
    const char* title;
  } cases[] = {
      {"defaults", false, false, {}, "ftcs", "Allowed: file transfer, shared clipboard, sound."},
      {"view only", true, false, {false, false, false, true}, "", ""},
      {"tools on",
       false,
       false,
       {false, false, false, true},
       "ftcs",
       "Allowed: file transfer, shared clipboard, sound, terminal."},
      {"no files",
       false,
       false,
       {true, false, false, false},
       "ftcs",
       "Allowed: shared clipboard, sound."},
      {"no clipboard",
       false,
       false,
       {false, true, false, false},
       "ftcs",
       "Allowed: file transfer, sound."},
      {"no sound",
       false,
       false,
       {false, false, true, true},
       "ftcs",
       "Allowed: file transfer, shared clipboard, terminal."},
      {"nothing", false, false, {true, true, true, false}, "ftcs", ""},
      {"sandboxed",
       false,
       true,
       {false, false, false, true},
       "cs",
       "Allowed: shared clipboard, sound."},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.name);
    testing::harness h({.prefs = [&](kit::Preferences& p) { k.p.apply(p); }});
    // Set before sharedExtras, which decides there whether files and tools are offered at all. The
    // preferences alone do not remove a service from the record.
    h.shell().sandboxed = k.sandboxed;
    sharedAccess a = sharedExtras(h.s(), k.viewOnly);
    // One letter for each service present, in a fixed order, so a single comparison catches both a
    // missing and a surplus service. View only gives an empty string even with the tools
    // preference on.
    std::string offered = std::string(a.extras.Files ? "f" : "") + (a.extras.Tools ? "t" : "") +
                          (a.extras.Clipboard ? "c" : "") + (a.extras.Sound ? "s" : "");
    EXPECT_EQ(offered, k.offered);
    EXPECT_FALSE(a.extras.Chat);
    EXPECT_EQ(a.notes->title, k.title);
    // With no lines yet the text is the bare title: the break after the title is trimmed, and an
    // empty title gives an empty text.
    EXPECT_EQ(a.notes->text(), k.title);
    // Each test follows its preference as it is now, not as it was.
    if (a.extras.Files) {
      // The same object is asked before and after the flip. With noFiles false it first answers
      // true, then false once true is stored; a value remembered from sharedExtras would fail the
      // second check.
      EXPECT_EQ(a.extras.Files->Allowed(), !k.p.noFiles);
      h.s().app->Prefs().SetBool(key::noFiles, !k.p.noFiles);
      EXPECT_EQ(a.extras.Files->Allowed(), k.p.noFiles);
    }
    if (a.extras.Tools) {
      // allowTools permits where noFiles forbids, so the expected answer is the preference itself,
      // without the negation.
      EXPECT_EQ(a.extras.Tools->Allowed(), k.p.allowTools);
      h.s().app->Prefs().SetBool(key::allowTools, !k.p.allowTools);
      EXPECT_EQ(a.extras.Tools->Allowed(), !k.p.allowTools);
    }
    if (a.extras.Clipboard) {
      EXPECT_EQ(a.extras.Clipboard->Allowed(), !k.p.noClipboard);
    }
    if (a.extras.Sound) {
      EXPECT_EQ(a.extras.Sound->Allowed(), !k.p.noSound);
    }
    h.shell().sandboxed = false;
  }
}

// The expected sentence is joined from parts in a fixed order: displays and input with or without
// files, then tools, then sound. The later parts begin with a blank, so they are appended without
// a separator.
TEST(HostAccess, ConsentTexts) {
  const std::string shortText =
      "The caller will see all your displays and control your keyboard and mouse.";
  const std::string files =
      "The caller will see all your displays, control your keyboard and mouse, and can open, "
      "copy, change and delete your files.";
  const std::string tools =
      " Terminal access is on: the caller can run commands and reach network services from this "
      "computer.";
  const std::string sound = " The caller also hears what this computer plays.";
  struct c {
    bool sandboxed;
    prefs4 p;
    bool viewOnly;
    std::string allowed, sound;
  } cases[] = {
      {false, {}, false, files + sound, sound},
      {false, {true, false, false, false}, false, shortText + sound, sound},
      {false, {false, false, true, true}, false, files + tools, ""},
      {false, {true, true, false, true}, true, shortText + tools + sound, sound},
      {true, {false, false, false, true}, false, shortText + sound, sound},
      {true, {false, false, true, true}, false, shortText, ""},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.allowed);
    testing::harness h({.prefs = [&](kit::Preferences& p) {
      k.p.apply(p);
      p.SetBool(key::viewOnly, k.viewOnly);
    }});
    h.shell().sandboxed = k.sandboxed;
    // The sandboxed rows drop the files and tools wording even though their preferences allow
    // both. Row four shows that noClipboard and viewOnly leave the sentence as the other
    // preferences make it.
    EXPECT_EQ(allowedText(h.s()), k.allowed);
    EXPECT_EQ(soundText(h.s()), k.sound);
    h.shell().sandboxed = false;
  }
}

TEST(HostAccess, SettingsFields) {
  for (bool box : {false, true}) {
    testing::harness h;
    h.shell().sandboxed = box;
    // The test owns the group. It is declared after the harness and therefore destroyed before the
    // state it was built from.
    std::unique_ptr<QWidget> w(extraFields(h.s()));
    std::vector<std::string> labels;
    for (QCheckBox* c : w->findChildren<QCheckBox*>()) labels.push_back(kit::Utf8(c->text()));
    if (box) {
      EXPECT_EQ(labels, (std::vector<std::string>{"Share the clipboard", "Share the sound"}));
    } else {
      // The comparison covers order as well as wording, so moving a box in the group fails here.
      // The sandboxed group above keeps the two middle boxes.
      EXPECT_EQ(labels, (std::vector<std::string>{"Allow file transfer", "Share the clipboard",
                                                  "Share the sound",
                                                  "Allow terminal and network services"}));
      // Checked by default except the tools; unchecking files stores noFiles.
      auto* files = w->findChild<QCheckBox*>("extra-noFiles");
      auto* tools = w->findChild<QCheckBox*>("extra-allowTools");
      EXPECT_TRUE(files->isChecked());
      EXPECT_FALSE(tools->isChecked());
      // A real click goes through the box's own handler. The box says "allow" while the key says
      // "no", so unchecking it has to store true.
      files->click();
      EXPECT_TRUE(prefBool(h.s().app->Prefs(), key::noFiles));
    }
    h.shell().sandboxed = false;
  }
}

TEST(HostNotes, LinesAndTheirForms) {
  testing::harness h;
  hostNotes n;
  n.state = &h.s();
  n.title = "Allowed: sound.";
  // Kept before show is installed, shown all at once after.
  std::string ninety;
  // The letter takes two bytes in UTF-8, so this is 90 runes in 180 bytes. A limit counted in
  // bytes would cut it, and the first check below would fail.
  for (int i = 0; i < 90; ++i) ninety += "ж";
  n.add(ninety);
  // At 91 runes the line is cut to the first 90 and the ellipsis is added after them, so a cut
  // line is 91 runes long.
  n.add(ninety + "я");
  EXPECT_EQ(n.lines[1], ninety);
  EXPECT_EQ(n.lines[0], ninety + "…");
  std::vector<std::string> shows;
  n.show = [&](const std::string& t) { shows.push_back(t); };
  n.add("third");
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0], "Allowed: sound.\nthird\n" + ninety + "…\n" + ninety);
  // Seven lines keep the six newest, newest first.
  for (int i = 4; i <= 7; ++i) n.add("line " + std::to_string(i));
  ASSERT_EQ(n.lines.size(), 6u);
  EXPECT_EQ(n.lines.front(), "line 7");
  EXPECT_EQ(n.lines.back(), ninety + "…");
  n.add("line 8");
  EXPECT_EQ(n.lines.back(), "third");

  // The line keeps only the last path component, also when the path ends in a slash. Sizes are
  // decimal, so 2480000 reads 2.5 MB, and a size of 0 leaves out the brackets. An action without a
  // text of its own gives just the colon and the name.
  struct c {
    const char* action;
    const char* path;
    int64_t size;
    std::string line;
  } files[] = {
      {"sent", "/Users/ada/report.pdf", 2480000,
       "Copied to the other computer: report.pdf (2.5 MB)"},
      {"received", "/Users/ada/Downloads/a b.txt", 0, "Received: a b.txt"},
      {"created", "/Users/ada/New folder/", 0, "Folder created: New folder"},
      {"renamed", "/tmp/x", 0, "Renamed: x"},
      {"removed", "/tmp/old.log", 0, "Moved to Trash: old.log"},
      {"copied", "/tmp/what", 5, ": what (5 B)"},
      // A name that would read reversed shows its direction control.
      {"removed", "/tmp/photo\xe2\x80\xae" "gpj.exe", 0, "Moved to Trash: photo\\u202egpj.exe"},
  };
  for (const c& k : files) {
    n.file({k.action, k.path, k.size});
    EXPECT_EQ(n.lines.front(), k.line);
  }
}

// A terminal gets a line when it opens and when it closes, a command or port only when it opens,
// and another kind none. Blanks, tabs and line breaks in a command collapse to single blanks and
// are trimmed at the ends.
TEST(HostNotes, ToolNotesAndTheirLogLines) {
  testing::harness h;
  hostNotes n;
  n.state = &h.s();
  struct c {
    attended::ToolNote note;
    const char* line;  // nullptr: no line
    const char* log;
  } cases[] = {
      {{"terminal", "", false}, "Terminal opened", "Remote terminal opened"},
      {{"terminal", "", true}, "Terminal closed", "Remote terminal closed"},
      {{"command", "ls   -la\n", false}, "Command: ls -la", "Remote command opened"},
      {{"command", "ls   -la\n", true}, nullptr, "Remote command closed"},
      {{"command", "\t echo  a\tb ", false}, "Command: echo a b", "Remote command opened"},
      {{"port", "127.0.0.1:22", false}, "Connected to: 127.0.0.1:22", "Remote port opened"},
      {{"port", "127.0.0.1:22", true}, nullptr, "Remote port closed"},
      {{"other", "x", false}, nullptr, "Remote other opened"},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.log);
    size_t before = n.lines.size();
    n.tool(k.note);
    if (k.line) {
      // The size stops growing at the six notes kept, so the expected count is capped in the same
      // way.
      ASSERT_EQ(n.lines.size(), std::min<size_t>(before + 1, 6));
      EXPECT_EQ(n.lines.front(), k.line);
    } else {
      EXPECT_EQ(n.lines.size(), before);
    }
    // Checked for the cases without a line too: the log records openings and closings that the
    // notes leave out.
    auto log = h.logLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(k.log), std::string::npos) << log.back();
  }
}

// A shared session's extras over a real QUIC session on loopback with the session services.
TEST(HostAccess, TheTestsAreReadAtEveryRequestOfASession) {
  // Declared before the harness so that it outlives it. Its folder is also the one listed through
  // the session further down.
  testing::scopedHome home;
  testing::harness h({.prefs = [](kit::Preferences& p) { p.SetBool(key::allowTools, true); }});
  sharedAccess shared = sharedExtras(h.s(), false);
  std::vector<std::string> shows;
  shared.notes->show = [&](const std::string& t) { shows.push_back(t); };
  attended::testing::extrasLink link(shared.extras);
  ASSERT_FALSE(link.pair.err) << link.pair.err.Message();
  attended::peer p{link.viewerCtx, link.pair.viewerConn,
                   attended::newFilePacer(link.pair.viewerConn)};
  attended::Tools tools(p);

  // A terminal runs while tools are allowed, and its note reaches the notes on the UI thread.
  base::Result<std::shared_ptr<attended::Terminal>> term;
  // Opening runs on its own thread because this one must be free to take the note posted to the UI
  // thread. The result is read only after the join.
  std::thread opener([&] { term = tools.Terminal(link.viewerCtx, 80, 24); });
  ASSERT_TRUE(until([&] { return !shared.notes->lines.empty(); }));
  opener.join();
  ASSERT_FALSE(term.err) << term.err.Message();
  EXPECT_EQ(shared.notes->lines.front(), "Terminal opened");
  EXPECT_NE(shows.back().find("Terminal opened"), std::string::npos);

  // Switching tools off ends it at the next check and refuses new ones.
  h.s().app->Prefs().SetBool(key::allowTools, false);
  base::Error readErr;
  std::atomic<bool> ended{false};
  // Reads until an error and throws away whatever the terminal prints first. The error is stored
  // before the flag is set and read after the join, so the two threads do not touch it together.
  std::thread reader([&] {
    base::Bytes buf(4096);
    for (;;) {
      auto [n, err] = term.value->Read(buf);
      if (err) {
        readErr = err;
        break;
      }
    }
    ended = true;
  });
  ASSERT_TRUE(until([&] { return ended.load(); }, 10000));
  reader.join();
  // The running terminal ends with the same error that a new request gets, so a viewer can tell a
  // switched off preference from an ordinary end of output.
  EXPECT_TRUE(base::Is(readErr, attended::ErrToolsOff)) << readErr.Message();
  auto again = tools.Terminal(link.viewerCtx, 80, 24);
  EXPECT_TRUE(base::Is(again.err, attended::ErrToolsOff)) << again.err.Message();
  // The closing note is posted separately from the error the reader saw, so it may arrive later
  // and has to be waited for.
  ASSERT_TRUE(until([&] { return shared.notes->lines.front() == "Terminal closed"; }));

  // noFiles refuses file requests at once; switched back, they are served.
  attended::Files files(p);
  h.s().app->Prefs().SetBool(key::noFiles, true);
  // One Files object is used for both requests: refusal and service follow the preference at the
  // time of the call, without a new session.
  auto listed = files.List(link.viewerCtx, home.path());
  EXPECT_TRUE(base::Is(listed.err, attended::ErrFilesOff)) << listed.err.Message();
  h.s().app->Prefs().SetBool(key::noFiles, false);
  listed = files.List(link.viewerCtx, home.path());
  EXPECT_FALSE(listed.err) << listed.err.Message();
  // The session is stopped while shows still exists, because the show callback holds a reference
  // to it.
  link.stop();
  h.settle();
}

}  // namespace
}  // namespace ui
