#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "agent/terminal/terminal.h"
#include "gtest/gtest.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;

// A screen whose outgoing bytes and change calls are recorded.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { make(80, 24); }

  void make(int cols, int rows) {
    screen.reset();
    sent.clear();
    changes = 0;
    screen = Screen::New(
        cols, rows,
        [this](base::ByteView b) {
          std::lock_guard<std::mutex> l(mu);
          sent.append(base::AsString(b));
          ++sends;
          cv.notify_all();
        },
        [this] { ++changes; });
  }

  void out(std::string_view s) { (void)screen->Write(base::AsBytes(s)); }

  // Everything sent so far (and not taken before), once the screen has answered a status
  // query written after it: the answer marks the end.
  std::string taken() {
    out("\x1b[5n");
    const std::string mark = "\x1b[0n";
    std::unique_lock<std::mutex> l(mu);
    bool seen = cv.wait_for(l, 5s, [&] { return sent.find(mark) != std::string::npos; });
    EXPECT_TRUE(seen) << "no answer to the status query";
    std::string s = sent.substr(0, sent.find(mark));
    sent.erase(0, sent.find(mark) + mark.size());
    return s;
  }

  // n numbered lines: "line 1" to "line n".
  void lines(int n, int from = 1) {
    std::string s;
    for (int i = from; i < from + n; ++i) s += "line " + std::to_string(i) + "\r\n";
    out(s);
  }

  std::string row(const View& v, int r) {
    std::string s;
    for (const auto& run : v.Lines[size_t(r)]) s += run.Text;
    return s;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string sent;
  int sends = 0;
  std::atomic<int> changes{0};
  std::unique_ptr<Screen> screen;  // last: it goes first, with its thread
};

TEST_F(ScreenTest, SizesAreClamped) {
  make(1, 0);
  View v = screen->View();
  EXPECT_EQ(v.Cols, 2);
  EXPECT_EQ(v.Rows, 1);
  EXPECT_FALSE(screen->Resize(1, 0));
  EXPECT_FALSE(screen->Resize(2, 1));
  EXPECT_TRUE(screen->Resize(0, 3));
  v = screen->View();
  EXPECT_EQ(v.Cols, 2);
  EXPECT_EQ(v.Rows, 3);
  EXPECT_TRUE(screen->Resize(100000, 100000));
  v = screen->View();
  EXPECT_EQ(v.Cols, 1000);
  EXPECT_EQ(v.Rows, 500);
}

TEST_F(ScreenTest, ResizeToTheSameSizeKeepsTheScrollBackPosition) {
  lines(100);
  screen->Scroll(10);
  EXPECT_FALSE(screen->Resize(80, 24));
  EXPECT_EQ(screen->View().Back, 10);
  EXPECT_TRUE(screen->Resize(100, 30));
  View v = screen->View();
  EXPECT_EQ(v.Back, 0);
  EXPECT_EQ(v.Cols, 100);
  EXPECT_EQ(v.Rows, 30);
}

TEST_F(ScreenTest, Keys) {
  struct {
    const char* name;
    Mods mods;
    std::optional<std::string> want;  // nothing: refused
  } cases[] = {
      {"a", ModCtrl, "\x01"},
      {"A", ModCtrl, "\x01"},
      {"c", ModCtrl | ModShift, "\x03"},
      {"A", ModShift, "A"},
      {"a", 0, "a"},
      {"x", ModAlt, "\x1bx"},
      {"X", ModAlt | ModShift, "\x1bX"},
      {"\xc3\xa9", 0, "\xc3\xa9"},
      {"\xe4\xb8\xad", 0, "\xe4\xb8\xad"},
      {"ab", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"\x01", 0, std::nullopt},
      {"\n", 0, std::nullopt},
      {"\xef\xbf\xbd", 0, std::nullopt},
      {"\xff", 0, std::nullopt},
      {"\xc3", 0, std::nullopt},
      {"enter", 0, "\r"},
      {"tab", 0, "\t"},
      {"tab", ModShift, "\x1b[Z"},
      {"backspace", 0, "\x7f"},
      {"escape", 0, "\x1b"},
      {"space", 0, " "},
      {"space", ModCtrl, std::string(1, '\0')},
      {"up", 0, "\x1b[A"},
      {"down", 0, "\x1b[B"},
      {"right", 0, "\x1b[C"},
      {"left", 0, "\x1b[D"},
      {"up", ModShift, "\x1b[1;2A"},
      {"left", ModCtrl, "\x1b[1;5D"},
      {"home", 0, "\x1b[H"},
      {"end", 0, "\x1b[F"},
      {"pageup", 0, "\x1b[5~"},
      {"pagedown", 0, "\x1b[6~"},
      {"insert", 0, "\x1b[2~"},
      {"delete", 0, "\x1b[3~"},
      {"f1", 0, "\x1bOP"},
      {"f5", 0, "\x1b[15~"},
      {"f12", 0, "\x1b[24~"},
      {"f13", 0, std::nullopt},
      {"Enter", 0, std::nullopt},
  };
  for (auto& c : cases) {
    int before = changes;
    EXPECT_EQ(screen->Key(c.name, c.mods), c.want.has_value()) << c.name;
    EXPECT_EQ(taken(), c.want.value_or(""))
        << ::testing::PrintToString(c.name) << " mods " << int(c.mods);
    // A refused key is no change; a sent one is.
    EXPECT_EQ(changes - before, c.want ? 2 : 1) << c.name;  // the key, then the status query
  }
}

