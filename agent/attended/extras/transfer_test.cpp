#include "agent/attended/extras/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/attended/extras/store.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "tests/support/wait.h"

namespace attended {
namespace {

struct tempFolder {
  std::string path;
  explicit tempFolder(const std::string& under = "/tmp") {
    std::string t = under + "/transfer-test-XXXXXX";
    char* made = mkdtemp(t.data());
    path = made ? made : "";
  }
  ~tempFolder() { (void)base::fs::RemoveAll(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string pattern(size_t n, char seed = 'a') {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = char(seed + (i * 7 + i / 4093) % 23);
  return s;
}

Entry announce(const Entry& e) {
  Entry a;
  a.Size = e.Size;
  a.Modified = e.Modified;
  a.Program = e.Program;
  return a;
}

// One transfer of a local file into a part, sender and receiver on two threads over a pipe.
struct run {
  base::Error sent, received;
  int64_t senderFirst = -1, receiverFirst = -1;  // the first progress report of each side
  int64_t receivedBytes = 0;                     // all reports after the first, receiver
};

run transfer(const std::string& src, partFile& part, filePacer* pace = nullptr) {
  run r;
  auto [a, b] = base::Pipe(256 << 10);
  auto [opened, err] = openFile(src);
  if (err) {
    r.sent = err;
    return r;
  }
  std::thread sender([&, f = std::move(opened)]() mutable {
    r.sent = sendFile(base::Background(), *a, f.file, f.entry, part.size(), part.sum(), pace,
                      [&](int64_t n) {
                        if (r.senderFirst < 0) r.senderFirst = n;
                      });
    (void)a->Close();
  });
  bool first = true;
  auto [entry, rerr] = part.receive(base::Background(), *b, [&](int64_t n) {
    if (first) {
      r.receiverFirst = n;
      first = false;
    } else {
      r.receivedBytes += n;
    }
  });
  r.received = rerr;
  (void)b->Close();
  sender.join();
  return r;
}

std::vector<std::string> listed(const std::string& dir) {
  return base::fs::ReadDirNames(dir).value;
}

TEST(Transfer, AFirstUploadLeavesOnlyTheFile) {
  tempFolder t;
  std::string data = pattern(10 << 20);
  ASSERT_FALSE(base::fs::WriteFile(t / "src.bin", data));
  ASSERT_FALSE(base::fs::Mkdir(t / "in"));
  auto e = openFile(t / "src.bin").value.entry;
  auto begun = beginPart(base::Background(), t / "in", {"src.bin"}, "", announce(e));
  ASSERT_FALSE(begun.err) << begun.err.Message();
  EXPECT_EQ(begun.part->size(), 0);
  auto r = transfer(t / "src.bin", *begun.part);
  EXPECT_FALSE(r.sent) << r.sent.Message();
  EXPECT_FALSE(r.received) << r.received.Message();
  EXPECT_EQ(r.receiverFirst + r.receivedBytes, int64_t(data.size()));
  EXPECT_EQ(begun.part->finish().value, "src.bin");
  begun.part->close();
  EXPECT_EQ(listed(t / "in"), std::vector<std::string>{"src.bin"});
  EXPECT_EQ(base::fs::ReadFile(t / "in/src.bin").value, data);
}

TEST(Transfer, ResumeFromWhatThePartHolds) {
  struct row {
    const char* what;
    std::string held;  // the part's bytes before the transfer
    int64_t offset;    // where the sender starts
    int64_t moved;     // raw bytes that crossed
  };
  std::string data = pattern(10 << 20);
  std::string edited = data.substr(0, 4 << 20);
  edited[1000] ^= 1;
  std::vector<row> rows = {
      {"broken off after 4 MiB", data.substr(0, 4 << 20), 4 << 20, 6 << 20},
      {"the sender's file was edited in its first 4 MiB", edited, 0, 10 << 20},
      {"a part longer than the file", data + "xx", 0, 10 << 20},
      {"broken off after its last byte", data, 10 << 20, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tempFolder t;
    ASSERT_FALSE(base::fs::WriteFile(t / "src.bin", data));
    auto e = openFile(t / "src.bin").value.entry;
    ASSERT_FALSE(base::fs::Mkdir(t / "in"));
    ASSERT_FALSE(base::fs::WriteFile(t / ("in/" + partName("src.bin", e)), r.held, 0600));
    auto begun = beginPart(base::Background(), t / "in", {"src.bin"}, "", announce(e));
    ASSERT_FALSE(begun.err);
    int64_t expectHeld = int64_t(r.held.size()) > e.Size ? 0 : int64_t(r.held.size());
    EXPECT_EQ(begun.part->size(), expectHeld);
    auto got = transfer(t / "src.bin", *begun.part);
    EXPECT_FALSE(got.sent) << got.sent.Message();
    EXPECT_FALSE(got.received) << got.received.Message();
    int64_t resumed = r.offset > 0 ? got.receiverFirst : 0;
    int64_t moved =
        got.receivedBytes + (r.offset > 0 ? 0 : std::max<int64_t>(got.receiverFirst, 0));
    EXPECT_EQ(resumed, r.offset);
    EXPECT_EQ(moved, r.moved);
    ASSERT_FALSE(begun.part->finish().err);
    begun.part->close();
    EXPECT_EQ(base::fs::ReadFile(t / "in/src.bin").value, data);
    EXPECT_EQ(listed(t / "in"), std::vector<std::string>{"src.bin"});
  }
}

// Large files move in pieces of several chunks, and their writeback is started in steps of
// several MiB: sizes and resume points off every one of those boundaries still end as the
// whole file, resumed from what the part held. Paced, the sender starts with single chunks
// while the rate is low and widens them as it rises.
TEST(Transfer, LargeFilesOffEveryBoundaryArriveWhole) {
  struct row {
    const char* what;
    int64_t size, held;
    bool paced;
  };
  constexpr int64_t MiB = 1 << 20;
  std::vector<row> rows = {
      {"just above one chunk", int64_t(chunkBytes) + 1, 0, false},
      {"an odd size across two writeback steps", 17 * MiB + 12345, 0, false},
      {"resumed at an odd offset inside a step", 17 * MiB + 12345, 8 * MiB + 777, false},
      {"resumed one byte before the end", 9 * MiB + 3, 9 * MiB + 2, false},
      {"paced from a low rate upwards", 12 * MiB + 4097, 0, true},
      {"paced, resumed", 12 * MiB + 4097, 3 * MiB + 1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tempFolder t;
    std::string data = pattern(size_t(r.size), 'c');
    ASSERT_FALSE(base::fs::WriteFile(t / "src.bin", data));
    auto e = openFile(t / "src.bin").value.entry;
    ASSERT_FALSE(base::fs::Mkdir(t / "in"));
    if (r.held > 0) {
      ASSERT_FALSE(base::fs::WriteFile(t / ("in/" + partName("src.bin", e)),
                                       data.substr(0, size_t(r.held)), 0600));
    }
    auto begun = beginPart(base::Background(), t / "in", {"src.bin"}, "", announce(e));
    ASSERT_FALSE(begun.err) << begun.err.Message();
    ASSERT_EQ(begun.part->size(), r.held);
    // No queue on the path: the rate starts low and rises at every step.
    filePacer pace([] {
      return std::pair<base::Duration, base::Duration>{std::chrono::milliseconds(20),
                                                       std::chrono::milliseconds(20)};
    });
    auto got = transfer(t / "src.bin", *begun.part, r.paced ? &pace : nullptr);
    EXPECT_FALSE(got.sent) << got.sent.Message();
    ASSERT_FALSE(got.received) << got.received.Message();
    if (r.held > 0) {
      EXPECT_EQ(got.receiverFirst, r.held);
      EXPECT_EQ(got.receivedBytes, r.size - r.held);
    } else {
      EXPECT_EQ(got.receiverFirst + got.receivedBytes, r.size);
    }
    auto d = base::Sha256(std::string_view(data));
    EXPECT_EQ(begun.part->sum(), base::Bytes(d.begin(), d.end()));
    ASSERT_FALSE(begun.part->finish().err);
    begun.part->close();
    EXPECT_EQ(listed(t / "in"), std::vector<std::string>{"src.bin"});
    EXPECT_TRUE(base::fs::ReadFile(t / "in/src.bin").value == data);
  }
}

TEST(Transfer, AnEmptyFileAndTheClosingDigest) {
  tempFolder t;
  ASSERT_FALSE(base::fs::WriteFile(t / "empty", ""));
  ASSERT_FALSE(base::fs::Mkdir(t / "in"));
  auto [a, b] = base::Pipe();
  auto opened = openFile(t / "empty").value;
  ASSERT_FALSE(sendFile(base::Background(), *a, opened.file, opened.entry, 0, {}, nullptr, {}));
  auto [first, ferr] = hearAnswer(*b);
  ASSERT_FALSE(ferr);
  EXPECT_EQ(base::DumpJson(answerJson(first)).find("offset"), std::string::npos);
  auto [closing, cerr] = hearAnswer(*b);
  ASSERT_FALSE(cerr);
  auto zero = base::Sha256(std::string_view());
  EXPECT_EQ(closing.sum, base::Bytes(zero.begin(), zero.end()));

  // A closing digest that does not match deletes the part.
  ASSERT_FALSE(sayFile(*a, first));
  fileAnswer wrong;
  wrong.sum = base::Bytes(32, 7);
  ASSERT_FALSE(sayFile(*a, wrong));
  auto begun = beginPart(base::Background(), t / "in", {"empty"}, "", announce(opened.entry));
  ASSERT_FALSE(begun.err);
  EXPECT_TRUE(begun.part->receive(base::Background(), *b, {}).err.Same(ErrChanged));
  begun.part->close();
  EXPECT_TRUE(listed(t / "in").empty());
  // A first answer of another size, or without the file, is a changed file.
  Entry other = opened.entry;
  other.Size = 5;
  fileAnswer firstOther;
  firstOther.file = other;
  ASSERT_FALSE(sayFile(*a, firstOther));
  auto again = beginPart(base::Background(), t / "in", {"empty"}, "", announce(opened.entry));
  EXPECT_TRUE(again.part->receive(base::Background(), *b, {}).err.Same(ErrChanged));
}

TEST(Transfer, AFileThatChangesWhileItIsSentGetsNoClosingAnswer) {
  tempFolder t;
  ASSERT_FALSE(base::fs::WriteFile(t / "grows", pattern(300000)));
  auto opened = openFile(t / "grows").value;
  auto [a, b] = base::Pipe(4 << 20);
  {
    auto f = base::fs::Open(t / "grows", O_WRONLY | O_APPEND).value;
    ASSERT_FALSE(f.Write(std::string_view("x")));
  }
  EXPECT_TRUE(sendFile(base::Background(), *a, opened.file, opened.entry, 0, {}, nullptr, {})
                  .Same(ErrChanged));
  // Shorter than announced while it is read.
  auto shrinking = openFile(t / "grows").value;
  ASSERT_EQ(::truncate((t / "grows").c_str(), 10), 0);
  EXPECT_TRUE(sendFile(base::Background(), *a, shrinking.file, shrinking.entry, 0, {}, nullptr, {})
                  .Same(ErrChanged));
}

TEST(Transfer, PlacingByModeBitsAndTime) {
  tempFolder t;
  ASSERT_FALSE(base::fs::WriteFile(t / "report.pdf", pattern(1000)));
  ASSERT_FALSE(base::fs::Mkdir(t / "in"));
  ASSERT_FALSE(base::fs::WriteFile(t / "in/report.pdf", "old"));
  ASSERT_FALSE(base::fs::WriteFile(t / "in/report (2).pdf", "old 2"));
  ASSERT_FALSE(base::fs::Mkdir(t / "in/folder.pdf"));
  auto e = openFile(t / "report.pdf").value.entry;
  auto bg = base::Background();
  struct row {
    std::vector<std::string> target;
    std::string mode;
    bool program;
    int64_t modified;
    std::string final;  // "" when refused
    base::Error err;
    bool foundDir = false;
  };
  std::vector<row> rows = {
      {{"report.pdf"}, "", false, 1700000000123, "", ErrExists},
      {{"report.pdf"}, "skip", false, 1700000000123, "", ErrExists},
      {{"folder.pdf"}, "replace", false, 1700000000123, "", ErrExists, true},
      {{"report.pdf"}, "both", true, 1700000000123, "report (3).pdf", {}},
      {{"report.pdf"}, "replace", false, 1700000000123, "report.pdf", {}},
      {{"a", "b", "c.txt"}, "", false, 0, "a/b/c.txt", {}},
      {{"x/y"}, "", false, 1700000000123, "x_y", {}},
      {{".."}, "", false, 0, "", ErrBadName},
      {{"a", "."}, "", false, 0, "", ErrBadName},
      {{}, "", false, 0, "", ErrBadName},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target.empty() ? "none" : r.target.back() + " " + r.mode);
    Entry ann = announce(e);
    ann.Program = r.program;
    ann.Modified = r.modified;
    auto begun = beginPart(bg, t / "in", r.target, r.mode, ann);
    if (r.final.empty()) {
      EXPECT_TRUE(begun.err.Same(r.err)) << begun.err.Message();
      EXPECT_FALSE(begun.part);
      if (r.err.Same(ErrExists)) {
        ASSERT_TRUE(begun.found);
        EXPECT_EQ(begun.found->Dir, r.foundDir);
      }
      continue;
    }
    ASSERT_FALSE(begun.err) << begun.err.Message();
    // The part name is made before the sender even starts: give it the announced time.
    auto run = transfer(t / "report.pdf", *begun.part);
    ASSERT_FALSE(run.received) << run.received.Message();
    auto [final, ferr] = begun.part->finish();
    ASSERT_FALSE(ferr) << ferr.Message();
    EXPECT_EQ(final, r.final);
    begun.part->close();
    auto fi = base::fs::Stat(t / ("in/" + final)).value;
    EXPECT_EQ(fi.perm(), r.program ? 0755u : 0644u);
    if (r.modified > 0) {
      EXPECT_EQ(fi.mtime_ns / 1000000, r.modified);
    } else {
      EXPECT_GT(fi.mtime_ns / 1000000, 1700000000123);
    }
    EXPECT_EQ(fi.size, 1000u);
  }
  EXPECT_EQ(base::fs::ReadFile(t / "in/report (2).pdf").value, "old 2");
  // Part files hold no bytes and were removed; no part of a refused target was created.
  for (const auto& n : listed(t / "in")) EXPECT_FALSE(isPartName(n)) << n;
}

TEST(Transfer, PartNameOfAKnownFile) {
  base::Bytes in = {'c', '.', 't', 'x', 't'};
  in.resize(in.size() + 16, 0);
  auto d = base::Sha256(base::ByteView(in));
  EXPECT_EQ(partName("c.txt", Entry{}),
            ".orvu-" + base::HexEncode(base::ByteView(d.data(), 8)) + ".part");
}

// Two transfers of the same file into the same target meet at one part file: the second
// must not write into it.
TEST(Transfer, ASecondWriterOfAPartFileIsRefused) {
  tempFolder t;
  std::string data = pattern(200000);
  ASSERT_FALSE(base::fs::WriteFile(t / "src", data));
  ASSERT_FALSE(base::fs::Mkdir(t / "in"));
  auto e = openFile(t / "src").value.entry;
  ASSERT_FALSE(base::fs::WriteFile(t / ("in/" + partName("src", e)), data.substr(0, 1000), 0600));
  auto first = beginPart(base::Background(), t / "in", {"src"}, "", announce(e));
  ASSERT_FALSE(first.err);
  auto second = beginPart(base::Background(), t / "in", {"src"}, "", announce(e));
  EXPECT_TRUE(second.err.Same(ErrFailed)) << second.err.Message();
  EXPECT_FALSE(second.part);
  auto r = transfer(t / "src", *first.part);
  ASSERT_FALSE(r.received) << r.received.Message();
  ASSERT_FALSE(first.part->finish().err);
  first.part->close();
  EXPECT_EQ(base::fs::ReadFile(t / "in/src").value, data);
  // Once the first is done the part is free again.
  auto third = beginPart(base::Background(), t / "in", {"src"}, "both", announce(e));
  EXPECT_FALSE(third.err);
}

// The target was free when the transfer began; a file saved there before the part is placed
// must not be lost.
TEST(Transfer, FinishNeverReplacesAFileThatAppearedMeanwhile) {
  tempFolder t;
  ASSERT_FALSE(base::fs::WriteFile(t / "src", pattern(5000)));
  ASSERT_FALSE(base::fs::Mkdir(t / "in"));
  auto e = openFile(t / "src").value.entry;
  for (std::string mode : {"", "both"}) {
    SCOPED_TRACE("mode " + mode);
    auto begun = beginPart(base::Background(), t / "in", {"doc"}, mode, announce(e));
    ASSERT_FALSE(begun.err);
    ASSERT_FALSE(transfer(t / "src", *begun.part).received);
    bool once = true;
    setPlacingHookForTesting([&](const std::string& target) {
      if (!once) return;
      once = false;
      ASSERT_FALSE(base::fs::WriteFile(target, "saved meanwhile"));
    });
    auto [final, err] = begun.part->finish();
    setPlacingHookForTesting(nullptr);
    begun.part->close();
    if (mode.empty()) {
      EXPECT_TRUE(err.Same(ErrExists));
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(final, "doc (2)");
    }
    EXPECT_EQ(base::fs::ReadFile(t / "in/doc").value, "saved meanwhile");
    (void)base::fs::Remove(t / "in/doc");
  }
}

TEST(Transfer, NothingIsWrittenOutsideTheTargetFolder) {
  tempFolder t;
  ASSERT_FALSE(base::fs::WriteFile(t / "src", pattern(5000)));
  ASSERT_FALSE(base::fs::MkdirAll(t / "in"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "outside"));
  auto e = openFile(t / "src").value.entry;
  // A link planted where the part file goes.
  ASSERT_FALSE(base::fs::Mkdir(t / "in/a"));
  ASSERT_EQ(::symlink((t / "outside/p").c_str(), (t / ("in/a/" + partName("f", e))).c_str()), 0);
  EXPECT_TRUE(
      beginPart(base::Background(), t / "in", {"a", "f"}, "", announce(e)).err.Same(ErrNoAccess));
  // A link as a folder of the target.
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "in/l").c_str()), 0);
  EXPECT_TRUE(
      beginPart(base::Background(), t / "in", {"l", "f"}, "", announce(e)).err.Same(ErrFailed));
  // A folder of the target replaced by a link while the transfer runs.
  auto begun = beginPart(base::Background(), t / "in", {"b", "f"}, "", announce(e));
  ASSERT_FALSE(begun.err);
  ASSERT_FALSE(transfer(t / "src", *begun.part).received);
  ASSERT_EQ(::rename((t / "in/b").c_str(), (t / "in/b-moved").c_str()), 0);
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "in/b").c_str()), 0);
  EXPECT_TRUE(begun.part->finish().err);
  begun.part->close();
  // A link at the final name, replaced: the link goes, its target stays untouched.
  ASSERT_FALSE(base::fs::WriteFile(t / "outside/victim", "victim"));
  ASSERT_EQ(::symlink((t / "outside/victim").c_str(), (t / "in/v").c_str()), 0);
  auto over = beginPart(base::Background(), t / "in", {"v"}, "replace", announce(e));
  ASSERT_FALSE(over.err);
  ASSERT_FALSE(transfer(t / "src", *over.part).received);
  ASSERT_FALSE(over.part->finish().err);
  over.part->close();
  EXPECT_FALSE(base::fs::Lstat(t / "in/v").value.is_symlink());
  EXPECT_EQ(listed(t / "outside"), std::vector<std::string>{"victim"});
  EXPECT_EQ(base::fs::ReadFile(t / "outside/victim").value, "victim");
}

