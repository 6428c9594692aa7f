/*
 * Runs the trash and the folder lookup against temporary directories, steering both through XDG
 * environment variables. Each test sets its variable before calling the code, then checks the
 * resulting files or the returned list.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "platform/trash.h"

namespace platform {
namespace {

std::string tempDir() {
  // mkdtemp writes the final name into its argument, so this must be a writable array.
  char t[] = "/tmp/trash-test-XXXXXX";
  return mkdtemp(t);
}

TEST(Trash, MovesIntoTheTrashOfTheDataHome) {
  std::string d = tempDir();
  // This comes before the first trashing because GLib reads the variable once and then keeps the
  // data folder for the life of the process.
  setenv("XDG_DATA_HOME", (d + "/data").c_str(), 1);
  ASSERT_FALSE(base::fs::MkdirAll(d + "/data"));
  ASSERT_FALSE(base::fs::WriteFile(d + "/report.txt", "kept"));
  ASSERT_FALSE(base::fs::MkdirAll(d + "/folder/inner"));
  auto trash = NewTrash();
  EXPECT_TRUE(trash->MoveToTrash(d + "/report.txt"));
  EXPECT_TRUE(trash->MoveToTrash(d + "/folder"));
  EXPECT_FALSE(trash->MoveToTrash(d + "/missing"));
  EXPECT_FALSE(base::fs::Exists(d + "/report.txt").value);
  EXPECT_EQ(base::fs::ReadFile(d + "/data/Trash/files/report.txt").value, "kept");
  EXPECT_TRUE(base::fs::Exists(d + "/data/Trash/info/report.txt.trashinfo").value);
  EXPECT_TRUE(base::fs::Exists(d + "/data/Trash/files/folder/inner").value);
  (void)base::fs::RemoveAll(d);
}

TEST(UserFolders, ReadsTheXdgUserDirectories) {
  std::string d = tempDir();
  setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
  ASSERT_FALSE(base::fs::MkdirAll(d + "/config"));
  ASSERT_FALSE(base::fs::WriteFile(d + "/config/user-dirs.dirs",
                                   "# written by xdg-user-dirs-update\n"
                                   "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                   "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"
                                   "XDG_VIDEOS_DIR=\"/srv/films\"\n"
                                   "XDG_MUSIC_DIR=\"$HOME/My\\ Music\"\n"));
  auto got = UserFolders("/home/ana");
  // Downloads is absent because "$HOME/" resolves to home itself. Documents and pictures are not
  // in the file, so they get their defaults.
  std::vector<std::pair<std::string, std::string>> want = {
      {"desktop", "/home/ana/Schreibtisch"}, {"documents", "/home/ana/Documents"},
      {"pictures", "/home/ana/Pictures"},    {"movies", "/srv/films"},
      {"music", "/home/ana/My Music"},
  };
  EXPECT_EQ(got, want);
  setenv("XDG_CONFIG_HOME", (d + "/none").c_str(), 1);
  // This folder has no user-dirs.dirs, so all six kinds appear with default names, and movies is
  // at index 4 after desktop, documents, downloads and pictures.
  EXPECT_EQ(UserFolders("/home/ana").size(), 6u);
  EXPECT_EQ(UserFolders("/home/ana")[4],
            (std::pair<std::string, std::string>{"movies", "/home/ana/Videos"}));
  (void)base::fs::RemoveAll(d);
}

}  // namespace
}  // namespace platform
