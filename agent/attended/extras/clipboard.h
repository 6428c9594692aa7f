// Clipboard sharing on one extra stream (request op "clipboard"), and the paced record writer
// that chat uses too.
//
// Each side polls its clipboard's change counter every 300 ms and sends new text (record kind
// 1, valid UTF-8, not empty) or a new PNG image (kind 2, beginning with 0x89 'P' 'N' 'G') to the
// other side, which writes it into its own clipboard without sending it back: the counter is
// read again right after the write, and the last content sent or applied is never sent again.
// Other records are read and ignored. Records are read with the limit of 8 MiB.
//
// The viewer opens the stream when the host's greeting offers the clipboard and sends its
// current content first (first = true); the host answers "{}" and runs the same loop.
#pragma once

#include <functional>
#include <memory>

#include "agent/attended/extras/files.h"
#include "agent/attended/extras/pacer.h"
#include "base/context.h"
#include "base/io.h"
#include "platform/clipboard.h"

namespace quic {
class Stream;
}

namespace attended {

using Clip = platform::Clip;
using Clipboard = platform::Clipboard;

inline constexpr uint8_t clipText = 1, clipPNG = 2;  // record kinds
inline constexpr base::Duration clipboardPoll = std::chrono::milliseconds(300);
inline constexpr size_t pacedPiece = 65536;  // bytes a paced record leaves in at a time

struct ClipboardAccess {
  std::shared_ptr<Clipboard> Board;  // none: no clipboard
  std::function<bool()> Allowed;     // none: allowed
  std::function<void()> Settled;     // called after each poll that saw a change

  // Runs the sync on one stream until the stream or the context ends.
  base::Error share(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                    bool first) const;
};

// The viewer's start: the "clipboard" request on the session's connection, the host's answer,
// then share with first = true. Runs until the session or the stream ends.
base::Error shareClipboard(const peer& p, const ClipboardAccess& access);

// Writes one record whose body leaves in pieces of at most 64 KiB, each admitted by the pacer.
base::Error pacedRecord(const base::Context& ctx, base::Writer& stream, filePacer& pace,
                        uint8_t kind, base::ByteView body);

// Stops reading (code 1) of a stream once its owner's context ends, and never after the owner
// released it. Shared by the clipboard and the chat.
class streamStop {
 public:
  explicit streamStop(quic::Stream& s) : s_(&s) {}
  void stop(bool writing);
  void release();

 private:
  std::mutex mu_;
  quic::Stream* s_;
};

}  // namespace attended
