/*
 * Turns pointer, wheel, key and text calls into XTEST fake events on one X connection.
 * NewX11InputPoster opens the link and fills the lookup tables; after that, moves, buttons, keys,
 * Char and Text first go through refresh, which rebuilds the tables when they are stale, then look
 * up a keycode or offset and end in fake, the single place that sends. Characters the layout lacks
 * borrow spare keycodes, which stay changed on the server until the destructor runs clearSpares.
 * The tables and the spare list are shared by these calls and changed without a lock, so one
 * poster must not be used by two threads at once.
 */
#include "platform/linux/x11_poster.h"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

#include "platform/linux/x11_link.h"

namespace platform {
namespace {

constexpr auto kLayoutEvery = std::chrono::seconds(2);  // keyboard layout re-read

// XKB key names of the HID keyboard usages (keyboard page).
struct usageName {
  uint16_t usage;
  const char* name;
};
// Usages 49 and 50 share the name BKSL, so both press the same key; buildTables has to choose one
// of them for the way back from keycode to usage.
constexpr usageName kUsageNames[] = {
    {4, "AC01"},   {5, "AB05"},   {6, "AB03"},   {7, "AC03"},   {8, "AD03"},   {9, "AC04"},
    {10, "AC05"},  {11, "AC06"},  {12, "AD08"},  {13, "AC07"},  {14, "AC08"},  {15, "AC09"},
    {16, "AB07"},  {17, "AB06"},  {18, "AD09"},  {19, "AD10"},  {20, "AD01"},  {21, "AD04"},
    {22, "AC02"},  {23, "AD05"},  {24, "AD07"},  {25, "AB04"},  {26, "AD02"},  {27, "AB02"},
    {28, "AD06"},  {29, "AB01"},  {30, "AE01"},  {31, "AE02"},  {32, "AE03"},  {33, "AE04"},
    {34, "AE05"},  {35, "AE06"},  {36, "AE07"},  {37, "AE08"},  {38, "AE09"},  {39, "AE10"},
    {40, "RTRN"},  {41, "ESC"},   {42, "BKSP"},  {43, "TAB"},   {44, "SPCE"},  {45, "AE11"},
    {46, "AE12"},  {47, "AD11"},  {48, "AD12"},  {49, "BKSL"},  {50, "BKSL"},  {51, "AC10"},
    {52, "AC11"},  {53, "TLDE"},  {54, "AB08"},  {55, "AB09"},  {56, "AB10"},  {57, "CAPS"},
    {58, "FK01"},  {59, "FK02"},  {60, "FK03"},  {61, "FK04"},  {62, "FK05"},  {63, "FK06"},
    {64, "FK07"},  {65, "FK08"},  {66, "FK09"},  {67, "FK10"},  {68, "FK11"},  {69, "FK12"},
    {70, "PRSC"},  {71, "SCLK"},  {72, "PAUS"},  {73, "INS"},   {74, "HOME"},  {75, "PGUP"},
    {76, "DELE"},  {77, "END"},   {78, "PGDN"},  {79, "RGHT"},  {80, "LEFT"},  {81, "DOWN"},
    {82, "UP"},    {83, "NMLK"},  {84, "KPDV"},  {85, "KPMU"},  {86, "KPSU"},  {87, "KPAD"},
    {88, "KPEN"},  {89, "KP1"},   {90, "KP2"},   {91, "KP3"},   {92, "KP4"},   {93, "KP5"},
    {94, "KP6"},   {95, "KP7"},   {96, "KP8"},   {97, "KP9"},   {98, "KP0"},   {99, "KPDL"},
    {100, "LSGT"}, {101, "COMP"}, {224, "LCTL"}, {225, "LFSH"}, {226, "LALT"}, {227, "LWIN"},
    {228, "RCTL"}, {229, "RTSH"}, {230, "RALT"}, {231, "RWIN"},
};

// Decodes UTF-8 without ever failing: a byte that cannot start or complete a character becomes
// U+FFFD and decoding resumes at the very next byte, so one damaged byte does not swallow the good
// ones after it.
std::u32string utf8to32(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = uint8_t(s[i]);
    // The leading bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4. A stray
    // continuation byte gives 0, and so does any other lead.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + size_t(n) > s.size()) {
      out.push_back(0xFFFD);
      i++;
      continue;
    }
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, n is 3 and E2 & 0x0F is 2;
    // the loop then makes 0x82 and finally 0x20AC, the euro sign.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool bad = false;
    for (int k = 1; k < n; k++) {
      unsigned char d = uint8_t(s[i + size_t(k)]);
      if ((d >> 6) != 2) bad = true;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (bad) {
      out.push_back(0xFFFD);
      i++;
      continue;
    }
    out.push_back(cp);
    i += size_t(n);
  }
  return out;
}

// How to type one character: the keycode, and whether Shift must be held with it.
struct layoutKey {
  xcb_keycode_t code = 0;
  bool shift = false;
};

class x11Poster final : public InputPoster {
 public:
  explicit x11Poster(std::string display) : name_(std::move(display)) {}
  // The spares are unbound first, while link_ is still connected; members are destroyed only after
  // this body. The null checks cover a poster whose open stopped halfway.
  ~x11Poster() override {
    clearSpares();
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (ctx_) xkb_context_unref(ctx_);
  }