// A copy job's small file without a part waits in memory until its part is made (by the job's
// placer), so nothing is on disk while its bytes arrive. What meanwhile took the part's name
// decides: a part no one holds is taken over, a part another transfer holds and a link are
// left alone. A part there before the file began is resumed on disk, as any other.
TEST(Transfer, AJobsSmallFileWaitsInMemoryUntilItsPartIsMade) {
  struct row {
    const char* what;
    std::string before;     // "part": a part of the file is there before beginPart
    std::string meanwhile;  // "", "stale", "held", "link": at the part's name before make
    base::Error made;       // make's answer
  };
  std::vector<row> rows = {
      {"nothing in the way", "", "", {}},
      {"a part left behind appeared", "", "stale", {}},
      {"another transfer holds the part", "", "held", ErrFailed},
      {"a link took the part's name", "", "link", ErrNoAccess},
      {"a part was there before", "part", "", {}},
  };
  std::string data = pattern(4096);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tempFolder t;
    ASSERT_FALSE(base::fs::WriteFile(t / "src", data));
    ASSERT_FALSE(base::fs::MkdirAll(t / "in/sub"));
    ASSERT_FALSE(base::fs::Mkdir(t / "outside"));
    auto e = openFile(t / "src").value.entry;
    std::string part = t / ("in/sub/" + partName("f", e));
    if (r.before == "part") {
      ASSERT_FALSE(base::fs::WriteFile(part, data.substr(0, 100), 0600));
    }
    targetFolders folders;
    auto begun = beginPart(base::Background(), t / "in", {"sub", "f"}, "", announce(e), &folders);
    ASSERT_FALSE(begun.err) << begun.err.Message();
    EXPECT_EQ(begun.part->held(), r.before.empty());
    auto got = transfer(t / "src", *begun.part);
    ASSERT_FALSE(got.received) << got.received.Message();
    if (r.before.empty()) {
      EXPECT_TRUE(listed(t / "in/sub").empty());
    } else {
      EXPECT_EQ(got.receiverFirst, 100);  // resumed from what the part held
    }
    base::fs::File other;
    if (r.meanwhile == "stale") {
      ASSERT_FALSE(base::fs::WriteFile(part, std::string(5000, 'x'), 0600));  // longer
    }
    if (r.meanwhile == "held") {
      ASSERT_FALSE(base::fs::WriteFile(part, "someone else's", 0600));
      other = base::fs::Open(part, O_RDWR).value;
      ASSERT_EQ(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);
    }
    if (r.meanwhile == "link") {
      ASSERT_EQ(::symlink((t / "outside/p").c_str(), part.c_str()), 0);
    }
    base::Error made = begun.part->make();
    EXPECT_TRUE(made.Same(r.made)) << made.Message();
    if (!made) {
      ASSERT_FALSE(begun.part->flush());
      auto [final, perr] = begun.part->place();
      ASSERT_FALSE(perr) << perr.Message();
      EXPECT_EQ(final, "sub/f");
    } else {
      EXPECT_TRUE(begun.part->flush()) << "an unmade part has nothing to flush";
    }
    begun.part->close();
    if (!made) {
      EXPECT_EQ(base::fs::ReadFile(t / "in/sub/f").value, data);
      EXPECT_EQ(listed(t / "in/sub"), std::vector<std::string>{"f"});
    } else {
      EXPECT_EQ(base::fs::Lstat(t / "in/sub/f").err.Errno(), ENOENT);
    }
    if (r.meanwhile == "held") {
      EXPECT_EQ(base::fs::ReadFile(part).value, "someone else's");
    }
    EXPECT_TRUE(listed(t / "outside").empty());
  }
}