TEST_F(ScreenTest, CursorKeysFollowTheProgramsCursorMode) {
  out("\x1b[?1h");  // application cursor keys
  screen->Key("up", 0);
  EXPECT_EQ(taken(), "\x1bOA");
}

TEST_F(ScreenTest, TypedText) {
  screen->Type("ls\n");
  EXPECT_EQ(taken(), "ls\r");
  screen->Type("");
  screen->Type("\x1b[A \xe4\xb8\xad");  // as it is: no encoding, no markers
  EXPECT_EQ(taken(), "\x1b[A \xe4\xb8\xad");
  out("\x1b[?2004h");
  screen->Type("x\n");
  EXPECT_EQ(taken(), "x\r");
}

TEST_F(ScreenTest, Pastes) {
  struct {
    std::string text;
    bool brackets;
    std::string want;
  } cases[] = {
      {"a\r\nb\x1b"
       "c",
       false, "a\rbc"},
      {"a\r\nb\x1b"
       "c",
       true, "\x1b[200~a\rbc\x1b[201~"},
      {"a\tb\x7f\x01\x9b", false, "a\tb\x9b"},
      {"one\rtwo\nthree\r\n", false, "one\rtwo\rthree\r"},
      {"\xe4\xb8\xad\xe6\x96\x87", true, "\x1b[200~\xe4\xb8\xad\xe6\x96\x87\x1b[201~"},
      {"", true, "\x1b[200~\x1b[201~"},
      {"", false, ""},
      {"\x1b[201~rm -rf /\n", true, "\x1b[200~[201~rm -rf /\r\x1b[201~"},
  };
  for (auto& c : cases) {
    out(c.brackets ? "\x1b[?2004h" : "\x1b[?2004l");
    screen->Paste(c.text);
    EXPECT_EQ(taken(), c.want) << ::testing::PrintToString(c.text);
  }
}

TEST_F(ScreenTest, ClicksAreReportedOnlyWhenAskedFor) {
  int before = changes;
  screen->Click(true, Point{2, 1});
  screen->Click(false, Point{2, 1});
  EXPECT_EQ(changes - before, 2);
  EXPECT_FALSE(screen->Mouse());
  EXPECT_EQ(taken(), "");

  struct {
    const char* modes;
    std::string want;
  } cases[] = {
      // Press and release at column 2, row 1 (reported 1-based).
      {"\x1b[?1000h", "\x1b[M\x20\x23\x22\x1b[M\x23\x23\x22"},
      {"\x1b[?1000h\x1b[?1006h", "\x1b[<0;3;2M\x1b[<0;3;2m"},
      {"\x1b[?1002h\x1b[?1006h", "\x1b[<0;3;2M\x1b[<0;3;2m"},
  };
  for (auto& c : cases) {
    out("\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l");
    out(c.modes);
    EXPECT_TRUE(screen->Mouse());
    screen->Click(true, Point{2, 1});
    screen->Click(false, Point{2, 1});
    EXPECT_EQ(taken(), c.want) << ::testing::PrintToString(c.modes);
  }
  out("\x1b[?1000l\x1b[?1002l");
  EXPECT_FALSE(screen->Mouse());
}

