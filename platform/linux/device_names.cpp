// The names DeviceName is made from, on Linux.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "platform/computer_name.h"
#include "platform/permissions.h"

namespace platform {

namespace {

class linuxNames final : public ComputerNames {
 public:
  // Only the name the user gave the computer; the host name is the separate fallback.
  std::string ComputerName() override {
    std::ifstream f("/etc/machine-info", std::ios::binary);
    if (!f) return {};
    std::stringstream ss;
    ss << f.rdbuf();
    return prettyHostnameFrom(ss.str());
  }
  std::string HostName() override {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
  }
};

}  // namespace

std::unique_ptr<ComputerNames> NewComputerNames() { return std::make_unique<linuxNames>(); }

}  // namespace platform
