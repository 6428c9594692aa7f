// The file service and the viewer's file client over a real QUIC connection on loopback:
// listings and trees in pages, changes and their notes, and copy jobs both ways.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "agent/attended/extras/files.h"
#include "agent/attended/extras/store.h"
#include "agent/attended/extras/transfer.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "platform/fake/trash.h"
#include "platform/trash.h"
#include "quic/testutil.h"
#include "tests/support/sanitizer.h"

namespace attended {
namespace {

using namespace std::chrono_literals;
using testing::extrasLink;

struct tempFolder {
  std::string path;
  tempFolder() {
    char t[] = "/tmp/files-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~tempFolder() { (void)base::fs::RemoveAll(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string pattern(size_t n, char seed = 'a') {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = char(seed + (i * 7 + i / 4093) % 23);
  return s;
}

// Every file below a folder by relative path, with its bytes' digest; part files included.
std::map<std::string, std::string> snapshot(const std::string& top) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const std::string&)> visit = [&](const std::string& dir,
                                                                          const std::string& rel) {
    for (const auto& n : base::fs::ReadDirNames(dir).value) {
      std::string p = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
      auto fi = base::fs::Lstat(p).value;
      if (fi.is_dir()) {
        out[r + "/"] = "";
        visit(p, r);
      } else {
        auto d = base::Sha256(base::fs::ReadFile(p).value);
        out[r] = base::HexEncode(base::ByteView(d.data(), 8));
      }
    }
  };
  visit(top, "");
  return out;
}

bool hasPart(const std::string& dir) {
  for (const auto& [name, sum] : snapshot(dir)) {
    if (isPartName(name.substr(name.find_last_of('/') + 1))) return true;
  }
  return false;
}

struct notes {
  std::mutex mu;
  std::vector<FileNote> all;
  std::function<void(const FileNote&)> func() {
    return [this](const FileNote& n) {
      std::lock_guard<std::mutex> l(mu);
      all.push_back(n);
    };
  }
  std::vector<std::string> words() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& n : all) out.push_back(n.Action + " " + n.Path + " " + std::to_string(n.Size));
    return out;
  }
};

Extras filesOnly(std::function<bool()> allowed = {},
                 std::function<void(const FileNote&)> note = {}) {
  Extras e;
  e.Files = testing::allowFiles(std::move(allowed), std::move(note));
  return e;
}

TEST(FileService, ListingsAndTreesArriveInPages) {
  tempFolder t;
  for (const auto& [dir, n] :
       std::vector<std::pair<std::string, int>>{{"many", 2500}, {"thousand", 1000}, {"empty", 0}}) {
    ASSERT_FALSE(base::fs::MkdirAll(t / dir));
    for (int i = 0; i < n; i++) {
      ASSERT_FALSE(base::fs::WriteFile(t / (dir + "/f" + std::to_string(i)), ""));
    }
  }
  // 1200 entries below the top: three folders of 399 files each.
  for (int d = 0; d < 3; d++) {
    std::string sub = t / ("tree/d" + std::to_string(d));
    ASSERT_FALSE(base::fs::MkdirAll(sub));
    for (int i = 0; i < 399; i++) {
      ASSERT_FALSE(base::fs::WriteFile(sub + "/f" + std::to_string(i), "x"));
    }
  }
  extrasLink l(filesOnly());
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  struct row {
    std::string op, path;
    std::vector<size_t> pages;
  };
  for (const auto& r : std::vector<row>{{"list", t / "many", {1000, 1000, 500}},
                                        {"list", t / "thousand", {1000}},
                                        {"list", t / "empty", {0}},
                                        {"tree", t / "tree", {500, 500, 200}},
                                        {"tree", t / "many/f1", {0}}}) {
    SCOPED_TRACE(r.op + " " + r.path);
    auto s = l.open({.op = r.op, .path = r.path});
    for (size_t i = 0; i < r.pages.size(); i++) {
      auto [a, err] = hearAnswer(*s);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(a.entries.size(), r.pages[i]);
      EXPECT_EQ(a.more, i + 1 < r.pages.size());
      if (r.op == "list") {
        EXPECT_EQ(a.path, r.path);
        EXPECT_EQ(a.parent, t.path);
      } else {
        EXPECT_EQ(bool(a.file), i == 0);
      }
    }
    EXPECT_TRUE(testing::endsGracefully(*s));
  }
  auto [many, merr] = l.files.List(base::Background(), t / "many/");
  ASSERT_FALSE(merr);
  EXPECT_EQ(many.Entries.size(), 2500u);
  EXPECT_EQ(many.Path, t / "many");
  Entry top;
  std::vector<Entry> entries;
  ASSERT_FALSE(l.files.tree(base::Background(), t / "tree", top, entries));
  EXPECT_EQ(top.Name, "tree");
  EXPECT_TRUE(top.Dir);
  EXPECT_EQ(entries.size(), 1200u);
  EXPECT_EQ(entries[1].Path, (std::vector<std::string>{"d0", "f0"}));
  // The root, a missing item, a file as a folder.
  EXPECT_TRUE(l.files.tree(base::Background(), "/", top, entries).Same(ErrNoAccess));
  EXPECT_TRUE(l.files.List(base::Background(), t / "nothing").err.Same(ErrNotFound));
  EXPECT_TRUE(l.files.List(base::Background(), t / "many/f1").err.Same(ErrFailed));
}

TEST(FileService, ChangesAndTheirNotes) {
  tempFolder t;
  auto trash = std::make_shared<platform::FakeTrash>();
  setTrash(trash);
  notes n;
  extrasLink l(filesOnly({}, n.func()));
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto bg = base::Background();
  EXPECT_FALSE(l.files.MakeFolder(bg, t.path, "new"));
  EXPECT_TRUE(l.files.MakeFolder(bg, t.path, "new").Same(ErrExists));
  EXPECT_TRUE(l.files.MakeFolder(bg, t.path, "a/b").Same(ErrBadName));
  EXPECT_TRUE(l.files.MakeFolder(bg, t / "none", "x").Same(ErrNotFound));
  EXPECT_FALSE(l.files.Rename(bg, t / "new", "renamed"));
  EXPECT_TRUE(base::fs::Stat(t / "renamed").value.is_dir());
  ASSERT_FALSE(base::fs::WriteFile(t / "taken", ""));
  EXPECT_TRUE(l.files.Rename(bg, t / "renamed", "taken").Same(ErrExists));
  // The notes name the item acted on, whatever the request's spelling of it.
  EXPECT_FALSE(l.files.Remove(bg, t.path + "/renamed/../taken"));
  EXPECT_TRUE(l.files.Remove(bg, t / "none").Same(ErrNotFound));
  EXPECT_TRUE(l.files.Remove(bg, "/").Same(ErrNoAccess));
  EXPECT_FALSE(l.files.Rename(bg, t.path + "//renamed/.", "again"));
  // Nested folders by components give no note.
  auto s = l.open({.op = "folder", .path = t.path, .rel = {"x", "y"}});
  EXPECT_FALSE(hearAnswer(*s).err);
  EXPECT_TRUE(base::fs::Stat(t / "x/y").value.is_dir());
  EXPECT_EQ(trash->Moved(), std::vector<std::string>{t / "taken"});
  EXPECT_EQ(n.words(),
            (std::vector<std::string>{
                "created " + (t / "new") + " 0", "renamed " + (t / "new") + " 0",
                "removed " + (t / "taken") + " 0", "renamed " + (t / "renamed") + " 0"}));
  setTrash(nullptr);
}