  // The order matters: the XKB extension must be set up on the connection before the device id or
  // a keymap can be read, and the first refresh needs both ctx_ and device_. False at any step
  // makes the poster unusable.
  bool open() {
    if (!link_.Connect(name_)) return false;
    if (!link_.HasExtension("XTEST")) return false;
    auto* c = link_.conn();
    free(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
    if (!xkb_x11_setup_xkb_extension(
            c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
      return false;
    device_ = xkb_x11_get_core_keyboard_device_id(c);
    ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    return ctx_ && device_ >= 0 && refresh(true);
  }

  // Returns 0 for a usage without a key; X keycodes start at 8, so 0 cannot be a real one.
  int keycodeFor(uint16_t usage) {
    refresh(false);
    auto it = usageCodes_.find(usage);
    return it == usageCodes_.end() ? 0 : it->second;
  }

  base::Error Move(int x, int y, uint8_t, bool, uint8_t) override { return moveTo(x, y); }

  base::Error Button(uint8_t button, bool down, int x, int y, int, uint8_t) override {
    // Other buttons are ignored without an error, which also keeps the index into kDetail in
    // range.
    if (button > 2) return {};
    if (auto err = moveTo(x, y); err) return err;
    static constexpr uint8_t kDetail[] = {1, 3, 2};  // left, right, middle
    return fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kDetail[button]);
  }

  // Line amounts are whole steps already. Pixel amounts add up in panX_ and panY_ across calls,
  // and what is left after whole steps is kept with its sign, since division truncates toward
  // zero: -30 gives no step, another -30 makes -60, which gives one step down and keeps -20.
  base::Error Wheel(int dx, int dy, bool lines, uint8_t) override {
    int sy = dy, sx = dx;
    if (!lines) {
      panY_ += dy;
      panX_ += dx;
      sy = panY_ / kWheelPixelsPerStep;
      sx = panX_ / kWheelPixelsPerStep;
      panY_ -= sy * kWheelPixelsPerStep;
      panX_ -= sx * kWheelPixelsPerStep;
    }
    // Positive amounts scroll up and left.
    for (int i = 0; i < std::abs(sy); i++)
      if (auto err = click(sy > 0 ? 4 : 5); err) return err;
    for (int i = 0; i < std::abs(sx); i++)
      if (auto err = click(sx > 0 ? 6 : 7); err) return err;
    // Needed for calls that produce no step: no click has then tested the connection.
    if (!link_.Alive()) return ErrInputUnavailable;
    return {};
  }

  base::Error Key(uint16_t usage, bool down, uint8_t) override {
    int code = keycodeFor(usage);
    // Checked before the keycode, so that a lost connection is reported even for a usage that has
    // no key.
    if (!link_.Alive()) return ErrInputUnavailable;
    if (code == 0) return {};
    return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(code));
  }

  bool NeedsModifierKeys() const override { return true; }

  KeyFor Char(char32_t c) override {
    refresh(false);
    auto it = layout_.find(c);
    if (it != layout_.end()) {
      // A key that kUsageNames does not list has a character but no usage to return, so the lookup
      // falls through to AnsiKeyFor.
      auto u = codeUsages_.find(it->second.code);
      if (u != codeUsages_.end()) return {u->second, uint8_t(it->second.shift ? 1 : 0), true};
    }
    return AnsiKeyFor(c);
  }

  base::Error Text(const std::string& text) override {
    // Done once for the whole text, so every character of it is looked up in the same tables.
    refresh(false);
    for (char32_t cp : utf8to32(text)) {
      if (auto err = typeChar(cp); err) return err;
    }
    return {};
  }

 private:
  // Callers count from the main display's corner, X from the root window's, so the origin is
  // added. With the main display at 1920,0, the point 100,200 becomes 2020,200.
  base::Error moveTo(int x, int y) {
    refresh(false);
    return fake(XCB_MOTION_NOTIFY, 0, int16_t(x + originX_), int16_t(y + originY_));
  }

  base::Error click(uint8_t b) {
    if (auto err = fake(XCB_BUTTON_PRESS, b); err) return err;
    return fake(XCB_BUTTON_RELEASE, b);
  }

  // The flush sends each event at once instead of leaving it in the output buffer. For motion,
  // detail 0 means absolute coordinates and the root window says which screen they belong to.
  base::Error fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    if (!link_.Alive()) return ErrInputUnavailable;
    xcb_test_fake_input(link_.conn(), type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? link_.root() : XCB_NONE, x, y, 0);
    if (xcb_flush(link_.conn()) <= 0 || !link_.Alive()) return ErrInputUnavailable;
    return {};
  }

