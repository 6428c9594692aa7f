// The Linux computer name: the pretty host name of /etc/machine-info, else the host name.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/permissions.h"

namespace platform {

namespace {

constexpr size_t kMaxComputerNameBytes = 255;

// Shell-style unquoting of one value: '…' literal, "…" with backslash escapes, a backslash
// outside quotes escapes the next character; an unterminated quote runs to the end.
std::string unquote(std::string_view v) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < v.size()) {
        out += v[++i];
      } else {
        out += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string prettyHostnameFrom(const std::string& machineInfoText) {
  std::string result;
  std::istringstream in(machineInfoText);
  std::string line;
  const std::string key = "PRETTY_HOSTNAME=";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    result = unquote(std::string_view(line).substr(start + key.size()));
  }
  return result;
}

std::string linuxComputerName(const std::string& machineInfo) {
  std::string name = prettyHostnameFrom(readText(machineInfo));
  if (name.empty()) {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) name = buf;
  }
  if (name.size() > kMaxComputerNameBytes) return {};
  return name;
}

}  // namespace platform
