/*
 * Opens a session-bus connection separate from the one GLib shares across the process, and turns a
 * D-Bus reply carrying a descriptor into a plain int that the caller owns and closes.
 */
#include "platform/linux/session_bus.h"

namespace platform {

GDBusConnection* PrivateSessionBus(std::string* why) {
  GError* err = nullptr;
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!addr) {
    if (why) *why = std::string("no session bus: ") + (err ? err->message : "");
    g_clear_error(&err);
    return nullptr;
  }
  auto* c = g_dbus_connection_new_for_address_sync(
      addr,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(addr);
  if (!c) {
    if (why) *why = std::string("session bus refused: ") + (err ? err->message : "");
    g_clear_error(&err);
  }
  return c;
}

int TakeReplyFd(GVariant* reply, GUnixFDList* fds) {
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply holds an index into the list, not a descriptor. g_unix_fd_list_get returns a
    // duplicate, which stays open after the list is released.
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
      fd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  return fd;
}

}  // namespace platform
