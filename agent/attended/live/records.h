// Live protocol records: every record kind of the live screen protocol in both directions,
// the JSON control records, the cursor record, the frame header, the translation of a
// viewer's input events into input records, and the host's checked application of input
// records to its hands.
//
// Records travel in the record frame (framing.h). Host to viewer: 1 frame, 2 hello,
// 3 cursor, 4 pointer, 5 screens. Viewer to host: 1 pointer input, 2 key input, 3 text input,
// 4 ack, 5 wish. Integers are big-endian; positions and sizes are u16 clamped to 0..65535.
//
// Decoders report a bad record as not ok; the sessions decide what that means (a bad frame,
// wish, ack or input record ends the session with ErrInvalidDesktopData; a bad hello,
// cursor, pointer or display list is skipped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attended/framing.h"
#include "agent/internal/input/input.h"
#include "base/io.h"

namespace attended {

// The key of every tuning table of capture, coding and rate control: "saver", "detail",
// "motion", or "" (balanced).
using PictureMode = std::string;
inline constexpr std::string_view modeSaver = "saver", modeDetail = "detail", modeMotion = "motion",
                                  modeBalanced = "";
bool validMode(std::string_view m);

// Record kinds, host to viewer.
inline constexpr uint8_t kindFrame = 1, kindHello = 2, kindCursor = 3, kindPointer = 4,
                         kindScreens = 5;
// Record kinds, viewer to host.
inline constexpr uint8_t kindPointerInput = 1, kindKeyInput = 2, kindTextInput = 3, kindAck = 4,
                         kindWish = 5;

struct Hello {
  std::string Name;
  std::string OS;
  bool ViewOnly = false;
  int Files = 0;
  int Tools = 0;
  int Clipboard = 0;
  int Sound = 0;
  int Chat = 0;
  bool operator==(const Hello&) const = default;
};

struct Wish {
  int Edge = 0;
  PictureMode Picture;
  bool Cursor = false;
  int Limit = 0;
  uint32_t Screen = 0;
  bool operator==(const Wish&) const = default;
};

// One display of the live protocol's display list.
struct Screen {
  uint32_t ID = 0;
  int X = 0, Y = 0;
  int Width = 0, Height = 0;
  bool Main = false;
  bool operator==(const Screen&) const = default;
};

struct Screens {
  std::vector<Screen> All;
  uint32_t Shown = 0;
  bool operator==(const Screens&) const = default;
};

struct Cursor {
  double Width = 0, Height = 0, HotX = 0, HotY = 0;  // points
  base::Bytes PNG;
  bool operator==(const Cursor&) const = default;
};

// JSON bodies, fields in their wire order, empty fields left out where the protocol says so.
std::string encodeHello(const Hello& h);
std::string encodeWish(const Wish& w);
std::string encodeScreens(const Screens& s);
base::Bytes encodeCursor(const Cursor& c);

std::optional<Hello> decodeHello(base::ByteView body);
std::optional<Wish> decodeWish(base::ByteView body);
std::optional<Screens> decodeScreens(base::ByteView body);
std::optional<Cursor> decodeCursor(base::ByteView body);
bool valid(const Screens& s);

// Sorts by X, then Y, then ID and keeps at most 16 entries.
std::vector<Screen> inOrder(std::vector<Screen> list);

// Makes a peer-supplied name safe to show: drops invalid UTF-8, control and non-printable
// characters and spaces other than the ASCII space, trims both ends, and keeps at most n
// characters.
std::string cleanName(std::string_view text, size_t n);

// The 13-byte header of a frame record.
inline constexpr size_t frameHeaderSize = 13;
struct frameHeader {
  uint32_t seq = 0;
  bool key = false;
  uint16_t sourceW = 0, sourceH = 0;    // shown display, points
  uint16_t pictureW = 0, pictureH = 0;  // encoded picture, pixels
};
void putFrameHeader(uint8_t* out, const frameHeader& h);
// Reads and checks a frame record body: longer than 13 bytes, source sides 1..16384,
// picture sides 16..4096.
std::optional<frameHeader> parseFrameHeader(base::ByteView body);

// Pointer record body: x, y relative to the shown display, visible.
base::Bytes pointerBody(int x, int y, bool visible);

// A point in global or display points.
struct point {
  int x = 0, y = 0;
  bool operator==(const point&) const = default;
};

// The host's input operations, in global points (met by input::Hands through handsOf).
class liveHands {
 public:
  virtual ~liveHands() = default;
  virtual base::Error Chord(char32_t c, input::Mods m) = 0;
  virtual base::Error Click(input::Button b, int x, int y, int count, input::Mods m) = 0;
  virtual base::Error Key(uint16_t usage, bool down, input::Mods m) = 0;
  virtual base::Error Lift(input::Button b, int x, int y, input::Mods m) = 0;
  virtual base::Error Move(int x, int y, input::Mods m) = 0;
  virtual base::Error Press(input::Button b, int x, int y, input::Mods m) = 0;
  virtual void Release() = 0;
  virtual void Restart() = 0;
  virtual base::Error Tap(uint16_t usage, input::Mods m) = 0;
  virtual base::Error Type(const std::string& text) = 0;
  virtual base::Error Wheel(int x, int y, int dx, int dy, bool lines, input::Mods m) = 0;
};

// input::Hands seen as liveHands.
class handsOf final : public liveHands {
 public:
  explicit handsOf(std::shared_ptr<input::Hands> h) : h_(std::move(h)) {}
  base::Error Chord(char32_t c, input::Mods m) override { return h_->Chord(c, m); }
  base::Error Click(input::Button b, int x, int y, int count, input::Mods m) override {
    return h_->Click(b, x, y, count, m);
  }
  base::Error Key(uint16_t usage, bool down, input::Mods m) override {
    return h_->Key(usage, down, m);
  }
  base::Error Lift(input::Button b, int x, int y, input::Mods m) override {
    return h_->Lift(b, x, y, m);
  }
  base::Error Move(int x, int y, input::Mods m) override { return h_->Move(x, y, m); }
  base::Error Press(input::Button b, int x, int y, input::Mods m) override {
    return h_->Press(b, x, y, m);
  }
  void Release() override { h_->Release(); }
  void Restart() override { h_->Restart(); }
  base::Error Tap(uint16_t usage, input::Mods m) override { return h_->Tap(usage, m); }
  base::Error Type(const std::string& text) override { return h_->Type(text); }
  base::Error Wheel(int x, int y, int dx, int dy, bool lines, input::Mods m) override {
    return h_->Wheel(x, y, dx, dy, lines, m);
  }

 private:
  std::shared_ptr<input::Hands> h_;
};

// One input record, or nothing when the event is not sent.
struct inputRecord {
  uint8_t kind = 0;
  base::Bytes body;
};
std::optional<inputRecord> encodeInput(const input::Event& e);

// Applies one input record to the hands; the rectangle is the shown display in global
// points (min inclusive, max exclusive). A malformed record is ErrInvalidDesktopData; errors
// of the hands are returned unchanged.
base::Error applyInput(uint8_t kind, base::ByteView body, point min, point max, liveHands& hands);

}  // namespace attended
