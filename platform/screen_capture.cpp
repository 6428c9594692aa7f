#include "platform/screen_capture.h"

namespace platform {

// No system capture backend is built yet; callers report that the desktop is unavailable.
std::unique_ptr<ScreenCapture> NewScreenCapture() { return nullptr; }

}  // namespace platform
