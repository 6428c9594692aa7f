// The file manager through its real widgets, offscreen, over an in-memory storage: texts and
// formats, sorting, choosing and keys, changes, drags and drops, the transfer queue.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTest>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "agent/attended/extras/protocol.h"
#include "base/fs.h"
#include "client/internal/ui/files/files_window.h"
#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

using attended::CopyOptions;
using attended::CopyProgress;
using attended::Entry;
using attended::Folder;
using namespace std::chrono_literals;

// Polls f until it holds or ms have passed, and tells which. Storage results reach the panes
// through the UI thread, so a test has to wait this way after each action that lists or copies. A
// condition that is always false, as in until([] { return false; }, 50), is a fixed pause: it
// gives an unwanted effect the time to show before the test checks that nothing happened.
template <class F>
bool until(F f, int ms = 15000) {
  return testing::waitFor(f, std::chrono::milliseconds(ms));
}

// Builds an entry as a listing would hold it. Hidden follows from the name alone, so E(".bashrc")
// is hidden and E("README") is not.
Entry E(std::string name, bool dir = false, int64_t size = 0, int64_t modified = 0) {
  Entry e;
  e.Name = std::move(name);
  e.Dir = dir;
  e.Size = size;
  e.Modified = modified;
  // Reads e.Name and not name, which was moved from above. The empty check comes first because an
  // empty name has no first character to look at.
  e.Hidden = !e.Name.empty() && e.Name[0] == '.';
  return e;
}

// ---- texts and formats ----

TEST(FileTexts, Sizes) {
  struct row {
    int64_t n;
    const char* locale;
    const char* want;
  };
  // Units step by 1000. A scaled value has one decimal until it would round to 100: 99949 is 99.9
  // KB, 99950 is 100 KB. Rounding can also carry into the next unit: 999499 stays 999 KB, 999500
  // becomes 1.0 MB. TB is the last unit, so larger values just grow there (5000 TB). A negative
  // count is shown in plain bytes, and the locale decides the decimal sign.
  for (const auto& r : std::vector<row>{{0, "en", "0 B"},
                                        {999, "en", "999 B"},
                                        {1000, "en", "1.0 KB"},
                                        {1234, "en", "1.2 KB"},
                                        {1234, "tr", "1,2 KB"},
                                        {99949, "en", "99.9 KB"},
                                        {99950, "en", "100 KB"},
                                        {999499, "en", "999 KB"},
                                        {999500, "en", "1.0 MB"},
                                        {1500000000, "en", "1.5 GB"},
                                        {1500000000, "tr", "1,5 GB"},
                                        {999999999999999, "en", "1000 TB"},
                                        {5000000000000000, "en", "5000 TB"},
                                        {-5, "en", "-5 B"}}) {
    EXPECT_EQ(fileSize(r.n, r.locale), r.want) << r.n << " " << r.locale;
  }
}

TEST(FileTexts, TimesIconsNamesAndProblems) {
  // The expected texts below are in UTC, so the process's time zone is pinned first; tzset makes
  // the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-01-07 09:05 UTC
  int64_t jan = 1704618300000;
  EXPECT_EQ(fileTime(jan, "en"), "2024-01-07 09:05");
  EXPECT_EQ(fileTime(jan, "tr"), "07.01.2024 09:05");
  // Zero and negative times give an empty text instead of a date at or before 1970.
  EXPECT_EQ(fileTime(0, "en"), "");
  EXPECT_EQ(fileTime(-1, "en"), "");

  struct icon {
    Entry e;
    const char* want;
  };
  // The name "tool" has no extension, so only the Program flag can lead to the application icon.
  Entry program = E("tool");
  program.Program = true;
  // The extension is matched without regard to case (Report.PDF, song.FLAC). Being a folder goes
  // before the extension, so the folder photos.jpg gets the folder icon. Names whose ending has no
  // icon of its own, and names with none, fall back to "file".
  for (const auto& r : std::vector<icon>{{E("Report.PDF"), "fileText"},
                                         {E("archive.tar.gz"), "file"},
                                         {E("photos.jpg", true), "folder"},
                                         {E(".bashrc"), "file"},
                                         {E("song.FLAC"), "fileAudio"},
                                         {E("clip.webm"), "fileVideo"},
                                         {E("a.heic"), "fileImage"},
                                         {E("setup.exe"), "fileApplication"},
                                         {program, "fileApplication"},
                                         {E("README"), "file"}}) {
    EXPECT_EQ(fileIcon(r.e), r.want) << r.e.Name;
  }

  // Both kinds of slash separate, on any platform, because the remote computer may use either.
  // Trailing separators are dropped before the last part is taken, so "/Users/a/Docs/" gives
  // "Docs"; a path made of separators alone gives an empty name.
  for (const auto& [path, want] :
       std::vector<std::pair<std::string, std::string>>{{"/Users/a/Docs/", "Docs"},
                                                        {"C:\\Temp\\x.txt", "x.txt"},
                                                        {"/", ""},
                                                        {"", ""},
                                                        {"\\\\//", ""},
                                                        {"plain", "plain"},
                                                        {"/a/b.txt", "b.txt"}}) {
    EXPECT_EQ(baseName(path), want) << path;
  }

  i18n::T en{"en"};
  struct problem {
    base::Error err;
    const char* want;
  };
  // A wrapped error must still be recognised by the error inside it, as "list /x" around
  // ErrNotFound shows. Errors without a text of their own, a passed deadline and even an empty
  // error among them, share the general sentence, so a caller gets something to show in each of
  // these cases.
  for (const auto& r : std::vector<problem>{
           {base::Wrap(attended::ErrNotFound, "list /x"), "This file or folder no longer exists."},
           {attended::ErrFilesOff, "File access is off on the other computer."},
           {attended::ErrNoAccess, "No permission for this file or folder."},
           {attended::ErrExists, "This name exists already."},
           {attended::ErrChanged, "The file changed while it was copied."},
           {attended::ErrNoSpace, "Not enough free space."},
           {attended::ErrBadName, "This name cannot be used there."},
           {base::Wrap(attended::ErrSessionEnded, "copy"), "The session has ended."},
           {base::ErrCanceled, "Cancelled"},
           {base::ErrDeadlineExceeded, "The file could not be read or written."},
           {attended::ErrFailed, "The file could not be read or written."},
           {attended::ErrToolsOff, "The file could not be read or written."},
           {base::NewError("other"), "The file could not be read or written."},
           {base::Error(), "The file could not be read or written."}}) {
    EXPECT_EQ(fileProblemText(en, r.err), r.want) << r.err.Message();
  }
  EXPECT_EQ(fileProblemText(i18n::T{"tr"}, attended::ErrExists), "Bu ad zaten var.");
}

TEST(FileTexts, TimeLeft) {
  i18n::T en{"en"};
  // Seconds are shown up to 90 and minutes below 90, then hours; each value is rounded to the
  // nearest whole. So 89.6 s gives 90 s, 91 s (1.52 min) gives 2 min, 150 s (2.5 min) gives 3 min
  // and 90 min (1.5 h) gives 2 h. Zero is raised to 1 s, so a running copy never claims to have no
  // time left.
  for (const auto& [d, want] :
       std::vector<std::pair<base::Duration, std::string>>{{0ms, "1 s left"},
                                                           {89s, "89 s left"},
                                                           {89600ms, "90 s left"},
                                                           {91s, "2 min left"},
                                                           {150s, "3 min left"},
                                                           {89min, "89 min left"},
                                                           {90min, "2 h left"},
                                                           {5h, "5 h left"}}) {
    EXPECT_EQ(timeLeft(en, d), want);
  }
}

