/*
 * Turns a system status into the sign-in item record that callers see, and keeps the process-wide
 * pointer that puts an installed backend ahead of the XDG one.
 */
#include "platform/login_item.h"

#include <atomic>

namespace platform {

bool LoginItemIdentifier(const std::string& appID) {
  return appID == "com.orvu.zeduvor" || appID == "com.orvu.zeduvor.direct";
}

LoginItem LoginItemFor(const std::string& appID, bool sandboxed, int status,
                       std::function<bool(bool)> set, std::function<void()> settings) {
  LoginItem item;
  // The early return hands out the default record, whose empty key means no item; status 3 passes
  // and is reported as missing.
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
