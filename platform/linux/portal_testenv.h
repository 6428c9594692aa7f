// A desktop portal for tests: a small D-Bus service on the private bus of a TestMutter that
// owns org.freedesktop.portal.Desktop and offers org.freedesktop.portal.RemoteDesktop and
// ScreenCast with their Request and Session objects, enough for one remote-desktop session
// with one monitor. It answers the sharing "dialog" as the test chose, hands out restore tokens
// (each good for one Start), and forwards the session to the headless compositor through
// GNOME's own interfaces: the stream is mutter's, the PipeWire remote a connection to the
// private PipeWire daemon, the Notify calls mutter's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class TestPortal {
 public:
  // How the user answers the sharing dialog; breakOff: the portal fails the call (it cannot
  // show its dialog).
  enum class Answer { allow, allowScreenOnly, decline, endOtherwise, breakOff };

  TestPortal();
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  // Starts on the session bus of this process (a TestMutter's); false with why.
  bool Start(std::string* why);
  // Leaves the bus: the name vanishes, and the sessions end with it.
  void Stop();

  void SetAnswer(Answer a);
  // Times the dialog was shown (a Start without a token the portal knows).
  int Asked() const;
  // Sessions started.
  int Started() const;
  // The restore token passed to the last SelectDevices ("" when none).
  std::string LastTokenPassed() const;
  // The last token handed out.
  std::string LastTokenIssued() const;
  // Closes every started session from the portal's side (the Closed signal).
  void CloseSessions();

  // The streams Start answers with, at these places of the desktop (each a session of the
  // compositor's of its own, all showing its monitor); none: one stream of the compositor's
  // monitor where it is.
  struct Stream {
    int x = 0, y = 0, w = 0, h = 0;
  };
  void SetStreams(std::vector<Stream> streams);
  // The last absolute pointer motion taken: on which stream's node, where.
  struct Motion {
    uint32_t node = 0;
    double x = 0, y = 0;
  };
  Motion LastMotion() const;

  struct impl;

 private:
  std::unique_ptr<impl> p_;
};

}  // namespace platform
