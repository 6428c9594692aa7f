// The clipboard's rules checked on a Wayland desktop through two clipboards of it, whatever
// session each is carried by (GNOME's own or the desktop portal's), with a third program of
// the test's own that offers content: what one writes the other reads (text and PNG), each
// change counted once on both sides; empty writes do nothing, text that is not UTF-8 is
// refused; content marked secret or a list of files is not read, content with a mark that says
// something else is.
#pragma once

#include "platform/clipboard.h"

namespace platform {

// With gtest's assertions; call it under ASSERT_NO_FATAL_FAILURE.
void CheckClipboardBetween(Clipboard* a, Clipboard* b);

}  // namespace platform
