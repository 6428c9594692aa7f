/*
 * Checks the request counting of the fake permissions, the installing of a backend, and how a
 * computer name is read from a machine-info file or replaced by the host name. The file cases work
 * in the test's temporary directory.
 */
#include "platform/fake/permissions.h"
#include "platform/permissions.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PermissionsTest, FakeSendsOneScreenRequestWhilePending) {
  FakePermissions p;
  EXPECT_TRUE(p.RequestScreen());
  EXPECT_TRUE(p.RequestScreen());
  EXPECT_EQ(p.screenRequests.load(), 1);
  p.ResolveScreen(true);
  EXPECT_TRUE(p.ScreenGranted());
  p.RequestScreen();
  EXPECT_EQ(p.screenRequests.load(), 1);  // granted: nothing more to ask
}

TEST(PermissionsTest, InstalledBackendIsUsed) {
  FakePermissions p;
  p.SetName("Ada's desk");
  SetPermissions(&p);
  EXPECT_EQ(SystemPermissions().ComputerName(), "Ada's desk");
  // The backend is a local object, so it has to be uninstalled before p goes out of scope.
  SetPermissions(nullptr);
  EXPECT_NE(&SystemPermissions(), static_cast<Permissions*>(&p));
}

TEST(ComputerNameTest, PrettyHostname) {
  // The cases cover both quote styles, an escaped space, a commented line that must not match, and
  // an unclosed quote whose text is still kept.
  struct tc {
    const char* text;
    const char* want;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Lennart's Laptop\"\nICON_NAME=computer\n", "Lennart's Laptop"},
      {"PRETTY_HOSTNAME='Büro 2'\n", "Büro 2"},
      {"PRETTY_HOSTNAME=plain\\ name\n", "plain name"},
      {"# PRETTY_HOSTNAME=commented\nCHASSIS=desktop\n", ""},
      {"PRETTY_HOSTNAME=\"unterminated\n", "unterminated"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyHostnameFrom(c.text), c.want) << c.text;
}

TEST(ComputerNameTest, FallsBackToTheHostName) {
  std::string missing = ::testing::TempDir() + "/no-machine-info";
  // A file left by an earlier run would hide the fallback.
  std::remove(missing.c_str());
  std::string name = linuxComputerName(missing);
  EXPECT_FALSE(name.empty());

  std::string file = ::testing::TempDir() + "/machine-info";
  // The temporary stream is destroyed at the end of the statement, which closes the file before it
  // is read.
  std::ofstream(file) << "PRETTY_HOSTNAME=\"Front desk\"\n";
  EXPECT_EQ(linuxComputerName(file), "Front desk");
  std::ofstream(file) << "PRETTY_HOSTNAME=" << std::string(256, 'x') << "\n";
  // A name of 256 characters gives an empty result, neither a shortened name nor the host name.
  EXPECT_EQ(linuxComputerName(file), "");
}

}  // namespace
}  // namespace platform
