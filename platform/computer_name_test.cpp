/*
 * Checks the naming rule on fixed names, then through a fake source, and last on the machine the
 * test runs on. Only that last test depends on the system, so it checks limits and not an exact
 * name.
 */
#include "platform/computer_name.h"
#include "platform/fake/computer_name.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DeviceName, FromComputerOrHostName) {
  struct row {
    const char* computer;
    const char* host;
    const char* want;
  };
  // The ".example.org" row shows that an unlisted suffix stays, and "--a--" that dashes at the
  // ends vanish as trimmed blanks.
  const row rows[] = {
      {"Ana’s Laptop", "ana-laptop.local", "Ana’s Laptop"},
      {"", "ana-laptop.local", "ana laptop"},
      {"", "studio-mac.LAN", "studio mac"},
      {"", "box.home", "box"},
      {"", "build-01.example.org", "build 01.example.org"},
      {"  \t ", "x-y", "x y"},
      {" a \t\n b ", "h", "a b"},
      {"bell\x07name", "h", "bellname"},
      {"", "", ""},
      {"", "--a--", "a"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(MakeDeviceName(r.computer, r.host), r.want) << r.computer << " / " << r.host;
  }
  FakeComputerNames fake("", "desk-top.local");
  EXPECT_EQ(DeviceName(fake), "desk top");
}

TEST(DeviceName, CutTo64Characters) {
  std::string ascii(100, 'a');
  EXPECT_EQ(MakeDeviceName(ascii, ""), std::string(64, 'a'));
  std::string wide;
  // Each "é" takes two bytes, so 128 bytes must remain: the limit counts characters, not bytes.
  for (int i = 0; i < 70; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 64; ++i) want += "é";
  EXPECT_EQ(MakeDeviceName(wide, ""), want);
  // A blank at the cut is not left dangling.
  std::string spaced = std::string(63, 'b') + " cd";
  EXPECT_EQ(MakeDeviceName(spaced, ""), std::string(63, 'b'));
}

TEST(DeviceName, SystemAnswersSomething) {
  auto names = NewComputerNames();
  // A build machine always has a host name; the device name is never longer than 64 characters.
  EXPECT_FALSE(names->HostName().empty());
  // size() counts bytes, and a UTF-8 character has at most four, hence 256.
  EXPECT_LE(DeviceName().size(), 64u * 4);
}

}  // namespace
}  // namespace platform
