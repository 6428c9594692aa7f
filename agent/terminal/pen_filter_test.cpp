#include "agent/terminal/pen_filter.h"

#include "gtest/gtest.h"

namespace terminal {
namespace {

std::string feed(penFilter& f, std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) f.Feed(p, out);
  return out;
}

TEST(PenFilter, CarriesFaintAndConcealAsTheFont) {
  struct {
    std::vector<std::string_view> in;
    std::string want;
  } cases[] = {
      {{"plain text\r\n"}, "plain text\r\n"},
      {{"\x1b[2mdim"}, "\x1b[11mdim"},
      {{"\x1b[1;2;31m"}, "\x1b[1;31;11m"},
      {{"\x1b[8m", "\x1b[2m"}, "\x1b[12m\x1b[13m"},
      {{"\x1b[2;8m", "\x1b[28m", "\x1b[22m"}, "\x1b[13m\x1b[11m\x1b[22;10m"},
      // A reset clears both; so does a full or a soft reset.
      {{"\x1b[2m", "\x1b[0m", "\x1b[8m"}, "\x1b[11m\x1b[0m\x1b[12m"},
      {{"\x1b[2m", "\x1b[m", "\x1b[8m"}, "\x1b[11m\x1b[m\x1b[12m"},
      {{"\x1b[2m",
        "\x1b"
        "c",
        "\x1b[8m"},
       "\x1b[11m\x1b"
       "c\x1b[12m"},
      {{"\x1b[8m", "\x1b[!p", "\x1b[2m"}, "\x1b[12m\x1b[!p\x1b[11m"},
      {{"\x1b[0;2m"}, "\x1b[0;11m"},
      {{"\x1b[;8m"}, "\x1b[;12m"},
      // The remote program's own fonts are dropped.
      {{"\x1b[12m"}, "\x1b[10m"},
      {{"\x1b[2m", "\x1b[4;15m"}, "\x1b[11m\x1b[4;11m"},
      // Arguments of extended colours are no attributes.
      {{"\x1b[38;2;2;8;2m"}, "\x1b[38;2;2;8;2m"},
      {{"\x1b[48;5;8;2m"}, "\x1b[48;5;8;11m"},
      {{"\x1b[38:2::2:8:2m"}, "\x1b[38:2::2:8:2m"},
      // Not SGR: private, with intermediates, other finals.
      {{"\x1b[?2m", "\x1b[2 m", "\x1b[2J", "\x1b[8;2H"}, "\x1b[?2m\x1b[2 m\x1b[2J\x1b[8;2H"},
      // Split anywhere.
      {{"\x1b", "[", "2", "m", "x"}, "\x1b[11mx"},
      {{"a\x1b", "[2", ";8mb"}, "a\x1b[13mb"},
      // Strings pass unchanged, to BEL or ST.
      {{"\x1b]0;title 2m\x07", "\x1b[2m"}, "\x1b]0;title 2m\x07\x1b[11m"},
      {{"\x1bP", "q8m", "\x1b\\", "\x1b[8m"}, "\x1bPq8m\x1b\\\x1b[12m"},
      // Controls inside a sequence are carried out where they are.
      {{"\x1b[2;\n8m"}, "\n\x1b[13m"},
      // A broken sequence goes on unchanged.
      {{"\x1b[2\x1b[8m"}, "\x1b[2\x1b[12m"},
      {{"\x1b[2\x18x"}, "\x1b[2\x18x"},
      {{"\xe2\x94\x80\x1b(0q"}, "\xe2\x94\x80\x1b(0q"},
  };
  for (auto& c : cases) {
    penFilter f;
    std::string out;
    for (auto p : c.in) f.Feed(p, out);
    EXPECT_EQ(out, c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(PenFilter, VeryLongParameterListsPassUnchanged) {
  penFilter f;
  std::string seq = "\x1b[" + std::string(300, '2') + "m";
  EXPECT_EQ(feed(f, {seq, "\x1b[2m"}), seq + "\x1b[11m");
}

}  // namespace
}  // namespace terminal
