// The tests' stand-in for openers (library platform_fakes).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/openers.h"

namespace platform {

// Records every call and answers what it is told.
class FakeOpeners final : public Openers {
 public:
  struct Call {
    std::string what;  // "url", "open", "reveal", "relaunch"
    std::string arg;
    bool operator==(const Call&) const = default;
  };

  bool OpenURL(const std::string& url) override;
  bool OpenPath(const std::string& path, bool reveal) override;
  bool Relaunch() override;

  void SetAnswer(bool ok);
  std::vector<Call> Calls();

 private:
  std::mutex mu_;
  bool answer_ = true;
  std::vector<Call> calls_;
};

}  // namespace platform