TEST(FileTexts, OneLineNames) {
  // Newline, carriage return and tab become one blank each; the text keeps its length and stays on
  // one line.
  EXPECT_EQ(oneLine("a\nb\rc\td"), QString("a b c d"));
  // The byte ff can't occur in UTF-8; it is replaced by U+FFFD, whose three bytes are ef bf bd.
  EXPECT_EQ(oneLine("bad\xff"), QString::fromUtf8("bad\xef\xbf\xbd"));
  // Direction controls of a remote name are written out; other letters stay.
  EXPECT_EQ(oneLine("photo\xe2\x80\xaegpj.exe"), QString("photo\\u202egpj.exe"));
  // The literals are split on purpose: a hex escape takes every hex digit that follows, so "\xa6a"
  // in one piece would be read as a single, too large escape.
  EXPECT_EQ(oneLine("\xe2\x81\xa6" "a" "\xe2\x81\xa9"), QString("\\u2066a\\u2069"));
  EXPECT_EQ(oneLine("تقرير.pdf"), QString::fromUtf8("تقرير.pdf"));
}

// ---- an in-memory storage ----

class memFiles final : public fileCopier {
 public:
  // One recorded copy. up is true for Upload and false for Download, which share the code in copy.
  struct call {
    bool up;
    std::vector<std::string> paths;
    std::string into;
  };
  using copyFunc = std::function<base::Result<CopyProgress>(const base::Context&, const call&,
                                                            const CopyOptions&)>;

  // The window calls the storage from its own tasks while the test runs on the UI thread, so the
  // methods here hold mu while they touch the recorded data.
  std::mutex mu;
  std::map<std::string, Folder> folders;
  std::vector<attended::Place> places{{"home", "/r"}, {"desktop", "/r/Desktop"}};
  base::Error placesErr;
  // Failures to inject, keyed by full path. A listErr entry counts only while it holds an error; a
  // removeErr entry is returned as it is.
  std::map<std::string, base::Error> listErr, removeErr;
  std::vector<std::string> removed, made, renamed;
  std::vector<call> calls;
  // What a copy does. When empty, copy reports success at once.
  copyFunc onCopy;
  // A listing of this path waits until the gate opens.
  std::string slowPath;
  // Read together with slowPath under mu. It starts open, so a test has to set slowPath and close
  // the gate before the listing it wants to hold back.
  bool gateOpen = true;
  std::condition_variable gate;

  // Sets or replaces the whole folder at path. Calling it again for a folder already shown changes
  // what the next listing returns, not what the pane shows now.
  void put(const std::string& path, std::vector<Entry> entries) {
    std::lock_guard<std::mutex> l(mu);
    Folder f;
    f.Path = path;
    auto cut = path.find_last_of('/');
    // The parent is the path up to its last slash: "/r/Desktop" gives "/r". With the only slash in
    // front, as in "/r", cutting there would leave nothing, so the parent is "/". The root itself
    // gets an empty parent, which is how a pane knows that it can't go further up.
    f.Parent = path == "/" ? "" : cut == 0 ? "/" : path.substr(0, cut);
    f.Entries = std::move(entries);
    folders[path] = f;
  }
  // Lets a held listing go on. The flag changes under mu, so a listing that is just checking it
  // can't miss the wake-up.
  void open() {
    std::lock_guard<std::mutex> l(mu);
    gateOpen = true;
    gate.notify_all();
  }

  // Answers in a fixed order: first the gate, then an injected failure, then the stored folder,
  // and ErrNotFound for a path nobody put. The folder is looked up after the wait, so a held
  // listing returns the content at the time of its release.
  base::Result<Folder> List(const base::Context& ctx, const std::string& p) override {
    std::unique_lock<std::mutex> l(mu);
    if (p == slowPath) {
      // Waiting gives up mu, so listings of other paths can finish while this one is held.
      // ListingsFailAndTheNewestWins depends on that.
      gate.wait(l, [&] { return gateOpen || ctx.IsDone(); });
    }
    if (auto it = listErr.find(p); it != listErr.end() && it->second) return {{}, it->second};
    auto it = folders.find(p);
    if (it == folders.end()) return {{}, attended::ErrNotFound};
    return {it->second, {}};
  }
  base::Error MakeFolder(const base::Context&, const std::string& p,
                         const std::string& n) override {
    std::lock_guard<std::mutex> l(mu);
    // Both the call and its effect are kept: made serves the assertions, the new entry appears in
    // the listing that follows. A name that exists already is accepted, so a test can make the
    // same folder repeatedly.
    made.push_back(p + "/" + n);
    folders[p].Entries.push_back(E(n, true));
    return {};
  }
  base::Result<std::vector<attended::Place>> Places(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    return {places, placesErr};
  }
  base::Error Remove(const base::Context&, const std::string& p) override {
    std::lock_guard<std::mutex> l(mu);
    // A failing path is left out of removed, so removed lists just the removals that succeeded.
    if (auto it = removeErr.find(p); it != removeErr.end()) return it->second;
    // The folder keeps its entry, as it does after Rename. An item a test removed or renamed is
    // therefore listed again after the reload and can be used in the next round.
    removed.push_back(p);
    return {};
  }
  base::Error Rename(const base::Context&, const std::string& p, const std::string& n) override {
    std::lock_guard<std::mutex> l(mu);
    renamed.push_back(p + " " + n);
    return {};
  }
  base::Result<CopyProgress> Download(const base::Context& ctx, const std::vector<std::string>& ps,
                                      const std::string& into, const CopyOptions& o) override {
    return copy(ctx, {false, ps, into}, o);
  }
  base::Result<CopyProgress> Upload(const base::Context& ctx, const std::vector<std::string>& ps,
                                    const std::string& into, const CopyOptions& o) override {
    return copy(ctx, {true, ps, into}, o);
  }
  // The common end of Download and Upload. The call is recorded before the work starts, so
  // callCount tells that a copy has reached the storage even while it is still held.
  base::Result<CopyProgress> copy(const base::Context& ctx, const call& c, const CopyOptions& o) {
    copyFunc f;
    {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(c);
      // onCopy is taken out under mu but called without it. A test's copy may block for long, and
      // holding mu would stop listings and callCount until it ended.
      f = onCopy;
    }
    if (f) return f(ctx, c, o);
    // The default result: each given path counts as one copied file, 100 bytes in all, with
    // nothing skipped or failed.
    CopyProgress p;
    p.Files = p.AllFiles = int(c.paths.size());
    p.Bytes = p.AllBytes = 100;
    return {p, {}};
  }
  size_t callCount() {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  }
};

// A window over a memFiles remote, its right pane showing /r/Desktop.
struct fixture {
  // Declared first, so it is built before the window and destroyed after the rest of the fixture.
  testing::harness h;
  std::shared_ptr<memFiles> remote = std::make_shared<memFiles>();
  base::Context live;
  // Ends live, which stands for the session: the panes and the running copies follow it.
  base::CancelFunc endSession;
  // Handed to the window by address for type-to-find. Time moves only when a test advances it, so
  // pauses of 999 ms and 1001 ms can be told apart exactly.
  base::FakeClock clock;
  // The window deletes itself once it has closed; the pointer then becomes null, and tests wait
  // for that to know it is gone.
  QPointer<filesWindow> w;
  bool closedCalled = false;
  std::string local;

