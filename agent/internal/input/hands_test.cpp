/*
 * Drives Hands against a recording poster and compares the exact text of the posts that each step
 * leaves, including steps that must leave none. In a line such as "button 1 down 10,20 x1 m0", x
 * is the click count and m the modifier bits, so m9 is shift (1) plus command (8). A fake clock
 * supplies the time between presses, so click timing is tested without waiting. The operations
 * return a base::Error that converts to true on failure, which is why success is written as
 * EXPECT_FALSE.
 */
#include <gtest/gtest.h>

#include "agent/internal/input/input.h"
#include "platform/fake/recording_poster.h"

namespace input {
namespace {

using Strings = std::vector<std::string>;

// Hands keeps a reference to the clock, so clock and poster are declared before hands: they are
// built first and destroyed last. The pause function does nothing.
struct fixture {
  base::FakeClock clock;
  std::shared_ptr<platform::RecordingPoster> poster = std::make_shared<platform::RecordingPoster>();
  Hands hands{poster, clock, [](base::Duration) {}};
  Strings take() {
    auto s = poster->Strings();
    // Clearing here makes the next take show only what was posted after this one.
    poster->Clear();
    return s;
  }
};

TEST(Hands, ClickCounting) {
  fixture f;
  // Clicks once at a point and returns the click count carried by the button-down post. Other
  // posts, such as the move to the point, are skipped. With no button-down at all the result is
  // -1, which matches no expected count.
  auto pressAt = [&](int x, int y) {
    EXPECT_FALSE(f.hands.Press(0, x, y, 0));
    EXPECT_FALSE(f.hands.Lift(0, x, y, 0));
    auto ev = f.poster->Events();
    f.poster->Clear();
    for (auto& e : ev) {
      if (e.kind == platform::PostedEvent::buttonEvent && e.down) return e.clicks;
    }
    return -1;
  };
  EXPECT_EQ(pressAt(100, 100), 1);
  // Both axes differ by exactly 8 here and the presses still count as one spot.
  EXPECT_EQ(pressAt(108, 92), 2);  // 8 points apart
  EXPECT_EQ(pressAt(108, 92), 3);
  EXPECT_EQ(pressAt(108, 92), 1);  // a fourth quick press starts again
  // The press before this one counted 1, so a near press would give 2; the 1 comes from the
  // distance alone.
  EXPECT_EQ(pressAt(117, 92), 1);  // 9 points apart
  // The time limit is inclusive: 600 ms after the last press still gives 2, while 601 ms starts
  // again at 1.
  f.clock.Advance(std::chrono::milliseconds(600));
  EXPECT_EQ(pressAt(117, 92), 2);
  f.clock.Advance(std::chrono::milliseconds(601));
  EXPECT_EQ(pressAt(117, 92), 1);  // too late
  EXPECT_EQ(pressAt(117, 92), 2);
  f.hands.Restart();
  // Without the Restart this press, at the same place and time as the last, would have been number
  // 3.
  EXPECT_EQ(pressAt(117, 92), 1);
  EXPECT_EQ(pressAt(117, 92), 2);
  EXPECT_EQ(pressAt(117, 92), 3);
}

TEST(Hands, PressesLiftsAndMoves) {
  fixture f;
  EXPECT_FALSE(f.hands.Move(10, 20, 0));
  EXPECT_FALSE(f.hands.Move(10, 20, 0));     // unchanged: nothing
  EXPECT_FALSE(f.hands.Lift(0, 10, 20, 0));  // not held: nothing
  EXPECT_FALSE(f.hands.Press(1, 10, 20, 0));
  EXPECT_FALSE(f.hands.Press(1, 10, 20, 0));  // already held: nothing
  // Button 1 is held, so this move goes out as "drag 1" instead of "move".
  EXPECT_FALSE(f.hands.Move(30, 40, modShift));
  EXPECT_FALSE(f.hands.Lift(1, 30, 40, 0));
  EXPECT_FALSE(f.hands.Press(7, 30, 40, 0));  // no such button
  // Eight calls leave four posts. The calls that do nothing also report no error, so a caller
  // cannot tell them from successful ones.
  EXPECT_EQ(f.take(), (Strings{"move 10,20 m0", "button 1 down 10,20 x1 m0", "drag 1 30,40 m1",
                               "button 1 up 30,40 x1 m0"}));
}

TEST(Hands, ClickClampsTheCount) {
  fixture f;
  // A count of 5 is cut to 3, and each down and up pair carries its own number in the run: x1, x2,
  // x3.
  EXPECT_FALSE(f.hands.Click(0, 5, 5, 5, 0));
  EXPECT_EQ(f.take(), (Strings{"move 5,5 m0", "button 0 down 5,5 x1 m0", "button 0 up 5,5 x1 m0",
                               "button 0 down 5,5 x2 m0", "button 0 up 5,5 x2 m0",
                               "button 0 down 5,5 x3 m0", "button 0 up 5,5 x3 m0"}));
  f.clock.Advance(std::chrono::seconds(1));
  // One second is past the click limit, so counting starts at x1 again. The count of 0 is raised
  // to 1, and no move is posted because the pointer is already at 5,5.
  EXPECT_FALSE(f.hands.Click(0, 5, 5, 0, 0));
  EXPECT_EQ(f.take(), (Strings{"button 0 down 5,5 x1 m0", "button 0 up 5,5 x1 m0"}));
}

TEST(Hands, TapPressesShortcutModifiersInOrder) {
  fixture f;
  // Modifiers go down in order and up in reverse, and each post carries the state after it: shift
  // gives 1, command makes 9, and lifting command leaves 1.
  EXPECT_FALSE(f.hands.Tap(4, modShift | modCommand));
  EXPECT_EQ(f.take(), (Strings{"key 225 down m1", "key 227 down m9", "key 4 down m9", "key 4 up m9",
                               "key 227 up m1", "key 225 up m0"}));
  // A modifier the viewer holds is not pressed again.
  EXPECT_FALSE(f.hands.Key(225, true, 0));
  // Shift is already down from the Key call, so only control is pressed and lifted. The last post
  // still says m1 because the tap leaves the held shift alone.
  EXPECT_FALSE(f.hands.Tap(4, modShift | modControl));
  EXPECT_EQ(f.take(), (Strings{"key 225 down m1", "key 224 down m3", "key 4 down m3", "key 4 up m3",
                               "key 224 up m1"}));
}

TEST(Hands, TypeSplitsAtTabsAndLineBreaks) {
  fixture f;
  // The pair "\r\n" makes one press of return (40), not two; the tab becomes key 43.
  EXPECT_FALSE(f.hands.Type("a\r\nb\tc"));
  EXPECT_EQ(f.take(), (Strings{"text a", "key 40 down m0", "key 40 up m0", "text b",
                               "key 43 down m0", "key 43 up m0", "text c"}));
}

TEST(Hands, ChordUsesTheLayoutOrNothing) {
  fixture f;
  // The capital letter brings its own shift, which joins the command asked for: 1 | 8 = 9.
  EXPECT_FALSE(f.hands.Chord('A', modCommand));
  EXPECT_EQ(f.take(), (Strings{"key 225 down m1", "key 227 down m9", "key 4 down m9", "key 4 up m9",
                               "key 227 up m1", "key 225 up m0"}));
  // A character with no key to press is not an error; it just posts nothing.
  EXPECT_FALSE(f.hands.Chord(U'€', modCommand));
  EXPECT_TRUE(f.take().empty());
}

TEST(Hands, ReleaseLetsEverythingGo) {
  fixture f;
  EXPECT_FALSE(f.hands.Press(0, 3, 4, 0));
  EXPECT_FALSE(f.hands.Key(4, true, 0));
  EXPECT_FALSE(f.hands.Key(225, true, 0));
  // Drops the posts of the three presses so that the next take holds only those of Release.
  f.take();
  f.hands.Release();
  auto got = f.take();
  ASSERT_EQ(got.size(), 3u);
  // The button goes first and the modifier last, so the button and key 4 are lifted while shift
  // still counts (m1). The button is lifted at its last position.
  EXPECT_EQ(got[0], "button 0 up 3,4 x1 m1");
  EXPECT_EQ(got[1], "key 4 up m1");
  EXPECT_EQ(got[2], "key 225 up m0");
  // Nothing is held any more.
  f.hands.Release();
  EXPECT_TRUE(f.take().empty());
  // The m0 below shows that the shift held before Release is gone from the modifier state too.
  EXPECT_FALSE(f.hands.Key(5, true, 0));
  EXPECT_EQ(f.take(), (Strings{"key 5 down m0"}));
}

TEST(Hands, PosterErrorsAreReturnedAndStateFollowsSuccess) {
  fixture f;
  f.poster->Fail(true);
  EXPECT_TRUE(base::Is(f.hands.Press(0, 1, 1, 0), platform::ErrInputUnavailable));
  f.poster->Fail(false);
  // The press failed, so the button is not held and a lift posts nothing.
  EXPECT_FALSE(f.hands.Lift(0, 1, 1, 0));
  EXPECT_TRUE(f.take().empty());
  f.poster->Fail(true);
  f.hands.Release();  // ignores errors
}

TEST(Hands, LendingPressesMissingModifiersWhenSwitchedOn) {
  base::FakeClock clock;
  auto poster = std::make_shared<platform::RecordingPoster>();
  Hands hands(
      poster, clock, [](base::Duration) {}, /*real=*/true);
  // With lending on, command is pressed as a real key before the button and lifted after it.
  // Compare the fixture's Hands, where modifiers of a click are never turned into keys.
  EXPECT_FALSE(hands.Click(0, 1, 1, 1, modCommand));
  EXPECT_EQ(poster->Strings(), (Strings{"move 1,1 m8", "key 227 down m8", "button 0 down 1,1 x1 m8",
                                        "button 0 up 1,1 x1 m8", "key 227 up m0"}));
}

}  // namespace
}  // namespace input
