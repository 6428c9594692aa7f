/*
 * Exercises the file helpers against a real scratch folder, checking returned errors and then the
 * state left on disk. Each test gets its own folder, created before its body and removed with
 * everything in it afterwards, so names such as "a.txt" cannot clash between tests. Paths go
 * through P, which places them under that folder, and Names lists what remains, which is how
 * leftover temporaries are caught. The Dir tests build a further tree of folders and links on top
 * and run once per resolution method. Steps inside a test depend on the files earlier steps left,
 * so their order matters.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace base::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable string.
  // An unset or empty TMPDIR falls back to /tmp. root_ is assigned only once the folder exists.
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/base-fs-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { EXPECT_FALSE(RemoveAll(root_)); }

  std::string P(std::string_view name) const { return Join(root_, name); }
  // Uses EXPECT because the fatal ASSERT macros can't be used in a function that returns a value;
  // on an error the test is marked failed and carries on.
  std::vector<std::string> Names(const std::string& dir) const {
    auto [names, err] = ReadDirNames(dir);
    EXPECT_FALSE(err) << err.Message();
    return names;
  }

  std::string root_;
};

TEST_F(FsTest, ReadWriteAndErrors) {
  EXPECT_FALSE(WriteFile(P("a.txt"), "hello", 0640));
  auto [text, err] = ReadFile(P("a.txt"));
  ASSERT_FALSE(err);
  EXPECT_EQ(text, "hello");
  // The file holds five bytes, so a limit of 4 is exceeded while a limit of 5 is exactly met: the
  // limit is inclusive.
  EXPECT_TRUE(Is(ReadFile(P("a.txt"), 4).err, ErrTooLong));
  EXPECT_EQ(ReadFile(P("a.txt"), 5).value, "hello");

  auto missing = ReadFile(P("missing"));
  EXPECT_TRUE(Is(missing.err, ErrNotExist));
  EXPECT_EQ(missing.err.Message(), "open " + P("missing") + ": No such file or directory");

  EXPECT_TRUE(Exists(P("a.txt")).value);
  auto gone = Exists(P("missing"));
  EXPECT_FALSE(gone.err);
  EXPECT_FALSE(gone.value);

  auto [fi, serr] = Stat(P("a.txt"));
  ASSERT_FALSE(serr);
  EXPECT_EQ(fi.size, 5u);
  EXPECT_TRUE(fi.is_regular());

  EXPECT_FALSE(Rename(P("a.txt"), P("b.txt")));
  // The first rename moved a.txt away, so this one has no source.
  EXPECT_TRUE(Is(Rename(P("a.txt"), P("c.txt")), ErrNotExist));
  EXPECT_FALSE(Remove(P("b.txt")));
  EXPECT_TRUE(Is(Remove(P("b.txt")), ErrNotExist));
}

TEST_F(FsTest, MkdirAllAndRemove) {
  EXPECT_FALSE(MkdirAll(P("x/y/z"), 0700));
  EXPECT_FALSE(MkdirAll(P("x/y/z"), 0700));  // existing is fine
  EXPECT_EQ(Stat(P("x/y")).value.perm(), 0700u);
  EXPECT_TRUE(Stat(P("x/y/z")).value.is_dir());

  ASSERT_FALSE(WriteFile(P("x/file"), "f"));
  // A regular file in the middle of the path and one at its end must both give ENOTDIR.
  Error err = MkdirAll(P("x/file/sub"));
  EXPECT_EQ(err.Errno(), ENOTDIR);
  EXPECT_EQ(MkdirAll(P("x/file")).Errno(), ENOTDIR);

  // x/y still contains z. The error for a folder that is not empty must match ErrExist, not only
  // the one for a name already taken.
  EXPECT_TRUE(Is(Remove(P("x/y")), ErrExist));  // not empty
  EXPECT_FALSE(Remove(P("x/y/z")));             // empty folder

  // RemoveAll does not follow links out of the tree.
  ASSERT_FALSE(MkdirAll(P("outside")));
  ASSERT_FALSE(WriteFile(P("outside/keep"), "k"));
  ASSERT_EQ(symlink(P("outside").c_str(), P("x/y/link").c_str()), 0);
  EXPECT_FALSE(RemoveAll(P("x")));
  EXPECT_FALSE(Exists(P("x")).value);
  EXPECT_TRUE(Exists(P("outside/keep")).value);
  EXPECT_FALSE(RemoveAll(P("x")));  // missing is fine
}

TEST_F(FsTest, TempFileNamesModesAndCleanup) {
  // Carries the path out of the scope below, so the file can be read after its TempFile has been
  // destroyed.
  std::string kept;
  {
    auto [t, err] = TempFile::Create(root_, ".desktop-lan-*.tmp");
    ASSERT_FALSE(err) << err.Message();
    std::string base = BaseName(t.path());
    EXPECT_EQ(base.rfind(".desktop-lan-", 0), 0u) << base;
    EXPECT_TRUE(base.ends_with(".tmp")) << base;
    // The prefix and suffix alone would give equal sizes; a longer name shows that something was
    // put in place of the "*".
    EXPECT_GT(base.size(), std::string(".desktop-lan-.tmp").size());
    EXPECT_EQ(Stat(t.path()).value.perm(), 0600u);
    EXPECT_FALSE(t.Write("data"));
    EXPECT_FALSE(t.Close());
    EXPECT_FALSE(t.Close());  // once closed, closing again is fine
  }
  EXPECT_TRUE(Names(root_).empty());  // removed on destruction
  {
    auto [t, err] = TempFile::Create(root_, "plain", 0644);
    ASSERT_FALSE(err);
    EXPECT_EQ(BaseName(t.path()).rfind("plain", 0), 0u);
    EXPECT_FALSE(t.Write("x"));
    t.Release();
    kept = t.path();
  }
  EXPECT_EQ(ReadFile(kept).value, "x");
  EXPECT_TRUE(Is(TempFile::Create(root_, "a/b*").err, ErrInvalid));

  auto [path, err] = CreateTemp(root_, "ct-*");
  ASSERT_FALSE(err);
  EXPECT_EQ(Stat(path).value.size, 0u);

  // A write after a failed one reports the first error at Close.
  auto [t, terr] = TempFile::Create(root_, "bad-*");
  ASSERT_FALSE(terr);
  // dup2 keeps the descriptor number, so the TempFile goes on using fd without noticing the swap.
  // Writing to a read-only descriptor fails with EBADF, while closing it would succeed, so the
  // EBADF from Close can only be the remembered write error. ro can be closed at once because fd
  // now refers to the same open file.
  int fd = t.file().fd();
  int ro = open(t.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  ASSERT_GE(dup2(ro, fd), 0);  // the temporary's descriptor becomes read-only
  close(ro);
  EXPECT_TRUE(t.Write("x"));
  EXPECT_EQ(t.Close().Errno(), EBADF);
}

TEST_F(FsTest, WriteFileAtomicLeavesNoTemporary) {
  ASSERT_FALSE(WriteFile(P("doc.json"), "old"));
  EXPECT_FALSE(WriteFileAtomic(P("doc.json"), "new", 0640));
  EXPECT_EQ(ReadFile(P("doc.json")).value, "new");
  EXPECT_EQ(Stat(P("doc.json")).value.perm(), 0640u);  // exactly, whatever the umask
  // Names includes dot files, so a leftover hidden temporary would show up here.
  EXPECT_EQ(Names(root_), std::vector<std::string>{"doc.json"});

  // Failure: the target is a folder, so the rename fails; nothing is left behind.
  ASSERT_FALSE(MkdirAll(P("dir.json")));
  Error err = WriteFileAtomic(P("dir.json"), "x");
  EXPECT_TRUE(err);
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"dir.json", "doc.json"}));
  EXPECT_TRUE(Names(P("dir.json")).empty());

  // Failure: the folder does not exist.
  EXPECT_TRUE(Is(WriteFileAtomic(P("nope/doc.json"), "x"), ErrNotExist));
}

TEST_F(FsTest, LinkNoReplaceAdoptsTheWinner) {
  ASSERT_FALSE(WriteFile(P(".t1"), "first"));
  ASSERT_FALSE(WriteFile(P(".t2"), "second"));
  auto a = LinkNoReplace(P(".t1"), P("id"));
  ASSERT_FALSE(a.err);
  EXPECT_TRUE(a.value);
  auto b = LinkNoReplace(P(".t2"), P("id"));
  ASSERT_FALSE(b.err);
  EXPECT_FALSE(b.value);
  EXPECT_EQ(ReadFile(P("id")).value, "first");

  auto c = LinkNoReplace(P(".missing"), P("id2"));
  EXPECT_TRUE(Is(c.err, ErrNotExist));
  EXPECT_EQ(c.err.Message(),
            "link " + P(".missing") + " " + P("id2") + ": No such file or directory");

  auto w1 = WriteFileExclusive(P("key"), "winner", 0600);
  ASSERT_FALSE(w1.err);
  EXPECT_TRUE(w1.value);
  auto w2 = WriteFileExclusive(P("key"), "loser", 0600);
  ASSERT_FALSE(w2.err);
  EXPECT_FALSE(w2.value);
  EXPECT_EQ(ReadFile(P("key")).value, "winner");
  EXPECT_EQ(Stat(P("key")).value.perm(), 0600u);
  // LinkNoReplace leaves its source in place, so .t1 and .t2 are still there, whereas both
  // WriteFileExclusive calls, the losing one too, have removed their temporaries.
  EXPECT_EQ(Names(root_), (std::vector<std::string>{".t1", ".t2", "id", "key"}));
}

// Dir runs every case with openat2 and with the component walk.
class DirTest : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base SetUp comes first because P needs root_. The handle is opened on root, with outside
  // as its sibling, so the links give ways out that the tests can try.
  void SetUp() override {
    FsTest::SetUp();
    ForceWalkResolutionForTesting(GetParam());
    ASSERT_FALSE(MkdirAll(P("root/a/b")));
    ASSERT_FALSE(MkdirAll(P("outside")));
    ASSERT_FALSE(WriteFile(P("outside/secret"), "secret"));
    ASSERT_FALSE(WriteFile(P("root/a/b/file.txt"), "inside"));
    ASSERT_EQ(symlink(P("outside").c_str(), P("root/link").c_str()), 0);
    ASSERT_EQ(symlink("../../outside/secret", P("root/a/flink").c_str()), 0);
    ASSERT_EQ(symlink("b", P("root/a/inner").c_str()), 0);  // stays inside, still refused
    ASSERT_EQ(symlink("nowhere", P("root/dangling").c_str()), 0);
    auto [d, err] = Dir::Open(P("root"));
    ASSERT_FALSE(err) << err.Message();
    dir_ = std::move(d);
  }
  // The switch is global to the process, so it is turned off again to keep later tests from
  // inheriting it.
  void TearDown() override {
    ForceWalkResolutionForTesting(false);
    FsTest::TearDown();
  }
  Dir dir_;
};

TEST_P(DirTest, OpenFileStaysInside) {
  // escapes and ok are separate because a lookup can fail without escaping: a/b/missing has both
  // false and must give an ordinary error. No case sets both.
  struct Case {
    std::string name;
    int flags;
    bool escapes;
    bool ok;
  };
  // a/../a/b/file.txt would end up inside the folder and is still refused, since the ".." itself
  // is what counts. The cases with O_CREAT or O_TRUNC would leave a trace outside, or at the
  // dangling link's target, if a link were followed; the checks after the loop look for that.
  const Case cases[] = {
      {"a/b/file.txt", O_RDONLY, false, true},
      {"./a//b/./file.txt", O_RDONLY, false, true},
      {"a/new.txt", O_WRONLY | O_CREAT | O_EXCL, false, true},
      {"a/b/missing", O_RDONLY, false, false},
      {"/etc/passwd", O_RDONLY, true, false},
      {"../outside/secret", O_RDONLY, true, false},
      {"a/../a/b/file.txt", O_RDONLY, true, false},
      {"link/secret", O_RDONLY, true, false},
      {"a/flink", O_RDONLY, true, false},
      {"a/inner/file.txt", O_RDONLY, true, false},
      {"link/created", O_WRONLY | O_CREAT, true, false},
      {"a/flink", O_WRONLY | O_CREAT | O_TRUNC, true, false},
      {"dangling", O_WRONLY | O_CREAT, true, false},
  };
  for (const auto& c : cases) {
    auto [f, err] = dir_.OpenFile(c.name, c.flags, 0600);
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.Message();
    EXPECT_EQ(Is(err, ErrEscapes), c.escapes) << c.name << ": " << err.Message();
    if (c.escapes) {
      EXPECT_EQ(err.Message(), "openat " + c.name + ": path escapes from parent");
    }
  }
  auto [f, err] = dir_.OpenFile("a/b/file.txt", O_RDONLY);
  ASSERT_FALSE(err);
  auto [all, rerr] = ReadAll(f);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(AsString(all), "inside");
  EXPECT_EQ(ReadFile(P("outside/secret")).value, "secret");  // untouched
  EXPECT_EQ(Names(P("outside")), std::vector<std::string>{"secret"});
  // ReadFile follows the link, so ENOENT means its target "nowhere" was not created by the O_CREAT
  // case.
  EXPECT_EQ(ReadFile(P("root/dangling")).err.Errno(), ENOENT);  // nothing created
}

TEST_P(DirTest, FolderOperationsStayInside) {
  EXPECT_FALSE(dir_.Mkdir("a/c", 0700));
  EXPECT_TRUE(Is(dir_.Mkdir("a/c"), ErrExist));
  EXPECT_TRUE(Is(dir_.Mkdir("link/x"), ErrEscapes));
  EXPECT_TRUE(Is(dir_.Mkdir("../x"), ErrEscapes));
  EXPECT_FALSE(dir_.MkdirAll("a/c/d/e"));
  EXPECT_TRUE(Is(dir_.MkdirAll("link/d"), ErrEscapes));
  EXPECT_TRUE(Is(dir_.MkdirAll("a/inner/d"), ErrEscapes));

  auto [sub, err] = dir_.OpenDir("a/c");
  ASSERT_FALSE(err);
  // a/b/file.txt lies inside dir_ but outside sub: a handle from OpenDir is confined to its own
  // folder, not to its parent's.
  EXPECT_TRUE(Is(sub.OpenFile("../b/file.txt", O_RDONLY).err, ErrEscapes));
  EXPECT_TRUE(Is(dir_.OpenDir("link").err, ErrEscapes));

  EXPECT_FALSE(dir_.Rename("a/b/file.txt", "a/c/moved.txt"));
  EXPECT_EQ(ReadFile(P("root/a/c/moved.txt")).value, "inside");
  EXPECT_TRUE(Is(dir_.Rename("a/c/moved.txt", "link/stolen"), ErrEscapes));
  EXPECT_TRUE(Is(dir_.Rename("link/secret", "a/got"), ErrEscapes));
  ASSERT_FALSE(WriteFile(P("root/a/other"), "o"));
  // The refused rename must leave a/other where it was, because the plain rename below moves it
  // over the same target.
  Error nr = dir_.Rename("a/other", "a/c/moved.txt", /*no_replace=*/true);
  EXPECT_TRUE(Is(nr, ErrExist)) << nr.Message();
  EXPECT_FALSE(dir_.Rename("a/other", "a/c/moved.txt"));
  EXPECT_EQ(ReadFile(P("root/a/c/moved.txt")).value, "o");

  auto [fi, serr] = dir_.Stat("link");
  ASSERT_FALSE(serr);
  EXPECT_TRUE(fi.is_symlink());  // reported, not followed
  EXPECT_TRUE(dir_.Stat("a").value.is_dir());
  EXPECT_TRUE(dir_.Stat("").value.is_dir());
  EXPECT_TRUE(Is(dir_.Stat("link/secret").err, ErrEscapes));
  EXPECT_TRUE(Is(dir_.Stat("a/nope").err, ErrNotExist));

  EXPECT_TRUE(Is(dir_.Remove("a/c"), ErrExist));  // not empty
  EXPECT_TRUE(Is(dir_.Remove("link/secret"), ErrEscapes));
  EXPECT_FALSE(dir_.Remove("link"));  // the link itself
  EXPECT_TRUE(Exists(P("outside/secret")).value);
  // Only e goes; a/c and d remain.
  EXPECT_FALSE(dir_.Remove("a/c/d/e"));

  auto [entries, lerr] = dir_.List();
  ASSERT_FALSE(lerr);
  // root started with a, link and dangling, and link was removed above. List does not descend, so
  // what is inside a is not counted.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_TRUE(entries[0].is_dir());
  EXPECT_EQ(entries[1].name, "dangling");
  EXPECT_TRUE(entries[1].is_symlink());
}

// The parameter is passed to ForceWalkResolutionForTesting, so false leaves the normal choice,
// openat2 where the kernel has it, and true forces the walk. The lambda turns it into a readable
// suffix for the test name.
INSTANTIATE_TEST_SUITE_P(Resolution, DirTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace base::fs
