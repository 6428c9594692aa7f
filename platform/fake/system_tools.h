// The tests' stand-in for system tools (library platform_fakes).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/system_tools.h"

namespace platform {

class FakeSystemTools final : public SystemTools {
 public:
  bool Open(const std::string& tool) override;
  void SetAnswer(bool ok);
  std::vector<std::string> Calls();

 private:
  std::mutex mu_;
  bool answer_ = true;
  std::vector<std::string> calls_;
};

}  // namespace platform