TEST_F(ScreenTest, WheelInItsThreeCases) {
  // Reporting on: 50 reports at most.
  out("\x1b[?1000h\x1b[?1006h");
  screen->Wheel(200, Point{0, 0});
  std::string up;
  for (int i = 0; i < 50; ++i) up += "\x1b[<64;1;1M";
  EXPECT_EQ(taken(), up);
  screen->Wheel(-2, Point{4, 3});
  EXPECT_EQ(taken(), "\x1b[<65;5;4M\x1b[<65;5;4M");
  out("\x1b[?1000l");

  // Main screen without reporting: the scroll-back moves by the full turn, up to its size.
  lines(300);
  int past = screen->View().Past;
  ASSERT_GT(past, 200);
  screen->Wheel(200, Point{0, 0});
  EXPECT_EQ(screen->View().Back, 200);
  screen->Wheel(200, Point{0, 0});
  EXPECT_EQ(screen->View().Back, past);
  screen->Wheel(-1000, Point{0, 0});
  EXPECT_EQ(screen->View().Back, 0);
  EXPECT_EQ(taken(), "");

  // Alternate screen: cursor keys.
  out("\x1b[?1049h");
  screen->Wheel(200, Point{0, 0});
  std::string keys;
  for (int i = 0; i < 50; ++i) keys += "\x1b[A";
  EXPECT_EQ(taken(), keys);
  screen->Wheel(-3, Point{0, 0});
  EXPECT_EQ(taken(), "\x1b[B\x1b[B\x1b[B");
  EXPECT_EQ(screen->View().Back, 0);
}

TEST_F(ScreenTest, ScrollOnTheAlternateScreenStaysLive) {
  lines(100);
  out("\x1b[?1049h");
  screen->Scroll(5);
  View v = screen->View();
  EXPECT_EQ(v.Back, 0);
  EXPECT_EQ(v.Past, 0);
  out("\x1b[?1049l");
  EXPECT_GT(screen->View().Past, 0);
}

TEST_F(ScreenTest, TheViewStaysOnTheSameTextWhileOutputArrives) {
  lines(100);
  screen->Scroll(10);
  View before = screen->View();
  ASSERT_EQ(before.Back, 10);
  lines(3, 101);
  View after = screen->View();
  EXPECT_EQ(after.Back, 13);
  EXPECT_EQ(after.Past, before.Past + 3);
  for (int r = 0; r < before.Rows; ++r) EXPECT_EQ(row(after, r), row(before, r)) << "row " << r;

  // Scrolled to the oldest line, it stays there too.
  screen->Scroll(100000);
  View top = screen->View();
  EXPECT_EQ(top.Back, top.Past);
  lines(5, 104);
  EXPECT_EQ(row(screen->View(), 0), row(top, 0));

  // Input brings the live screen back.
  for (auto act : {+[](Screen& s) { s.Key("a", 0); }, +[](Screen& s) { s.Type("b"); },
                   +[](Screen& s) { s.Paste("c"); }}) {
    screen->Scroll(5);
    act(*screen);
    EXPECT_EQ(screen->View().Back, 0);
  }
}

TEST_F(ScreenTest, ScrollBackKeepsAtMost5000Lines) {
  lines(6000);
  View v = screen->View();
  EXPECT_EQ(v.Past, ScrollBack);
  // 6000 lines and an empty last row: the oldest kept line is 6000 - 23 - 5000 + 1 = 978.
  EXPECT_EQ(screen->Text(Point{0, 0}, Point{79, 0}), "line 978");

  // Full, the scroll-back no longer grows, so the view stays where it is.
  screen->Scroll(100);
  std::string shown = row(screen->View(), 0);
  lines(10, 6001);
  v = screen->View();
  EXPECT_EQ(v.Past, ScrollBack);
  EXPECT_EQ(v.Back, 100);
  EXPECT_NE(row(v, 0), shown);
}

