// The desktop portal's grant in the profile's preference store (see wayland_grant.cpp).
#pragma once

#include <string>

#include "client/internal/ui/kit/kit.h"
#include "platform/linux/portal_session.h"

namespace ui {

struct appState;

// The grant the store holds (not asked, without a token, when it holds none).
platform::PortalGrant storedPortalGrant(kit::Preferences& prefs);
// Writes the grant into the store at prefsPath, through a store of its own: the grants come
// from the thread that started a session.
void storePortalGrant(const std::string& prefsPath, const platform::PortalGrant& grant);

// Hands the stored grant to the portal sessions, and the store that saves the next one.
void setUpWaylandGrant(appState& s);

}  // namespace ui
