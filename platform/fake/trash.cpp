/*
 * Moves files for tests: a refused or failed move is not recorded, a successful one is.
 */
#include <cstdio>

#include "platform/fake/trash.h"
#include "platform/trash.h"

namespace platform {

bool FakeTrash::MoveToTrash(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!answer_) return false;
  if (!folder_.empty()) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    // The count of recorded moves keeps equal names apart: a/x.txt moved first becomes 0-x.txt,
    // then b/x.txt becomes 1-x.txt.
    std::string to = folder_ + "/" + std::to_string(moved_.size()) + "-" + base;
    if (std::rename(path.c_str(), to.c_str()) != 0) return false;
  }
  moved_.push_back(path);
  return true;
}

void FakeTrash::SetAnswer(bool ok) {
  std::lock_guard lock(mu_);
  answer_ = ok;
}

void FakeTrash::SetFolder(std::string folder) {
  std::lock_guard lock(mu_);
  folder_ = std::move(folder);
}

std::vector<std::string> FakeTrash::Moved() {
  std::lock_guard lock(mu_);
  return moved_;
}

}  // namespace platform