// Records how many file requests the host runs at once: each request's access test holds it
// until `enough` (six unless told) are inside together or `hold` has passed, so requests that
// run side by side are seen together however loaded the machine is. Six workers run side by
// side, and each may have small files of its lanes under way beside its own, so more than six
// can be seen when one arrives while the six are leaving.
struct overlap {
  int enough = 6;
  base::Duration hold = 500ms;
  int passFirst = 0;  // the first tests pass at once, uncounted (a download's listing)
  std::atomic<int> now{0}, most{0}, calls{0};
  std::function<void()> each;  // runs inside every test
  std::function<bool()> func() {
    return [this] {
      if (++calls <= passFirst) return true;
      int n = ++now;
      int m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      if (each) each();
      auto until = base::SteadyClock::now() + hold;
      while (most.load() < enough && base::SteadyClock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      now--;
      return true;
    };
  }
};

TEST(CopyJobs, DownloadAndUploadATreeOnUpToSixWorkers) {
  tempFolder t;
  std::string top = t / "host/top";
  ASSERT_FALSE(base::fs::MkdirAll(top + "/empty"));
  ASSERT_FALSE(base::fs::MkdirAll(top + "/a/b"));
  for (int i = 0; i < 12; i++) {
    std::string dir = i % 3 == 0 ? top : i % 3 == 1 ? top + "/a" : top + "/a/b";
    ASSERT_FALSE(base::fs::WriteFile(dir + "/f" + std::to_string(i), pattern(1000 + i * 30001)));
  }
  ASSERT_FALSE(base::fs::WriteFile(top + "/run.sh", "#!/bin/sh\n", 0755));
  ASSERT_FALSE(base::fs::WriteFile(t / "host/two1", "1"));
  ASSERT_FALSE(base::fs::WriteFile(t / "host/two2", "2"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "local"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "host/back"));
  overlap o;
  extrasLink l(filesOnly(o.func()));
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  std::vector<CopyProgress> reports;
  CopyOptions opts;
  opts.Progress = [&](const CopyProgress& p) { reports.push_back(p); };
  auto [p, err] = l.files.Download(base::Background(), {top}, t / "local", opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(p.AllFiles, 14);  // 13 files and the empty folder
  EXPECT_EQ(p.Files, 14);
  EXPECT_EQ(p.Bytes, p.AllBytes);
  EXPECT_TRUE(p.Failed.empty());
  EXPECT_GE(o.most.load(), 6);
  EXPECT_LE(o.most.load(), 6 * (1 + 8));  // six workers, each with its eight lanes
  EXPECT_EQ(snapshot(t / "local/top"), snapshot(top));
  EXPECT_EQ(base::fs::Stat(t / "local/top/run.sh").value.perm(), 0755u);
  EXPECT_EQ(base::fs::Stat(t / "local/top/f1").value.mtime_ns / 1000000,
            base::fs::Stat(top + "/f1").value.mtime_ns / 1000000);
  ASSERT_GE(reports.size(), 15u);  // the start report and one per item at least
  EXPECT_EQ(reports.front().Files, 0);
  EXPECT_EQ(reports.front().AllFiles, 14);

  o.most = 0;
  auto [up, uerr] =
      l.files.Upload(base::Background(), {t / "local/top"}, t / "host/back", CopyOptions{});
  ASSERT_FALSE(uerr) << uerr.Message();
  EXPECT_EQ(up.Files, 14);
  EXPECT_GE(o.most.load(), 6);
  EXPECT_LE(o.most.load(), 6 * (1 + 6));
  EXPECT_EQ(snapshot(t / "host/back/top"), snapshot(top));

  o.most = 0;
  auto [two, terr] = l.files.Download(base::Background(), {t / "host/two1", t / "host/two2"},
                                      t / "local", CopyOptions{});
  ASSERT_FALSE(terr);
  EXPECT_EQ(two.Files, 2);
  EXPECT_EQ(o.most.load(), 2);
  // An empty selection reports once and ends.
  int starts = 0;
  CopyOptions count;
  count.Progress = [&](const CopyProgress&) { starts++; };
  EXPECT_FALSE(l.files.Download(base::Background(), {}, t / "local", count).err);
  EXPECT_EQ(starts, 1);
  // A selected item that cannot be listed stops the job before anything is copied.
  auto [none, nerr] =
      l.files.Download(base::Background(), {t / "host/none", top}, t / "local2", CopyOptions{});
  EXPECT_TRUE(nerr.Same(ErrNotFound));
  ASSERT_EQ(none.Failed.size(), 1u);
  EXPECT_EQ(none.Failed[0].Name, t / "host/none");
  EXPECT_FALSE(base::fs::Exists(t / "local2").value);
  auto [rel, rerr] = l.files.Upload(base::Background(), {"relative"}, t / "host", CopyOptions{});
  EXPECT_TRUE(rerr.Same(ErrNotFound));
  EXPECT_EQ(rel.Failed.at(0).Name, "");
  // A download into a folder that is not absolute fails every item, not the job.
  auto [bad, berr] = l.files.Download(base::Background(), {top}, "local", CopyOptions{});
  EXPECT_FALSE(berr);
  EXPECT_EQ(bad.Failed.size(), 14u);
  EXPECT_TRUE(bad.Failed[0].Err.Same(ErrNotFound));
}

// An upload's small files each wait for the host's flush before they are answered, so every
// worker keeps ten of them under way: sixty at once, which stays below the 65 streams the
// host admits, whatever else the session has open. Each request's access test holds it until
// sixty are inside together (or a few seconds have passed), so the most seen is the most
// the job ever runs at once.
TEST(CopyJobs, AnUploadKeepsSixtySmallFilesUnderWay) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "local/many"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "host"));
  for (int i = 0; i < 150; i++) {
    ASSERT_FALSE(base::fs::WriteFile(t / ("local/many/f" + std::to_string(i)), pattern(100 + i)));
  }
  overlap seen;
  seen.enough = 60;
  seen.hold = 3s;
  extrasLink l(filesOnly(seen.func()));
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto [p, err] = l.files.Upload(base::Background(), {t / "local/many"}, t / "host", {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(p.Files, 150);
  EXPECT_TRUE(p.Failed.empty());
  EXPECT_EQ(seen.most.load(), 60);
  EXPECT_EQ(snapshot(t / "host/many"), snapshot(t / "local/many"));
}

// What a scripted host hears on an upload's stream, and how the job takes its answers. A file
// of at most one chunk comes whole behind its request, from its start, before the host has
// said anything (the host here reads all of it before it answers: a viewer that waited would
// fail the read's deadline); a larger one waits for the host's resume point and uses it.
TEST(CopyJobs, ASmallUploadComesWithItsRequestAndLargerOnesWaitForTheResumePoint) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "local"));
  struct row {
    const char* what;
    size_t size;
    std::vector<std::string> firstAnswers;  // "{}", "offset", "exists" or "off", one a request
    int asked, files;
    base::Error err;  // the job's
  };
  const int64_t resumeAt = 65536;
  for (const auto& r : std::vector<row>{
           {"empty folder", 4096, {"{}"}, 0, 1, {}},
           {"one whole chunk", 65536, {"{}"}, 0, 1, {}},
           {"a part held: its resume point is not used", 4096, {"offset"}, 0, 1, {}},
           {"an empty file", 0, {"{}"}, 0, 1, {}},
           {"the target exists: asked, then sent again", 4096, {"exists", "{}"}, 1, 1, {}},
           {"the host refuses", 4096, {"off"}, 0, 0, ErrFilesOff},
           {"larger than a chunk: resumed", 100000, {"offset"}, 0, 1, {}},
       }) {
    SCOPED_TRACE(r.what);
    const std::string body = pattern(r.size);
    ASSERT_FALSE(base::fs::WriteFile(t / "local/f", body));
    testing::quicPair pair;
    ASSERT_FALSE(pair.err) << pair.err.Message();
    auto [live, end] = base::WithCancel(base::Background());
    Files files(peer{live, pair.viewerConn, newFilePacer(pair.viewerConn)});
    std::vector<fileAsk> asks;
    std::vector<std::string> problems;  // what the host found wrong, one a request
    std::thread host([&] {
      for (const auto& answer : r.firstAnswers) {
        auto [s, err] = pair.hostConn->AcceptStream(live);
        if (err) return;
        (void)s->SetReadDeadline(base::SteadyClock::now() + 20s);
        fileAsk ask;
        if (hearFile(*s, ask)) return;
        asks.push_back(ask);
        std::string problem;
        auto hearSequence = [&](int64_t from) {
          auto [first, ferr] = hearAnswer(*s);
          if (ferr || !first.file || first.file->Size != int64_t(r.size) || first.offset != from) {
            problem = "first answer";
            return;
          }
          std::string got(r.size - size_t(from), 0);
          if (base::ReadFull(*s, base::MutableByteView(reinterpret_cast<uint8_t*>(got.data()),
                                                       got.size()))) {
            problem = "bytes";
            return;
          }
          auto [closing, cerr] = hearAnswer(*s);
          auto d = base::Sha256(std::string_view(body));
          if (got != body.substr(size_t(from)) || cerr ||
              closing.sum != base::Bytes(d.begin(), d.end())) {
            problem = "bytes or sum";
          }
        };
        bool eager = r.size <= 65536;
        if (eager) hearSequence(0);
        fileAnswer a;
        if (answer == "offset") {
          a.offset = std::min<int64_t>(resumeAt, int64_t(r.size));
          auto d = base::Sha256(std::string_view(body).substr(0, size_t(a.offset)));
          a.sum.assign(d.begin(), d.end());
        } else if (answer == "exists") {
          a.error = "exists";
          Entry there;
          there.Name = "f";
          there.Size = 1;
          a.found = there;
        } else if (answer == "off") {
          a.error = "off";
        }
        if (sayFile(*s, a)) return;
        if (a.error.empty()) {
          if (!eager) hearSequence(answer == "offset" ? resumeAt : 0);
          fileAnswer done;
          done.path = "f";
          if (problem.empty() && sayFile(*s, done)) return;
        }
        problems.push_back(problem);
        endStream(*s, problem.empty() ? base::Error() : ErrFailed);
      }
    });
    std::atomic<int> asked{0};
    CopyOptions opts;
    opts.Exists = [&](const base::Context&, const Entry& there, const Entry&) {
      asked++;
      EXPECT_EQ(there.Size, 1);
      return std::pair<Existing, bool>{"replace", false};
    };
    auto [p, err] = files.Upload(base::Background(), {t / "local/f"}, "/host", opts);
    end();
    (void)pair.hostConn->CloseWithError(0, "end");
    host.join();
    EXPECT_TRUE(err.Same(r.err)) << err.Message();
    EXPECT_EQ(asked.load(), r.asked);
    EXPECT_EQ(p.Files, r.files);
    EXPECT_EQ(problems, std::vector<std::string>(r.firstAnswers.size(), ""));
    ASSERT_EQ(asks.size(), r.firstAnswers.size());
    for (size_t i = 0; i < asks.size(); i++) {
      EXPECT_EQ(asks[i].op, "put");
      EXPECT_EQ(asks[i].mode, i == 0 ? "" : "replace");
    }
    if (r.err) {
      ASSERT_EQ(p.Failed.size(), 1u);
      EXPECT_TRUE(p.Failed[0].Err.Same(r.err));
    }
  }
}