  base::Error typeChar(char32_t cp) {
    // Line breaks, tabs and backspaces press their keys: a bound Linefeed keysym is not a
    // line break to most clients.
    uint16_t usage = cp == '\n' || cp == '\r' ? 40 : cp == '\t' ? 43 : cp == '\b' ? 42 : 0;
    // If the keymap has no such key, the character goes on to the lookups below like any other.
    if (usage) {
      auto u = usageCodes_.find(usage);
      if (u != usageCodes_.end()) return tap(xcb_keycode_t(u->second), false);
    }
    auto it = layout_.find(cp);
    if (it != layout_.end()) return tap(it->second.code, it->second.shift);
    xkb_keysym_t sym = xkb_utf32_to_keysym(uint32_t(cp));
    if (sym == XKB_KEY_NoSymbol) return {};
    xcb_keycode_t code = spareFor(sym);
    if (code == 0) return {};  // no spare keycode: the character cannot be typed
    return tap(code, false);
  }

  // Shift is released even when the key itself failed, so that it is not left held down; the first
  // error is the one returned.
  base::Error tap(xcb_keycode_t code, bool shift) {
    if (shift && shiftCode_ == 0) shift = false;
    if (shift)
      if (auto err = fake(XCB_KEY_PRESS, shiftCode_); err) return err;
    auto err = fake(XCB_KEY_PRESS, code);
    if (!err) err = fake(XCB_KEY_RELEASE, code);
    if (shift) {
      auto e2 = fake(XCB_KEY_RELEASE, shiftCode_);
      if (!err) err = e2;
    }
    return err;
  }

  // A spare keycode bound to sym: reused while bound, else the least recently used one is
  // bound anew. The binding is made and confirmed before the key is pressed, so the receiver
  // sees the new mapping first.
  xcb_keycode_t spareFor(xkb_keysym_t sym) {
    auto b = bound_.find(sym);
    if (b != bound_.end()) {
      lru_.remove(b->second);
      lru_.push_back(b->second);
      return b->second;
    }
    if (lru_.empty()) return 0;
    xcb_keycode_t code = lru_.front();
    lru_.pop_front();
    lru_.push_back(code);
    for (auto it = bound_.begin(); it != bound_.end(); ++it)
      if (it->second == code) {
        bound_.erase(it);
        break;
      }
    bind(code, sym);
    bound_[sym] = code;
    return code;
  }

  void bind(xcb_keycode_t code, xkb_keysym_t sym) {
    // Every column of the key gets the same keysym, so it types the same character whichever group
    // or level is active.
    std::vector<xcb_keysym_t> syms(size_t(perCode_), sym);
    auto* c = link_.conn();
    // The checked request waits for the server's answer, which puts the new mapping in force
    // before the caller presses the key.
    free(xcb_request_check(
        c, xcb_change_keyboard_mapping_checked(c, 1, code, uint8_t(perCode_), syms.data())));
  }

  void clearSpares() {
    if (!link_.Alive()) return;
    for (auto& [sym, code] : bound_) bind(code, XKB_KEY_NoSymbol);
    bound_.clear();
    xcb_flush(link_.conn());
  }

  // Reads the keymap, the layout and the main display's corner again when older than 2 s.
  bool refresh(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && keymap_ && now - readAt_ < kLayoutEvery) return true;
    readAt_ = now;
    if (!link_.Alive()) return false;
    auto mons = link_.Monitors();
    if (auto* m = X11Link::Main(mons)) {
      originX_ = m->x;
      originY_ = m->y;
    }
    auto* c = link_.conn();
    auto* km = xkb_x11_keymap_new_from_device(ctx_, c, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) return keymap_ != nullptr;  // keep the old layout
    auto* st = xkb_x11_state_new_from_device(km, c, device_);
    // The old objects are released only once the new keymap exists. A null state is allowed:
    // buildTables then takes group 0.
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = km;
    state_ = st;
    buildTables();
    return true;
  }

