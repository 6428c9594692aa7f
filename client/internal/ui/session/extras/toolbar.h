// The session toolbar's extras on the viewer's side: the display picker and the sound button,
// and the attaching of every extra (with the ports window and the Tools menu) to a new screen
// view.
//
// Everything here runs on the UI thread, except the sound's playback task.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <string>

#include "agent/attended/live/records.h"
#include "base/context.h"
#include "base/error.h"

namespace ui {

struct appState;
class screenView;

// ---- display picker ----

struct sessionScreens {
  screenView* view = nullptr;
  QPointer<QPushButton> button;
  attended::Screens now;
  // A picture of the shown display has been drawn since it changed.
  bool fresh = false;
  // Told when the shown display changes (the agent marker forgets its last screenshot size).
  std::function<void()> shownChanged;

  QPushButton* build(screenView& v);
  void learn(const attended::Screens& screens);
  // "Display %d" with i + 1.
  std::string name(int i) const;
  QMenu* menu();
  void pick(uint32_t id);
};

// ---- sound button ----

// Plays the session's sound until the context ends or the stream fails (attended::Sound::Play
// with the default speaker; tests give a fake).
using soundPlayer = std::function<base::Error(const base::Context& ctx, int bitrate)>;

struct sessionSound {
  screenView* view = nullptr;
  QPointer<QPushButton> button;
  soundPlayer far;  // empty while the peer offers no sound
  base::CancelFunc stop;
  bool saving = false;
  // Playbacks started (tests); the number of the newest.
  int started = 0;
  // Why no sound plays after the last try failed (the button's tooltip); empty while it
  // plays, is muted or has not given up. A tap clears it and tries again.
  std::string failed;

  QPushButton* build(screenView& v);
  void offer(soundPlayer play);
  void refresh();
  // The newest playback failed its last try: the button shows that no sound plays and why
  // (noOutput: this computer has no sound output; else the stream could not be started again).
  void lose(bool noOutput);
};

// Bit rates of a playback: the data-saver picture mode's and the engine's default (0).
inline constexpr int saverBitrate = 40000;
inline constexpr int soundTries = 5;

// Attaches the display picker, sound button, ports and Tools menu to a new screen view (its
// hooks only).
void attachExtrasPart(screenView& v);

}  // namespace ui
