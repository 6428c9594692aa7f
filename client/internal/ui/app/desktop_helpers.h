// The interface's thin wrappers around the desktop shell (platform/desktop_shell.h): the request
// sound, the system font, the folder chooser and the support details. UI thread unless said.
#pragma once

#include <functional>
#include <string>

#include "client/internal/ui/kit/kit.h"
#include "client/internal/ui/app/state.h"

namespace ui {

// Plays the system's alert sound; the toolkit's beep where the desktop has none.
void playRequestSound();

// The desktop's own text font file, for the plain text style in the locales "de", "en", "es",
// "fr", "id", "it", "nl", "pl", "pt", "tr" and "vi" only (exactly two letters); "" otherwise and
// when the system names none. The system is asked until it names one.
std::string desktopSystemFont(const std::string& locale, const kit::TextStyle& style);

// Opens the folder chooser; the handler gets the chosen folder (never on cancel). A later
// call replaces the handler.
void chooseFolder(std::function<void(const std::string& path)> handler);
// The chooser's completion: calls the handler when one is set, without a hand-off.
void folderChosen(const std::string& path);

}  // namespace ui