  void buildTables() {
    usageCodes_.clear();
    codeUsages_.clear();
    layout_.clear();
    for (auto& u : kUsageNames) {
      xkb_keycode_t kc = xkb_keymap_key_by_name(keymap_, u.name);
      // Core X events carry the keycode in 8 bits, so keys above 255 cannot be sent.
      if (kc == XKB_KEYCODE_INVALID || kc > 255) continue;
      usageCodes_[u.usage] = int(kc);
      // Usage 50 is left out so that the BKSL keycode leads back to 49.
      if (u.usage != 50) codeUsages_.emplace(xcb_keycode_t(kc), u.usage);
    }
    auto lfsh = usageCodes_.find(225);
    shiftCode_ = lfsh == usageCodes_.end() ? 0 : xcb_keycode_t(lfsh->second);

    xkb_layout_index_t group =
        state_ ? xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE) : 0;
    xkb_mod_index_t shiftMod = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_SHIFT);
    // Characters on the first two levels (none, shift) of each key; keypad keys left out. The
    // first key found for a character wins.
    for (int level = 0; level < 2; level++) {
      for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_);
           kc <= xkb_keymap_max_keycode(keymap_) && kc <= 255; kc++) {
        const char* name = xkb_keymap_key_get_name(keymap_, kc);
        if (!name || std::strncmp(name, "KP", 2) == 0) continue;
        xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, kc);
        if (layouts == 0) continue;
        // A key may have fewer groups than the active one; its first group is used then.
        xkb_layout_index_t g = group < layouts ? group : 0;
        if (xkb_keymap_num_levels_for_key(keymap_, kc, g) <= xkb_level_index_t(level)) continue;
        // Level 1 counts only if Shift alone reaches it, because Shift is the only modifier tap
        // can hold.
        if (level == 1) {
          xkb_mod_mask_t masks[4];
          size_t n = xkb_keymap_key_get_mods_for_level(keymap_, kc, g, 1, masks, 4);
          bool byShift = false;
          for (size_t i = 0; i < n; i++) byShift |= masks[i] == (xkb_mod_mask_t(1) << shiftMod);
          if (!byShift) continue;
        }
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, kc, g, xkb_level_index_t(level), &syms) != 1)
          continue;
        uint32_t cp = xkb_keysym_to_utf32(syms[0]);
        // Drops control characters and 0, which stands for a keysym without a character.
        if (cp < 32 || cp == 127) continue;
        layout_.emplace(char32_t(cp), layoutKey{xcb_keycode_t(kc), level == 1});
      }
    }
    // Spare keycodes: those with no symbols in the core mapping (or bound by this poster).
    auto* c = link_.conn();
    auto* setup = xcb_get_setup(c);
    // The usual range of 8 to 255 gives 248, which still fits in 8 bits.
    uint8_t first = setup->min_keycode,
            count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
    if (!r) return;
    perCode_ = r->keysyms_per_keycode;
    // Filled only while empty: on later reads the spares this poster has bound no longer look
    // empty, and a fresh scan would lose them.
    if (lru_.empty() && perCode_ > 0) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
      for (int i = 0; i < count; i++) {
        bool empty = true;
        // The reply is one flat array with perCode_ keysyms per keycode; a keycode is spare only
        // if its whole row is zero.
        for (int k = 0; k < perCode_; k++) empty &= syms[i * perCode_ + k] == 0;
        // Keycodes from 8 to 255 only; the highest ones first, far from the real keys.
        if (empty) lru_.push_front(xcb_keycode_t(first + i));
      }
    }
    free(r);
  }

  std::string name_;
  X11Link link_;
  int32_t device_ = -1;
  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::chrono::steady_clock::time_point readAt_{};
  std::unordered_map<uint16_t, int> usageCodes_;
  std::unordered_map<xcb_keycode_t, uint16_t> codeUsages_;
  std::unordered_map<char32_t, layoutKey> layout_;
  xcb_keycode_t shiftCode_ = 0;
  int perCode_ = 0;
  std::list<xcb_keycode_t> lru_;  // spare keycodes, least recently used first
  std::unordered_map<xkb_keysym_t, xcb_keycode_t> bound_;  // keysyms bound to spare keycodes
  // Corner of the main display in root coordinates, added to every pointer position.
  int originX_ = 0, originY_ = 0;
  // Pixels scrolled but not yet sent, less than one step either way.
  int panX_ = 0, panY_ = 0;
};

}  // namespace

std::unique_ptr<InputPoster> NewX11InputPoster(const std::string& display) {
  auto p = std::make_unique<x11Poster>(display);
  if (!p->open()) return nullptr;
  return p;
}

}  // namespace platform
