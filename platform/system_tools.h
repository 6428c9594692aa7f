// The desktop's own tools that the interface leads to: the screenshot and screen-recording
// tool, the printer settings, the sound settings and the system settings.
//
// Contract:
// - Open(tool): starts the desktop's program for "capture", "printers" or "sound", and for any
//   other word the system settings at their start page. True once a program runs (it is still
//   running shortly after its start, or it ended at once with status 0); false when none of the
//   known programs is installed or none of them would start. Blocks for up to a few seconds:
//   call it from a worker task. The programs outlive this process and are never waited for.
// - SystemToolsBackend(): the backend in use, the one installed with SetSystemTools, else the
//   Linux backend (the first installed program of SystemToolPrograms(tool), tried in order).
// - FakeSystemTools (platform/fake/system_tools.h, for tests) records the words and answers what a test sets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class SystemTools {
 public:
  virtual ~SystemTools() = default;
  virtual bool Open(const std::string& tool) = 0;
};

// The Linux backend.
std::unique_ptr<SystemTools> NewSystemTools();
// The programs (with their arguments) the Linux backend tries for a word, in order.
const std::vector<std::vector<std::string>>& SystemToolPrograms(const std::string& tool);

SystemTools& SystemToolsBackend();
// nullptr restores the system's backend; the caller keeps the replacement alive meanwhile.
void SetSystemTools(SystemTools* tools);

}  // namespace platform
