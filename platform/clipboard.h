// Clipboard: the system clipboard's text or image, for clipboard sharing.
//
// Contract:
// - Read() gives the current content: text (UTF-8) or a PNG image. ok is false when there is
//   nothing that may be shared: an empty clipboard, content a password manager marks as
//   secret (never read), a list of files (even when it also comes as text), content of more
//   than kClipMax bytes, or a clipboard that does not answer in time.
// - Stamp() is a change counter: every change of the clipboard's content changes it, also
//   this backend's own Write (counted before Write returns).
// - Write(clip) makes the clip the clipboard's content: the PNG when it has one, else the
//   text. An empty clip does nothing and succeeds; text that is not valid UTF-8, or a
//   clipboard that cannot be taken, gives ErrClipboardRefused.
// - All three may be called from any task.
//
// Backends: X11 selections (linux/x11_clipboard.cpp: the CLIPBOARD selection, owned and read
// on a thread of its own; text as UTF8_STRING and text/plain;charset=utf-8, images as
// image/png, INCR for large content, the x-kde-passwordManagerHint target saying "secret" as
// the secret mark, text/uri-list and x-special/gnome-copied-files as file lists), the
// compositor's clipboard through GNOME's remote-desktop session on a Wayland session without
// XWayland (linux/wayland_clipboard.h, the same types and marks), and an in-memory clipboard
// for tests (FakeClipboard, platform/fake/clipboard.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform {

inline const base::Error ErrClipboardRefused = base::NewError("the clipboard refused this");

inline constexpr size_t kClipMax = 8388607;  // largest content that is shared

struct Clip {
  std::string Text;
  std::vector<uint8_t> PNG;
  bool empty() const { return Text.empty() && PNG.empty(); }
  bool operator==(const Clip&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::pair<Clip, bool> Read() = 0;
  virtual int64_t Stamp() = 0;
  virtual base::Error Write(const Clip& clip) = 0;
};

// The clipboard of an X display (empty: $DISPLAY); nullptr when it cannot be reached.
std::unique_ptr<Clipboard> NewX11Clipboard(const std::string& display = "");
// The clipboard of this system, or nullptr when there is none.
std::unique_ptr<Clipboard> NewSystemClipboard();

// Whether bytes are valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace platform
