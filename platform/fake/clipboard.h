// The tests' stand-in for clipboard (library platform_fakes).
#pragma once

#include <mutex>
#include <utility>

#include "platform/clipboard.h"

namespace platform {

// An in-memory clipboard that follows the contract. Test controls stand for what other
// programs do: Copy changes the content (and the counter), the marks make Read refuse.
class FakeClipboard final : public Clipboard {
 public:
  std::pair<Clip, bool> Read() override;
  int64_t Stamp() override;
  base::Error Write(const Clip& clip) override;

  void Copy(Clip c, bool secret = false, bool files = false);
  void Refuse(bool refuse);  // Write fails while set
  Clip Content();
  int Reads();
  int Writes();  // successful writes

 private:
  std::mutex mu_;
  Clip clip_;
  bool secret_ = false, files_ = false, refuse_ = false;
  int64_t stamp_ = 0;
  int reads_ = 0, writes_ = 0;
};

}  // namespace platform
