#include "platform/login_item.h"

#include <atomic>

namespace platform {

bool LoginItemIdentifier(const std::string& appID) {
  return appID == "com.orvu.zeduvor" || appID == "com.orvu.zeduvor.direct";
}

LoginItem LoginItemFor(const std::string& appID, bool sandboxed, int status,
                       std::function<bool(bool)> set, std::function<void()> settings) {
  LoginItem item;
  if (!LoginItemIdentifier(appID) || status < 0 || status > 3) return item;
  item.key = "loginItem." + appID;
  item.enabled = status == 1;
  item.approval = status == 2;
  item.missing = status == 3;
  item.defaultOn = true;
  item.ask = appID == "com.orvu.zeduvor" || sandboxed;
  if (status != 2) item.set = std::move(set);
  item.settings = std::move(settings);
  return item;
}

LoginItem FakeLoginItems::Current(const std::string& appID, bool sandboxed) {
  {
    std::lock_guard l(mu_);
    ++asked_;
  }
  auto set = [this](bool on) {
    std::lock_guard l(mu_);
    sets_.push_back(on);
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

namespace {
std::atomic<LoginItems*> installed{nullptr};
}

LoginItems& SystemLoginItems() {
  static XdgLoginItems xdg(XdgLoginItems::Places::FromEnvironment());
  LoginItems* i = installed.load();
  return i ? *i : xdg;
}

void SetLoginItems(LoginItems* items) { installed.store(items); }

}  // namespace platform