// The host's side of the same: the whole transfer sequence right behind the request, in
// the stream before the host's first answer, into an empty folder, onto a part the host
// holds (emptied and filled from the start), onto an existing target without a mode (the
// refusal as always, the bytes sent meanwhile dropped with the stream) and to a host that
// has file access off.
TEST(FileService, AnUploadWhoseBytesComeWithItsRequest) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "in"));
  std::atomic<bool> allowed{true};
  extrasLink l(filesOnly([&] { return allowed.load(); }));
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  const std::string body = pattern(64 << 10, 'k');
  const int64_t modified = 1700000000123;
  Entry announced;
  announced.Size = int64_t(body.size());
  announced.Modified = modified;
  struct row {
    const char* what;
    std::string name;
    std::function<void()> before;
    std::string error;  // of the first answer
    int64_t offset;     // of the first answer
  };
  for (const auto& r : std::vector<row>{
           {"into an empty folder", "a", nullptr, "", 0},
           {"onto a part that holds other bytes", "b",
            [&] {
              ASSERT_FALSE(
                  base::fs::WriteFile(t / ("in/" + partName("b", announced)), "stale", 0600));
            },
            "", 5},
           {"onto an existing target", "c",
            [&] { ASSERT_FALSE(base::fs::WriteFile(t / "in/c", "old c")); }, "exists", 0},
           {"file access off", "d", [&] { allowed = false; }, "off", 0},
           {"again after all that", "e", [&] { allowed = true; }, "", 0},
       }) {
    SCOPED_TRACE(r.what);
    if (r.before) r.before();
    auto s = l.open({.op = "put",
                     .path = t / "in",
                     .rel = {r.name},
                     .size = int64_t(body.size()),
                     .modified = modified});
    ASSERT_TRUE(s);
    Entry e = announced;
    e.Name = r.name;
    fileAnswer first;
    first.file = e;
    ASSERT_FALSE(sayFile(*s, first));
    (void)s->Write(base::AsBytes(body));  // may meet the host's stop once it refused
    fileAnswer closing;
    auto d = base::Sha256(std::string_view(body));
    closing.sum.assign(d.begin(), d.end());
    (void)sayFile(*s, closing);
    auto [a, aerr] = hearAnswer(*s);
    EXPECT_EQ(a.error, r.error);
    if (!r.error.empty()) {
      if (r.error == "exists") {
        ASSERT_TRUE(a.found);
        EXPECT_EQ(a.found->Size, 5);
      }
      EXPECT_TRUE(testing::endsGracefully(*s));
      continue;
    }
    ASSERT_FALSE(aerr) << aerr.Message();
    EXPECT_EQ(a.offset, r.offset);
    auto [done, derr] = hearAnswer(*s);
    ASSERT_FALSE(derr) << derr.Message();
    EXPECT_EQ(done.path, r.name);
    EXPECT_EQ(base::fs::ReadFile(t / ("in/" + r.name)).value, body);
  }
  EXPECT_EQ(base::fs::ReadFile(t / "in/c").value, "old c");
  EXPECT_FALSE(base::fs::Exists(t / "in/d").value);
  EXPECT_FALSE(hasPart(t / "in"));
}

