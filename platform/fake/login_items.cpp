// The tests' login items.
#include "platform/fake/login_items.h"
#include "platform/login_item.h"

#include <mutex>

namespace platform {

LoginItem FakeLoginItems::Current(const std::string& appID, bool sandboxed) {
  {
    // The lock ends before LoginItemFor because set and settings take mu_ themselves, and
    // std::mutex is not recursive.
    std::lock_guard l(mu_);
    ++asked_;
  }
  auto set = [this](bool on) {
    std::lock_guard l(mu_);
    sets_.push_back(on);
    // Applied whatever setAnswer says, so a failed set that changes nothing needs statusAfterSet
    // left at -2. The lambda uses this, so the fake must outlive its use.
    if (statusAfterSet != -2) status = statusAfterSet;
    return setAnswer;
  };
  std::function<void()> settings;
  if (hasSettings) {
    settings = [this] {
      std::lock_guard l(mu_);
      ++settings_;
    };
  }
  return LoginItemFor(appID, sandboxed, status, set, settings);
}

std::vector<bool> FakeLoginItems::Sets() {
  std::lock_guard l(mu_);
  return sets_;
}

int FakeLoginItems::SettingsOpened() {
  std::lock_guard l(mu_);
  return settings_;
}

int FakeLoginItems::Asked() {
  std::lock_guard l(mu_);
  return asked_;
}

}  // namespace platform
