/*
 * Checks loading, saving and clean-up of the settings files against a real folder under /tmp. The
 * fixture points VAVOZIRADAD_PROFILE_DIR at a new folder, so the functions under test find their
 * paths as they do in use and the real settings are left alone. The helpers read, write and
 * inspect files without the code under test, so that its results are compared with what is on the
 * disk.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "client/internal/config/config.h"

namespace config {
namespace {

namespace stdfs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes in place, without a temporary file or rename, so a test can plant damaged or empty
// content.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// The mask drops the file type from st_mode and keeps the permission and set-id bits, so the
// result compares directly with 0600.
mode_t permOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A fresh profile folder (not yet created) for each test.
class FilesTest : public ::testing::Test {
 protected:
  // The profile lies two levels below the new root and is not created, so a first save has to make
  // both folders. The fixed umask makes the expected 0755 independent of the shell that runs the
  // test.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be an array and not a
    // string literal.
    char tmpl[] = "/tmp/config-files-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    profile_ = root_ + "/cfg/com.orvu.zeduvor.preview";
    const char* v = std::getenv("VAVOZIRADAD_PROFILE_DIR");
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
    setenv("VAVOZIRADAD_PROFILE_DIR", profile_.c_str(), 1);
    oldMask_ = ::umask(022);
  }
  // The umask and the variable belong to the whole process, so both are put back for later tests.
  // A variable that was unset is unset again, not set to an empty text.
  void TearDown() override {
    ::umask(oldMask_);
    if (saved_) {
      setenv("VAVOZIRADAD_PROFILE_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("VAVOZIRADAD_PROFILE_DIR");
    }
    stdfs::remove_all(root_);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(profile_)) out.push_back(e.path().filename());
    // directory_iterator gives names in no fixed order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_, profile_;
  std::optional<std::string> saved_;
  mode_t oldMask_ = 0;
};

// What a kill in the middle of a whole-file write leaves (a hidden temporary holding the
// session token) goes at the next start; nothing else in the folder does.
TEST_F(FilesTest, StaleTemporariesAreRemovedAtStart) {
  stdfs::create_directories(profile_);
  Desktop d;
  d.Token = "token-1";
  ASSERT_FALSE(SaveDesktop(d));
  // Moves the file's change time back from its present value, since the clean-up judges age by
  // that time alone.
  auto age = [&](const std::string& name, int seconds) {
    auto t = stdfs::last_write_time(profile_ + "/" + name);
    stdfs::last_write_time(profile_ + "/" + name, t - std::chrono::seconds(seconds));
  };
  struct row {
    std::string name;
    int oldBy;  // seconds
    bool removed;
  };
  // The first row has ten digits, the most that are accepted after a prefix. The rows that stay
  // fail one condition apiece: too young, letters after the digits, no digits at all, a foreign
  // file name, no leading dot.
  const std::vector<row> rows = {
      {".desktop.json-3141592653", 3600, true},
      {".agent.json-17", 120, true},
      {".desktop-lan-2718", 120, true},
      {".meeting-1", 120, true},
      {".peer-99", 120, true},
      {".desktop.json-42", 0, false},       // being written right now, perhaps elsewhere
      {".desktop.json-12ab", 3600, false},  // not a temporary of ours
      {".desktop.json-", 3600, false},
      {".other.json-123", 3600, false},
      {"notes-123", 3600, false},
  };
  for (const auto& r : rows) {
    writeText(profile_ + "/" + r.name, "{\"token\":\"token-0\"}");
    // Must follow writeText, which sets the change time to now.
    if (r.oldBy) age(r.name, r.oldBy);
  }
  stdfs::create_directory(profile_ + "/.peer-5");  // a folder of that form stays
  age(".peer-5", 3600);
  // The target is a regular file, but the clean-up looks at the link itself with Lstat and so
  // skips it.
  ASSERT_EQ(::symlink("desktop.json", (profile_ + "/.peer-6").c_str()), 0);
  // Five is the number of rows marked as removed; the folder and the link do not count.
  EXPECT_EQ(RemoveStaleTemporaries(), 5);
  for (const auto& r : rows) {
    EXPECT_EQ(stdfs::exists(profile_ + "/" + r.name), !r.removed) << r.name;
  }
  EXPECT_TRUE(stdfs::is_directory(profile_ + "/.peer-5"));
  EXPECT_TRUE(stdfs::is_symlink(profile_ + "/.peer-6"));
  // The settings file shares its name with a temporary's prefix but lacks the dot and the digits,
  // so the session must survive.
  EXPECT_EQ(LoadDesktop().value.Token, "token-1");
}

TEST_F(FilesTest, DesktopSaveAndLoad) {
  // Missing: an empty record and no error.
  auto [empty, err0] = LoadDesktop();
  EXPECT_FALSE(err0);
  EXPECT_EQ(empty, Desktop{});

  Desktop d;
  d.Email = "ana@example.com";
  d.Token = "secret-token";
  d.DeviceID = "123456789012";
  d.DeviceFingerprints = {{"k", "v"}};
  ASSERT_FALSE(SaveDesktop(d));
  EXPECT_EQ(readAll(DesktopPath()), EncodeDesktop(d));
  // The token is in this file, so a new one is readable by its owner alone, while the folders
  // above it get 0755.
  EXPECT_EQ(permOf(DesktopPath()), 0600u);
  EXPECT_EQ(permOf(profile_), 0755u);
  EXPECT_EQ(permOf(root_ + "/cfg"), 0755u);

  auto [back, err] = LoadDesktop();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back, d);

  // Saving again replaces the file whole, keeps an existing mode and leaves no temporary file.
  ASSERT_EQ(::chmod(DesktopPath().c_str(), 0640), 0);
  d.Token = "";
  // Each save replaces the file by a new one, so the old mode has to be read first and handed on.
  // The second save shows that 0640 also outlasts a replacement.
  ASSERT_FALSE(SaveDesktop(d));
  ASSERT_FALSE(SaveDesktop(d));
  EXPECT_EQ(readAll(DesktopPath()), EncodeDesktop(d));
  EXPECT_EQ(permOf(DesktopPath()), 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"desktop.json"});
}

// An empty file is damage and gives an error, while a missing one does not.
TEST_F(FilesTest, DamagedDesktopGivesEmptyRecord) {
  stdfs::create_directories(profile_);
  for (const char* text : {"", "{\"email\":", "{\"email\":7}", "[1]"}) {
    writeText(DesktopPath(), text);
    auto [d, err] = LoadDesktop();
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(d, Desktop{}) << text;
  }
  // A folder where the file should be is a read error, reported with the empty record.
  stdfs::remove(DesktopPath());
  stdfs::create_directories(DesktopPath());
  auto [d, err] = LoadDesktop();
  EXPECT_TRUE(err);
  EXPECT_EQ(d, Desktop{});
  // Saving fails as well, because a file cannot be renamed over a folder.
  EXPECT_TRUE(SaveDesktop(Desktop{}));
}

// Unlike the desktop record, a missing agent.json is reported as ErrNotExist, so a caller can tell
// it from an empty record.
TEST_F(FilesTest, AgentRecord) {
  EXPECT_FALSE(AgentConfigExists());
  auto [none, err0] = LoadAgent();
  EXPECT_TRUE(base::Is(err0, base::ErrNotExist));

  Agent a{Version(), "123456789012", "Desk <1>", DefaultRelayURL()};
  ASSERT_FALSE(SaveAgent(a));
  EXPECT_EQ(AgentPath(), profile_ + "/agent.json");
  EXPECT_EQ(readAll(AgentPath()), EncodeAgent(a));
  EXPECT_EQ(permOf(AgentPath()), 0600u);
  EXPECT_TRUE(AgentConfigExists());
  auto [back, err] = LoadAgent();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back, a);

  // An empty file exists on the disk but counts as no configuration, because AgentConfigExists
  // also asks for a size above 0. LoadAgent then fails in decoding, not in reading.
  writeText(AgentPath(), "");
  EXPECT_FALSE(AgentConfigExists());
  auto [bad, err2] = LoadAgent();
  EXPECT_TRUE(err2);
  EXPECT_EQ(bad, Agent{});
}

}  // namespace
}  // namespace config
