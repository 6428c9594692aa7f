// Test servers: a private Xvfb display and a private PulseAudio server with a null sink,
// started by a test and stopped when it ends. Neither touches a server the session has.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

class TestX {
 public:
  TestX() = default;
  ~TestX() { Stop(); }
  // Starts Xvfb with one 1920x1080x24 screen and RandR. False (with why) when it cannot.
  bool Start(std::string* why, const std::string& size = "1920x1080x24");
  void Stop();
  const std::string& Display() const { return display_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class TestPulse {
 public:
  TestPulse() = default;
  ~TestPulse() { Stop(); }
  // Starts a PulseAudio server with a null sink as the default sink, in a private runtime
  // folder, and points this process at it (PULSE_SERVER). False (with why) when it cannot.
  bool Start(std::string* why);
  void Stop();
  const std::string& Server() const { return server_; }

 private:
  pid_t pid_ = -1;
  std::string dir_, server_;
};

// Runs a command with the environment set for the test servers; its exit status.
int RunWith(const std::string& command);

}  // namespace platform
