// The tests' stand-in for trash (library platform_fakes).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/trash.h"

namespace platform {

// Records the paths it is given and answers what it is told; a moved item is renamed into its
// folder when one is set, so that tests see it disappear.
class FakeTrash final : public Trash {
 public:
  bool MoveToTrash(const std::string& path) override;
  void SetAnswer(bool ok);
  void SetFolder(std::string folder);
  std::vector<std::string> Moved();

 private:
  std::mutex mu_;
  bool answer_ = true;
  std::string folder_;
  std::vector<std::string> moved_;
};

}  // namespace platform
