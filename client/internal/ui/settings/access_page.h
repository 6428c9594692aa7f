// The local passwords and the Access settings page: the device password's verifier, the local
// workspace password's check value and the password-login grant over both, kept in the
// preference store; the Access page with its two password panels. Runs on the UI thread.
#pragma once

#include <QWidget>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/kit/kit.h"

namespace ui {

// The grant of the stored verifier and local check value ("" without a verifier).
std::string grantFor(kit::Preferences& p);
// The stored grant is not empty and belongs to the stored values.
bool passwordLoginEnabled(kit::Preferences& p);
// The check value of a new local password: 16 random bytes of salt and the PBKDF2-HMAC-SHA-256
// key (600000 iterations, 32 bytes), unpadded standard base64. "invalid length" below 12
// characters or above 512 bytes.
base::Result<std::string> newLocalCheck(std::string_view password);
// Whether a password matches a stored check value (48 decoded bytes, compared in constant time).
bool matchesLock(std::string_view stored, std::string_view password);
inline const base::Error ErrInvalidLength = base::NewError("invalid length");

// "Device password · On", "Password + approval" or "Set device password".
std::string devicePasswordLabel(appState& s);
// The Access settings page and one of its password panels.
QWidget* accessPage(appState& s);
QWidget* passwordPanel(appState& s, bool device);

}  // namespace ui