  // With startRight false the right pane has made no listing yet, which is the state a drop right
  // after opening meets.
  explicit fixture(std::vector<Entry> desktop = {}, bool startRight = true,
                   const std::string& language = "en")
      : h({.language = language}) {
    std::tie(live, endSession) = base::WithCancel(base::Background());
    remote->put("/r", {E("Desktop", true)});
    remote->put("/r/Desktop", std::move(desktop));
    // CreateTemp supplies a unique name by making a file. The file is removed and a directory
    // takes its place, so each test has its own empty folder on the left.
    local = base::fs::CreateTemp("", "files-window-*").value;
    (void)base::fs::Remove(local);
    (void)base::fs::MkdirAll(local);
    w = new filesWindow(h.s(), live, remote, "Peer", {.clock = &clock});
    w->closed = [this] { closedCalled = true; };
    w->show();
    // Opened without being remembered, so the left pane's way back stays empty.
    w->nearSide->open(local, false);
    if (startRight) {
      // The pane asks Places for the kind "desktop" and lists the path found there, /r/Desktop.
      w->farSide->start("desktop");
      // EXPECT and not ASSERT: a failed ASSERT returns from its function, which a constructor
      // doesn't allow.
      EXPECT_TRUE(until([&] { return w->farSide->folder.Path == "/r/Desktop"; }));
    }
    // Tests pass nearSide->folder as the target of their downloads, so the left listing must have
    // arrived before the constructor returns.
    EXPECT_TRUE(until([&] { return w->nearSide->folder.Path == local; }));
  }
  ~fixture() {
    endSession();
    // The window may have deleted itself already. Deleting it joins its tasks, so this has to come
    // before the temporary folder is removed, or a copy could still be writing there.
    if (w) delete w.data();
    (void)base::fs::RemoveAll(local);
  }
  fileSide& far() { return *w->farSide; }
  // Goes through entry, so the names come in display order and without hidden files, unlike
  // folder.Entries.
  std::vector<std::string> names(fileSide& s) {
    std::vector<std::string> out;
    for (int i = 0; i < s.count(); i++) out.push_back(s.entry(i).Name);
    return out;
  }
  // The pane keeps its choice in an unordered set; an ordered copy compares directly with the
  // expected sets and prints in a steady order.
  std::set<std::string> chosen(fileSide& s) { return {s.chosen.begin(), s.chosen.end()}; }
  // The centre of a row in the coordinates of the list's viewport. That is the widget the mouse
  // events are sent to, so the point needs no conversion.
  QPoint rowCentre(fileSide& s, int row) {
    return s.list->visualRect(s.list->model()->index(row, 0)).center();
  }
  void click(fileSide& s, int row, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QTest::mouseClick(s.list->viewport(), Qt::LeftButton, m, rowCentre(s, row));
  }
  std::string status(fileSide& s) { return kit::Utf8(s.status->text()); }
};

// Chosen so that each sort order meets a tie or a trap: File2.txt and file10.txt have the same
// size, apple and File2.txt the same time, the names mix upper and lower case and hold numbers,
// and one entry is hidden. Six of the seven are shown by default.
std::vector<Entry> sample() {
  return {E("Zed", false, 20, 3000),   E("file10.txt", false, 10, 1000),
          E("b-dir", true, 0, 5000),   E("File2.txt", false, 10, 2000),
          E("apple", false, 5, 2000),  E("A-dir", true, 0, 4000),
          E(".hidden", false, 1, 1000)};
}

TEST(FilePane, SortsFoldersFirstAndNumbersAsNumbers) {
  fixture f(sample());
  fileSide& s = f.far();
  struct row {
    fileOrder order;
    bool down;
    std::vector<std::string> want;
  };
  // Equal values fall back to the name: by size, File2.txt and file10.txt are both 10 bytes, and 2
  // sorts before 10. Descending reverses folders and files each within their own group, so the
  // folders stay on top. By time, file10.txt (1000) comes first, then apple and File2.txt (both
  // 2000), then Zed (3000).
  for (const auto& r : std::vector<row>{
           {byName, false, {"A-dir", "b-dir", "apple", "File2.txt", "file10.txt", "Zed"}},
           {byName, true, {"b-dir", "A-dir", "Zed", "file10.txt", "File2.txt", "apple"}},
           {bySize, false, {"A-dir", "b-dir", "apple", "File2.txt", "file10.txt", "Zed"}},
           {bySize, true, {"b-dir", "A-dir", "Zed", "file10.txt", "File2.txt", "apple"}},
           {byChanged, false, {"A-dir", "b-dir", "file10.txt", "apple", "File2.txt", "Zed"}},
           {byChanged, true, {"b-dir", "A-dir", "Zed", "File2.txt", "apple", "file10.txt"}}}) {
    s.order = r.order;
    s.down = r.down;
    // Setting order and down changes nothing on the screen; arrange rebuilds shown from them.
    s.arrange();
    EXPECT_EQ(f.names(s), r.want) << int(r.order) << " " << r.down;
  }
  // The heads: Size twice sorts by size descending, Name then by name ascending.
  s.order = byName;
  s.down = false;
  s.arrange();
  EXPECT_EQ(kit::Utf8(s.heads[0]->text()), "Name  ↑");
  // The first click moves the sorting to Size, ascending; the second, on the same head, turns it
  // round.
  s.heads[1]->click();
  s.heads[1]->click();
  EXPECT_EQ(s.order, bySize);
  EXPECT_TRUE(s.down);
  EXPECT_EQ(kit::Utf8(s.heads[1]->text()), "Size  ↓");
  EXPECT_EQ(kit::Utf8(s.heads[0]->text()), "Name");
  // Changing to another column starts ascending again, although down was still set from Size.
  s.heads[0]->click();
  EXPECT_EQ(s.order, byName);
  EXPECT_FALSE(s.down);
  EXPECT_EQ(f.names(s).front(), "A-dir");
  // Hidden files: shown on request; a chosen one that becomes hidden leaves the choice.
  s.hidden = true;
  s.arrange();
  EXPECT_EQ(s.count(), 7);
  s.chosen = {".hidden", "Zed"};
  s.hidden = false;
  s.arrange();
  EXPECT_EQ(f.chosen(s), (std::set<std::string>{"Zed"}));
  // The status counts what is left of the choice: Zed alone, with its 20 bytes. Had .hidden stayed
  // chosen unseen, a copy or removal would take it along.
  EXPECT_EQ(f.status(s), "1 selected  ·  20 B");
}

