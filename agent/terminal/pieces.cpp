#include <algorithm>

#include "agent/terminal/terminal.h"
#include "base/json.h"

namespace terminal {

namespace {

// Characters taken as exactly one cell wide: below U+0530 but the non-spacing marks (Latin,
// IPA, Greek, Cyrillic), general punctuation from U+2010 to U+2027, box drawing and blocks.
bool even(char32_t c) {
  if (c < 0x530) return !(c >= 0x300 && c <= 0x36F) && !(c >= 0x483 && c <= 0x487);
  return (c >= 0x2010 && c <= 0x2027) || (c >= 0x2500 && c <= 0x259F);
}

// Ranges whose characters may take two cells.
bool wide(char32_t c) {
  static constexpr char32_t ranges[][2] = {
      {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE6F},
      {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF}, {0x20000, 0x3FFFD},
  };
  for (const auto& r : ranges) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

struct character {
  char32_t c;
  size_t at, size;
  bool joined;
};

}  // namespace

std::vector<Piece> Run::Pieces() const {
  std::vector<character> chars;
  int n = 0;
  bool allEven = true;
  for (size_t i = 0; i < Text.size();) {
    size_t size = 1;
    char32_t c = base::DecodeUtf8(Text, i, &size);
    bool j = std::find(joined.begin(), joined.end(), uint32_t(i)) != joined.end();
    chars.push_back({c, i, size, j});
    if (!j) {
      ++n;
      allEven = allEven && even(c);
    }
    i += size;
  }
  if (Cells == n && allEven) return {Piece{Text, 0, Cells}};

  std::vector<Piece> pieces;
  int extra = Cells - n;  // columns owed to wide characters
  int col = 0;
  bool lastEven = false;
  for (const auto& ch : chars) {
    std::string_view text(Text.data() + ch.at, ch.size);
    if (ch.joined) {
      // Drawn with the character whose cell it shares.
      if (pieces.empty()) pieces.push_back(Piece{"", col, 0});
      pieces.back().Text.append(text);
      continue;
    }
    if (even(ch.c)) {
      if (!lastEven || pieces.empty()) pieces.push_back(Piece{"", col, 0});
      pieces.back().Text.append(text);
      pieces.back().Cells += 1;
      col += 1;
      lastEven = true;
      continue;
    }
    int width = 1;
    if (extra > 0 && wide(ch.c)) {
      width = 2;
      --extra;
    }
    pieces.push_back(Piece{std::string(text), col, width});
    col += width;
    lastEven = false;
  }
  return pieces;
}

}  // namespace terminal
