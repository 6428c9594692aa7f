// The tests' stand-ins for processes (library platform_fakes).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace platform {

// Records the calls.
class FakeServiceJobs final : public ServiceJobs {
 public:
  void StopAndDisable(const std::string& label) override;
  void RemoveDefinition(const std::string& label) override;
  std::vector<std::string> Calls();  // "stop LABEL", "remove LABEL"

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Records the paths and answers with the given result (status 0 by default); with `removes`
// set it also removes the path itself (without rights beyond the caller's).
class FakeAdminRemover final : public AdminRemover {
 public:
  base::Result<RunResult> Remove(const std::string& path) override;
  void SetAnswer(RunResult r, bool removes);
  std::vector<std::string> Paths();

 private:
  std::mutex mu_;
  RunResult answer_;
  bool removes_ = false;
  std::vector<std::string> paths_;
};

}  // namespace platform
