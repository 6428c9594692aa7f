/*
 * Runs the ID parser and display form over fixed tables, and loading and changing against real
 * files below a fresh folder in /tmp. The fixture's profile folder does not exist at first, so a
 * first Load has to create the path as well. Tests compare the ID file byte for byte and then list
 * the folder, where a leftover temporary file would show under another name. Cases that need
 * another user or several processes fork; the child reports by exit code or pipe and leaves with
 * _exit, which skips the fixture's teardown.
 */
#include "agent/attended/deviceid/deviceid.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace deviceid {
namespace {

class DeviceIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/deviceid-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    profile_ = root_ + "/profile/nested";
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::string idPath() const { return profile_ + "/desktop-lan.id"; }
  // Makes the folder first, because ofstream does not. The stream is a temporary, so the content
  // is flushed and the file closed before the function returns.
  void writeFile(const std::string& content) {
    std::system(("mkdir -p '" + profile_ + "'").c_str());
    std::ofstream(idPath(), std::ios::binary) << content;
  }
  // A missing file reads as "", which differs from every valid ID line.
  std::string readFile() const {
    std::ifstream f(idPath(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Names in the profile folder other than the ID file.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> out;
    DIR* d = opendir(profile_.c_str());
    // A missing folder counts as holding no strays.
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "desktop-lan.id") out.push_back(n);
    }
    closedir(d);
    return out;
  }

  std::string root_, profile_;
};

// Blanks and dashes are dropped anywhere, but other white space only at the ends, so a tab between
// digits fails. The Arabic digit takes two bytes: eleven digits and two bytes make 13, and the
// length check rejects them.
TEST(Parse, AcceptsAndRejects) {
  struct {
    const char* text;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"123456789012", "123456789012"},
      {"123 456 789 012", "123456789012"},
      {"123-456-789-012", "123456789012"},
      {"  \t123 456-789012\n ", "123456789012"},
      {"\u00a0123456789012\u3000", "123456789012"},
      {"1-2-3-4-5-6-7-8-9-0-1-2", "123456789012"},
      {"012345678901", nullptr},
      {"12345678901", nullptr},
      {"1234567890123", nullptr},
      {"12345a789012", nullptr},
      {"123\t456789012", nullptr},
      {"123.456.789.012", nullptr},
      {"12345678901\u0663", nullptr},  // a non-ASCII digit
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    auto [id, err] = Parse(c.text);
    if (c.want) {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(id, c.want) << c.text;
    } else {
      EXPECT_TRUE(base::Is(err, ErrInvalidDesktopID)) << c.text;
      // Beside an error the value must be empty, not the digits gathered so far.
      EXPECT_EQ(id, "") << c.text;
    }
  }
}

TEST(Display, Groups) {
  EXPECT_EQ(Display("123456789012"), "123 456 789 012");
  EXPECT_EQ(Display(""), "");
  EXPECT_EQ(Display("12345"), "");
}

