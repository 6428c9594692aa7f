/*
 * Brings up a private desktop one program at a time and takes it down again. Start points this
 * process's environment at a fresh folder, then spawns the bus, pipewire, wireplumber and mutter,
 * polling for a sign of life from each one but wireplumber before going on. Once the environment
 * has been changed, each failure goes through Stop, which ends the programs spawned so far,
 * restores the variables and deletes the folder.
 */
#include "platform/linux/wayland_testenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/linux/mutter_session.h"
#include "platform/linux/testenv_process.h"

namespace platform {
namespace {

using testenv::Exited;
using testenv::OnPath;
using testenv::Spawn;

template <class F>
bool waitFor(F ready, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so that a condition met during the final sleep still counts.
  return ready();
}

}  // namespace

bool TestMutter::Start(std::string* why, const std::string& size) {
  Stop();
  for (const char* p : {"dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
    if (!OnPath(p)) {
      *why = std::string(p) + " is not installed";
      return false;
    }
  }
  char tmpl[] = "/tmp/vz-wayland-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  chmod(dir_.c_str(), 0700);
  wayland_ = "vz-wayland-0";
  std::string bus = "unix:path=" + dir_ + "/bus";
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY",
                           "DISPLAY", "XDG_SESSION_TYPE", "PIPEWIRE_REMOTE"}) {
    const char* v = std::getenv(name);
    // The leading '=' tells a variable that was set but empty (kept as "=") from one that was not
    // set (kept as ""); ":0" is kept as "=:0".
    saved_.emplace_back(name, v ? std::string(1, '=') + v : "");
  }
  // Set before the first change to the environment, since Stop restores the variables only when it
  // is true.
  started_ = true;
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DISPLAY");
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("XDG_SESSION_TYPE");

  pid_t dbus = Spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                      "--address=" + bus, "--nofork", "--nopidfile"},
                     dir_ + "/dbus.log");
  pids_.push_back(dbus);
  // The wait also ends when the process exits, so a crash does not cost the full ten seconds; the
  // second access call tells the two outcomes apart.
  if (!waitFor([&] { return access((dir_ + "/bus").c_str(), F_OK) == 0 || Exited(dbus); },
               std::chrono::seconds(10)) ||
      access((dir_ + "/bus").c_str(), F_OK) != 0) {
    *why = "the session bus did not start";
    Stop();
    return false;
  }
  pid_t pw = Spawn({"pipewire"}, dir_ + "/pipewire.log");
  pids_.push_back(pw);
  if (!waitFor([&] { return access((dir_ + "/pipewire-0").c_str(), F_OK) == 0 || Exited(pw); },
               std::chrono::seconds(10)) ||
      access((dir_ + "/pipewire-0").c_str(), F_OK) != 0) {
    *why = "pipewire did not start";
    Stop();
    return false;
  }
  pids_.push_back(Spawn({"wireplumber"}, dir_ + "/wireplumber.log"));
  pid_t m = Spawn({"mutter", "--headless", "--virtual-monitor", size, "--wayland", "--no-x11",
                   "--wayland-display=" + wayland_},
                  dir_ + "/mutter.log");
  // Must stay the last pid added: CompositorPid returns the back of the list.
  pids_.push_back(m);
  if (!waitFor([&] { return MutterAnswers() || Exited(m); }, std::chrono::seconds(20)) ||
      !MutterAnswers()) {
    *why = "mutter did not offer its remote-desktop interfaces (see " + dir_ + "/mutter.log)";
    Stop();
    return false;
  }
  // The monitor is there once the display configuration lists it.
  if (!waitFor([] { return !MutterMonitors().empty(); }, std::chrono::seconds(10))) {
    *why = "mutter lists no monitor";
    Stop();
    return false;
  }
  setenv("WAYLAND_DISPLAY", wayland_.c_str(), 1);
  return true;
}

void TestMutter::Stop() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) testenv::Stop(*it);
  pids_.clear();
  if (started_) {
    for (auto& [name, value] : saved_) {
      // Empty means the variable was not set; otherwise the value starts after the '='.
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str() + 1, 1);
    }
    started_ = false;
  }
  saved_.clear();
  if (!dir_.empty()) {
    // With an error code remove_all reports a failure without throwing, which matters because the
    // destructor runs Stop.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace platform
