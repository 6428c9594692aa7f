#include "platform/clipboard.h"

#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/x11_link.h"

namespace platform {

bool ValidUTF8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = uint8_t(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; k++) {
      unsigned char d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// The X11 clipboard when a display answers (on a Wayland session that is XWayland's, which the
// compositor keeps in step with its own), else the compositor's through the remote-desktop
// session a Wayland host shares (the desktop portal's or GNOME's own).
std::unique_ptr<Clipboard> NewSystemClipboard() {
  if (auto x = NewX11Clipboard(); x) return x;
  if (PickedBackend() == "wayland") return NewWaylandClipboard();
  return nullptr;
}

}  // namespace platform
