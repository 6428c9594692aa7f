#include "platform/linux/x11_testenv.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/linux/testenv_process.h"

extern char** environ;

namespace platform {
using testenv::OnPath;
using testenv::Spawn;

bool TestX::Start(std::string* why, const std::string& size) {
  if (!OnPath("Xvfb")) {
    *why = "Xvfb is not installed";
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    *why = "pipe failed";
    return false;
  }
  // The write end stays open in the child (no close-on-exec) so Xvfb can report its number.
  pid_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size, "+extension",
                "RANDR", "-nolisten", "tcp", "-noreset"});
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    *why = "Xvfb did not start";
    return false;
  }
  std::string num;
  pollfd p{fds[0], POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (poll(&p, 1, 100) > 0) {
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      num.append(buf, size_t(n));
      if (num.find('\n') != std::string::npos) break;
    }
  }
  close(fds[0]);
  while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
  if (num.empty()) {
    Stop();
    *why = "Xvfb did not report a display";
    return false;
  }
  display_ = ":" + num;
  return true;
}

void TestX::Stop() { testenv::Stop(pid_); }

bool TestPulse::Start(std::string* why) {
  if (!OnPath("pulseaudio")) {
    *why = "pulseaudio is not installed";
    return false;
  }
  char tmpl[] = "/tmp/vz-pulse-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  std::string sock = dir_ + "/native";
  // A private server: no configuration files, only the modules named here, a null sink as the
  // default sink and a native socket in the private folder. --system=false and a private
  // home let it run as root as well.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
  setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
  setenv("HOME", dir_.c_str(), 1);
  pid_ = Spawn(
      {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
       "--disallow-exit", "--use-pid-file=false", "--log-target=stderr", "-L",
       "module-null-sink sink_name=vz_null rate=48000 channels=2", "-L",
       "module-native-protocol-unix auth-anonymous=1 socket=" + sock, "-L", "module-always-sink"});
  if (pid_ < 0) {
    *why = "pulseaudio did not start";
    return false;
  }
  server_ = "unix:" + sock;
  setenv("PULSE_SERVER", server_.c_str(), 1);
  // Ready when the socket accepts a connection.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  *why = "pulseaudio did not open its socket";
  return false;
}

void TestPulse::Stop() {
  testenv::Stop(pid_, SIGKILL);  // at once, as a crashed server would go
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

int RunWith(const std::string& command) { return std::system(command.c_str()); }

}  // namespace platform
