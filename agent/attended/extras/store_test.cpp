/*
 * Runs the store's rules against real files in a temporary folder and compares the returned errors
 * with what is left on the disk. The first two tests are pure tables for names and paths; the
 * others build files, links, pipes and folders, then call LocalFiles or the free functions on
 * them. The Trash and the placing hook are shared by the whole process, so the tests that set them
 * reset them with nullptr. The walk over an unreadable folder runs in a forked child, because it
 * may have to give up root for good.
 */
#include "agent/attended/extras/store.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <set>

#include "agent/attended/extras/transfer.h"
#include "base/fs.h"
#include "platform/fake/trash.h"
#include "platform/trash.h"

namespace attended {
namespace {

// A new folder for one test, removed with its contents by the destructor, so an ASSERT that
// returns early still cleans up.
struct tempFolder {
  std::string path;
  tempFolder() {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char t[] = "/tmp/store-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~tempFolder() {
    (void)::chmod((path + "/locked").c_str(), 0755);
    (void)base::fs::RemoveAll(path);
  }
  // The name may itself contain slashes: t / "top/b/deep" gives a path three levels down.
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A set, so that comparisons of a listing do not depend on its order; repeated names would
// collapse into one.
std::set<std::string> names(const std::vector<Entry>& es) {
  std::set<std::string> out;
  for (const auto& e : es) out.insert(e.Name);
  return out;
}

// The result points into the vector and is valid only as long as the vector is unchanged; null
// means that no entry has the name.
const Entry* find(const std::vector<Entry>& es, const std::string& name) {
  for (const auto& e : es) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

TEST(FileNames, CleanFileNameTable) {
  std::string nfd = "Cafe\xcc\x81";  // "Café" with a combining accent
  // 296 + 4 = 300 bytes. Cutting to 250 has to keep ".txt", which leaves room for 246 of the 296
  // letters.
  std::string longExt = std::string(296, 'a') + ".txt";
  // 270 + 3 + 24 = 297 bytes; the last dot and the 24 letters after it make the 25-byte extension.
  std::string longOdd = std::string(270, 'b') + "  ." + std::string(24, 'c');
  // Grows by two bytes a step and stops at 300, the first even size that is not below 299.
  std::string wide;
  while (wide.size() < 299) wide += "\xc3\xa9";  // 2-byte characters
  struct row {
    std::string in, out;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x07b"
  // would be one character, not two. The row with a NUL passes its length, since the plain
  // constructor would stop at the NUL.
  std::vector<row> rows = {
      {"report.pdf", "report.pdf"},
      {"a\x07"
       "b",
       "a_b"},
      {"a/b", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there", "tab_here"},
      {"del\x7f", "del_"},
      {"c1\xc2\x85", "c1_"},  // U+0085
      {"\xff\xfe"
       "ok",
       "_ok"},                    // a run of invalid bytes becomes one "_"
      {"x\xed\xa0\x80y", "x_y"},  // an encoded surrogate is invalid
      {nfd, "Caf\xc3\xa9"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"...", "..."},
      {"photo\xe2\x80\xae" "gpj.exe", "photo_gpj.exe"},  // U+202E, right-to-left override
      {"\xe2\x81\xa6" "x" "\xe2\x81\xa9", "_x_"},      // U+2066 and U+2069, isolates
      {"\xe2\x80\x8f" "a", "_a"},                       // U+200F, right-to-left mark
      {"\xd8\xaa\xd9\x82\xd8\xb1\xd9\x8a\xd8\xb1.pdf", "\xd8\xaa\xd9\x82\xd8\xb1\xd9\x8a\xd8\xb1.pdf"},
  };
  for (const auto& r : rows) EXPECT_EQ(cleanFileName(r.in), r.out) << r.in;
  std::string cut = cleanFileName(longExt);
  EXPECT_EQ(cut.size(), 250u);
  EXPECT_EQ(cut.substr(246), ".txt");
  std::string odd = cleanFileName(longOdd);  // a 25-byte extension is not kept apart
  EXPECT_LE(odd.size(), 250u);
  // The cut at byte 250 falls within the 270 letters, so the spaces, the dot and the odd extension
  // are all gone.
  EXPECT_EQ(odd, std::string(250, 'b'));
  std::string w = cleanFileName(wide);
  // 250 bytes hold exactly 125 of the two-byte characters; the nfc comparison would fail if one
  // had been cut in half, as nfc gives "" for invalid UTF-8.
  EXPECT_EQ(w.size(), 250u);  // whole characters only
  EXPECT_EQ(nfc(w), w);
  // usableName: cleaning may change nothing but the normalisation.
  EXPECT_TRUE(usableName(nfd));
  EXPECT_TRUE(usableName("report.pdf"));
  EXPECT_FALSE(usableName("a/b"));
  EXPECT_FALSE(usableName(""));
  EXPECT_FALSE(usableName(".."));
  // Fails for its length alone: cleaning would shorten it, and that is a change.
  EXPECT_FALSE(usableName(longExt));
  EXPECT_FALSE(usableName("bad\xff"));
  EXPECT_FALSE(usableName("photo\xe2\x80\xae" "gpj.exe"));
  EXPECT_FALSE(usableName(".orvu-0123456789abcdef.part"));  // the part-file form
}

TEST(FileNames, NumberedJoinAndPathsTable) {
  struct num {
    std::string in;
    int n;
    std::string out;
  };
  // The number goes before the last extension of the last component. A dot at the start of the
  // name or in a folder above does not begin an extension, and an extension counts only up to 12
  // bytes with its dot; beyond that the number goes at the end.
  for (const auto& r : std::vector<num>{
           {"report.pdf", 2, "report (2).pdf"},
           {"archive.tar.gz", 2, "archive.tar (2).gz"},
           {".profile", 2, ".profile (2)"},
           {"a/b.txt", 2, "a/b (2).txt"},
           {"a.b/c", 3, "a.b/c (3)"},
           {"x.abcdefghijkl", 2, "x.abcdefghijkl (2)"},  // 13-byte extension
           {"x.abcdefghijk", 2, "x (2).abcdefghijk"},    // 12 bytes
           {"plain", 9999, "plain (9999)"},
       }) {
    EXPECT_EQ(numbered(r.in, r.n), r.out);
  }
  std::set<std::string> all;
  // 2 to 9999 are 9998 numbers, so a set of that size shows that no two of them give the same
  // name.
  for (int n = 2; n <= 9999; n++) all.insert(numbered("report.pdf", n));
  EXPECT_EQ(all.size(), 9998u);

  struct join {
    std::string folder, name, out;
  };
  // The separator follows from the first character of Path, not from the system the test runs on,
  // and one that already ends the path is not doubled.
  for (const auto& r : std::vector<join>{{"/", "a", "/a"},
                                         {"/x", "a", "/x/a"},
                                         {"/x/", "a", "/x/a"},
                                         {"C:\\Users", "a", "C:\\Users\\a"},
                                         {"C:\\", "a", "C:\\a"}}) {
    Folder f;
    f.Path = r.folder;
    EXPECT_EQ(f.Join(r.name), r.out);
  }

  struct path {
    std::string in, folder;
    base::Error folderErr, itemErr;
  };
  // In "/a//b/./c/../d" the double slash shrinks to one, "." disappears and "c/.." cancels out,
  // which leaves "/a/b/d". "/.." cannot climb above the root, so it is a valid folder but not a
  // valid item. An empty Error in a row means success.
  for (const auto& r : std::vector<path>{
           {"/Users/x/", "/Users/x", {}, {}},
           {"/a//b/./c/../d", "/a/b/d", {}, {}},
           {"/..", "/", {}, ErrNoAccess},
           {"/", "/", {}, ErrNoAccess},
           {"relative/x", "", ErrNotFound, ErrNotFound},
           {"", "", ErrNotFound, ErrNotFound},
           {std::string("/a\0b", 4), "", ErrNotFound, ErrNotFound},
       }) {
    auto [f, ferr] = folderPath(r.in);
    EXPECT_TRUE(ferr.Same(r.folderErr)) << r.in;
    if (!ferr) {
      EXPECT_EQ(f, r.folder);
    }
    EXPECT_TRUE(itemPath(r.in).err.Same(r.itemErr)) << r.in;
  }

  EXPECT_TRUE(cleanPath({}).err.Same(ErrBadName));
  // One component over the limit of 128; the next line takes exactly the limit.
  EXPECT_TRUE(cleanPath(std::vector<std::string>(129, "a")).err.Same(ErrBadName));
  EXPECT_FALSE(cleanPath(std::vector<std::string>(128, "a")).err);
  EXPECT_TRUE(cleanPath({"a", ".."}).err.Same(ErrBadName));
  EXPECT_TRUE(cleanPath({"."}).err.Same(ErrBadName));
  EXPECT_TRUE(cleanPath({""}).err.Same(ErrBadName));
  // A slash inside a component is repaired, while the empty, "." and ".." components above make
  // the whole path fail, since cleaning leaves nothing of them.
  EXPECT_EQ(cleanPath({"a/b", "c"}).value, (std::vector<std::string>{"a_b", "c"}));
  EXPECT_EQ(partName("c.txt", Entry{}).size(), 27u);
  EXPECT_TRUE(isPartName(partName("c.txt", Entry{})));
}

TEST(LocalFiles, ListSkipsWhatCannotBeCopiedAndStaleParts) {
  tempFolder t;
  LocalFiles local;
  ASSERT_FALSE(base::fs::WriteFile(t / "plain.txt", "12345"));
  ASSERT_FALSE(base::fs::WriteFile(t / "tool.sh", "#!", 0750));
  ASSERT_FALSE(base::fs::WriteFile(t / ".hidden", ""));
  ASSERT_FALSE(base::fs::Mkdir(t / "sub"));
  ASSERT_EQ(::symlink("plain.txt", (t / "link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (t / "dirlink").c_str()), 0);
  // The target does not exist, so there is nothing to copy and the entry must be missing from the
  // listing.
  ASSERT_EQ(::symlink("gone", (t / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sp = t / "sock";
  std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sp.c_str());
  // Binding is what creates the socket file in the folder. Like the pipe, it is neither a file nor
  // a folder and must not be listed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  std::string fresh = partName("a.txt", Entry{}), stale = partName("b.txt", Entry{});
  ASSERT_FALSE(base::fs::WriteFile(t / fresh, "part"));
  ASSERT_FALSE(base::fs::WriteFile(t / stale, "old"));
  // Sets both times of the part file to 8 * 86400 = 691200 seconds ago. List itself removes a part
  // of that age, while the one written a moment ago stays on the disk; neither appears among the
  // entries.
  utimbuf old{time(nullptr) - 8 * 86400, time(nullptr) - 8 * 86400};
  ASSERT_EQ(::utime((t / stale).c_str(), &old), 0);

  // The trailing slash checks that List returns the cleaned path and derives the parent from it.
  auto [f, err] = local.List(base::Background(), t.path + "/");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(f.Path, t.path);
  EXPECT_EQ(f.Parent, "/tmp");
  EXPECT_EQ(names(f.Entries),
            (std::set<std::string>{"plain.txt", "tool.sh", ".hidden", "sub", "link", "dirlink"}));
  EXPECT_EQ(find(f.Entries, "plain.txt")->Size, 5);
  EXPECT_FALSE(find(f.Entries, "plain.txt")->Program);
  EXPECT_TRUE(find(f.Entries, "tool.sh")->Program);
  EXPECT_TRUE(find(f.Entries, ".hidden")->Hidden);
  EXPECT_TRUE(find(f.Entries, "sub")->Dir);
  const Entry* link = find(f.Entries, "link");
  EXPECT_TRUE(link->Link);
  // The size is that of the target, 5 bytes; the link itself would measure 9, the length of the
  // text "plain.txt".
  EXPECT_EQ(link->Size, 5);
  EXPECT_TRUE(find(f.Entries, "dirlink")->Dir);
  // Listed entries carry only a name; Path is filled in by walk, relative to its top.
  EXPECT_TRUE(find(f.Entries, "plain.txt")->Path.empty());
  // The fresh part stays for a resume; the stale one is gone.
  EXPECT_TRUE(base::fs::Exists(t / fresh).value);
  EXPECT_FALSE(base::fs::Exists(t / stale).value);
  ::close(sock);

  EXPECT_EQ(local.List(base::Background(), "/").value.Parent, "");
  EXPECT_TRUE(local.List(base::Background(), "tmp").err.Same(ErrNotFound));
  EXPECT_TRUE(local.List(base::Background(), std::string("/tmp\0x", 6)).err.Same(ErrNotFound));
  // A file in place of a folder has no problem of its own and becomes the general ErrFailed.
  EXPECT_TRUE(local.List(base::Background(), t / "plain.txt").err.Same(ErrFailed));
  EXPECT_TRUE(local.List(base::Background(), t / "missing").err.Same(ErrNotFound));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so List has to look at the context even for a small folder it could
  // read at once.
  cancel();
  EXPECT_TRUE(local.List(ctx, t.path).err.Same(base::ErrCanceled));
}

TEST(LocalFiles, MakeRenameAndRemove) {
  tempFolder t;
  LocalFiles local;
  auto bg = base::Background();
  std::string nfd = "Cafe\xcc\x81";
  EXPECT_FALSE(local.MakeFolder(bg, t.path, nfd));
  EXPECT_TRUE(base::fs::Stat(t / nfd).value.is_dir());  // created exactly as passed
  EXPECT_TRUE(local.MakeFolder(bg, t.path, "a/b").Same(ErrBadName));
  EXPECT_TRUE(local.MakeFolder(bg, t.path, "").Same(ErrBadName));
  EXPECT_TRUE(local.MakeFolder(bg, t.path, nfd).Same(ErrExists));
  EXPECT_TRUE(local.MakeFolder(bg, t / "missing", "x").Same(ErrNotFound));

  ASSERT_FALSE(base::fs::WriteFile(t / "a.txt", "a"));
  ASSERT_FALSE(base::fs::WriteFile(t / "b.txt", "b"));
  // Both files exist, so the new name is taken; a.txt must still be there for the successful
  // rename below.
  EXPECT_TRUE(local.Rename(bg, t / "a.txt", "b.txt").Same(ErrExists));
  EXPECT_TRUE(local.Rename(bg, t / "a.txt", "x/y").Same(ErrBadName));
  EXPECT_TRUE(local.Rename(bg, "/", "x").Same(ErrNoAccess));
  EXPECT_TRUE(local.Rename(bg, t / "none", "x").Same(ErrNotFound));
  EXPECT_FALSE(local.Rename(bg, t / "a.txt", "c.txt"));
  EXPECT_EQ(base::fs::ReadFile(t / "c.txt").value, "a");

  // Put in place before the first Remove, so that the test does not move anything to the real
  // Trash.
  auto trash = std::make_shared<platform::FakeTrash>();
  setTrash(trash);
  EXPECT_TRUE(local.Remove(bg, "/").Same(ErrNoAccess));
  EXPECT_TRUE(local.Remove(bg, t / "none").Same(ErrNotFound));
  // The doubled slash shows that the Trash receives the cleaned path, not the text of the request.
  EXPECT_FALSE(local.Remove(bg, t.path + "//c.txt"));
  EXPECT_EQ(trash->Moved(), std::vector<std::string>{t / "c.txt"});
  // From here the fake turns the move down, which Remove has to report as ErrNoAccess instead of
  // success.
  trash->SetAnswer(false);
  EXPECT_TRUE(local.Remove(bg, t / "b.txt").Same(ErrNoAccess));
  setTrash(nullptr);
}

// The rename found the new name free; a file saved there just before the rename must not be
// lost.
TEST(LocalFiles, RenameNeverReplacesAFileThatAppearedMeanwhile) {
  tempFolder t;
  LocalFiles local;
  ASSERT_FALSE(base::fs::WriteFile(t / "draft.txt", "draft"));
  // The hook runs between the check that the name is free and the rename, so the clash happens on
  // every run without relying on timing.
  setPlacingHookForTesting([&](const std::string& target) {
    ASSERT_FALSE(base::fs::WriteFile(target, "saved meanwhile"));
  });
  // The earlier check has already passed here, so ErrExists can only come from a last step that
  // itself refuses to replace a file.
  EXPECT_TRUE(local.Rename(base::Background(), t / "draft.txt", "final.txt").Same(ErrExists));
  // Left in place, the hook would write a file in the way of every later rename in this process.
  setPlacingHookForTesting(nullptr);
  EXPECT_EQ(base::fs::ReadFile(t / "final.txt").value, "saved meanwhile");
  EXPECT_EQ(base::fs::ReadFile(t / "draft.txt").value, "draft");
}

TEST(LocalFiles, WalkLeavesOutLinkedFolders) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "top/b/deep"));
  ASSERT_FALSE(base::fs::WriteFile(t / "top/a.txt", "a"));
  ASSERT_FALSE(base::fs::WriteFile(t / "top/b/deep/c.txt", "c"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "elsewhere"));
  ASSERT_FALSE(base::fs::WriteFile(t / "elsewhere/x", "x"));
  ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / "top/linked").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (t / "top/alias").c_str()), 0);
  ASSERT_FALSE(base::fs::WriteFile(t / ("top/" + partName("p", Entry{})), "p"));
  std::vector<std::string> seen;
  // Each visit is recorded as its path below the top, with "@" added for a link, so one comparison
  // covers names, depth, links and order.
  auto err = walk(base::Background(), t / "top", [&](const Entry& e) {
    std::string p;
    for (const auto& n : e.Path) p += (p.empty() ? "" : "/") + n;
    seen.push_back(p + (e.Link ? "@" : ""));
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Message();
  // The order is part of the check: a folder comes before its contents and neighbours are sorted
  // by name. "linked" is missing altogether, although List does show a link to a folder; the link
  // to a file is visited. The part file is left out.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "alias@", "b", "b/deep", "b/deep/c.txt"}));
  // A file as the top visits nothing; a missing top is its own error.
  EXPECT_FALSE(walk(base::Background(), t / "top/a.txt", [](const Entry&) {
    ADD_FAILURE();
    return base::Error();
  }));
  // walk hands back the system's own error number; turning it into one of the store's problems is
  // left to the caller, as the next test does with fileProblem.
  EXPECT_EQ(
      walk(base::Background(), t / "none", [](const Entry&) { return base::Error(); }).Errno(),
      ENOENT);
  // A visit error stops the walk.
  auto stop = base::NewError("stop");
  EXPECT_TRUE(walk(base::Background(), t / "top", [&](const Entry&) { return stop; }).Same(stop));
}

// Permission checks need a user the kernel holds to them: under root the walk runs in a child
// process that has become nobody.
TEST(LocalFiles, WalkSkipsUnreadableFoldersBelowTheTop) {
  tempFolder t;
  // mkdtemp creates the folder for its owner only, and the child could not enter it after becoming
  // another user.
  ASSERT_EQ(::chmod(t.path.c_str(), 0755), 0);
  ASSERT_FALSE(base::fs::MkdirAll(t / "top/locked"));
  ASSERT_FALSE(base::fs::WriteFile(t / "top/locked/secret", "s"));
  ASSERT_FALSE(base::fs::WriteFile(t / "top/z.txt", "z"));
  ASSERT_EQ(::chmod((t / "top/locked").c_str(), 0), 0);
  // Giving up root cannot be undone within a process, so it happens in a child and the remaining
  // tests keep their rights.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(10);
    std::vector<std::string> seen;
    auto err = walk(base::Background(), t / "top", [&](const Entry& e) {
      seen.push_back(e.Name);
      return base::Error();
    });
    if (err) _exit(11);
    // The locked folder itself is visited but its contents are not, and the walk goes on to z.txt
    // instead of failing.
    if (seen != std::vector<std::string>{"locked", "z.txt"}) _exit(12);
    // An unreadable top fails.
    auto top =
        walk(base::Background(), t / "top/locked", [](const Entry&) { return base::Error(); });
    if (!base::Is(fileProblem(top), ErrNoAccess)) _exit(13);
    // _exit skips the destructors, so the child does not delete the temporary folder that the
    // parent still owns.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A failed expectation in the child would not reach the parent, so the exit code carries the
  // result: 10 for the change of user, 11 for a failed walk, 12 for wrong entries, 13 for the
  // unreadable top.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LocalFiles, ItemsAndFoldersBelowATarget) {
  tempFolder t;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  // A pipe exists but cannot be sent as a file or folder, hence ErrNoAccess and not ErrNotFound.
  EXPECT_TRUE(topEntry(t / "pipe").err.Same(ErrNoAccess));
  EXPECT_TRUE(topEntry(t / "none").err.Same(ErrNotFound));
  ASSERT_FALSE(base::fs::WriteFile(t / "run", "abc", 0700));
  auto [e, err] = topEntry(t / "run");
  ASSERT_FALSE(err);
  EXPECT_EQ(e.Name, "run");
  EXPECT_EQ(e.Size, 3);
  EXPECT_TRUE(e.Program);
  EXPECT_FALSE(e.Link);

  EXPECT_FALSE(makeFolders(t.path, {"a", "b", "c"}));
  EXPECT_TRUE(base::fs::Stat(t / "a/b/c").value.is_dir());
  EXPECT_FALSE(makeFolders(t.path, {"a", "b"}));  // existing folders are fine
  EXPECT_TRUE(makeFolders(t.path, {"..", "x"}).Same(ErrBadName));
  EXPECT_TRUE(makeFolders("rel", {"x"}).Same(ErrNotFound));
  // A link inside the target folder cannot lead out of it.
  ASSERT_FALSE(base::fs::MkdirAll(t / "outside"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "target"));
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "target/l").c_str()), 0);
  // The link leads to an existing folder, yet it is not accepted as a step of the path; following
  // it would create "new" outside the target.
  EXPECT_TRUE(makeFolders(t / "target", {"l", "new"}).Same(ErrFailed));
  EXPECT_FALSE(base::fs::Exists(t / "outside/new").value);
}

TEST(LocalFiles, PlacesFollowTheUserFolders) {
  tempFolder t;
  for (auto d : {"Desktop", "Documents", "Downloads", "Pictures", "Music"}) {
    ASSERT_FALSE(base::fs::Mkdir(t / d));
  }
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", t.path.c_str(), 1);
  // Names a folder that does not exist, so the settings of the user running the test cannot move
  // the places.
  setenv("XDG_CONFIG_HOME", (t / "noconfig").c_str(), 1);
  auto places = localPlaces();
  // Restored before the first check, because an ASSERT that returns early would otherwise leave
  // HOME pointing at a deleted folder.
  setenv("HOME", oldHome.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  // Home, the five folders and the root drive make seven; with fewer, begin() + 7 below would run
  // past the end.
  ASSERT_GE(places.size(), 7u);
  std::vector<Place> want = {{"home", t.path},
                             {"desktop", t / "Desktop"},
                             {"documents", t / "Documents"},
                             {"downloads", t / "Downloads"},
                             {"pictures", t / "Pictures"},
                             {"music", t / "Music"},
                             {"drive", "/"}};
  EXPECT_EQ(std::vector<Place>(places.begin(), places.begin() + 7), want);
  // How many more places follow depends on the machine, so only their kind is checked.
  for (size_t i = 7; i < places.size(); i++) EXPECT_EQ(places[i].Kind, "drive");
}

}  // namespace
}  // namespace attended