// A small upload with nothing to resume is named only once its bytes are on disk, and never
// shows a part file: what the folder holds at the moment of the flush is what it held before.
// A part left over is filled from the start and placed as before, "replace" goes by a part
// renamed over the target, "both" links the next free number, a failed flush leaves no name,
// and a file system without unnamed files takes the way of a part file.
TEST(FileService, ASmallUploadShowsNoPartAndIsNamedAfterItsFlush) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "in"));
  extrasLink l(filesOnly());
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  const std::string body = pattern(4096, 'q');
  const int64_t modified = 1700000000456;
  Entry announced;
  announced.Size = int64_t(body.size());
  announced.Modified = modified;
  struct row {
    const char* what;
    std::string name, mode;
    std::function<void()> before;
    bool unnamed;       // the file system has unnamed files
    bool failFlush;     // the flush of this file fails
    bool partAtFlush;   // a part file lies in the folder while the file is flushed
    std::string error;  // of the closing answer
    std::string placed;
  };
  auto write = [&](const std::string& name, const std::string& text) {
    return [&t, name, text] { ASSERT_FALSE(base::fs::WriteFile(t / ("in/" + name), text, 0600)); };
  };
  for (const auto& r : std::vector<row>{
           {"into an empty folder", "a", "", nullptr, true, false, false, "", "a"},
           {"onto a part left over", "b", "", write(partName("b", announced), "stale"), true,
            false, true, "", "b"},
           {"over a target, replacing", "c", "replace", write("c", "old c"), true, false, true,
            "", "c"},
           {"beside a target, numbered", "d.txt", "both", write("d.txt", "old d"), true, false,
            false, "", "d (2).txt"},
           {"with a failed flush", "e", "", nullptr, true, true, false, "failed", ""},
           {"without unnamed files", "f", "", nullptr, false, false, true, "", "f"},
           {"without unnamed files, numbered", "d.txt", "both", nullptr, false, false, true, "",
            "d (3).txt"},
       }) {
    SCOPED_TRACE(r.what);
    if (r.before) r.before();
    auto names = base::fs::ReadDirNames(t / "in").value;
    std::vector<std::string> atFlush;
    int flushes = 0;
    setUnnamedPartsForTesting(r.unnamed);
    setFlushHookForTesting([&](const std::string&) -> base::Error {
      flushes++;
      atFlush = base::fs::ReadDirNames(t / "in").value;
      return r.failFlush ? base::NewError("the disk went away") : base::Error();
    });
    auto s = l.open({.op = "put",
                     .path = t / "in",
                     .rel = {r.name},
                     .mode = r.mode,
                     .size = int64_t(body.size()),
                     .modified = modified});
    ASSERT_TRUE(s);
    Entry e = announced;
    e.Name = r.name;
    fileAnswer first;
    first.file = e;
    ASSERT_FALSE(sayFile(*s, first));
    ASSERT_FALSE(s->Write(base::AsBytes(body)).err);
    fileAnswer closing;
    auto d = base::Sha256(std::string_view(body));
    closing.sum.assign(d.begin(), d.end());
    ASSERT_FALSE(sayFile(*s, closing));
    auto [held, herr] = hearAnswer(*s);
    ASSERT_FALSE(herr) << herr.Message();
    EXPECT_EQ(held.error, "");
    auto [done, derr] = hearAnswer(*s);
    setFlushHookForTesting(nullptr);
    setUnnamedPartsForTesting(true);
    EXPECT_EQ(bool(derr), !r.error.empty()) << derr.Message();
    EXPECT_EQ(done.error, r.error);
    EXPECT_EQ(done.path, r.placed);
    EXPECT_EQ(flushes, 1);
    bool partSeen = false;
    for (const auto& n : atFlush) partSeen = partSeen || isPartName(n);
    EXPECT_EQ(partSeen, r.partAtFlush);
    if (!r.partAtFlush) {
      EXPECT_EQ(atFlush, names) << "a name was given before the flush";
    }
    auto after = base::fs::ReadDirNames(t / "in").value;
    if (r.placed.empty()) {
      EXPECT_EQ(after, names);
    } else {
      EXPECT_EQ(base::fs::ReadFile(t / ("in/" + r.placed)).value, body);
      auto fi = base::fs::Stat(t / ("in/" + r.placed)).value;
      EXPECT_EQ(fi.perm(), 0644u);
      EXPECT_EQ(fi.mtime_ns / 1000000, modified);
    }
    EXPECT_FALSE(hasPart(t / "in"));
  }
  EXPECT_EQ(base::fs::ReadFile(t / "in/d.txt").value, "old d");
}

// The session ends while small uploads wait for their flush: the accept loop returns once
// their tasks have ended, each file is either in place whole or not there at all, and no
// part name is left behind.
TEST(FileService, TheSessionEndsWhileSmallUploadsWaitForTheirFlush) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "in"));
  auto l = std::make_unique<extrasLink>(filesOnly());
  ASSERT_FALSE(l->pair.err) << l->pair.err.Message();
  const std::string body = pattern(3000, 'w');
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  setFlushHookForTesting([&](const std::string&) -> base::Error {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
    return {};
  });
  std::vector<std::shared_ptr<quic::Stream>> streams;
  const int uploads = 6;
  for (int i = 0; i < uploads; i++) {
    std::string name = "f" + std::to_string(i);
    auto s = l->open({.op = "put",
                      .path = t / "in",
                      .rel = {name},
                      .size = int64_t(body.size()),
                      .modified = 1700000000000});
    ASSERT_TRUE(s);
    gathering out;
    fileAnswer first;
    Entry e;
    e.Name = name;
    e.Size = int64_t(body.size());
    e.Modified = 1700000000000;
    first.file = e;
    ASSERT_FALSE(sayFile(out, first));
    out.bytes.insert(out.bytes.end(), body.begin(), body.end());
    fileAnswer closing;
    auto d = base::Sha256(std::string_view(body));
    closing.sum.assign(d.begin(), d.end());
    ASSERT_FALSE(sayFile(out, closing));
    ASSERT_FALSE(s->Write(out.bytes).err);
    (void)s->Close();
    streams.push_back(std::move(s));
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
  }
  l->cancel();  // the session ends while a flush is under way
  {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
  }
  cv.notify_all();
  l.reset();  // returns once the accept loop, its tasks and the stage have ended
  setFlushHookForTesting(nullptr);
  streams.clear();
  for (const auto& name : base::fs::ReadDirNames(t / "in").value) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isPartName(name));
    EXPECT_EQ(base::fs::ReadFile(t / ("in/" + name)).value, body);
  }
}

