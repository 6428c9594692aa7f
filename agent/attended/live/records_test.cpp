/*
 * Pins the live protocol's record codecs to exact bytes and JSON text, and checks that input
 * records turn into the right calls on the host's hands. Most tests are tables that put an
 * accepted value next to a refused one, so a limit that moves by one fails a case. Encoders and
 * decoders are checked against each other as well as against literal output, because a round trip
 * alone would pass if both sides changed together. The input tests use a recording fake whose call
 * strings are compared in full, order included.
 */
#include "agent/attended/live/records.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

using namespace std::string_view_literals;

namespace attended {
namespace {

// Callers pass temporaries, which live until the end of the full expression, so the view is used
// only inside the same call.
base::ByteView view(const std::string& s) { return base::AsBytes(s); }

// liveHands that writes every call down.
struct notingHands final : liveHands {
  std::vector<std::string> calls;
  // Left empty it means success; once set, each call that goes through note returns it.
  base::Error fail;
  // Records before returning, so a call that is made to fail still shows up in calls.
  base::Error note(std::string s) {
    calls.push_back(std::move(s));
    return fail;
  }
  static std::string n(int v) { return std::to_string(v); }
  base::Error Chord(char32_t c, input::Mods m) override {
    return note("chord " + n(int(c)) + " m" + n(m));
  }
  base::Error Click(input::Button b, int x, int y, int count, input::Mods m) override {
    return note("click " + n(b) + " " + n(x) + "," + n(y) + " x" + n(count) + " m" + n(m));
  }
  base::Error Key(uint16_t u, bool down, input::Mods m) override {
    return note("key " + n(u) + (down ? " down" : " up") + " m" + n(m));
  }
  base::Error Lift(input::Button b, int x, int y, input::Mods m) override {
    return note("lift " + n(b) + " " + n(x) + "," + n(y) + " m" + n(m));
  }
  base::Error Move(int x, int y, input::Mods m) override {
    return note("move " + n(x) + "," + n(y) + " m" + n(m));
  }
  base::Error Press(input::Button b, int x, int y, input::Mods m) override {
    return note("press " + n(b) + " " + n(x) + "," + n(y) + " m" + n(m));
  }
  // Release and Restart return nothing, so fail cannot reach the caller through them.
  void Release() override { calls.push_back("release"); }
  void Restart() override { calls.push_back("restart"); }
  base::Error Tap(uint16_t u, input::Mods m) override { return note("tap " + n(u) + " m" + n(m)); }
  base::Error Type(const std::string& t) override { return note("type " + t); }
  base::Error Wheel(int x, int y, int dx, int dy, bool lines, input::Mods m) override {
    return note("wheel " + n(x) + "," + n(y) + " " + n(dx) + "," + n(dy) +
                (lines ? " lines" : " pixels") + " m" + n(m));
  }
};

TEST(LiveRecords, ControlRecordsRoundTrip) {
  // Clipboard, the sixth field, is 0 and must therefore be missing from the JSON below, while the
  // fields around it keep their order.
  Hello h{"Studio Mac", "macOS", true, 1, 1, 0, 1, 1};
  EXPECT_EQ(
      encodeHello(h),
      R"({"name":"Studio Mac","os":"macOS","view_only":true,"files":1,"tools":1,"sound":1,"chat":1})");
  EXPECT_EQ(decodeHello(view(encodeHello(h))), h);
  EXPECT_EQ(encodeHello({}), "{}");

  Wish w{1440, "motion", true, 4096, 7};
  EXPECT_EQ(encodeWish(w),
            R"({"edge":1440,"picture":"motion","cursor":true,"limit":4096,"screen":7})");
  EXPECT_EQ(decodeWish(view(encodeWish(w))), w);
  EXPECT_EQ(encodeWish({}), "{}");

  // The origin's x and y are written even when 0, but a false main is left out, as the second
  // display shows.
  Screens s{{{1, 0, 0, 1440, 900, true}, {2, -1920, 0, 1920, 1080, false}}, 2};
  EXPECT_EQ(
      encodeScreens(s),
      R"({"all":[{"id":1,"x":0,"y":0,"w":1440,"h":900,"main":true},{"id":2,"x":-1920,"y":0,"w":1920,"h":1080}],"shown":2})");
  EXPECT_EQ(decodeScreens(view(encodeScreens(s))), s);

  // Lengths travel in sixteenths of a point: 12.5 becomes 200 at offset 0, and the hot spot's
  // 0.03125 becomes 0.5 at offset 4. The 12 bytes are four u16 values and the 4 picture bytes.
  Cursor c{12.5, 19, 0.03125, 100, {0x89, 'P', 'N', 'G'}};
  auto body = encodeCursor(c);
  ASSERT_EQ(body.size(), 12u);
  EXPECT_EQ(base::GetU16(body.data()), 200);
  EXPECT_EQ(base::GetU16(body.data() + 4), 1);  // 0.5 sixteenths rounds away from zero
  auto back = decodeCursor(body);
  ASSERT_TRUE(back);
  // The rounded 1 reads back as 1/16, so this field alone differs from what was encoded.
  c.HotX = 0.0625;
  EXPECT_EQ(*back, c);

  uint8_t hdr[13];
  putFrameHeader(hdr, {0xfffffffe, true, 1440, 900, 1920, 1200});
  base::Bytes frame(hdr, hdr + 13);
  // One payload byte is needed, since a body of just the header is refused.
  frame.push_back(0x82);
  auto fh = parseFrameHeader(frame);
  ASSERT_TRUE(fh);
  EXPECT_EQ(fh->seq, 0xfffffffeu);
  EXPECT_TRUE(fh->key);
  EXPECT_EQ(fh->sourceW, 1440);
  EXPECT_EQ(fh->pictureH, 1200);

  EXPECT_EQ(pointerBody(-5, 70000, true), (base::Bytes{0, 0, 0xff, 0xff, 1}));
}

TEST(LiveRecords, DecodersRefuseBadRecords) {
  // Hello: JSON errors, wrong types; names are cleaned.
  EXPECT_FALSE(decodeHello(view("{")));
  EXPECT_FALSE(decodeHello(view(R"({"files":"yes"})")));
  // Covers three leniencies at once: keys match in any letter case, unknown keys are ignored, and
  // a NUL escape that is valid JSON is removed by the name cleaning rather than failing the
  // record.
  auto h = decodeHello(view(R"({"NAME":"  Mac\u0000 ","Os":"macOS\n","extra":[1]})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Name, "Mac");
  EXPECT_EQ(h->OS, "macOS");

  // Wish.
  struct {
    // Edge may go up to 16384 and limit up to 65536, both included. An unknown picture mode, a
    // negative limit or screen, a body that is not an object and an empty body are all refused.
    const char* json;
    bool ok;
  } wishes[] = {{R"({"picture":"fast"})", false},
                {R"({"edge":16385})", false},
                {R"({"edge":16384})", true},
                {R"({"limit":-1})", false},
                {R"({"limit":65537})", false},
                {R"({"limit":65536})", true},
                {R"({"unknown":1,"EDGE":5})", true},
                {R"({"screen":-1})", false},
                {"[]", false},
                {"", false}};
  for (auto c : wishes) EXPECT_EQ(bool(decodeWish(view(c.json))), c.ok) << c.json;

  // Screens.
  std::string seventeen = R"({"all":[)";
  // The entries are valid and shown names one of them, so only the count, one above 16, can cause
  // the refusal.
  for (int i = 1; i <= 17; i++)
    seventeen +=
        std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"w":10,"h":10})";
  seventeen += R"(],"shown":1})";
  // Shown must be the ID of a listed display: 4 fails against a list holding only 3, and also
  // against an empty list. ID 0 is refused even when shown is 0 too.
  struct {
    std::string json;
    bool ok;
  } lists[] = {{R"({"all":[{"id":3,"w":10,"h":10}],"shown":3})", true},
               {R"({"all":[{"id":0,"w":10,"h":10}],"shown":0})", false},
               {R"({"all":[{"id":3,"w":0,"h":10}],"shown":3})", false},
               {R"({"all":[{"id":3,"w":16385,"h":10}],"shown":3})", false},
               {R"({"all":[{"id":3,"w":10,"h":10}],"shown":4})", false},
               {R"({"all":[],"shown":4})", false},
               {seventeen, false}};
  for (auto& c : lists) EXPECT_EQ(bool(decodeScreens(view(c.json))), c.ok) << c.json;

  // Cursor: 8 bytes, too large, zero or more than 512 points.
  auto cursorBody = [](int w, int h, size_t png) {
    base::Bytes b;
    // Width and height are given in sixteenths, so 8192 is exactly 512 points and 8200 is 512.5.
    // The filler is not a real PNG, yet such bodies are accepted, so decodeCursor does not check
    // the picture's content.
    for (int v : {w, h, 0, 0}) base::AppendU16(b, uint16_t(v));
    b.resize(b.size() + png, 1);
    return b;
  };
  EXPECT_FALSE(decodeCursor(cursorBody(16, 16, 0)));
  EXPECT_TRUE(decodeCursor(cursorBody(16, 16, 1)));
  EXPECT_FALSE(decodeCursor(cursorBody(8200, 16, 1)));
  EXPECT_TRUE(decodeCursor(cursorBody(8192, 16, 1)));
  EXPECT_FALSE(decodeCursor(cursorBody(0, 16, 1)));
  // With the 8 leading bytes this is 61441, one more than the largest body accepted below, 61440.
  EXPECT_FALSE(decodeCursor(cursorBody(16, 16, 61433)));
  EXPECT_TRUE(decodeCursor(cursorBody(16, 16, 61432)));

  // Frame headers.
  auto frame = [](int sw, int sh, int pw, int ph, size_t payload) {
    base::Bytes b(13 + payload, 0);
    putFrameHeader(b.data(), {1, true, uint16_t(sw), uint16_t(sh), uint16_t(pw), uint16_t(ph)});
    return b;
  };
  EXPECT_FALSE(parseFrameHeader(frame(100, 100, 64, 64, 0)));  // exactly 13 bytes
  // Takes the smallest and largest allowed sides of both sizes in one header; the refusals after
  // it each break one side only.
  EXPECT_TRUE(parseFrameHeader(frame(1, 16384, 16, 4096, 1)));
  EXPECT_FALSE(parseFrameHeader(frame(0, 100, 64, 64, 1)));
  EXPECT_FALSE(parseFrameHeader(frame(16385, 100, 64, 64, 1)));
  EXPECT_FALSE(parseFrameHeader(frame(100, 100, 15, 64, 1)));
  EXPECT_FALSE(parseFrameHeader(frame(100, 100, 64, 4097, 1)));
}

TEST(LiveRecords, CleanName) {
  // The sv literal keeps the embedded NUL; a plain C string would end there and never test its
  // removal.
  EXPECT_EQ(cleanName(" Anna's Mac\0 "sv, 64), "Anna's Mac");
  EXPECT_EQ(cleanName(std::string(70, 'x'), 64), std::string(64, 'x'));
  // The space becomes the last character only after the invalid bytes are dropped, so trimming has
  // to work on the cleaned text.
  EXPECT_EQ(cleanName("caf\xc3\xa9 \xff\xfe", 64), "café");
  EXPECT_EQ(cleanName("a\tb\nc\u00a0d\u2028e\u200bf", 64), "abcdef");
  EXPECT_EQ(cleanName("\xc2\x85x", 64), "x");  // C1 control
  // The limit counts characters, not bytes: the three kept here take nine bytes.
  EXPECT_EQ(cleanName("日本語のマック", 3), "日本語");
  EXPECT_EQ(cleanName("  ", 64), "");
}

TEST(LiveRecords, InOrder) {
  std::vector<Screen> l = {
      {3, 0, 0, 10, 10, true}, {1, -1920, 0, 10, 10, false}, {2, 0, -1080, 10, 10, false}};
  auto o = inOrder(l);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].ID, 1u);
  EXPECT_EQ(o[1].ID, 2u);
  EXPECT_EQ(o[2].ID, 3u);
  std::vector<Screen> many;
  // All positions are equal, so the ID decides. IDs are added from 20 down to 1, so cutting to 16
  // before sorting would lose ID 1 and fail the last check.
  for (uint32_t i = 20; i > 0; i--) many.push_back({i, 0, 0, 10, 10, false});
  auto cut = inOrder(many);
  ASSERT_EQ(cut.size(), 16u);
  EXPECT_EQ(cut[0].ID, 1u);
}

