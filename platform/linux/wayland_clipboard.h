// The clipboard on a Wayland session without XWayland, through the remote-desktop session the
// capture and the poster share: GNOME's own (mutter_session.h) or the desktop portal's
// (portal_session.h, its Clipboard interface, asked for before the session starts). The
// session's clipboard is enabled, the compositor tells of every new owner and the types it
// offers, a read opens the current content of one type, and a write makes the session the
// owner and serves the content when another program asks for it. The rules below are the
// same whichever session carries it.
//
// As the X11 clipboard: text as text/plain;charset=utf-8 (or UTF8_STRING, text/plain), images
// as image/png, the secret mark x-kde-passwordManagerHint saying "secret" read alone and
// first, file lists (text/uri-list, x-special/gnome-copied-files) never read; each read has
// two seconds, and content over kClipMax bytes is given up. The change counter counts the
// compositor's owner changes, and this clipboard's own writes.
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace platform {

class WaylandSession;

// The clipboard of the session the Wayland capture and poster share (started when there is
// none, but through the portal only when its kept grant starts it without the dialog);
// nullptr when there is no session or it offers no clipboard.
std::unique_ptr<Clipboard> NewWaylandClipboard();
// The same through a given session.
std::unique_ptr<Clipboard> NewWaylandClipboard(std::shared_ptr<WaylandSession> session);

}  // namespace platform