// Every lane takes the next item itself, but a file too large for a lane takes one of the six
// workers' places: seven large files never cross more than six at once, either way. Each
// request is held until a seventh is inside with it (or half a second has passed).
TEST(CopyJobs, LargeFilesTakeAtMostSixWorkerPlaces) {
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    tempFolder t;
    std::string from = upload ? "local" : "host", to = upload ? "host" : "local";
    ASSERT_FALSE(base::fs::MkdirAll(t / (from + "/big")));
    ASSERT_FALSE(base::fs::MkdirAll(t / to));
    for (int i = 0; i < 7; i++) {
      ASSERT_FALSE(
          base::fs::WriteFile(t / (from + "/big/f" + std::to_string(i)), pattern((300 << 10) + i)));
    }
    overlap seen;
    seen.enough = 7;
    seen.passFirst = upload ? 0 : 1;  // the download's listing
    extrasLink l(filesOnly(seen.func()));
    ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
    auto [p, err] = upload
                        ? l.files.Upload(base::Background(), {t / "local/big"}, t / "host", {})
                        : l.files.Download(base::Background(), {t / "host/big"}, t / "local", {});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(p.Files, 7);
    EXPECT_EQ(seen.most.load(), 6);
    EXPECT_EQ(snapshot(t / (to + "/big")), snapshot(t / (from + "/big")));
  }
}

TEST(CopyJobs, ConflictAnswers) {
  tempFolder t;
  std::string src = t / "host/d";
  ASSERT_FALSE(base::fs::MkdirAll(src));
  for (auto n : {"a.txt", "b.txt", "c.txt"}) ASSERT_FALSE(base::fs::WriteFile(src + "/" + n, n));
  auto prepare = [&](const std::string& into) {
    (void)base::fs::RemoveAll(into);
    ASSERT_FALSE(base::fs::MkdirAll(into + "/d/c.txt"));  // a folder where a file comes
    ASSERT_FALSE(base::fs::WriteFile(into + "/d/a.txt", "old a"));
    ASSERT_FALSE(base::fs::WriteFile(into + "/d/b.txt", "old b"));
  };
  extrasLink l(filesOnly());
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  struct row {
    const char* what;
    std::function<std::pair<Existing, bool>(const Entry& there)> answer;  // none: no Exists
    int asked, files, skipped;
    std::map<std::string, std::string> after;  // file contents below into/d
  };
  std::vector<row> rows = {
      {"replace for all, then a folder asks again and replace there is skip",
       [](const Entry& there) {
         return std::pair<Existing, bool>{"replace", !there.Dir};
       },
       2,
       2,
       1,
       {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}}},
      {"skip each",
       [](const Entry&) {
         return std::pair<Existing, bool>{"skip", false};
       },
       3,
       0,
       3,
       {{"a.txt", "old a"}, {"b.txt", "old b"}}},
      {"both for all",
       [](const Entry&) {
         return std::pair<Existing, bool>{"both", true};
       },
       1,
       3,
       0,
       {{"a.txt", "old a"},
        {"a (2).txt", "a.txt"},
        {"b (2).txt", "b.txt"},
        {"c (2).txt", "c.txt"}}},
      {"an empty answer is skip",
       [](const Entry&) {
         return std::pair<Existing, bool>{"", true};
       },
       1,
       0,
       3,
       {{"a.txt", "old a"}}},
      {"no question: keep both", nullptr, 0, 3, 0, {{"a (2).txt", "a.txt"}, {"a.txt", "old a"}}},
  };
  for (bool upload : {false, true}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(upload ? "upload: " : "download: ") + r.what);
      std::string into = upload ? t / "host/into" : t / "local";
      prepare(into);
      std::atomic<int> asked{0};
      CopyOptions opts;
      if (r.answer) {
        opts.Exists = [&](const base::Context&, const Entry& there, const Entry& incoming) {
          asked++;
          EXPECT_EQ(there.Name, incoming.Name);
          return r.answer(there);
        };
      }
      auto [p, err] = upload ? l.files.Upload(base::Background(), {src}, into, opts)
                             : l.files.Download(base::Background(), {src}, into, opts);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(asked.load(), r.asked);
      EXPECT_EQ(p.Files, r.files);
      EXPECT_EQ(p.Skipped, r.skipped);
      EXPECT_TRUE(p.Failed.empty());
      EXPECT_EQ(p.Bytes, p.AllBytes);
      for (const auto& [name, body] : r.after) {
        EXPECT_EQ(base::fs::ReadFile(into + "/d/" + name).value, body) << name;
      }
      EXPECT_TRUE(base::fs::Stat(into + "/d/c.txt").value.is_dir());
      EXPECT_FALSE(hasPart(into));
    }
  }
}

TEST(CopyJobs, ACutConnectionKeepsThePartAndTheNextJobResumes) {
  tempFolder t;
  std::string data = pattern(48 << 20);
  ASSERT_FALSE(base::fs::MkdirAll(t / "host"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "local"));
  ASSERT_FALSE(base::fs::WriteFile(t / "host/big.bin", data));
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    std::string from = upload ? t / "local/big.bin" : t / "host/big.bin";
    std::string into = upload ? t / "host/in" : t / "local/in";
    ASSERT_FALSE(base::fs::MkdirAll(into));
    int64_t firstRun = 0;
    {
      extrasLink l(filesOnly());
      ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
      CopyOptions opts;
      opts.Progress = [&](const CopyProgress& p) { firstRun = p.Bytes; };
      // The cut comes once the receiver's part holds a third of the file. Progress reports
      // come a tenth of a second apart, and a fast copy may be done before the first of them.
      std::atomic<bool> over{false};
      std::thread cutter([&] {
        while (!over) {
          for (const auto& n : base::fs::ReadDirNames(into).value) {
            auto fi = base::fs::Lstat(into + "/" + n);
            if (isPartName(n) && !fi.err && int64_t(fi.value.size) >= (16 << 20)) {
              (void)l.pair.hostConn->CloseWithError(0, "end");
              return;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      auto [p, err] = upload ? l.files.Upload(base::Background(), {from}, into, opts)
                             : l.files.Download(base::Background(), {from}, into, opts);
      over = true;
      cutter.join();
      EXPECT_TRUE(err.Same(ErrSessionEnded)) << err.Message();
    }
    ASSERT_TRUE(testing::eventually([&] { return hasPart(into); }));
    extrasLink l(filesOnly());
    ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
    int64_t resumedFrom = -1;
    CopyOptions opts;
    opts.Progress = [&](const CopyProgress& p) {
      if (resumedFrom < 0 && p.Bytes > 0) resumedFrom = p.Bytes;
    };
    auto [p, err] = upload ? l.files.Upload(base::Background(), {from}, into, opts)
                           : l.files.Download(base::Background(), {from}, into, opts);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(p.Files, 1);
    EXPECT_GE(resumedFrom, 8 << 20);  // the first report already counts the bytes held
    EXPECT_EQ(base::fs::ReadFile(into + "/big.bin").value, data);  // the digest proved them
    EXPECT_FALSE(hasPart(into));
    if (!upload) {
      ASSERT_FALSE(base::fs::Rename(into + "/big.bin", t / "local/big.bin"));
    }
  }
}

TEST(CopyJobs, CancellingDeletesThePartsInFlight) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "host"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "local"));
  ASSERT_FALSE(base::fs::WriteFile(t / "host/big.bin", pattern(48 << 20)));
  ASSERT_FALSE(base::fs::WriteFile(t / "local/up.bin", pattern(48 << 20)));
  extrasLink l(filesOnly());
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    CopyOptions opts;
    opts.Progress = [&](const CopyProgress& p) {
      if (p.Bytes > (8 << 20)) cancel();
    };
    auto [p, err] = upload ? l.files.Upload(ctx, {t / "local/up.bin"}, t / "host", opts)
                           : l.files.Download(ctx, {t / "host/big.bin"}, t / "local", opts);
    EXPECT_TRUE(err.Same(base::ErrCanceled)) << err.Message();
    EXPECT_TRUE(p.Failed.empty());  // cut off by the stop: not listed
    std::string dir = upload ? t / "host" : t / "local";
    ASSERT_TRUE(testing::eventually([&] { return !hasPart(dir); }, 10s));
  }
}