TEST(LiveRecords, EncodeInput) {
  using input::Event;
  // Gives the kind in decimal, a colon and the body in hex, or "-" when the event is not sent.
  auto hex = [](const std::optional<inputRecord>& r) {
    if (!r) return std::string("-");
    std::string s = std::to_string(r->kind) + ":";
    for (auto b : r->body) {
      static const char* d = "0123456789abcdef";
      s += d[b >> 4];
      s += d[b & 15];
    }
    return s;
  };
  // A pointer body is action, button, count and modifiers, one byte each, then x, y, dx and dy as
  // 16-bit values. Modifiers are bits: shift 1, ctrl 2, alt 4, cmd 8, so shift with cmd gives 09.
  // Pan is cut to 4000 either way, so 5000 becomes 0fa0 and -5000 becomes f060.
  struct {
    Event e;
    std::string want;
  } cases[] = {
      {{"move", 10, 20, 0, 0, "", "", "", {}}, "1:00000000000a001400000000"},
      {{"down", -3, 70000, 0, 0, "right", "", "", {"shift", "cmd"}},
       "1:01010009"
       "0000ffff00000000"},
      {{"grab", 1, 1, 0, 0, "middle", "", "", {}},
       "1:0102010000010001"
       "00000000"},
      {{"up", 1, 1, 0, 0, "", "", "", {}},
       "1:0200000000010001"
       "00000000"},
      {{"click", 1, 1, 0, 0, "", "", "", {}},
       "1:0300010000010001"
       "00000000"},
      {{"double_click", 1, 1, 0, 0, "", "", "", {}},
       "1:0300020000010001"
       "00000000"},
      {{"pan", 0, 0, 5000, -5000, "", "", "", {}},
       "1:0400000000000000"
       "0fa0f060"},
      {{"scroll", 0, 0, 0, 100, "", "", "", {}},
       "1:0500000000000000"
       "00000064"},
      {{"key", 0, 0, 0, 0, "", "return", "", {"ctrl"}}, "2:00020028"},
      {{"keydown", 0, 0, 0, 0, "", "f5", "", {}}, "2:0100003e"},
      {{"keyup", 0, 0, 0, 0, "", "shift", "", {}}, "2:020000e1"},
      {{"key", 0, 0, 0, 0, "", "a", "", {}}, "3:61"},
      {{"key", 0, 0, 0, 0, "", "a", "", {"cmd"}}, "2:030861"},
      {{"key", 0, 0, 0, 0, "", "é", "", {"alt"}}, "2:0304c3a9"},
      {{"keydown", 0, 0, 0, 0, "", "a", "", {}}, "-"},
      {{"key", 0, 0, 0, 0, "", "ab", "", {}}, "-"},
      {{"key", 0, 0, 0, 0, "", "\x07", "", {}}, "-"},
      {{"key", 0, 0, 0, 0, "", "\xff", "", {}}, "-"},
      {{"usage", 4, 0, 0, 0, "", "", "", {}}, "2:00000004"},
      {{"usagedown", 231, 0, 0, 0, "", "", "", {"shift"}}, "2:010100e7"},
      {{"usageup", 3, 0, 0, 0, "", "", "", {}}, "-"},
      {{"usage", 232, 0, 0, 0, "", "", "", {}}, "-"},
      {{"text", 0, 0, 0, 0, "", "", "hi", {}}, "3:6869"},
      {{"text", 0, 0, 0, 0, "", "", "", {}}, "-"},
      {{"text", 0, 0, 0, 0, "", "", "\xc3", {}}, "-"},
      {{"text", 0, 0, 0, 0, "", "", std::string(32769, 'a'), {}}, "-"},
      {{"wiggle", 0, 0, 0, 0, "", "", "", {}}, "-"},
  };
  // A named key goes out as a usage number, but a single printable character goes as text when no
  // modifier is held and as a chord, action 3, with cmd or alt. Such a character has no separate
  // down or up, so keydown "a" is not sent. Raw usages are limited to 4..231.
  for (auto& c : cases) EXPECT_EQ(hex(encodeInput(c.e)), c.want) << c.e.Action << " " << c.e.Key;
  // The longest text still sent; the table holds the same text one byte longer, which is not.
  Event big{"text", 0, 0, 0, 0, "", "", std::string(32768, 'a'), {}};
  EXPECT_TRUE(encodeInput(big));
}

