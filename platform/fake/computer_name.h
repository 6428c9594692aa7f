// The tests' stand-in for the computer's names (library platform_fakes).
#pragma once

#include <string>
#include <utility>

#include "platform/computer_name.h"

namespace platform {

// Answers what it is told.
class FakeComputerNames final : public ComputerNames {
 public:
  FakeComputerNames(std::string computer, std::string host)
      : computer_(std::move(computer)), host_(std::move(host)) {}
  std::string ComputerName() override { return computer_; }
  std::string HostName() override { return host_; }

 private:
  std::string computer_, host_;
};

}  // namespace platform
