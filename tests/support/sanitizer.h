// Test helper: whether this build runs under a sanitizer. Its shadow memory, quarantine and
// redzones multiply what a process holds, so bounds on resident memory are checked in plain
// builds only; everything else a test checks holds in both.
#pragma once

namespace testsupport {

#ifdef VZ_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
