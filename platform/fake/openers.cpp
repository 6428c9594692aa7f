/*
 * Logs each request as a kind and an argument under one mutex and returns the preset answer
 * without opening anything. Requests answered with false are logged too, and Calls() returns a
 * copy in call order.
 */
#include "platform/fake/openers.h"
#include "platform/openers.h"

namespace platform {

bool FakeOpeners::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  calls_.push_back({"url", url});
  return answer_;
}

bool FakeOpeners::OpenPath(const std::string& path, bool reveal) {
  std::lock_guard lock(mu_);
  calls_.push_back({reveal ? "reveal" : "open", path});
  return answer_;
}

bool FakeOpeners::Relaunch() {
  std::lock_guard lock(mu_);
  calls_.push_back({"relaunch", ""});
  return answer_;
}

void FakeOpeners::SetAnswer(bool ok) {
  std::lock_guard lock(mu_);
  answer_ = ok;
}

std::vector<FakeOpeners::Call> FakeOpeners::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace platform