TEST(LiveRecords, ApplyInput) {
  point min{100, 200}, max{1540, 1100};  // a display 1440 x 900 points
  // Builds the wire form by hand, not with encodeInput, so values that the encoder would never
  // send can be tested.
  auto pointerRec = [](uint8_t action, uint8_t button, uint8_t count, uint8_t mods, int x, int y,
                       int dx, int dy) {
    base::Bytes b = {action, button, count, mods};
    base::AppendU16(b, uint16_t(x));
    base::AppendU16(b, uint16_t(y));
    base::AppendU16(b, uint16_t(int16_t(dx)));
    base::AppendU16(b, uint16_t(int16_t(dy)));
    return b;
  };
  // Out-of-range values are pulled in, not refused: x 65535 lands on 1539, the last column,
  // modifiers 0xff become 15, a click count of 7 becomes 3 and 100 lines become 32. An unknown
  // kind or action is ignored without an error, whereas a wrong length, button 3 or bad text is an
  // error. A press calls Restart first only when its count is not 0, as the pair of press cases
  // shows.
  struct {
    uint8_t kind;
    base::Bytes body;
    std::vector<std::string> calls;
    bool bad;
  } cases[] = {
      {1, pointerRec(0, 0, 0, 0xff, 65535, 0, 0, 0), {"move 1539,200 m15"}, false},
      {1, pointerRec(1, 1, 1, 0, 5, 5, 0, 0), {"restart", "press 1 105,205 m0"}, false},
      {1, pointerRec(1, 1, 0, 0, 5, 5, 0, 0), {"press 1 105,205 m0"}, false},
      {1, pointerRec(2, 2, 0, 0, 5, 5, 0, 0), {"lift 2 105,205 m0"}, false},
      {1, pointerRec(3, 0, 7, 0, 5, 5, 0, 0), {"click 0 105,205 x3 m0"}, false},
      {1, pointerRec(4, 0, 0, 0, 5, 5, 0, -5000), {"wheel 105,205 0,-4000 pixels m0"}, false},
      {1, pointerRec(5, 0, 0, 0, 5, 5, -7, 100), {"wheel 105,205 -7,32 lines m0"}, false},
      {1, pointerRec(9, 0, 0, 0, 5, 5, 0, 0), {}, false},
      {1, pointerRec(0, 3, 0, 0, 5, 5, 0, 0), {}, true},
      {1, {0, 0, 0}, {}, true},
      {2, {0, 1, 0, 4}, {"tap 4 m1"}, false},
      {2, {1, 0x18, 0, 225}, {"key 225 down m8"}, false},
      {2, {2, 0, 0, 225}, {"key 225 up m0"}, false},
      {2, {9, 0, 0, 4}, {}, false},
      {2, {0, 0, 0, 4, 0}, {}, true},
      {2, {0, 0}, {}, true},
      {2, {3, 8, 'a'}, {"chord 97 m8"}, false},
      {2, {3, 8, 'a', 'b'}, {}, true},
      {2, {3, 8, 0xef, 0xbf, 0xbd}, {}, true},  // U+FFFD
      {2, {3, 8, 0x07}, {}, true},
      {3, {'a', 0x07, 'b', '\t', '\r', '\n'}, {"type ab\t\n"}, false},
      {3, {}, {}, true},
      {3, {0xc3}, {}, true},
      {9, {1, 2, 3}, {}, false},
  };
  for (auto& c : cases) {
    notingHands h;
    auto err = applyInput(c.kind, c.body, min, max, h);
    EXPECT_EQ(base::Is(err, ErrInvalidDesktopData), c.bad) << int(c.kind) << " " << c.body.size();
    // The bad cases list no calls, so a record must be refused before anything reaches the hands.
    EXPECT_EQ(h.calls, c.calls) << int(c.kind) << " " << c.body.size();
  }
  // An empty display rectangle refuses pointer input; hands errors pass through.
  notingHands h;
  // The rectangle is 0 points wide, so no position inside it exists to clamp to.
  EXPECT_TRUE(base::Is(applyInput(1, pointerRec(0, 0, 0, 0, 1, 1, 0, 0), {0, 0}, {0, 10}, h),
                       ErrInvalidDesktopData));
  h.fail = platform::ErrInputUnavailable;
  EXPECT_TRUE(
      base::Is(applyInput(2, base::Bytes{0, 0, 0, 4}, min, max, h), platform::ErrInputUnavailable));
}

}  // namespace
}  // namespace attended