// A copy job's small file is made without a name where the file system allows it, and named
// by one link after its flush: at no moment does a part show in the folder. A name taken
// meanwhile keeps the outcome of the rename that does not replace ("" refuses, "both" numbers);
// a file that replaces goes the named way, as does every file where unnamed files cannot be
// made. A failed flush names nothing and leaves nothing behind.
TEST(Transfer, AJobsSmallFileIsLinkedInPlaceWithoutAPartName) {
  struct row {
    const char* what;
    bool unnamedAllowed;
    std::string mode;
    bool takenMeanwhile;  // "f" is made after the part began
    bool flushFails;
    bool unnamed;                      // the part was made without a name
    base::Error placed;                // place's answer (or flush's when it fails)
    std::string final;                 // the name the file got
    std::vector<std::string> listing;  // the folder at the end
  };
  std::vector<row> rows = {
      {"into an empty folder", true, "", false, false, true, {}, "sub/f", {"f"}},
      {"a name taken meanwhile", true, "", true, false, true, ErrExists, "", {"f"}},
      {"both beside a name taken meanwhile",
       true,
       "both",
       true,
       false,
       true,
       {},
       "sub/f (2)",
       {"f", "f (2)"}},
      {"replace over a name taken meanwhile",
       true,
       "replace",
       true,
       false,
       false,
       {},
       "sub/f",
       {"f"}},
      {"a failed flush", true, "", false, true, true, ErrFailed, "", {}},
      {"no unnamed files", false, "", false, false, false, {}, "sub/f", {"f"}},
      {"no unnamed files, a failed flush", false, "", false, true, false, ErrFailed, "", {}},
  };
  std::string data = pattern(4096, 'k');
  bool canUnnamed = false;  // the file system under the test's folders has O_TMPFILE
  {
    tempFolder probe;
    int fd = ::open(probe.path.c_str(), O_TMPFILE | O_RDWR, 0600);
    canUnnamed = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    bool unnamed = r.unnamed && canUnnamed;
    tempFolder t;
    ASSERT_FALSE(base::fs::WriteFile(t / "src", data));
    ASSERT_FALSE(base::fs::MkdirAll(t / "in/sub"));
    Entry e = announce(openFile(t / "src").value.entry);
    e.Modified = 1700000000123;
    e.Program = true;
    setUnnamedPartsForTesting(r.unnamedAllowed);
    targetFolders folders;
    auto begun = beginPart(base::Background(), t / "in", {"sub", "f"}, r.mode, e, &folders);
    ASSERT_FALSE(begun.err) << begun.err.Message();
    ASSERT_TRUE(begun.part->held());
    ASSERT_FALSE(transfer(t / "src", *begun.part).received);
    if (r.takenMeanwhile) {
      ASSERT_FALSE(base::fs::WriteFile(t / "in/sub/f", "someone's"));
    }
    std::vector<std::string> before = listed(t / "in/sub");
    ASSERT_FALSE(begun.part->make());
    EXPECT_EQ(begun.part->unnamed(), unnamed);
    if (unnamed) {
      EXPECT_EQ(listed(t / "in/sub"), before) << "a part showed in the folder";
    }
    setFlushHookForTesting([&](const std::string&) -> base::Error {
      return r.flushFails ? base::NewError("the disk went away") : base::Error();
    });
    base::Error err = begun.part->flush();
    setFlushHookForTesting(nullptr);
    if (unnamed) {
      EXPECT_EQ(listed(t / "in/sub"), before);
    }
    std::string final;
    if (!err) {
      auto placed = begun.part->place();
      err = placed.err;
      final = placed.value;
    }
    if (err) begun.part->drop();
    begun.part->close();
    setUnnamedPartsForTesting(true);
    EXPECT_TRUE(err.Same(r.placed)) << err.Message();
    EXPECT_EQ(final, r.final);
    EXPECT_EQ(listed(t / "in/sub"), r.listing);
    if (!final.empty()) {
      EXPECT_EQ(base::fs::ReadFile(t / ("in/" + final)).value, data);
      auto fi = base::fs::Stat(t / ("in/" + final)).value;
      EXPECT_EQ(fi.perm(), 0755u);
      EXPECT_EQ(fi.mtime_ns / 1000000, e.Modified);
    }
    if (r.takenMeanwhile && r.mode != "replace") {
      EXPECT_EQ(base::fs::ReadFile(t / "in/sub/f").value, "someone's");
    }
  }
}

