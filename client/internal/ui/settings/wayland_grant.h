// The desktop portal's grant kept in the profile's preferences (wayland_grant.cpp).
#pragma once

namespace ui {

struct appState;

// Hands the stored grant to the portal sessions, and the store that saves the next one.
void setUpWaylandGrant(appState& s);

}  // namespace ui
