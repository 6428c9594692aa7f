#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/computer_name.h"

namespace platform {

namespace {

// PRETTY_HOSTNAME from a machine-info file: KEY=value lines, values optionally quoted with
// shell-style backslash escapes.
std::string prettyHostName(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (!f) return {};
  std::string result;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string key = "PRETTY_HOSTNAME=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      char q = v.front();
      std::string raw = v.substr(1, v.size() - 2), out;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        out += raw[i];
      }
      v = out;
    }
    result = v;
  }
  std::fclose(f);
  return result;
}

class linuxNames final : public ComputerNames {
 public:
  std::string ComputerName() override { return prettyHostName("/etc/machine-info"); }
  std::string HostName() override {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
  }
};

}  // namespace

std::unique_ptr<ComputerNames> NewComputerNames() { return std::make_unique<linuxNames>(); }

}  // namespace platform