TEST(FilePane, ChoosingAndKeys) {
  fixture f(sample());
  fileSide& s = f.far();
  QWidget* win = f.w;
  win->setFocus();
  // Display order: A-dir b-dir apple File2.txt file10.txt Zed
  using set = std::set<std::string>;
  struct step {
    std::function<void()> act;
    set want;
    int cursor;
  };
  // k and m are captured by value, because the returned function runs long after this call has
  // ended.
  auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    return [&, k, m] { QTest::keyClick(win, k, m); };
  };
  auto type = [&](const char* text, base::Duration pause) {
    return [&, text, pause] {
      // The clock moves before the key is sent, so pause is the time since the last typed letter.
      f.clock.Advance(pause);
      QTest::keyClicks(win, text);
    };
  };
  // Each step starts from the state the one before it left. The first click also makes the right
  // pane the active one, so the keys go there. PageUp and PageDown reach the ends because six rows
  // fit on a page. For the letters: "fil" still finds File2.txt after 999 ms; 1001 ms later the
  // word starts anew, so "z" finds Zed, where "filz" would find nothing; "bq" matches no name and
  // leaves choice and cursor alone.
  std::vector<step> steps = {
      // Shift-click with no anchor chooses the row alone and sets the anchor.
      {[&] { f.click(s, 2, Qt::ShiftModifier); }, set{"apple"}, 2},
      {[&] { f.click(s, 4, Qt::ShiftModifier); }, set{"apple", "File2.txt", "file10.txt"}, 4},
      // Ctrl toggles and moves the anchor.
      {[&] { f.click(s, 3, Qt::ControlModifier); }, set{"apple", "file10.txt"}, 3},
      {[&] { f.click(s, 0, Qt::ControlModifier); }, set{"A-dir", "apple", "file10.txt"}, 0},
      {[&] { f.click(s, 5); }, set{"Zed"}, 5},
      {key(Qt::Key_Up), set{"file10.txt"}, 4},
      {key(Qt::Key_Up, Qt::ShiftModifier), set{"File2.txt", "file10.txt"}, 3},
      {key(Qt::Key_Home), set{"A-dir"}, 0},
      {key(Qt::Key_End, Qt::ShiftModifier),
       set{"A-dir", "b-dir", "apple", "File2.txt", "file10.txt", "Zed"}, 5},
      {key(Qt::Key_PageUp), set{"A-dir"}, 0},
      {key(Qt::Key_PageDown), set{"Zed"}, 5},
      {key(Qt::Key_Down), set{"Zed"}, 5},
      {key(Qt::Key_A, Qt::ControlModifier),
       set{"A-dir", "b-dir", "apple", "File2.txt", "file10.txt", "Zed"}, 5},
      // Type-to-find: two letters within a second, then a pause of more than a second.
      {type("f", 0ms), set{"File2.txt"}, 3},
      {type("i", 1s), set{"File2.txt"}, 3},
      {type("l", 999ms), set{"File2.txt"}, 3},
      {type("z", 1001ms), set{"Zed"}, 5},
      {type("b", 2s), set{"b-dir"}, 1},
      {type("q", 0ms), set{"b-dir"}, 1},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    steps[i].act();
    EXPECT_EQ(f.chosen(s), steps[i].want) << "step " << i;
    EXPECT_EQ(s.cursor, steps[i].cursor) << "step " << i;
  }
  // Tab moves the keys to the other pane; a typed character in the path field edits it.
  QTest::keyClick(win, Qt::Key_Tab);
  EXPECT_EQ(f.w->active, f.w->nearSide.get());
  QTest::keyClick(win, Qt::Key_Tab);
  EXPECT_EQ(f.w->active, &s);
  s.path->setFocus();
  QTest::keyClicks(s.path, "a");
  // Had the letter reached type-to-find, an entry starting with "a" would be chosen now instead of
  // b-dir.
  EXPECT_EQ(f.chosen(s), set{"b-dir"});
  EXPECT_TRUE(kit::Utf8(s.path->text()).ends_with("a"));
  // Return opens the chosen folder, Backspace goes up.
  f.remote->put("/r/Desktop/b-dir", {E("inner")});
  win->setFocus();
  QTest::keyClick(win, Qt::Key_Return);
  ASSERT_TRUE(until([&] { return s.folder.Path == "/r/Desktop/b-dir"; }));
  // The choice is kept by name, so it must not carry over into a folder that could hold the same
  // names.
  EXPECT_TRUE(s.chosen.empty());
  EXPECT_TRUE(s.earlier->isEnabled());
  QTest::keyClick(win, Qt::Key_Backspace);
  ASSERT_TRUE(until([&] { return s.folder.Path == "/r/Desktop"; }));
  // Going up is remembered like opening: Return added /r/Desktop and Backspace added b-dir. The
  // first listing of the pane added nothing.
  EXPECT_EQ(s.back, (std::vector<std::string>{"/r/Desktop", "/r/Desktop/b-dir"}));
  // At the top of the file system Backspace does nothing and up is disabled.
  f.remote->put("/", {E("r", true)});
  s.open("/", false);
  ASSERT_TRUE(until([&] { return s.folder.Path == "/"; }));
  EXPECT_FALSE(s.upward->isEnabled());
  size_t before = s.back.size();
  QTest::keyClick(win, Qt::Key_Backspace);
  // A listing started by mistake would need a moment to arrive; without the pause the next check
  // could pass too early.
  until([] { return false; }, 50);
  EXPECT_EQ(s.folder.Path, "/");
  EXPECT_EQ(s.back.size(), before);
  // F5 lists again and keeps the choice.
  s.choose(0, Qt::NoModifier);
  f.remote->put("/", {E("r", true), E("s", true)});
  QTest::keyClick(win, Qt::Key_F5);
  // The second entry tells the new listing from the old one; the path is the same in both, so
  // waiting for it would prove nothing.
  ASSERT_TRUE(until([&] { return s.count() == 2; }));
  EXPECT_EQ(f.chosen(s), set{"r"});
}

TEST(FilePane, ChangesNewFolderRenameAndTrash) {
  fixture f(sample());
  fileSide& s = f.far();
  // Looks in the topmost overlay only and finds the button by its object name, so the labels and
  // the language don't matter. Gives null while no overlay is open.
  auto overlayButton = [&](const char* name) -> QPushButton* {
    auto panels = kit::Overlays(f.w);
    if (panels.empty()) return nullptr;
    return panels.back()->findChild<QPushButton*>(name);
  };
  auto field = [&]() -> QLineEdit* {
    auto panels = kit::Overlays(f.w);
    return panels.empty() ? nullptr : panels.back()->findChild<QLineEdit*>("nameField");
  };
  // New folder: Return in the field saves.
  s.makeFolder();
  ASSERT_TRUE(field());
  // The blanks around the name must not reach the storage: the path made below is
  // /r/Desktop/fresh.
  field()->setText("  fresh  ");
  QTest::keyClick(field(), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return s.count() == 7; }));
  EXPECT_EQ(f.remote->made, (std::vector<std::string>{"/r/Desktop/fresh"}));
  // Rename to the same name or to blanks does nothing.
  s.choose(6, Qt::NoModifier);
  // The new folder sorts among the folders, which moved Zed from row 5 to row 6.
  ASSERT_EQ(f.chosen(s), std::set<std::string>{"Zed"});
  for (const char* typed : {"Zed", "   ", " Zed "}) {
    s.rename();
    ASSERT_TRUE(field());
    EXPECT_EQ(kit::Utf8(field()->text()), "Zed");
    field()->setText(typed);
    overlayButton("confirm")->click();
    // Gives a rename started by mistake the time to reach the storage before the list of renames
    // is checked.
    until([] { return false; }, 30);
  }
  EXPECT_TRUE(f.remote->renamed.empty());
  EXPECT_FALSE(kit::OverlayShown(f.w));
  s.rename();
  field()->setText("Zee");
  overlayButton("confirm")->click();
  ASSERT_TRUE(until([&] { return f.remote->renamed.size() == 1; }));
  EXPECT_EQ(f.remote->renamed[0], "/r/Desktop/Zed Zee");
  // Move to Trash of three with a failure on the second: the first is removed, the rest not,
  // and the problem is shown.
  ASSERT_TRUE(until([&] { return !s.status->text().startsWith("Loading"); }));
  // Set directly and in no particular order; the removal goes through the rows in display order,
  // so apple comes before File2.txt.
  s.chosen = {"apple", "File2.txt", "file10.txt"};
  f.remote->removeErr["/r/Desktop/File2.txt"] = attended::ErrNoAccess;
  s.remove();
  auto panels = kit::Overlays(f.w);
  ASSERT_FALSE(panels.empty());
  bool mentionsCount = false;
  for (auto* l : panels.back()->findChildren<QLabel*>()) {
    if (l->text().contains("3 items") && l->text().contains("Peer")) mentionsCount = true;
  }
  EXPECT_TRUE(mentionsCount);
  overlayButton("confirm")->click();
  // The confirmed removal runs on a task, and its failure opens a new overlay later, so all open
  // overlays are searched again on each try.
  ASSERT_TRUE(until([&] {
    for (auto* p : kit::Overlays(f.w)) {
      for (auto* l : p->findChildren<QLabel*>()) {
        if (l->text() == "No permission for this file or folder.") return true;
      }
    }
    return false;
  }));
  // file10.txt is missing too: the first failure ends the whole removal, and what was removed
  // before it stays removed.
  EXPECT_EQ(f.remote->removed, (std::vector<std::string>{"/r/Desktop/apple"}));
}