// Received parts flushed together: one flush of their file system covers a batch of at least
// sharedFlushMin parts on a local disk; each part's own flush then only collects its result,
// and the placed files have their bytes, bits and time. Fewer parts, and parts on a file system
// that is not a local disk (a tmpfs), are left to their own fsync.
TEST(Transfer, ASharedFlushCoversABatchOnOneLocalDisk) {
  auto onDisk = [](const std::string& dir) {
    struct statfs fs;
    return ::statfs(dir.c_str(), &fs) == 0 &&
           (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC ||
            fs.f_type == BTRFS_SUPER_MAGIC);
  };
  std::string under;
  for (std::string d : {"/tmp", "/var/tmp"}) {
    if (onDisk(d)) {
      under = d;
      break;
    }
  }
  if (under.empty()) GTEST_SKIP() << "no folder on a local disk file system";
  tempFolder t(under);
  ASSERT_FALSE(base::fs::Mkdir(t / "in"));
  auto received = [&](const std::string& folder, const std::string& name, size_t size,
                      bool program) -> std::unique_ptr<partFile> {
    std::string src = t / ("src-" + name);
    EXPECT_FALSE(base::fs::WriteFile(src, pattern(size, char('a' + size % 7))));
    Entry e = announce(openFile(src).value.entry);
    e.Program = program;
    e.Modified = 1700000000000 + int64_t(size);
    EXPECT_FALSE(base::fs::MkdirAll(folder));
    auto begun = beginPart(base::Background(), folder, {"sub", name}, "", e);
    EXPECT_FALSE(begun.err) << begun.err.Message();
    if (!begun.part) return nullptr;
    EXPECT_FALSE(transfer(src, *begun.part).received);
    return std::move(begun.part);
  };
  auto placeAll = [&](const std::string& folder, std::vector<std::unique_ptr<partFile>>& parts,
                      const std::vector<size_t>& sizes) {
    for (size_t i = 0; i < parts.size(); i++) {
      SCOPED_TRACE(folder + " f" + std::to_string(i));
      ASSERT_FALSE(parts[i]->flush());
      auto [final, err] = parts[i]->place();
      ASSERT_FALSE(err) << err.Message();
      parts[i]->close();
      EXPECT_EQ(base::fs::ReadFile(folder + "/" + final).value,
                pattern(sizes[i], char('a' + sizes[i] % 7)));
      auto fi = base::fs::Stat(folder + "/" + final).value;
      EXPECT_EQ(fi.perm(), i % 2 ? 0755u : 0644u);
      EXPECT_EQ(fi.mtime_ns / 1000000, 1700000000000 + int64_t(sizes[i]));
    }
  };

  struct batch {
    size_t disk, other;  // parts on the disk, parts on a tmpfs
    size_t covered;
  };
  bool shm = false;
  if (struct statfs fs; ::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) shm = true;
  std::vector<batch> batches = {{sharedFlushMin - 1, 0, 0},
                                {sharedFlushMin + 2, 0, sharedFlushMin + 2}};
  if (shm) batches.push_back({sharedFlushMin, sharedFlushMin, sharedFlushMin});
  int round = 0;
  for (const auto& b : batches) {
    SCOPED_TRACE("batch of " + std::to_string(b.disk) + " + " + std::to_string(b.other));
    std::string disk = t / ("in/r" + std::to_string(round));
    std::unique_ptr<tempFolder> other;
    if (b.other) other = std::make_unique<tempFolder>("/dev/shm");
    std::vector<std::unique_ptr<partFile>> onDiskParts, otherParts;
    std::vector<size_t> diskSizes, otherSizes;
    std::vector<partFile*> all;
    for (size_t i = 0; i < b.disk; i++) {
      diskSizes.push_back(100 + i * 1000 + size_t(round));
      onDiskParts.push_back(received(disk, "f" + std::to_string(i), diskSizes.back(), i % 2));
      ASSERT_TRUE(onDiskParts.back());
      all.push_back(onDiskParts.back().get());
    }
    for (size_t i = 0; i < b.other; i++) {
      otherSizes.push_back(200 + i * 1000);
      otherParts.push_back(
          received(other->path, "f" + std::to_string(i), otherSizes.back(), i % 2));
      ASSERT_TRUE(otherParts.back());
      all.push_back(otherParts.back().get());
    }
    EXPECT_EQ(flushShared(all), b.covered);
    placeAll(disk, onDiskParts, diskSizes);
    if (other) placeAll(other->path, otherParts, otherSizes);
    round++;
  }

  // A part covered by the shared flush whose own result is a failure is not placed; the
  // others of the batch are.
  std::vector<std::unique_ptr<partFile>> parts;
  std::vector<partFile*> all;
  for (size_t i = 0; i < sharedFlushMin; i++) {
    parts.push_back(received(t / "in/fail", "f" + std::to_string(i), 300 + i, false));
    ASSERT_TRUE(parts.back());
    all.push_back(parts.back().get());
  }
  ASSERT_EQ(flushShared(all), sharedFlushMin);
  std::string failing = t / "in/fail/sub/f2";
  setFlushHookForTesting([&](const std::string& target) -> base::Error {
    return target == failing ? base::NewError("the disk went away") : base::Error();
  });
  for (size_t i = 0; i < parts.size(); i++) {
    base::Error err = parts[i]->flush();
    EXPECT_EQ(bool(err), i == 2) << i;
    EXPECT_EQ(bool(parts[i]->place().err), i == 2) << i;
    parts[i]->drop();
    parts[i]->close();
  }
  setFlushHookForTesting(nullptr);
  EXPECT_EQ(base::fs::Lstat(failing).err.Errno(), ENOENT);
  EXPECT_EQ(base::fs::ReadFile(t / "in/fail/sub/f3").value, pattern(303, char('a' + 303 % 7)));
}

