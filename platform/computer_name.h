// The computer's name, as people see it, and the device name made from it.
//
// Contract:
// - ComputerName(): the name the user gave this computer (Linux: PRETTY_HOSTNAME of
//   /etc/machine-info, as hostnamectl sets it); empty when none is set.
// - HostName(): the system's host name; empty when it cannot be read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class ComputerNames {
 public:
  virtual ~ComputerNames() = default;
  virtual std::string ComputerName() = 0;
  virtual std::string HostName() = 0;
};

// The backend of this system.
std::unique_ptr<ComputerNames> NewComputerNames();

// This computer's display name: the computer name, else the host name without a trailing
// ".local", ".lan" or ".home" and with dashes turned into blanks; control characters dropped,
// runs of white space made one blank, trimmed, and cut to 64 characters.
std::string DeviceName(ComputerNames& names);
std::string DeviceName();
// The rule of DeviceName on given names.
std::string MakeDeviceName(std::string_view computerName, std::string_view hostName);

}  // namespace platform
