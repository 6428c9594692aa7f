// The tests' stand-in for login item (library platform_fakes).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/login_item.h"

namespace platform {

class FakeLoginItems final : public LoginItems {
 public:
  int status = -1;          // as LoginItemFor
  bool setAnswer = true;    // what set answers
  bool hasSettings = true;  // whether the item offers its settings action
  // After a set: the status the next Current reports (unchanged when -2).
  int statusAfterSet = -2;

  LoginItem Current(const std::string& appID, bool sandboxed) override;
  std::vector<bool> Sets();
  int SettingsOpened();
  int Asked();

 private:
  std::mutex mu_;
  std::vector<bool> sets_;
  int settings_ = 0;
  int asked_ = 0;
};

}  // namespace platform
