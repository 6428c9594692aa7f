/*
 * Checks the name and character lookups on tables of samples, chosen mostly at the edges of their
 * ranges and among near misses. Each row prints its name or character code on failure.
 */
#include <gtest/gtest.h>

#include "agent/internal/input/input.h"

namespace input {
namespace {

TEST(Keys, NamesAndUsages) {
  struct {
    // A usage of -1 stands for a name that KeyUsage does not know.
    const char* name;
    int usage;
  } cases[] = {{"return", 40},    {"enter", 40},  {"esc", 41},
               {"backspace", 42}, {"delete", 76}, {"forward_delete", 76},
               {"f1", 58},        {"f12", 69},    {"menu", 101},
               {"win", 227},      {"up", 82},     {"f13", -1},
               {"Return", -1},    {"", -1}};
  for (auto c : cases) {
    auto u = KeyUsage(c.name);
    EXPECT_EQ(u ? int(*u) : -1, c.usage) << c.name;
  }
  EXPECT_EQ(UsageMods(228), modControl);
  EXPECT_EQ(UsageMods(229), modShift);
  EXPECT_EQ(UsageMods(230), modOption);
  EXPECT_EQ(UsageMods(231), modCommand);
  EXPECT_EQ(UsageMods(4), 0);
  // The second "shift" changes nothing and "hyper" is ignored, so the result is 1 | 2 | 8 = 11.
  EXPECT_EQ(ModsOf({"shift", "control", "meta", "shift", "hyper"}),
            modShift | modControl | modCommand);
  EXPECT_EQ(ButtonOf("middle"), 2);
  EXPECT_EQ(ButtonOf("left"), 0);
  EXPECT_EQ(ButtonOf("x"), 0);
}

TEST(Keys, AnsiFallback) {
  // '!' has a key on a US keyboard but only with shift, and the fallback table covers shift for
  // letters alone, so ok is false.
  struct {
    char32_t c;
    int usage, mods;
    bool ok;
  } cases[] = {{'a', 4, 0, true},  {'z', 29, 0, true}, {'A', 4, 1, true},  {'1', 30, 0, true},
               {'0', 39, 0, true}, {' ', 44, 0, true}, {'-', 45, 0, true}, {'\\', 49, 0, true},
               {';', 51, 0, true}, {'/', 56, 0, true}, {'!', 0, 0, false}, {U'é', 0, 0, false}};
  for (auto c : cases) {
    auto k = ansiKey(c.c);
    EXPECT_EQ(k.ok, c.ok) << uint32_t(c.c);
    EXPECT_EQ(k.usage, c.usage) << uint32_t(c.c);
    EXPECT_EQ(k.mods, c.mods) << uint32_t(c.c);
  }
}

}  // namespace
}  // namespace input