TEST(CopyJobs, AHostFileThatKeepsChangingFailsAfterThreeRequests) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "host"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "local"));
  std::string path = t / "host/moving.txt";
  ASSERT_FALSE(base::fs::WriteFile(path, "v"));
  overlap o;
  int grow = 1;
  o.each = [&] {
    // Every request after the listing finds the file longer than the viewer expects.
    if (o.calls.load() > 1) {
      ASSERT_FALSE(base::fs::WriteFile(path, std::string(++grow, 'v')));
    }
  };
  extrasLink l(filesOnly(o.func()));
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto [p, err] = l.files.Download(base::Background(), {path}, t / "local", CopyOptions{});
  EXPECT_FALSE(err);
  ASSERT_EQ(p.Failed.size(), 1u);
  EXPECT_TRUE(p.Failed[0].Err.Same(ErrChanged));
  EXPECT_EQ(o.calls.load(), 4);  // the tree and three requests for the file
  EXPECT_FALSE(hasPart(t / "local"));
  // A file that changed once is fetched as it is now.
  o.each = [&] {
    if (o.calls.load() == 6) {
      ASSERT_FALSE(base::fs::WriteFile(path, "changed once"));
    }
  };
  auto [q, qerr] = l.files.Download(base::Background(), {path}, t / "local", CopyOptions{});
  EXPECT_FALSE(qerr);
  EXPECT_EQ(q.Files, 1);
  EXPECT_EQ(base::fs::ReadFile(t / "local/moving.txt").value, "changed once");
}

TEST(CopyJobs, AFullDiskStopsTheJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "host"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "small"));
  if (::mount("tmpfs", (t / "small").c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "tmpfs: " << strerror(errno);
  }
  struct unmount {
    std::string p;
    ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } um{t / "small"};
  for (int i = 0; i < 12; i++) {
    ASSERT_FALSE(base::fs::WriteFile(t / ("host/f" + std::to_string(i)), pattern(700 << 10)));
  }
  extrasLink l(filesOnly());
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto [p, err] = l.files.Download(base::Background(), {t / "host"}, t / "small", CopyOptions{});
  EXPECT_TRUE(err.Same(ErrNoSpace)) << err.Message();
  ASSERT_FALSE(p.Failed.empty());
  EXPECT_TRUE(p.Failed[0].Err.Same(ErrNoSpace));
  EXPECT_LT(p.Files + int(p.Failed.size()), 12);  // the rest was never handed out
}

// Received files are placed off their workers: the job still returns only once every file is
// placed, and a file whose placing fails counts as that file's failure alone.
TEST(CopyJobs, PlacingLaterFailsOnlyItsOwnFile) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "host/in"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "local"));
  for (int i = 0; i < 30; i++) {
    ASSERT_FALSE(base::fs::WriteFile(t / ("host/in/f" + std::to_string(i)), pattern(4096 + i)));
  }
  std::atomic<int> placed{0};
  setPlacingHookForTesting([&](const std::string& target) {
    placed++;
    // Someone takes the name of f7 just before it is placed.
    if (target == t / "local/in/f7") (void)base::fs::MkdirAll(target);
  });
  extrasLink l(filesOnly());
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto [p, err] = l.files.Download(base::Background(), {t / "host/in"}, t / "local", CopyOptions{});
  setPlacingHookForTesting(nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(placed.load(), 30);
  EXPECT_EQ(p.Files, 29);
  ASSERT_EQ(p.Failed.size(), 1u);
  EXPECT_EQ(p.Failed[0].Name, "in/f7");
  EXPECT_TRUE(p.Failed[0].Err.Same(ErrExists)) << p.Failed[0].Err.Message();
  EXPECT_EQ(p.Bytes, p.AllBytes);
  for (int i = 0; i < 30; i++) {
    if (i == 7) continue;
    std::string name = "in/f" + std::to_string(i);
    EXPECT_EQ(base::fs::ReadFile(t / ("local/" + name)).value, pattern(4096 + i)) << name;
  }
  EXPECT_TRUE(base::fs::Stat(t / "local/in/f7").value.is_dir());
}

