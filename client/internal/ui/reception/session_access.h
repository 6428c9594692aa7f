// Host-side access: what a viewer of a shared session may use (four preferences turned into
// the engine's Extras record, tested again at every request), the running notes of what the
// remote person did, and the texts and settings fields that describe the same preferences.
//
//   auto shared = sharedExtras(s, viewOnly);     // the connection task
//   shared.notes->show = [](const std::string& text) { ... };   // the UI thread
//   ShareWith(ctx, stream, viewOnly, mode, &shared.extras);
//
// The access tests are called on the engine's tasks and read the preference store each time;
// the note callbacks only post to the UI thread, where the notes live.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/attended/extras/protocol.h"
#include "agent/attended/extras/tools.h"

namespace ui {

struct appState;

// Notes kept at most, and the runes of one note before it is cut.
inline constexpr size_t hostNotesKept = 6;
inline constexpr size_t hostNoteRunes = 90;

struct hostNotes {
  appState* state = nullptr;
  std::string title;               // "Allowed: …", or empty
  std::vector<std::string> lines;  // newest first
  std::function<void(const std::string& text)> show;

  // The title and the lines, one a line, trimmed at both ends.
  std::string text() const;
  void add(std::string line);
  void file(const attended::FileNote& note);
  void tool(const attended::ToolNote& note);
};

struct sharedAccess {
  attended::Extras extras;  // files, tools, clipboard and sound; never the chat
  std::shared_ptr<hostNotes> notes;
};

// The services of one shared session (viewOnly: the share is view only).
sharedAccess sharedExtras(appState& s, bool viewOnly);

// The consent page's sentence of what a request would be allowed, and its sound sentence
// (empty, or beginning with a blank).
std::string allowedText(appState& s);
std::string soundText(appState& s);

// The Access settings group of the four preferences.
QWidget* extraFields(appState& s);

}  // namespace ui
