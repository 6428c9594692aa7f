/*
 * Translates names and characters into the numbers that input posts carry: HID usages, modifier
 * bits and button indexes. The functions are independent lookups, and each has its own answer for
 * something unknown: no value, no bits, the left button, or a result with ok false. Names are
 * matched exactly, so "Return" is not "return".
 */
#include <algorithm>
#include <map>

#include "agent/internal/input/input.h"

namespace input {

std::optional<uint16_t> KeyUsage(std::string_view name) {
  // Built once, on the first call. std::less<> lets find take the string_view without making a
  // string.
  static const std::map<std::string, uint16_t, std::less<>> table = [] {
    std::map<std::string, uint16_t, std::less<>> t = {
        {"return", 40},      {"enter", 40},
        {"escape", 41},      {"esc", 41},
        {"backspace", 42},   {"tab", 43},
        {"space", 44},       {"capslock", 57},
        {"printscreen", 70}, {"insert", 73},
        {"home", 74},        {"pageup", 75},
        {"delete", 76},      {"forward_delete", 76},
        {"end", 77},         {"pagedown", 78},
        {"right", 79},       {"left", 80},
        {"down", 81},        {"up", 82},
        {"menu", 101},       {"ctrl", 224},
        {"control", 224},    {"shift", 225},
        {"alt", 226},        {"option", 226},
        {"cmd", 227},        {"command", 227},
        {"win", 227},
    };
    // Gives f1 = 58 up to f12 = 69; "f13" is not a key name.
    for (int i = 1; i <= 12; i++) t["f" + std::to_string(i)] = uint16_t(57 + i);
    return t;
  }();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The left and right key of a modifier are 4 apart and share one bit, so 224 and 228 both mean
// control.
Mods UsageMods(uint16_t usage) {
  switch (usage) {
    case 224:
    case 228:
      return modControl;
    case 225:
    case 229:
      return modShift;
    case 226:
    case 230:
      return modOption;
    case 227:
    case 231:
      return modCommand;
  }
  return 0;
}

Mods ModsOf(const std::vector<std::string>& names) {
  Mods m = 0;
  for (const auto& n : names) {
    if (n == "shift")
      m |= modShift;
    else if (n == "ctrl" || n == "control")
      m |= modControl;
    else if (n == "alt" || n == "option")
      m |= modOption;
    else if (n == "cmd" || n == "command" || n == "win" || n == "meta")
      m |= modCommand;
  }
  return m;
}

Button ButtonOf(std::string_view name) {
  if (name == "right") return 1;
  if (name == "middle") return 2;
  return 0;
}

// For example, 'c' is 4 + 2 = 6, and 'C' is the same key with shift.
AnsiKey ansiKey(char32_t c) {
  if (c >= 'a' && c <= 'z') return {uint16_t(4 + (c - 'a')), 0, true};
  if (c >= 'A' && c <= 'Z') return {uint16_t(4 + (c - 'A')), modShift, true};
  if (c >= '1' && c <= '9') return {uint16_t(30 + (c - '1')), 0, true};
  // Zero comes after nine in the usages (30..38, then 39), so it cannot share the formula above.
  if (c == '0') return {39, 0, true};
  if (c == ' ') return {44, 0, true};
  // The index in the string is the offset from the first usage: ']' is at 3, giving 48.
  static constexpr std::string_view first = "-=[]\\";   // 45..49
  static constexpr std::string_view second = ";'`,./";  // 51..56
  // Without this check the narrowing to char could match a wrong key: U+013B would be cut to 0x3B,
  // which is ';'.
  if (c < 128) {
    auto f = first.find(char(c));
    if (f != std::string_view::npos) return {uint16_t(45 + f), 0, true};
    auto s = second.find(char(c));
    if (s != std::string_view::npos) return {uint16_t(51 + s), 0, true};
  }
  return {};
}

}  // namespace input
