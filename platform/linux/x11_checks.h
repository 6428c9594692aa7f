// What an X11 session allows, for the permission checks: there are no privacy permissions,
// so "granted" means the facility is really there.
#pragma once

#include <string>

namespace platform {

// The display answers and a picture of its root window can be read.
bool X11ScreenGranted(const std::string& display = "");
// The display answers and has the XTest extension, so posted input is accepted.
bool X11ControlGranted(const std::string& display = "");
// Posts a real key press through XTest on a keycode without symbols (it types nothing) and
// sees the server hold that key down, then lets it go; with no such keycode, a one-pixel
// pointer motion that is put back. False when the event did not take effect within about
// 0.6 s.
bool X11InputWorks(const std::string& display = "");
// Opens a capture and asks for pictures (long edge 640, 10 per second, 200 ms waits) until
// one comes, for at most 4 s.
bool X11ScreenWorks(const std::string& display = "");

}  // namespace platform
