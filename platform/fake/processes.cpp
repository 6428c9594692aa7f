/*
 * Records service and removal requests in call order, each fake under its own mutex. Remove can
 * also delete the path for real, so a test that turns this on must pass a path it can lose.
 */
#include "platform/fake/processes.h"
#include "platform/processes.h"
#include "base/fs.h"

namespace platform {

void FakeServiceJobs::StopAndDisable(const std::string& label) {
  std::lock_guard l(mu_);
  calls_.push_back("stop " + label);
}

void FakeServiceJobs::RemoveDefinition(const std::string& label) {
  std::lock_guard l(mu_);
  calls_.push_back("remove " + label);
}

std::vector<std::string> FakeServiceJobs::Calls() {
  std::lock_guard l(mu_);
  return calls_;
}

base::Result<RunResult> FakeAdminRemover::Remove(const std::string& path) {
  std::lock_guard l(mu_);
  paths_.push_back(path);
  // The outcome is dropped and answer_ is returned either way, so a test can report a failure
  // although the path is gone.
  if (removes_) (void)base::fs::RemoveAll(path);
  return answer_;
}

void FakeAdminRemover::SetAnswer(RunResult r, bool removes) {
  std::lock_guard l(mu_);
  answer_ = std::move(r);
  removes_ = removes;
}

std::vector<std::string> FakeAdminRemover::Paths() {
  std::lock_guard l(mu_);
  return paths_;
}

}  // namespace platform