TEST_F(DeviceIDTest, FirstLoadCreatesThenKeeps) {
  auto [id, err] = Load(profile_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(id.size(), 12u);
  EXPECT_NE(id[0], '0');
  EXPECT_EQ(readFile(), id + "\n");

  // 0600 and 0700 hold owner bits only, so a usual umask such as 022 does not alter them; the mask
  // 0777 drops the file type.
  struct stat st;
  ASSERT_EQ(stat(idPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(profile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto [again, err2] = Load(profile_);
  EXPECT_FALSE(err2);
  EXPECT_EQ(again, id);
  EXPECT_TRUE(strayFiles().empty());
}

// The first five contents parse to a valid ID but are not exactly that ID and one line feed; the
// last fails in Parse for its leading 0.
TEST_F(DeviceIDTest, InvalidFileIsReportedAndKept) {
  for (const char* content : {"123 456 789 012\n", "123456789012", "123456789012\r\n",
                              "123456789012\n\n", " 123456789012\n", "012345678901\n"}) {
    writeFile(content);
    auto [id, err] = Load(profile_);
    EXPECT_TRUE(base::Is(err, ErrInvalidDesktopID)) << content;
    EXPECT_EQ(readFile(), content) << "the file stays as it was";
  }
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(DeviceIDTest, Change) {
  auto [id, err] = Load(profile_);
  ASSERT_FALSE(err);

  auto [stale, staleErr] = Change(profile_, "999999999999");
  EXPECT_TRUE(base::Is(staleErr, ErrChangedElsewhere));
  EXPECT_EQ(readFile(), id + "\n");

  // The IDs differ by rule, not by luck: save draws again while the candidate equals the current
  // ID.
  auto [fresh, cerr] = Change(profile_, id);
  ASSERT_FALSE(cerr) << cerr.Message();
  EXPECT_NE(fresh, id);
  EXPECT_FALSE(Parse(fresh).err);
  EXPECT_EQ(readFile(), fresh + "\n");
  EXPECT_TRUE(strayFiles().empty());

  writeFile("garbage");
  EXPECT_TRUE(base::Is(Change(profile_, fresh).err, ErrChangedElsewhere))
      << "an invalid file holds the empty ID";
}

// Only an invalid file is treated as an empty ID; a missing one ends Change before it writes
// anything.
TEST_F(DeviceIDTest, ChangeWithoutFileIsAFileSystemError) {
  auto [id, err] = Change(profile_, "123456789012");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
}

// Mode 0500 lets the folder be entered and listed but not written, so the ID reads as missing and
// creating it then fails.
TEST_F(DeviceIDTest, UnwritableFolderLeavesNothing) {
  ASSERT_EQ(std::system(("mkdir -p '" + profile_ + "' && chmod 0500 '" + profile_ + "'").c_str()),
            0);
  // Root writes into read-only folders: as root, the load runs in a child that has handed the
  // folders to an unprivileged user and become that user.
  constexpr uid_t nobody = 65534;
  bool root = geteuid() == 0;
  if (root) {
    // mkdtemp makes the root folder with mode 0700, so the other user could not even reach the
    // profile unless the parents are handed over too.
    for (const std::string& dir : {root_, root_ + "/profile", profile_}) {
      ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0) << dir;
    }
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: after setuid the process no longer has the right to change its groups.
    if (root && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
      _exit(2);
    }
    // The exit code is inverted: 0 means that Load failed, as wanted.
    _exit(Load(profile_).err ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "could not become an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the load must fail in a read-only folder";
  ASSERT_EQ(std::system(("chmod 0700 '" + profile_ + "'").c_str()), 0);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(DeviceIDTest, FailedLinkLeavesNothing) {
  // A dangling symbolic link reads as missing, then blocks the link: Load fails with the
  // file-system error and removes its temporary file.
  std::system(
      ("mkdir -p '" + profile_ + "' && ln -s '" + root_ + "/nowhere' '" + idPath() + "'").c_str());
  auto [id, err] = Load(profile_);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_EQ(id, "");
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(DeviceIDTest, RacingProcessesAgreeOnOneID) {
  constexpr int kProcs = 8;
  int fds[kProcs][2];
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      // Each child keeps just the write end of its own pipe.
      close(fds[i][0]);
      auto [id, err] = Load(profile_);
      std::string out = err ? "error: " + err.Message() : id;
      (void)!write(fds[i][1], out.data(), out.size());
      _exit(0);
    }
    // Closed before the next fork, so later children do not inherit it and the read below sees end
    // of file even if this child dies without writing.
    close(fds[i][1]);
  }
  std::set<std::string> ids;
  for (int i = 0; i < kProcs; ++i) {
    char buf[256];
    // An ID is 12 bytes sent in one write, so a single read gets it whole. A silent child adds ""
    // to the set and breaks the count.
    ssize_t n = read(fds[i][0], buf, sizeof buf);
    close(fds[i][0]);
    ids.insert(std::string(buf, n > 0 ? size_t(n) : 0));
    int status;
    waitpid(pids[i], &status, 0);
  }
  // One element means that all eight agree. Eight equal error texts would pass here too; the
  // comparison with the file rules that out.
  ASSERT_EQ(ids.size(), 1u) << *ids.begin() << " / " << *ids.rbegin();
  EXPECT_EQ(readFile(), *ids.begin() + "\n");
  EXPECT_TRUE(strayFiles().empty());
}

}  // namespace
}  // namespace deviceid
