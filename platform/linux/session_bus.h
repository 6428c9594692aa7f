// What the GNOME and desktop-portal sessions share of GDBus: a private connection to the
// session bus, and the descriptor of a reply that carries one.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <string>

namespace platform {

// A private connection to the session bus: its signals go to a main context of its own, so
// nothing here depends on a GLib main loop running elsewhere in the process. nullptr with why
// when there is no bus or it refuses.
GDBusConnection* PrivateSessionBus(std::string* why);

// The descriptor of a reply of type "(h)" (or -1), taking both the reply and its descriptor
// list (either may be nullptr).
int TakeReplyFd(GVariant* reply, GUnixFDList* fds);

}  // namespace platform
