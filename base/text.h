// Small text helpers shared by every component.
#pragma once

#include <string>
#include <string_view>

namespace base {

// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Equal when the texts differ at most in the case of ASCII letters.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Host and port of "host:port" or "[host]:port" (an IPv6 address goes in brackets), split as the
// usual host:port syntax has it; false for a missing port, too many colons or a stray bracket.
// The port may be empty; neither part is checked further.
inline bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  constexpr size_t npos = std::string_view::npos;
  size_t colon = s.rfind(':');
  if (colon == npos) return false;
  std::string_view h;
  size_t open = 0, close = 0;  // where a stray '[' / ']' is looked for
  if (s.front() == '[') {
    size_t end = s.find(']');
    if (end == npos || end + 1 != colon) return false;
    h = s.substr(1, end - 1);
    open = 1;
    close = end + 1;
  } else {
    h = s.substr(0, colon);
    if (h.find(':') != npos) return false;
  }
  if (s.find('[', open) != npos || s.find(']', close) != npos) return false;
  host = std::string(h);
  port = std::string(s.substr(colon + 1));
  return true;
}

}  // namespace base