// Every dialog of the file manager owns Return and Escape. "Zed" stays chosen throughout: a
// Return that reached the window behind would copy it to this computer.
TEST(FileWindow, DialogsOwnReturnAndEscape) {
  fixture f(sample());
  fileSide& s = f.far();
  s.choose(5, Qt::NoModifier);
  ASSERT_EQ(f.chosen(s), std::set<std::string>{"Zed"});
  auto field = [&]() -> QLineEdit* {
    auto panels = kit::Overlays(f.w);
    return panels.empty() ? nullptr : panels.back()->findChild<QLineEdit*>("nameField");
  };
  // All label texts of the topmost overlay, or an empty string when none is open. The loop below
  // uses it to see that no message was left behind.
  auto lastInformation = [&]() -> std::string {
    auto panels = kit::Overlays(f.w);
    if (panels.empty()) return "";
    std::string all;
    for (auto* l : panels.back()->findChildren<QLabel*>()) all += kit::Utf8(l->text()) + "|";
    return all;
  };
  struct dialog {
    const char* name;
    std::function<void()> open;
    std::function<void()> fill;          // typed into the dialog before the key
    std::function<size_t()> done;        // how often the dialog's action has run
  };
  // The actions count their calls in the storage, so a round can compare before and after. The
  // information dialog has no action, and its count stays 0.
  std::vector<dialog> dialogs = {
      {"New folder", [&] { s.makeFolder(); }, [&] { QTest::keyClicks(field(), "fresh"); },
       [&] { return f.remote->made.size(); }},
      {"Rename", [&] { s.rename(); },
       [&] {
         // The field opens with the present name. Selecting it all makes the typed letters replace
         // "Zed" instead of being added to it.
         field()->selectAll();
         QTest::keyClicks(field(), "Zee");
       },
       [&] { return f.remote->renamed.size(); }},
      {"Move to Trash", [&] { s.remove(); }, [] {}, [&] { return f.remote->removed.size(); }},
      {"Information",
       [&] {
         kit::ShowInformation(f.w, "ORVU ZEDUVOR", "No permission for this file or folder.", "OK");
       },
       [] {}, [] { return size_t(0); }},
  };
  for (const dialog& d : dialogs) {
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
      SCOPED_TRACE(std::string(d.name) + (key == Qt::Key_Escape ? " Escape" : " Return"));
      // The list gets the focus first, so the end of the round can check that closing the dialog
      // gives it back.
      s.list->setFocus();
      size_t before = d.done();
      d.open();
      ASSERT_TRUE(kit::OverlayShown(f.w));
      d.fill();
      // The key goes to the widget that has the focus inside the window, as a real key press
      // would. Sending it to a fixed button would not show whether the dialog took the focus.
      QWidget* at = f.w->focusWidget();
      ASSERT_TRUE(at);
      QTest::keyClick(at, key);
      EXPECT_FALSE(kit::OverlayShown(f.w));
      if (key == Qt::Key_Escape) {
        until([] { return false; }, 30);
        EXPECT_EQ(d.done(), before);
      } else if (std::string(d.name) != "Information") {
        // The action runs on a task after the dialog has closed, so its call may come a little
        // later than the key.
        EXPECT_TRUE(until([&] { return d.done() == before + 1; }));
      }
      // Nothing was copied, the choice is the same and the keys are the list's again.
      ASSERT_TRUE(until([&] { return !s.status->text().startsWith("Loading"); }));
      EXPECT_EQ(f.remote->callCount(), 0u);
      EXPECT_TRUE(f.w->copies.empty());
      EXPECT_EQ(f.w->focusWidget(), s.list.data());
      EXPECT_EQ(lastInformation(), "");
      // A new listing may have changed the choice. Zed is put back because the next round's Rename
      // and Move to Trash act on it, and a stray Return would copy it.
      s.chosen = {"Zed"};
      s.refreshList();
    }
  }
  // Tab stays among the dialog's own buttons; Return then presses the focused one.
  s.list->setFocus();
  s.remove();
  size_t removed = f.remote->removed.size();
  QWidget* at = f.w->focusWidget();
  ASSERT_EQ(at->objectName(), "confirm");
  QTest::keyClick(at, Qt::Key_Tab);
  ASSERT_EQ(f.w->focusWidget()->objectName(), "dismiss");
  QTest::keyClick(f.w->focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(f.w->focusWidget()->objectName(), "confirm");
  QTest::keyClick(f.w->focusWidget(), Qt::Key_Backtab);
  // Backtab moved from confirm back to dismiss, so this Return presses dismiss: the dialog closes
  // and nothing is removed.
  QTest::keyClick(f.w->focusWidget(), Qt::Key_Return);
  EXPECT_FALSE(kit::OverlayShown(f.w));
  until([] { return false; }, 30);
  EXPECT_EQ(f.remote->removed.size(), removed);
  EXPECT_EQ(f.remote->callCount(), 0u);
}

TEST(FilePane, ListingsFailAndTheNewestWins) {
  fixture f(sample());
  fileSide& s = f.far();
  // A failed listing keeps the folder shown and puts its path back.
  s.path->setText("/nowhere");
  s.open("/nowhere", true);
  ASSERT_TRUE(until([&] { return f.status(s) == "This file or folder no longer exists."; }));
  EXPECT_EQ(kit::ImportanceOf(s.status), kit::Importance::Danger);
  EXPECT_EQ(s.folder.Path, "/r/Desktop");
  EXPECT_EQ(kit::Utf8(s.path->text()), "/r/Desktop");
  // A slow first listing loses against a later one even when it finishes last.
  f.remote->put("/slow", {E("old")});
  f.remote->put("/r", {E("Desktop", true), E("new")});
  {
    // The gate is closed before the listing starts, under the lock its task reads it with.
    std::lock_guard<std::mutex> l(f.remote->mu);
    f.remote->slowPath = "/slow";
    f.remote->gateOpen = false;
  }
  s.open("/slow", true);
  // This listing gets a newer number than the one held at the gate and can finish while that one
  // waits.
  s.open("/r", true);
  ASSERT_TRUE(until([&] { return s.folder.Path == "/r"; }));
  f.remote->open();
  // The older listing now ends and its result reaches the UI thread; the pause gives it the chance
  // to replace the folder, which it must not do.
  until([] { return false; }, 100);
  EXPECT_EQ(s.folder.Path, "/r");
}

