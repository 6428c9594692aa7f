/*
 * Turns a computer name or, failing that, a host name into a short display name. Both DeviceName
 * forms only fetch the two names and hand them to MakeDeviceName, which holds the whole rule and
 * keeps no state.
 */
#include "platform/computer_name.h"

namespace platform {

namespace {

constexpr size_t kMaxDeviceNameChars = 64;

// Only s is folded to lower case, so the suffix must be passed in lower case.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Drops control characters, makes runs of white space one blank, trims, and keeps at most
// 64 characters (whole UTF-8 sequences).
std::string clean(std::string_view s) {
  std::string out;
  bool pendingBlank = false;
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length; a stray byte counts as one character.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    if (len == 1 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) {
      pendingBlank = !out.empty();
      ++i;
      continue;
    }
    if (len == 1 && (c < 0x20 || c == 0x7f)) {
      ++i;
      continue;
    }
    if (pendingBlank) {
      // The blank is added only if a character still fits after it. With 63 characters kept, blank
      // and letter would make 65, so the name ends without a blank.
      if (chars + 2 > kMaxDeviceNameChars) break;
      out += ' ';
      ++chars;
      pendingBlank = false;
    }
    if (chars + 1 > kMaxDeviceNameChars) break;
    out.append(s.substr(i, len));
    ++chars;
    i += len;
  }
  return out;
}

}  // namespace

std::string MakeDeviceName(std::string_view computerName, std::string_view hostName) {
  // A name of nothing but blanks also falls through to the host name.
  if (std::string name = clean(computerName); !name.empty()) return name;
  std::string host(hostName);
  for (std::string_view suffix : {".local", ".lan", ".home"}) {
    if (endsWithFold(host, suffix)) {
      host.resize(host.size() - suffix.size());
      break;
    }
  }
  for (char& c : host) {
    if (c == '-') c = ' ';
  }
  return clean(host);
}

std::string DeviceName(ComputerNames& names) {
  return MakeDeviceName(names.ComputerName(), names.HostName());
}

std::string DeviceName() {
  auto names = NewComputerNames();
  return DeviceName(*names);
}

}  // namespace platform