// Many received files are under way at once, both ways: still no file gets its name before
// its own flush to disk succeeded, and a flush that fails fails that file alone, which is not
// placed. The files are small (several at once on each worker) and one is large (on its
// worker itself).
TEST(CopyJobs, NoFileIsPlacedBeforeItsFlushAndAFailedFlushFailsOnlyItsFile) {
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    tempFolder t;
    std::string from = download ? "host" : "local", to = download ? "local" : "host";
    ASSERT_FALSE(base::fs::MkdirAll(t / (from + "/in")));
    ASSERT_FALSE(base::fs::MkdirAll(t / to));
    constexpr int count = 60;
    auto size = [](int i) { return i == 33 ? size_t(1 << 20) : size_t(100 + i); };
    for (int i = 0; i < count; i++) {
      ASSERT_FALSE(base::fs::WriteFile(t / (from + "/in/f" + std::to_string(i)), pattern(size(i))));
    }
    std::mutex mu;
    std::set<std::string> flushed;
    std::vector<std::string> early;
    std::string failing = t / (to + "/in/f7");
    setFlushHookForTesting([&](const std::string& target) -> base::Error {
      if (target == failing) return base::NewError("the disk went away");
      std::lock_guard<std::mutex> l(mu);
      flushed.insert(target);
      return {};
    });
    setPlacingHookForTesting([&](const std::string& target) {
      std::lock_guard<std::mutex> l(mu);
      if (!flushed.count(target)) early.push_back(target);
    });
    extrasLink l(filesOnly());
    ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
    auto [p, err] = download ? l.files.Download(base::Background(), {t / "host/in"}, t / "local",
                                                CopyOptions{})
                             : l.files.Upload(base::Background(), {t / "local/in"}, t / "host",
                                              CopyOptions{});
    setFlushHookForTesting(nullptr);
    setPlacingHookForTesting(nullptr);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(early.empty()) << early.front();
    EXPECT_EQ(flushed.size(), size_t(count - 1));
    EXPECT_EQ(p.Files, count - 1);
    ASSERT_EQ(p.Failed.size(), 1u);
    EXPECT_EQ(p.Failed[0].Name, "in/f7");
    EXPECT_TRUE(p.Failed[0].Err.Same(ErrFailed)) << p.Failed[0].Err.Message();
    EXPECT_EQ(base::fs::Lstat(failing).err.Errno(), ENOENT) << "f7 was placed";
    for (int i = 0; i < count; i++) {
      if (i == 7) continue;
      std::string name = "in/f" + std::to_string(i);
      EXPECT_EQ(base::fs::ReadFile(t / (to + "/" + name)).value, pattern(size(i))) << name;
    }
    // The viewer deletes the part of a file it could not place; the host's small file never
    // had one.
    EXPECT_FALSE(hasPart(t / to));
  }
}

// A download keeps the folders its files go into open for the whole job. What others do to
// them meanwhile still counts: a file saved into a folder the job made is kept (its item fails
// as existing), and a folder replaced by a link fails the files still to be placed in it as
// changed, with nothing written where the link points.
TEST(CopyJobs, FoldersKeptOpenForAJobStillSeeWhatChangesInThem) {
  tempFolder t;
  constexpr int count = 12;
  for (const char* sub : {"made", "swapped"}) {
    ASSERT_FALSE(base::fs::MkdirAll(t / ("host/top/" + std::string(sub))));
    for (int i = 0; i < count; i++) {
      ASSERT_FALSE(base::fs::WriteFile(
          t / ("host/top/" + std::string(sub) + "/f" + std::to_string(i)), pattern(500 + i)));
    }
  }
  ASSERT_FALSE(base::fs::MkdirAll(t / "local"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "outside"));
  std::string saved = t / "local/top/made/f5", swapped = t / "local/top/swapped";
  std::mutex mu;
  bool swappedOnce = false;
  setFlushHookForTesting([&](const std::string& target) -> base::Error {
    std::lock_guard<std::mutex> l(mu);
    if (target == saved) (void)base::fs::WriteFile(saved, "saved meanwhile");
    if (target.rfind(swapped + "/", 0) == 0 && !swappedOnce) {
      swappedOnce = true;
      EXPECT_EQ(::rename(swapped.c_str(), (t / "local/moved").c_str()), 0);
      EXPECT_EQ(::symlink((t / "outside").c_str(), swapped.c_str()), 0);
    }
    return {};
  });
  extrasLink l(filesOnly());
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto [p, err] = l.files.Download(base::Background(), {t / "host/top"}, t / "local", {});
  setFlushHookForTesting(nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(base::fs::ReadFile(saved).value, "saved meanwhile");
  EXPECT_TRUE(base::fs::ReadDirNames(t / "outside").value.empty());
  int changed = 0;
  for (const auto& f : p.Failed) {
    if (f.Name == "top/made/f5") {
      EXPECT_TRUE(f.Err.Same(ErrExists)) << f.Err.Message();
    } else {
      EXPECT_EQ(f.Name.rfind("top/swapped/", 0), 0u) << f.Name;
      EXPECT_TRUE(f.Err.Same(ErrChanged)) << f.Name << ": " << f.Err.Message();
      changed++;
    }
  }
  EXPECT_GE(changed, 1);  // at least the file whose flush swapped the folder
  // Every other file is in place: in the job's own folder, or in the swapped folder where it
  // went before the swap.
  EXPECT_EQ(p.Files + int(p.Failed.size()), 2 * count);
  for (int i = 0; i < count; i++) {
    std::string name = "f" + std::to_string(i);
    if (i == 5) continue;
    EXPECT_EQ(base::fs::ReadFile(t / ("local/top/made/" + name)).value, pattern(500 + i));
  }
  EXPECT_EQ(int(base::fs::ReadDirNames(t / "local/moved").value.size()) + changed, count);
  EXPECT_FALSE(hasPart(t / "local/top/made"));
  EXPECT_FALSE(hasPart(t / "local/moved"));
}
// Uploads that cannot finish take their part files with them: a disk that fills while the
// bytes arrive, an announced size that does not fit, a viewer that stops sending; and a viewer
// cannot plant a name of the part-file form.
TEST(FileService, FailedUploadsLeaveNoPartFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "small"));
  if (::mount("tmpfs", (t / "small").c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "tmpfs: " << strerror(errno);
  }
  struct unmount {
    std::string p;
    ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } um{t / "small"};
  auto access = std::make_shared<FileAccess>();
  access->PutIdle = 300ms;
  Extras ex;
  ex.Files = access;
  extrasLink l(ex);
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  auto firstAnswer = [](quic::Stream& s, int64_t size) {
    Entry e;
    e.Name = "f";
    e.Size = size;
    fileAnswer first;
    first.file = e;
    return sayFile(s, first);
  };
  const std::string chunk = pattern(64 << 10);
  const int64_t spaceCode = int64_t(firstProblemCode) + 5, failedCode = int64_t(firstProblemCode) + 7;

  // The disk fills up meanwhile: the part goes with the refusal (space).
  {
    auto s = l.open({.op = "put", .path = t / "small", .rel = {"big"}, .size = 1536 << 10});
    ASSERT_TRUE(s);
    ASSERT_FALSE(hearAnswer(*s).err);
    ASSERT_FALSE(base::fs::WriteFile(t / "small/filler", pattern(1 << 20)));
    ASSERT_FALSE(firstAnswer(*s, 1536 << 10));
    for (int i = 0; i < 24; i++) {
      if (s->Write(base::AsBytes(chunk)).err) break;
    }
    EXPECT_EQ(testing::resetCode(*s), spaceCode);
    EXPECT_FALSE(hasPart(t / "small"));
    ASSERT_FALSE(base::fs::Remove(t / "small/filler"));
  }
  // More than the disk holds is refused before anything is written.
  {
    auto s = l.open({.op = "put", .path = t / "small", .rel = {"huge"}, .size = 20 << 20});
    ASSERT_TRUE(s);
    EXPECT_EQ(hearAnswer(*s).value.error, "space");
    EXPECT_FALSE(hasPart(t / "small"));
  }
  // A viewer that stops sending midway: the host gives up after the idle time.
  {
    auto s = l.open({.op = "put", .path = t / "small", .rel = {"slow"}, .size = 1 << 20});
    ASSERT_TRUE(s);
    ASSERT_FALSE(hearAnswer(*s).err);
    ASSERT_FALSE(firstAnswer(*s, 1 << 20));
    ASSERT_FALSE(s->Write(base::AsBytes(chunk)).err);
    EXPECT_EQ(testing::resetCode(*s), failedCode);
    EXPECT_TRUE(testing::eventually([&] { return !hasPart(t / "small"); }, 5s));
  }
  // Names of the part-file form, from a viewer.
  const std::string partLike = partName("x", Entry{});
  ASSERT_TRUE(isPartName(partLike));
  {
    auto s = l.open({.op = "put", .path = t / "small", .rel = {partLike}, .size = 3});
    ASSERT_TRUE(s);
    EXPECT_EQ(hearAnswer(*s).value.error, "name");
  }
  ASSERT_FALSE(base::fs::WriteFile(t / "small/plain", "x"));
  EXPECT_TRUE(l.files.Rename(base::Background(), t / "small/plain", partLike).Same(ErrBadName));
  EXPECT_TRUE(l.files.MakeFolder(base::Background(), t / "small", partLike).Same(ErrBadName));
  {
    auto s = l.open({.op = "folder", .path = t / "small", .rel = {"d", partLike}});
    ASSERT_TRUE(s);
    EXPECT_EQ(hearAnswer(*s).value.error, "name");
  }
  EXPECT_EQ(base::fs::ReadDirNames(t / "small").value, std::vector<std::string>{"plain"});
}