TEST(FilePane, DragOfThreeRowsMakesOneTransfer) {
  fixture f(sample());
  fileSide& s = f.far();
  s.chosen = {"apple", "File2.txt", "file10.txt"};
  s.refreshList();
  // Press on a chosen row keeps the choice; drag it over the left pane and let go.
  QWidget* vp = s.list->viewport();
  QPoint from = f.rowCentre(s, 2);
  QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, from);
  EXPECT_EQ(s.chosen.size(), 3u);
  QWidget* left = f.w->nearSide->root;
  // After a press, Qt keeps sending the mouse events to the pressed widget, even outside its area.
  // The left pane's centre is therefore expressed in the coordinates of the right list's viewport.
  QPoint inLeft = vp->mapFrom(f.w, left->mapTo(f.w, left->rect().center()));
  // A move has no button of its own, so that field is empty; the left button stands among the held
  // ones, which marks the move as a drag.
  QMouseEvent move(QEvent::MouseMove, QPointF(inLeft), vp->mapToGlobal(QPointF(inLeft)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(vp, &move);
  // The pane under the pointer shows a coloured frame as the target; the release takes it away
  // again.
  EXPECT_NE(f.w->nearSide->frame->stroke(), QColor(Qt::transparent));
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, inLeft);
  EXPECT_EQ(f.w->nearSide->frame->stroke(), QColor(Qt::transparent));
  ASSERT_TRUE(until([&] { return f.remote->callCount() == 1; }));
  // The paths come in display order, although the choice itself has no order.
  auto c = f.remote->calls[0];
  EXPECT_FALSE(c.up);
  EXPECT_EQ(c.into, f.local);
  EXPECT_EQ(c.paths, (std::vector<std::string>{"/r/Desktop/apple", "/r/Desktop/File2.txt",
                                               "/r/Desktop/file10.txt"}));
  EXPECT_EQ(f.w->copies.size(), 1u);
  // A drag that ends over its own pane does nothing.
  QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, from);
  // Forty pixels further down, still inside the list the drag began in.
  QPoint inSelf = from + QPoint(0, 40);
  QMouseEvent move2(QEvent::MouseMove, QPointF(inSelf), vp->mapToGlobal(QPointF(inSelf)),
                    Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(vp, &move2);
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, inSelf);
  until([] { return false; }, 50);
  EXPECT_EQ(f.w->copies.size(), 1u);
}

TEST(FileWindow, DropsBeforeTheFirstListing) {
  fixture f({}, false);
  // Makes the first listing fail, to show that a failure does not use up the waiting drop.
  f.remote->listErr["/r/Desktop"] = attended::ErrNoAccess;
  f.w->receive({"https://example.com/x", "file:///tmp/one"});
  // Replaces the drop before it: one drop waits at a time, so /tmp/one is never sent. Addresses
  // that are not local files are left out.
  f.w->receive({"file:///tmp/two", "mailto:a@b"});
  f.w->receive({"https://only.example"});  // no local file: nothing changes
  EXPECT_TRUE(f.w->copies.empty());
  f.w->farSide->start("desktop");
  ASSERT_TRUE(until([&] { return f.status(f.far()) == "No permission for this file or folder."; }));
  EXPECT_TRUE(f.w->copies.empty());
  f.remote->listErr.clear();
  // The first listing that succeeds sends the waiting drop into the folder it shows.
  f.far().open("/r/Desktop", false);
  ASSERT_TRUE(until([&] { return f.remote->callCount() == 1; }));
  EXPECT_TRUE(f.remote->calls[0].up);
  EXPECT_EQ(f.remote->calls[0].paths, (std::vector<std::string>{"/tmp/two"}));
  EXPECT_EQ(f.remote->calls[0].into, "/r/Desktop");
  // After the listing a drop goes straight in.
  f.w->receive({"file:///tmp/three"});
  ASSERT_TRUE(until([&] { return f.remote->callCount() == 2; }));
  // The waiting drop was used up by the first listing, so a further listing must not send /tmp/two
  // again.
  f.far().reload();
  until([] { return false; }, 50);
  EXPECT_EQ(f.remote->callCount(), 2u);
}

// A copy that waits until told, reports progress and asks the conflict question when asked.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  // How many calls may pass. The call with number index goes on once released exceeds it: one
  // release frees call 0, two free calls 0 and 1.
  int released = 0;
  std::vector<std::string> started;
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released++;
    cv.notify_all();
  }
  // Blocks a copy until its number is released or its context ends. The end of the context wins,
  // even if the release came too.
  base::Error wait(const base::Context& ctx, size_t index) {
    // A condition variable knows nothing of contexts, so the end of ctx has to wake it. Taking mu
    // first keeps the wake-up from falling between a waiter's check and its sleep.
    auto stop = base::AfterFunc(ctx, [this] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return released > int(index) || ctx.IsDone(); });
    // The callback takes mu as well, so mu is given up before stop: a stop that waits for a
    // running callback would otherwise hang.
    l.unlock();
    (void)stop();
    return ctx.IsDone() ? ctx.Err() : base::Error();
  }
};

TEST(TransferQueue, ARightToLeftRowKeepsItsDirectionMarks) {
  // In Arabic the names in a row's heading are set apart by direction marks, which must work
  // as marks; a direction control inside a name is still written out.
  fixture f(sample(), true, "ar");
  // Holds the copy until its context ends, so the row and its heading stay while they are checked.
  // The fixture's end of the session lets it go.
  f.remote->onCopy = [](const base::Context& ctx, const memFiles::call&, const CopyOptions&) {
    ctx.Wait();
    return base::Result<CopyProgress>{CopyProgress{}, ctx.Err()};
  };
  f.w->copy({"/r/Desktop/photo\xe2\x80\xaegpj.exe"}, f.w->nearSide->folder, false);
  ASSERT_EQ(f.w->copies.size(), 1u);
  std::string title = kit::Utf8(f.w->copies[0]->title->text());
  EXPECT_EQ(title.find("\\u200"), std::string::npos) << title;
  EXPECT_NE(title.find("\xe2\x80\x8f"), std::string::npos) << title;  // a right-to-left mark
  EXPECT_NE(title.find("photo\\u202egpj.exe"), std::string::npos) << title;
  EXPECT_NE(title.find(f.local), std::string::npos) << title;
}

TEST(TransferQueue, OneAtATimeInOrderAndCancellingAWaitingRow) {
  fixture f(sample());
  gate g;
  f.remote->onCopy = [&](const base::Context& ctx, const memFiles::call& c, const CopyOptions& o) {
    size_t index;
    {
      std::lock_guard<std::mutex> l(g.mu);
      // Numbers the calls in the order they reach the storage, not in the order of the rows; a row
      // cancelled while waiting takes no number.
      index = g.started.size();
      g.started.push_back(c.paths.front());
    }
    CopyProgress p;
    p.AllFiles = 3;
    p.AllBytes = 3000;
    // Reports 0 of 3 files before waiting, so the first row has a progress text to show while it
    // is held.
    o.Progress(p);
    base::Error err = g.wait(ctx, index);
    p.Files = 3;
    p.Bytes = 3000;
    return base::Result<CopyProgress>{p, err};
  };
  Folder into = f.w->nearSide->folder;
  f.w->copy({"/r/Desktop/one"}, into, false);
  f.w->copy({"/r/Desktop/two"}, into, false);
  f.w->copy({"/r/Desktop/three", "/r/Desktop/four"}, into, false);
  ASSERT_EQ(f.w->copies.size(), 3u);
  EXPECT_FALSE(f.w->panel->isHidden());
  // Newest on top.
  EXPECT_EQ(f.w->jobs->itemAt(0)->widget(), f.w->copies[2]->root.data());
  // These refer to jobs that copies keeps alive. clearFinished at the end drops them, so the three
  // names must not be used after it.
  auto& first = *f.w->copies[0];
  auto& second = *f.w->copies[1];
  auto& third = *f.w->copies[2];
  EXPECT_EQ(kit::Utf8(third.title->text()), "2 items  →  " + f.local);
  ASSERT_TRUE(
      until([&] { return kit::Utf8(first.text->text()) == "0 / 3 files  ·  0 B / 3.0 KB"; }));
  EXPECT_EQ(kit::Utf8(second.text->text()), "Waiting…");
  // Cancelling the waiting second row ends it at once; the third still waits.
  second.stop->click();
  ASSERT_TRUE(until([&] { return second.over; }));
  EXPECT_EQ(kit::Utf8(second.text->text()), "Cancelled");
  EXPECT_FALSE(second.retry->isHidden());
  EXPECT_EQ(kit::Utf8(third.text->text()), "Waiting…");
  // Waiting rows count as running too: the first is copying and the third still waits.
  EXPECT_EQ(f.w->running(), 2);
  g.release();
  ASSERT_TRUE(until([&] { return first.over && !third.text->text().startsWith("Waiting"); }));
  EXPECT_EQ(kit::Utf8(first.text->text()), "Done  ·  3.0 KB");
  EXPECT_EQ(kit::ImportanceOf(first.text), kit::Importance::Success);
  {
    std::lock_guard<std::mutex> l(g.mu);
    // "two" never reached the storage, so "three" became call 1 and needs the second release
    // below.
    EXPECT_EQ(g.started, (std::vector<std::string>{"/r/Desktop/one", "/r/Desktop/three"}));
  }
  g.release();
  ASSERT_TRUE(until([&] { return third.over; }));
  // Clear finished leaves none and hides the panel.
  f.w->clearFinished();
  EXPECT_TRUE(f.w->copies.empty());
  EXPECT_TRUE(f.w->panel->isHidden());
}

