// Small text helpers shared by every component.
#pragma once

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

}  // namespace base