// A hostile host answers listings (and trees) with what its answer pages hold; the client
// refuses them, and its memory stays bounded while it does.
TEST(FileClient, ListingBombsFailWithoutFillingMemory) {
  struct bomb {
    std::string name, op;
    int pages;
    std::function<fileAnswer()> page;
  };
  auto deep = [] {
    fileAnswer a;
    Entry e;
    e.Name = "a";
    e.Path.assign(200000, "a");  // about 800 KB of JSON in one page
    a.entries.push_back(e);
    return a;
  };
  auto wide = [] {
    fileAnswer a;
    Entry e;
    e.Name = std::string(250, 'n');  // usable names, one page just below 1 MiB
    a.entries.assign(3800, e);
    return a;
  };
  auto longName = [] {
    fileAnswer a;
    Entry e;
    e.Name = std::string(256, 'n');
    a.entries.push_back(e);
    return a;
  };
  auto longComponent = [] {
    fileAnswer a;
    Entry e;
    e.Name = "a";
    e.Path = {std::string(256, 'c'), "a"};
    a.entries.push_back(e);
    return a;
  };
  for (const auto& b : std::vector<bomb>{
           {"200,000 components a page", "list", 80, deep},
           {"200,000 components a page", "tree", 80, deep},
           {"70 MiB of usable entries", "list", 72, wide},
           {"a name of 256 bytes", "list", 1, longName},
           {"a component of 256 bytes", "tree", 1, longComponent},
       }) {
    SCOPED_TRACE(b.name + " (" + b.op + ")");
    testing::quicPair pair;
    ASSERT_FALSE(pair.err) << pair.err.Message();
    auto [live, end] = base::WithCancel(base::Background());
    Files files(peer{live, pair.viewerConn, newFilePacer(pair.viewerConn)});
    std::thread host([&] {
      auto [s, err] = pair.hostConn->AcceptStream(live);
      if (err) return;
      fileAsk ask;
      if (hearFile(*s, ask)) return;
      fileAnswer page = b.page();
      page.path = "/bomb";
      for (int i = 0; i < b.pages; i++) {
        page.more = i + 1 < b.pages;
        if (sayFile(*s, page)) return;  // the client gave up
      }
      (void)s->Close();
    });
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = quic::testutil::procStatusKB(getpid(), "VmHWM");
    base::Error err;
    if (b.op == "list") {
      err = files.List(base::Background(), "/bomb").err;
    } else {
      Entry top;
      std::vector<Entry> entries;
      err = files.tree(base::Background(), "/bomb", top, entries);
    }
    long grew = quic::testutil::procStatusKB(getpid(), "VmHWM") - before;
    end();
    (void)pair.hostConn->CloseWithError(0, "end");
    host.join();
    EXPECT_TRUE(base::Is(err, ErrInvalidDesktopData)) << err.Message();
    RecordProperty(b.name + " (" + b.op + "), peak growth KiB", int(grew));
    if (!testsupport::kSanitized) {
      EXPECT_LT(grew, 200 << 10) << "KiB";
    }
  }
}

TEST(FileService, ConfinesUploadsToTheTargetFolder) {
  tempFolder t;
  ASSERT_FALSE(base::fs::MkdirAll(t / "target"));
  ASSERT_FALSE(base::fs::MkdirAll(t / "outside"));
  extrasLink l(filesOnly());
  ASSERT_FALSE(l.pair.err) << l.pair.err.Message();
  struct row {
    std::vector<std::string> rel;
    std::string word, path;  // the refusal, or the final name
  };
  for (const auto& r : std::vector<row>{{{"..", "x"}, "name", ""},
                                        {{"."}, "name", ""},
                                        {{}, "name", ""},
                                        {{"a/b"}, "", "a_b"},
                                        {{"../outside/x"}, "", ".._outside_x"},
                                        {{std::string("n\0l", 3)}, "", "n_l"}}) {
    auto s = l.open({.op = "put", .path = t / "target", .rel = r.rel, .size = 3});
    auto [a, err] = hearAnswer(*s);
    if (!r.word.empty()) {
      EXPECT_EQ(a.error, r.word);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    Entry e;
    e.Name = "x";
    e.Size = 3;
    fileAnswer first;
    first.file = e;
    ASSERT_FALSE(sayFile(*s, first));
    ASSERT_FALSE(s->Write(base::AsBytes("abc")).err);
    fileAnswer closing;
    auto d = base::Sha256(std::string_view("abc"));
    closing.sum.assign(d.begin(), d.end());
    ASSERT_FALSE(sayFile(*s, closing));
    auto [done, derr] = hearAnswer(*s);
    ASSERT_FALSE(derr) << derr.Message();
    EXPECT_EQ(done.path, r.path);
  }
  // A folder of the target replaced by a link while the upload runs.
  auto s = l.open({.op = "put", .path = t / "target", .rel = {"sub", "f"}, .size = 3});
  ASSERT_FALSE(hearAnswer(*s).err);
  ASSERT_EQ(::rename((t / "target/sub").c_str(), (t / "sub-moved").c_str()), 0);
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "target/sub").c_str()), 0);
  Entry e;
  e.Size = 3;
  fileAnswer first;
  first.file = e;
  ASSERT_FALSE(sayFile(*s, first));
  ASSERT_FALSE(s->Write(base::AsBytes("abc")).err);
  fileAnswer closing;
  auto d = base::Sha256(std::string_view("abc"));
  closing.sum.assign(d.begin(), d.end());
  ASSERT_FALSE(sayFile(*s, closing));
  auto [a, err] = hearAnswer(*s);
  EXPECT_EQ(a.error, "changed");  // the folder changed; no file of that name exists
  EXPECT_TRUE(base::fs::ReadDirNames(t / "outside").value.empty());
}

}  // namespace
}  // namespace attended