// Flushes that come while a round runs go together in the next round. A round whose shared
// flush covered all its parts is over with that flush: a flush that comes while those parts
// still collect their own results starts a round of its own at once. Here the parts of such a
// round wait, in their own flush, for a later flush to end; ending the round only with its
// parts would leave that one waiting for them.
TEST(Transfer, ARoundCoveredByItsSharedFlushEndsWithIt) {
  struct statfs fs;
  std::string under;
  for (std::string d : {"/tmp", "/var/tmp"}) {
    if (::statfs(d.c_str(), &fs) == 0 &&
        (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC ||
         fs.f_type == BTRFS_SUPER_MAGIC)) {
      under = d;
      break;
    }
  }
  if (under.empty()) GTEST_SKIP() << "no folder on a local disk file system";
  tempFolder t(under);
  ASSERT_FALSE(base::fs::Mkdir(t / "in"));
  std::vector<std::string> names = {"first", "y"};
  for (size_t i = 0; i < sharedFlushMin; i++) names.push_back("q" + std::to_string(i));
  std::map<std::string, std::unique_ptr<partFile>> parts;
  for (const auto& name : names) {
    std::string src = t / ("src-" + name);
    ASSERT_FALSE(base::fs::WriteFile(src, pattern(100 + name.size(), name[0])));
    auto begun =
        beginPart(base::Background(), t / "in", {name}, "", announce(openFile(src).value.entry));
    ASSERT_FALSE(begun.err) << begun.err.Message();
    ASSERT_FALSE(transfer(src, *begun.part).received);
    parts[name] = std::move(begun.part);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool firstIn = false, lateDone = false, lateStarted = false, lateDoneInside = false;
  base::Error lateErr;
  std::thread late;
  auto waitFor = [&](bool& flag) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return flag; });
  };
  setFlushHookForTesting([&](const std::string& target) -> base::Error {
    std::string name = target.substr(target.find_last_of('/') + 1);
    if (name == "first") {
      // The first round holds while the others gather for the next.
      {
        std::lock_guard<std::mutex> l(mu);
        firstIn = true;
      }
      cv.notify_all();
      EXPECT_TRUE(
          testsupport::WaitUntil([] { return flushesWaitingForTesting() == sharedFlushMin; },
                                 std::chrono::seconds(20), std::chrono::milliseconds(1)));
      return {};
    }
    if (name[0] != 'q') return {};
    {
      std::lock_guard<std::mutex> l(mu);
      if (!lateStarted) {
        lateStarted = true;
        late = std::thread([&] {
          base::Error err = flushTogether(*parts.at("y"));
          std::lock_guard<std::mutex> ll(mu);
          lateErr = err;
          lateDone = true;
          cv.notify_all();
        });
      }
    }
    bool done = waitFor(lateDone);
    std::lock_guard<std::mutex> l(mu);
    if (done) lateDoneInside = true;
    return {};
  });
  std::vector<std::thread> flushing;
  std::vector<base::Error> errs(sharedFlushMin + 1);
  flushing.emplace_back([&] { errs[0] = flushTogether(*parts.at("first")); });
  ASSERT_TRUE(waitFor(firstIn));
  for (size_t i = 0; i < sharedFlushMin; i++) {
    flushing.emplace_back(
        [&, i] { errs[i + 1] = flushTogether(*parts.at("q" + std::to_string(i))); });
  }
  for (auto& th : flushing) th.join();
  if (late.joinable()) late.join();
  setFlushHookForTesting(nullptr);
  for (const auto& err : errs) EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(lateErr) << lateErr.Message();
  EXPECT_TRUE(lateDoneInside) << "the later flush waited for the parts of the round before";
  for (const auto& name : names) {
    auto [final, err] = parts[name]->place();
    ASSERT_FALSE(err) << name << ": " << err.Message();
    EXPECT_EQ(base::fs::ReadFile(t / ("in/" + final)).value, pattern(100 + name.size(), name[0]));
  }
}

}  // namespace
}  // namespace attended
