#include <string>

#include "agent/terminal/terminal.h"
#include "gtest/gtest.h"

namespace terminal {

void PrintTo(const Run& r, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(r.Text) << ", cells " << r.Cells << ", fg " << std::hex
      << r.Fg << ", bg " << r.Bg << std::dec << ", style " << int(r.Style) << "}";
}
void PrintTo(const Piece& p, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(p.Text) << ", col " << p.Col << ", cells " << p.Cells
      << "}";
}

namespace {

terminal::Run run(std::string text, int cells, int fg = -1, int bg = -1, Style style = 0) {
  terminal::Run r;
  r.Text = std::move(text);
  r.Cells = cells;
  r.Fg = fg;
  r.Bg = bg;
  r.Style = style;
  return r;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override { screen = Screen::New(20, 5, nullptr, nullptr); }
  void out(std::string_view s) { (void)screen->Write(base::AsBytes(s)); }
  std::vector<terminal::Run> firstRow(std::string_view output) {
    screen = Screen::New(20, 5, nullptr, nullptr);
    out(output);
    return screen->View().Lines[0];
  }
  std::unique_ptr<Screen> screen;
};

constexpr int red = 0xE5534B, blue = 0x4C9BF5;

TEST_F(ViewTest, RunsAndTrimming) {
  struct {
    const char* output;
    std::vector<terminal::Run> want;
  } cases[] = {
      // Red letters, then default spaces to the end: those are trimmed away.
      {"\x1b[31mab\x1b[m", {run("ab", 2, red)}},
      {"", {}},
      {"hi there", {run("hi there", 8)}},
      // Spaces with a background colour, underlined or struck spaces are kept.
      {"ab\x1b[44m   \x1b[m", {run("ab", 2), run("   ", 3, -1, blue)}},
      {"ab\x1b[4m  \x1b[m", {run("ab", 2), run("  ", 2, -1, -1, StyleUnderline)}},
      {"ab\x1b[9m  \x1b[m", {run("ab", 2), run("  ", 2, -1, -1, StyleStrike)}},
      // Only the last run is trimmed: the red spaces stay once the default cells are gone.
      {"a   \x1b[31mb  \x1b[m", {run("a   ", 4), run("b  ", 3, red)}},
      // A background set for the rest of the line by an erase colours the blank cells.
      {"\x1b[44mx\x1b[K", {run(std::string("x") + std::string(19, ' '), 20, -1, blue)}},
      // A wide character covers two columns as one character.
      {"\xe4\xb8\xad|", {run("\xe4\xb8\xad|", 3)}},
      {"e\xcc\x81!", {run("e\xcc\x81!", 2)}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(firstRow(c.output), c.want) << ::testing::PrintToString(c.output);
  }
}

TEST_F(ViewTest, Looks) {
  struct {
    const char* sgr;
    int fg, bg;
    Style style;
  } cases[] = {
      {"31", red, -1, 0},
      {"91", 0xFF7B72, -1, 0},
      {"37;40", 0xC8D1DB, 0x1D2733, 0},
      {"97;100", 0xFFFFFF, 0x66727F, 0},
      {"38;5;4", blue, -1, 0},
      {"38;5;16", 0x000000, -1, 0},
      {"38;5;21", 0x0000FF, -1, 0},
      {"38;5;196", 0xFF0000, -1, 0},
      {"38;5;110", 0x87AFD7, -1, 0},
      {"38;5;232", 0x080808, -1, 0},
      {"38;5;255", 0xEEEEEE, -1, 0},
      {"38;2;1;2;3;48;2;250;128;0", 0x010203, 0xFA8000, 0},
      {"1;31;39", -1, -1, StyleBold},
      {"1", -1, -1, StyleBold},
      {"2", -1, -1, StyleFaint},
      {"1;2", -1, -1, StyleBold | StyleFaint},
      {"2;22", -1, -1, 0},
      {"3", -1, -1, StyleItalic},
      {"4", -1, -1, StyleUnderline},
      {"4:3", -1, -1, StyleUnderline},
      {"21", -1, -1, StyleUnderline},
      {"9", -1, -1, StyleStrike},
      {"5", -1, -1, 0},  // blink has no look
      // Reverse video: on default colours the stand-ins, else the colours swapped.
      {"7", DefaultBackground, DefaultForeground, 0},
      {"7;31", DefaultBackground, red, 0},
      {"7;31;44", blue, red, 0},
      // Conceal: text in the background's colour.
      {"8", DefaultBackground, -1, 0},
      {"8;31;44", blue, blue, 0},
      {"8;7", DefaultForeground, DefaultForeground, 0},
      {"8;28;31", red, -1, 0},
  };
  for (auto& c : cases) {
    auto runs = firstRow(std::string("\x1b[") + c.sgr + "mx");
    ASSERT_EQ(runs.size(), 1u) << c.sgr;
    EXPECT_EQ(runs[0], run("x", 1, c.fg, c.bg, c.style)) << "SGR " << c.sgr;
  }
}

TEST_F(ViewTest, AttributesLiveOnInTheScrollBack) {
  out("\x1b[2;31mfaint\x1b[m \x1b[8mhidden\x1b[m \x1b[7mrev\x1b[m\r\n");
  for (int i = 0; i < 6; ++i) out("x\r\n");
  screen->Scroll(100);
  View v = screen->View();
  ASSERT_EQ(v.Top, 0);
  std::vector<terminal::Run> want = {run("faint", 5, red, -1, StyleFaint), run(" ", 1),
                                     run("hidden", 6, DefaultBackground), run(" ", 1),
                                     run("rev", 3, DefaultBackground, DefaultForeground)};
  EXPECT_EQ(v.Lines[0], want);
}

TEST_F(ViewTest, ScrolledBackView) {
  for (int i = 1; i <= 10; ++i) out("line " + std::to_string(i) + "\r\n");
  out("$ ");
  View v = screen->View();
  // 11 rows written into 5: 6 in the scroll-back, the prompt on the last row.
  EXPECT_EQ(v.Past, 6);
  EXPECT_EQ(v.Top, 6);
  EXPECT_EQ(v.Cursor, (Point{2, 4}));
  EXPECT_TRUE(v.CursorOn);

  screen->Scroll(3);
  v = screen->View();
  EXPECT_EQ(v.Back, 3);
  EXPECT_EQ(v.Top, 3);
  EXPECT_EQ(v.Lines[0], std::vector<terminal::Run>{run("line 4", 6)});
  EXPECT_EQ(v.Cursor, (Point{2, 7}));
  EXPECT_FALSE(v.CursorOn);  // below the view

  // Scrolled back less than the cursor's distance to the bottom, it stays in view.
  out("\x1b[H");
  screen->Scroll(-2);
  v = screen->View();
  EXPECT_EQ(v.Cursor, (Point{0, 1}));
  EXPECT_TRUE(v.CursorOn);

  out("\x1b[?25l");
  EXPECT_FALSE(screen->View().CursorOn);
}

TEST_F(ViewTest, CursorInThePendingWrapPosition) {
  out(std::string(20, 'x'));
  View v = screen->View();
  EXPECT_EQ(v.Cursor, (Point{19, 0}));
  out("y");
  EXPECT_EQ(screen->View().Cursor, (Point{1, 1}));
}

TEST_F(ViewTest, Text) {
  out("first line\r\nsecond  \xe4\xb8\xad\xe6\x96\x87 end\r\nthird");
  struct {
    Point from, to;
    std::string want;
  } cases[] = {
      {{0, 0}, {4, 0}, "first"},
      {{6, 0}, {2, 1}, "line\nsec"},
      {{2, 1}, {6, 0}, "line\nsec"},  // end first
      {{-5, 0}, {4, 0}, "first"},     // a negative start column starts at 0
      {{0, 1}, {19, 1}, "second  \xe4\xb8\xad\xe6\x96\x87 end"},
      {{8, 1}, {11, 1}, "\xe4\xb8\xad\xe6\x96\x87"},
      {{9, 1}, {9, 1}, ""},             // the second half of a wide character: a space, trimmed
      {{0, 2}, {19, 99}, "third\n\n"},  // stops at the last line
      {{0, -3}, {3, 0}, "firs"},
      {{15, 0}, {19, 0}, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(screen->Text(c.from, c.to), c.want)
        << "(" << c.from.X << "," << c.from.Y << ") to (" << c.to.X << "," << c.to.Y << ")";
  }
}

TEST_F(ViewTest, TextIncludesTheScrollBack) {
  for (int i = 1; i <= 7; ++i) out("line " + std::to_string(i) + "\r\n");
  out("$ ");
  // 8 rows in 5: three lines in the scroll-back.
  EXPECT_EQ(screen->Text(Point{0, 2}, Point{19, 3}), "line 3\nline 4");
  EXPECT_EQ(screen->All(), "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\n$");
}

TEST_F(ViewTest, AllOfAPromptAlone) {
  out("user@host:~$ ");
  EXPECT_EQ(screen->All(), "user@host:~$");
  out("\x1b[?1049h\x1b[Hfull screen");
  EXPECT_EQ(screen->All(), "full screen");
}

TEST_F(ViewTest, TitleAndAlternateScreen) {
  for (int i = 0; i < 10; ++i) out("x\r\n");
  out("\x1b]0;vi notes.txt\x07\x1b[?1049h");
  View v = screen->View();
  EXPECT_EQ(v.Title, "vi notes.txt");
  EXPECT_EQ(v.Past, 0);
  EXPECT_EQ(v.Top, 0);
  out("\x1b[?1049l");
  EXPECT_EQ(screen->View().Past, 6);
}

TEST(Pieces, Table) {
  struct {
    terminal::Run r;
    std::vector<Piece> want;
  } cases[] = {
      // Latin, Greek, Cyrillic, punctuation, box drawing: one cell each, one piece.
      {run("abc \xce\xb1\xd0\xb6 \xe2\x80\x94\xe2\x94\x80\xe2\x94\x82\xe2\x96\x88", 11),
       {{"abc \xce\xb1\xd0\xb6 \xe2\x80\x94\xe2\x94\x80\xe2\x94\x82\xe2\x96\x88", 0, 11}}},
      // A CJK ideograph of two cells between two letters.
      {run("a\xe4\xb8\xad"
           "b",
           4),
       {{"a", 0, 1}, {"\xe4\xb8\xad", 1, 2}, {"b", 3, 1}}},
      // An emoji of two cells.
      {run("\xf0\x9f\x98\x80", 2), {{"\xf0\x9f\x98\x80", 0, 2}}},
      // An arrow, one cell, stands alone.
      {run("a\xe2\x86\x92"
           "b",
           3),
       {{"a", 0, 1}, {"\xe2\x86\x92", 1, 1}, {"b", 2, 1}}},
      // A wide-range character that takes one cell (no columns owed).
      {run("\xe4\xb8\xad"
           "a",
           2),
       {{"\xe4\xb8\xad", 0, 1}, {"a", 1, 1}}},
      // Two ideographs in a row.
      {run("\xe4\xb8\xad\xe6\x96\x87", 4), {{"\xe4\xb8\xad", 0, 2}, {"\xe6\x96\x87", 2, 2}}},
      // A combining mark made by hand (not by the screen) is a character of its own.
      {run("e\xcc\x81", 2), {{"e", 0, 1}, {"\xcc\x81", 1, 1}}},
      {run("", 0), {{"", 0, 0}}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.r.Pieces(), c.want) << ::testing::PrintToString(c.r.Text);
  }
}

TEST_F(ViewTest, PiecesOfScreenRuns) {
  struct {
    const char* output;
    std::vector<Piece> want;
  } cases[] = {
      {"a\xe4\xb8\xad"
       "b",
       {{"a", 0, 1}, {"\xe4\xb8\xad", 1, 2}, {"b", 3, 1}}},
      {"\xf0\x9f\x98\x80!", {{"\xf0\x9f\x98\x80", 0, 2}, {"!", 2, 1}}},
      // Combining marks share their character's cell: drawn with it, no column of their own.
      {"e\xcc\x81x", {{"e\xcc\x81x", 0, 2}}},
      {"\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\x82"
       "a",
       {{"\xe0\xa4\xb9", 0, 1}, {"\xe0\xa4\xbf\xe0\xa4\x82", 1, 1}, {"a", 2, 1}}},
  };
  for (auto& c : cases) {
    auto runs = firstRow(c.output);
    ASSERT_EQ(runs.size(), 1u) << c.output;
    EXPECT_EQ(runs[0].Pieces(), c.want) << ::testing::PrintToString(c.output);
  }
}

}  // namespace
}  // namespace terminal
