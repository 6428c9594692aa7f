#include "platform/input_poster.h"

namespace platform {

// No system input backend is built yet; callers report that input is unavailable.
std::unique_ptr<InputPoster> NewInputPoster() { return nullptr; }

}  // namespace platform
