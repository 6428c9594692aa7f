/*
 * Answers every Open with one preset result and records the tool name either way, so tests can
 * check what was asked.
 */
#include "platform/fake/system_tools.h"
#include "platform/system_tools.h"

namespace platform {

bool FakeSystemTools::Open(const std::string& tool) {
  std::lock_guard lock(mu_);
  calls_.push_back(tool);
  return answer_;
}

void FakeSystemTools::SetAnswer(bool ok) {
  std::lock_guard lock(mu_);
  answer_ = ok;
}

std::vector<std::string> FakeSystemTools::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace platform