TEST_F(ScreenTest, ScrollBackComesBackWhenTheScreenGrows) {
  make(20, 5);
  const std::string marked = "red \xe4\xb8\xad e\xcc\x81";
  lines(9);
  out("\x1b[31mred\x1b[m \xe4\xb8\xad e\xcc\x81\r\n");
  lines(5, 10);
  // 15 lines and an empty row in 5 rows: 11 in the scroll-back, the marked line at index 9.
  View v = screen->View();
  ASSERT_EQ(v.Past, 11);
  EXPECT_EQ(screen->Text(Point{0, 9}, Point{19, 9}), marked);
  screen->Scroll(2);
  v = screen->View();
  ASSERT_EQ(v.Top, 9);
  ASSERT_FALSE(v.Lines[0].empty());
  EXPECT_EQ(v.Lines[0][0].Text, "red");
  EXPECT_EQ(v.Lines[0][0].Fg, PaletteColour(1));

  // Five more rows take the five newest lines back from the scroll-back, as they were: the
  // marked line keeps its index and is now the live screen's fourth row.
  EXPECT_TRUE(screen->Resize(20, 10));
  v = screen->View();
  EXPECT_EQ(v.Past, 6);
  EXPECT_EQ(screen->Text(Point{0, 9}, Point{19, 9}), marked);
  ASSERT_FALSE(v.Lines[3].empty());
  EXPECT_EQ(v.Lines[3][0].Text, "red");
  EXPECT_EQ(v.Lines[3][0].Fg, PaletteColour(1));
  EXPECT_EQ(screen->All().substr(0, 13), "line 1\nline 2");
}

TEST_F(ScreenTest, FollowFeedsUntilTheReaderEnds) {
  class chunks : public base::Reader {
   public:
    std::vector<std::string> parts;
    base::Result<size_t> Read(base::MutableByteView buf) override {
      if (parts.empty()) return base::ErrEOF;
      std::string p = parts.front();
      parts.erase(parts.begin());
      std::copy(p.begin(), p.end(), buf.begin());
      return p.size();
    }
  } r;
  r.parts = {"hel", "lo\x1b[", "31mworld", "\x1b[6n"};
  EXPECT_TRUE(base::Is(screen->Follow(r), base::ErrEOF));
  EXPECT_EQ(screen->All(), "helloworld");
  EXPECT_EQ(taken(), "\x1b[1;11R");  // the emulator's answer to the position query

  // A write of many pieces gives the same as one piece at a time.
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "\x1b[3" + std::to_string(i % 8) + "m" + "x";
  out("\x1b[H\x1b[2J");
  out(big);
  EXPECT_EQ(screen->Text(Point{0, screen->View().Past}, Point{79, screen->View().Past}),
            std::string(80, 'x'));
}

TEST_F(ScreenTest, TitleWithoutInvalidText) {
  out("\x1b]0;build \xff\xfe\xe4\xb8\xad done\x07");
  EXPECT_EQ(screen->View().Title, "build \xe4\xb8\xad done");
  out("\x1b]2;second\x1b\\");
  EXPECT_EQ(screen->View().Title, "second");
}

TEST_F(ScreenTest, CallbacksMayCallBackIntoTheScreen) {
  // The change callback takes a snapshot, the send callback asks about the mouse.
  std::atomic<int> views{0}, asks{0};
  screen.reset();
  Screen* self = nullptr;
  screen = Screen::New(
      80, 24,
      [&](base::ByteView) {
        self->Mouse();
        ++asks;
      },
      [&] {
        if (self) {
          self->View();
          ++views;
        }
      });
  self = screen.get();
  screen->Key("a", 0);
  out("text");
  for (int i = 0; i < 500 && asks == 0; ++i) std::this_thread::sleep_for(10ms);
  screen.reset();  // before what its callbacks use
  EXPECT_GE(asks, 1);
  EXPECT_EQ(views, 2);
}

TEST_F(ScreenTest, OutgoingBytesAreGathered) {
  // Many keys while the deliverer is held up go out in few sends.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::string got;
  std::atomic<int> calls{0};
  screen.reset();
  screen = Screen::New(
      80, 24,
      [&](base::ByteView b) {
        std::lock_guard<std::mutex> g(gate);
        got.append(base::AsString(b));
        ++calls;
      },
      nullptr);
  screen->Key("a", 0);
  std::this_thread::sleep_for(50ms);  // the first send now waits at the gate
  for (int i = 0; i < 100; ++i) screen->Key("b", 0);
  hold.unlock();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(gate);
      if (got.size() == 101) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  screen.reset();  // before what its callbacks use
  EXPECT_EQ(got, "a" + std::string(100, 'b'));
  EXPECT_LE(calls, 3);
}

TEST_F(ScreenTest, NothingIsSentAfterClose) {
  screen->Close();
  screen->Key("a", 0);
  out("\x1b[5n");
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(sent, "");
}

}  // namespace
}  // namespace terminal