TEST(TransferQueue, ConflictDialogAndDetails) {
  fixture f(sample());
  // Filled from the copy's task; the test reads it after the job is over, when nothing more is
  // added.
  std::vector<std::pair<std::string, bool>> answers;
  std::mutex mu;
  f.remote->onCopy = [&](const base::Context& ctx, const memFiles::call&, const CopyOptions& o) {
    Entry there = E("photos", true), incoming = E("photos", true);
    // Blocks the copy's task until the question is answered in the window. The result is the
    // chosen action and whether it holds for all further conflicts.
    auto a = o.Exists(ctx, there, incoming);
    Entry file = E("a.txt", false, 1500, 1704618300000);
    auto b = o.Exists(ctx, file, file);
    {
      std::lock_guard<std::mutex> l(mu);
      answers.push_back(a);
      answers.push_back(b);
    }
    CopyProgress p;
    p.AllFiles = p.Files = 2;
    p.Skipped = 1;
    p.Bytes = p.AllBytes = 1500;
    // More failures than the details list shows, to reach its limit of 100 rows.
    for (int i = 0; i < 150; i++)
      p.Failed.push_back({"bad" + std::to_string(i), attended::ErrNoAccess});
    return base::Result<CopyProgress>{p, {}};
  };
  f.w->copy({"/r/Desktop/photos"}, f.w->nearSide->folder, false);
  ASSERT_TRUE(until([&] { return f.w->conflict != nullptr && f.w->conflict->isVisible(); }));
  auto* replace = f.w->conflict->findChild<QPushButton*>("replace");
  ASSERT_TRUE(replace);
  EXPECT_FALSE(replace->isEnabled());  // the existing item is a folder
  bool describesFolder = false;
  for (auto* l : f.w->conflict->findChildren<QLabel*>()) {
    if (l->text().contains("There: a folder") && l->text().contains("“photos”"))
      describesFolder = true;
  }
  EXPECT_TRUE(describesFolder);
  f.w->conflict->findChild<QPushButton*>("skip")->click();
  // The first dialog had Replace disabled, so an enabled one shows that the second question, about
  // a file, has taken its place. In between, conflict may be null.
  ASSERT_TRUE(until([&] {
    return f.w->conflict && f.w->conflict->isVisible() &&
           f.w->conflict->findChild<QPushButton*>("replace")->isEnabled();
  }));
  f.w->conflict->findChild<QCheckBox*>("forAll")->setChecked(true);
  f.w->conflict->findChild<QPushButton*>("replace")->click();
  auto& job = *f.w->copies[0];
  ASSERT_TRUE(until([&] { return job.over; }));
  EXPECT_EQ(answers,
            (std::vector<std::pair<std::string, bool>>{{"skip", false}, {"replace", true}}));
  EXPECT_EQ(kit::Utf8(job.text->text()), "150 files could not be copied");
  EXPECT_FALSE(job.detail->isHidden());
  EXPECT_FALSE(job.retry->isHidden());
  job.detail->click();
  auto panels = kit::Overlays(f.w);
  ASSERT_FALSE(panels.empty());
  auto rows = panels.back()->findChildren<QLabel*>("failure");
  // The first 100 of the 150 failures get a row; a single "…" stands for the other 50.
  EXPECT_EQ(rows.size(), 100);
  bool more = false;
  for (auto* l : panels.back()->findChildren<QLabel*>()) more |= l->text() == "…";
  EXPECT_TRUE(more);
  EXPECT_EQ(rows[0]->text(), "bad0\nNo permission for this file or folder.");
  panels.back()->findChild<QPushButton*>("dismiss")->click();
}

TEST(TransferQueue, ConflictEndsWithTheTransfer) {
  fixture f(sample());
  std::pair<std::string, bool> got;
  // Set after got is written and read before got is compared, so the test sees the finished answer
  // although another thread wrote it.
  std::atomic<bool> answered{false};
  f.remote->onCopy = [&](const base::Context& ctx, const memFiles::call&, const CopyOptions& o) {
    got = o.Exists(ctx, E("a"), E("a"));
    answered = true;
    return base::Result<CopyProgress>{{}, ctx.Err()};
  };
  f.w->copy({"/r/Desktop/a"}, f.w->nearSide->folder, false);
  ASSERT_TRUE(until([&] { return f.w->conflict && f.w->conflict->isVisible(); }));
  f.w->copies[0]->stop->click();
  ASSERT_TRUE(until([&] { return answered.load() && f.w->copies[0]->over; }));
  // A question that ends without an answer counts as skip for this one item, so a cancelled copy
  // replaces nothing.
  EXPECT_EQ(got, (std::pair<std::string, bool>{"skip", false}));
  ASSERT_TRUE(until([&] { return !f.w->conflict || !f.w->conflict->isVisible(); }));
  EXPECT_EQ(kit::Utf8(f.w->copies[0]->text->text()), "Cancelled");
}

// The transfer dialogs own their keys too: the conflict question (Return keeps both, Escape
// skips), the list of failures, and the question before closing with transfers running.
TEST(FileWindow, TransferDialogsOwnReturnAndEscape) {
  fixture f(sample());
  std::vector<std::pair<std::string, bool>> answers;
  std::mutex mu;
  gate g;
  f.remote->onCopy = [&](const base::Context& ctx, const memFiles::call& c, const CopyOptions& o) {
    // The gate is never released here, so this copy ends only when its context does, on closing
    // the window.
    if (c.paths[0] == "/r/Desktop/slow") {
      base::Error err = g.wait(ctx, 0);
      return base::Result<CopyProgress>{{}, err};
    }
    // Two questions, one for each key pressed below: Escape answers the first, Return the second.
    for (int i = 0; i < 2; i++) {
      auto a = o.Exists(ctx, E("a.txt"), E("a.txt"));
      std::lock_guard<std::mutex> l(mu);
      answers.push_back(a);
    }
    CopyProgress p;
    p.AllFiles = 2;
    p.Failed.push_back({"bad", attended::ErrNoAccess});
    return base::Result<CopyProgress>{p, {}};
  };
  auto press = [&](Qt::Key k) {
    QWidget* at = f.w->focusWidget();
    ASSERT_TRUE(at);
    QTest::keyClick(at, k);
  };
  f.w->copy({"/r/Desktop/a.txt"}, f.w->nearSide->folder, false);
  for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Return}) {
    ASSERT_TRUE(until([&] { return f.w->conflict && f.w->conflict->isVisible(); }));
    ASSERT_TRUE(f.w->focusWidget());
    EXPECT_EQ(f.w->focusWidget()->objectName(), "both");
    // conflict points to the next question as soon as that opens. The wait needs this very dialog
    // to go, so it keeps its own pointer, which becomes null if the dialog is deleted.
    QPointer<QWidget> asked = f.w->conflict;
    press(k);
    ASSERT_TRUE(until([&] { return !asked || !asked->isVisible(); }));
  }
  auto& job = *f.w->copies[0];
  ASSERT_TRUE(until([&] { return job.over; }));
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"skip", false}, {"both", false}}));
  job.detail->click();
  ASSERT_TRUE(kit::OverlayShown(f.w));
  press(Qt::Key_Escape);
  EXPECT_FALSE(kit::OverlayShown(f.w));

  f.w->copy({"/r/Desktop/slow"}, f.w->nearSide->folder, false);
  // The job counts as running at once, but its call reaches the far side from the copy's own
  // thread a moment later: close only once the far side holds it, so that the close below
  // cancels a transfer under way (and the count of calls is not left to that moment).
  ASSERT_TRUE(until([&] { return f.w->running() == 1 && f.remote->callCount() == 2; }));
  f.w->close();
  ASSERT_TRUE(kit::OverlayShown(f.w));
  press(Qt::Key_Escape);
  EXPECT_FALSE(kit::OverlayShown(f.w));
  ASSERT_TRUE(f.w);
  EXPECT_TRUE(f.w->isVisible());
  f.w->close();
  // The button that confirms has the focus at first, so Return closes the window and cancels the
  // copy.
  press(Qt::Key_Return);
  ASSERT_TRUE(until([&] { return f.w.isNull(); }));
  EXPECT_EQ(f.remote->callCount(), 2u);
}

TEST(FileWindow, SessionEndWithAndWithoutTransfers) {
  {
    fixture f(sample());
    // Declared after f and so destroyed before it. The copy must have left wait by then, which the
    // wait for both rows below makes sure of.
    gate g;
    f.remote->onCopy = [&](const base::Context& ctx, const memFiles::call&, const CopyOptions&) {
      base::Error err = g.wait(ctx, 0);
      // Stands for a remote side that reports the end of the session instead of a plain cancel;
      // the first row shows that reason.
      return base::Result<CopyProgress>{{}, err ? attended::ErrSessionEnded : err};
    };
    f.w->copy({"/r/Desktop/a"}, f.w->nearSide->folder, false);
    f.w->copy({"/r/Desktop/b"}, f.w->nearSide->folder, false);
    ASSERT_TRUE(until([&] { return f.remote->callCount() == 1; }));
    f.endSession();
    auto& a = *f.w->copies[0];
    auto& b = *f.w->copies[1];
    ASSERT_TRUE(until([&] { return a.over && b.over; }));
    ASSERT_TRUE(f.w);
    // With transfers in the list the window stays open, so their outcome can still be read. The
    // second block has none, and there the window closes itself.
    EXPECT_TRUE(f.w->isVisible());
    EXPECT_EQ(f.status(f.far()), "The session has ended.");
    EXPECT_EQ(kit::ImportanceOf(f.far().status), kit::Importance::Danger);
    EXPECT_FALSE(f.far().copy->isEnabled());
    EXPECT_FALSE(f.far().actions->isEnabled());
    EXPECT_FALSE(f.far().places->isEnabled());
    EXPECT_EQ(kit::Utf8(a.text->text()), "The session has ended.");
    // This row was still waiting for its turn, so it never learned of the session's end from the
    // storage and shows a plain cancel.
    EXPECT_EQ(kit::Utf8(b.text->text()), "Cancelled");
    EXPECT_TRUE(a.retry->isHidden());
    EXPECT_TRUE(b.retry->isHidden());
    // The left pane's send is disabled, and no new copy starts.
    f.w->nearSide->chosen = {"x"};
    // The choice was set by hand, so the buttons have to be worked out again. A choice alone would
    // enable the copy; the ended session keeps it off.
    f.w->nearSide->refreshActions();
    EXPECT_FALSE(f.w->nearSide->copy->isEnabled());
    f.w->copy({"/tmp/x"}, f.far().folder, true);
    EXPECT_EQ(f.w->copies.size(), 2u);
  }
  {
    fixture f(sample());
    f.endSession();
    ASSERT_TRUE(until([&] { return f.w.isNull(); }));
    EXPECT_TRUE(f.closedCalled);
  }
}

TEST(FileWindow, ClosingWithTransfersAsksAndCancelsAll) {
  fixture f(sample());
  gate g;
  f.remote->onCopy = [&](const base::Context& ctx, const memFiles::call&, const CopyOptions&) {
    base::Error err = g.wait(ctx, 0);
    return base::Result<CopyProgress>{{}, err};
  };
  for (const char* p : {"/r/Desktop/a", "/r/Desktop/b", "/r/Desktop/c"}) {
    f.w->copy({p}, f.w->nearSide->folder, false);
  }
  ASSERT_TRUE(until([&] { return f.remote->callCount() == 1; }));
  std::vector<std::weak_ptr<fileJob>> jobs;
  for (auto& j : f.w->copies) jobs.push_back(j);
  f.w->close();
  ASSERT_TRUE(f.w);
  auto panels = kit::Overlays(f.w);
  ASSERT_EQ(panels.size(), 1u);
  panels.back()->findChild<QPushButton*>("dismiss")->click();
  EXPECT_TRUE(f.w->isVisible());
  // Dismissing the question cancels nothing: one row still copies and two wait.
  EXPECT_EQ(f.w->running(), 3);
  f.w->close();
  kit::Overlays(f.w).back()->findChild<QPushButton*>("confirm")->click();
  ASSERT_TRUE(until([&] { return f.w.isNull(); }));
  EXPECT_TRUE(f.closedCalled);
  // Cancelling the first row gives up its turn. Without closing the line as well, a waiting row
  // could take it and start a copy while the window goes away.
  EXPECT_EQ(f.remote->callCount(), 1u);
}

TEST(FileWindow, ADownloadReloadsTheLeftPaneShowingItsTarget) {
  fixture f(sample());
  // Leaves a real file in the target folder, as a download would, so the left pane has something
  // new to find.
  f.remote->onCopy = [&](const base::Context&, const memFiles::call& c, const CopyOptions&) {
    (void)base::fs::WriteFile(c.into + "/arrived.txt", "hello");
    CopyProgress p;
    p.Files = p.AllFiles = 1;
    p.Bytes = p.AllBytes = 5;
    return base::Result<CopyProgress>{p, {}};
  };
  EXPECT_EQ(f.w->nearSide->count(), 0);
  f.far().choose(5, Qt::NoModifier);
  f.far().copy->click();
  // Nobody reloads the left pane here; the end of the download does, because the pane shows the
  // folder it wrote to.
  ASSERT_TRUE(until([&] { return f.w->nearSide->count() == 1; }));
  EXPECT_EQ(f.w->nearSide->entry(0).Name, "arrived.txt");
  EXPECT_EQ(f.remote->calls[0].paths, (std::vector<std::string>{"/r/Desktop/Zed"}));
}

TEST(FileColumns, Widths) {
  fileColumns c;
  // Size takes 88 and Changed 138; the name gets the rest: 600 - 88 - 138 = 374. Below a width of
  // 430 Changed is dropped and its space goes to the name, so 429 gives 429 - 88 = 341, more than
  // the 204 at 430.
  for (const auto& [width, name, size, changed] : std::vector<std::tuple<int, int, int, int>>{
           {600, 374, 88, 138}, {430, 204, 88, 138}, {429, 341, 88, 0}, {210, 122, 88, 0}}) {
    auto w = fileColumns::of(width);
    EXPECT_EQ(std::tie(w.name, w.size, w.changed), std::tie(name, size, changed)) << width;
  }
}

}  // namespace
}  // namespace ui
