// The remote tools over a session on loopback, beside OpenSSH in the same run: a port forward
// (Forward of Tools) against `ssh -L`, and the terminal (Terminal of Tools) against `ssh -tt`,
// both to this machine. sshd runs for the run only, bound to 127.0.0.1, with host and user
// keys made for it.
//
// Measured:
// - throughput of 1 GiB through each forward after one second of warm-up, both ways (the
//   local client sending to a service that discards, and a service sending to the client);
// - 1-byte echo round trips through each forward to an echo service (p50, p99), the two
//   forwards taking turns of 50 rounds, so a machine whose load changes weighs on both alike;
// - keystroke echo: one byte written to the terminal until the terminal's echo of it is read
//   back (the remote side runs `cat` with the terminal in non-canonical mode, so the echo is
//   the terminal's own), p50 and p99, the two terminals taking turns of 20 keys.
// Targets: forward throughput at least 0.9 of ssh -L each way; echo p50 and keystroke p50 not
// above ssh's.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/extras/tools.h"
#include "agent/attended/link/lan.h"
#include "base/bytes.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "quic/quic.h"
#include "quic/testutil.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using attended::tcpConn;
using attended::tcpListener;
using clk = std::chrono::steady_clock;

constexpr int64_t measured = int64_t(1) << 30;  // bytes timed each way
constexpr auto warmUp = 1s;
constexpr int echoRounds = 2000, echoWarm = 200;
constexpr int keyRounds = 400, keyWarm = 40;

double micros(clk::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct percentiles {
  double p50 = 0, p99 = 0;
};
percentiles percentilesOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  return {at(0.50), at(0.99)};
}

// ---- The service the forwards reach: the first byte of a connection chooses what it does.

class benchService {
 public:
  benchService() {
    listener_ = tcpListener::Listen(0).value;
    address = listener_->Addr();
    accepter_ = std::thread([this] {
      for (;;) {
        auto [c, err] = listener_->Accept();
        if (err) return;
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c = c] { serve(*c); });
      }
    });
  }
  ~benchService() {
    listener_->Close();
    accepter_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  std::string address;
  std::atomic<int64_t> received{0};  // bytes discarded so far

 private:
  void serve(tcpConn& c) {
    uint8_t mode = 0;
    if (base::ReadFull(c, base::MutableByteView(&mode, 1))) return;
    base::Bytes buf(65536, 'd');
    if (mode == 'u') {
      for (;;) {
        auto [n, err] = c.Read(buf);
        received += int64_t(n);
        if (err) break;
      }
    } else if (mode == 'd') {
      while (!c.Write(buf).err) {
      }
    } else if (mode == 'e') {
      for (;;) {
        auto [n, err] = c.Read(buf);
        if (n > 0 && c.Write(base::ByteView(buf.data(), n)).err) break;
        if (err) break;
      }
    }
    (void)c.Close();
  }
  std::shared_ptr<tcpListener> listener_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcpConn>> conns_;
  std::vector<std::thread> workers_;
};

std::shared_ptr<tcpConn> dial(const std::string& address, char mode) {
  auto [c, err] = attended::dialTCP(base::Background(), address, 5s);
  if (err) {
    std::fprintf(stderr, "dial %s: %s\n", address.c_str(), err.Message().c_str());
    return nullptr;
  }
  if (mode && c->Write(base::ByteView(reinterpret_cast<const uint8_t*>(&mode), 1)).err)
    return nullptr;
  return c;
}

// Bytes per second of the measured GiB, client to service.
double upload(benchService& svc, const std::string& address) {
  auto c = dial(address, 'u');
  if (!c) return 0;
  std::atomic<bool> stop{false};
  std::thread w([&] {
    base::Bytes buf(65536, 'u');
    while (!stop && !c->Write(buf).err) {
    }
  });
  std::this_thread::sleep_for(warmUp);
  int64_t from = svc.received.load();
  auto t1 = clk::now();
  while (svc.received.load() < from + measured && clk::now() - t1 < 120s) {
    std::this_thread::sleep_for(200us);
  }
  auto t2 = clk::now();
  int64_t got = svc.received.load() - from;
  stop = true;
  (void)c->Close();
  w.join();
  return double(got) / std::chrono::duration<double>(t2 - t1).count();
}

// Bytes per second of the measured GiB, service to client.
double download(const std::string& address) {
  auto c = dial(address, 'd');
  if (!c) return 0;
  base::Bytes buf(65536);
  auto start = clk::now();
  int64_t total = 0, from = -1;
  clk::time_point t1;
  for (;;) {
    auto [n, err] = c->Read(buf);
    if (err) break;
    total += int64_t(n);
    auto now = clk::now();
    if (from < 0 && now - start >= warmUp) {
      from = total;
      t1 = now;
    }
    if (from >= 0 && (total - from >= measured || now - t1 > 120s)) break;
  }
  auto t2 = clk::now();
  (void)c->Close();
  if (from < 0) return 0;
  return double(total - from) / std::chrono::duration<double>(t2 - t1).count();
}

// Echo round trips through two forwards at once, in turns of a few dozen rounds each, so
// that both see the same machine: on a shared machine the load changes from second to second.
std::pair<percentiles, percentiles> echoesSideBySide(const std::string& a, const std::string& b) {
  constexpr int turn = 50;
  auto ca = dial(a, 'e'), cb = dial(b, 'e');
  if (!ca || !cb) return {};
  std::vector<double> rtt[2];
  tcpConn* conns[2] = {ca.get(), cb.get()};
  for (int done = 0; done < echoWarm + echoRounds; done += turn) {
    for (int k = 0; k < 2; k++) {
      uint8_t x = 'x';
      for (int i = done; i < done + turn; i++) {
        auto t0 = clk::now();
        if (conns[k]->Write(base::ByteView(&x, 1)).err) return {};
        if (base::ReadFull(*conns[k], base::MutableByteView(&x, 1))) return {};
        if (i >= echoWarm) rtt[k].push_back(micros(clk::now() - t0));
      }
    }
  }
  (void)ca->Close();
  (void)cb->Close();
  return {percentilesOf(rtt[0]), percentilesOf(rtt[1])};
}

percentiles echoes(const std::string& address) {
  auto c = dial(address, 'e');
  if (!c) return {};
  std::vector<double> rtt;
  uint8_t b = 'x';
  for (int i = 0; i < echoWarm + echoRounds; i++) {
    auto t0 = clk::now();
    if (c->Write(base::ByteView(&b, 1)).err) break;
    if (base::ReadFull(*c, base::MutableByteView(&b, 1))) break;
    if (i >= echoWarm) rtt.push_back(micros(clk::now() - t0));
  }
  (void)c->Close();
  return percentilesOf(rtt);
}

// ---- Keystroke echo over a byte stream to a terminal.

// Collects what a reader gives, on a task of its own.
class feed {
 public:
  explicit feed(std::function<base::Result<size_t>(base::MutableByteView)> read)
      : t_([this, read] {
          base::Bytes buf(4096);
          for (;;) {
            auto [n, err] = read(buf);
            std::lock_guard<std::mutex> l(mu_);
            got_.append(reinterpret_cast<char*>(buf.data()), n);
            cv_.notify_all();
            if (err) {
              ended_ = true;
              return;
            }
          }
        }) {}
  ~feed() { t_.join(); }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    got_.clear();
  }
  // Waits until c has arrived (true) or the stream has ended or the limit passed.
  bool awaitChar(char c, clk::duration limit = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return ended_ || got_.find(c) != std::string::npos; }) &&
           got_.find(c) != std::string::npos;
  }
  // Waits until nothing has arrived for the quiet time.
  void settle(clk::duration quiet = 300ms) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      size_t before = got_.size();
      cv_.wait_for(l, quiet);
      if (got_.size() == before || ended_) return;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
  bool ended_ = false;
  std::thread t_;
};

// A terminal to type into: what it prints, and how to type.
struct typist {
  feed& f;
  std::function<bool(std::string_view)> write;
};

// Starts `stty -icanon; cat >/dev/null` in the shell, so the terminal's own echo is what comes
// back for a key.
bool quietShell(typist& t) {
  t.f.settle(1s);
  if (!t.write("stty -icanon; exec cat >/dev/null\r")) return false;
  t.f.settle();
  return true;
}

// One keystroke until its echo, in microseconds; a negative number when it failed.
double keystroke(typist& t) {
  t.f.clear();
  auto t0 = clk::now();
  if (!t.write("x") || !t.f.awaitChar('x')) return -1;
  return micros(clk::now() - t0);
}

percentiles keystrokes(typist& t) {
  if (!quietShell(t)) return {};
  std::vector<double> rtt;
  for (int i = 0; i < keyWarm + keyRounds; i++) {
    double us = keystroke(t);
    if (us < 0) break;
    if (i >= keyWarm) rtt.push_back(us);
  }
  return percentilesOf(rtt);
}

// Keystrokes on two terminals in turns of a few dozen, as the echoes through the forwards.
std::pair<percentiles, percentiles> keystrokesSideBySide(typist& a, typist& b) {
  constexpr int turn = 20;
  if (!quietShell(a) || !quietShell(b)) return {};
  std::vector<double> rtt[2];
  typist* ts[2] = {&a, &b};
  for (int done = 0; done < keyWarm + keyRounds; done += turn) {
    for (int k = 0; k < 2; k++) {
      for (int i = done; i < done + turn; i++) {
        double us = keystroke(*ts[k]);
        if (us < 0) return {};
        if (i >= keyWarm) rtt[k].push_back(us);
      }
    }
  }
  return {percentilesOf(rtt[0]), percentilesOf(rtt[1])};
}

// ---- The host: a child process serving one session connection.

constexpr std::string_view benchProtocol = "orvu-tools-bench";

// The host's side. The first stream is the connection's own floor: one-byte echoes until a
// 'q', then bytes taken and dropped until its end. The streams after it are the session's
// extra streams with the tools offered.
int hostMain() {
  auto cert = quic::testutil::makeCert();
  quic::Config cfg = attended::sessionConfig();
  cfg.maxIdleTimeout = 30s;
  auto [listening, lerr] =
      quic::ListenAddr(quic::testutil::loopback(),
                       quic::testutil::serverTLS(cert, {std::string(benchProtocol)}), cfg);
  if (lerr) {
    std::fprintf(stderr, "host: listen: %s\n", lerr.Message().c_str());
    return 1;
  }
  std::printf("port %u cert %s\n", listening.listener->Addr().Port(),
              base::HexEncode(cert.der).c_str());
  std::fflush(stdout);
  auto [actx, acancel] = base::WithTimeout(base::Background(), 30s);
  auto [conn, aerr] = listening.listener->Accept(actx);
  if (aerr) return 1;
  auto [s, serr] = conn->AcceptStream(actx);
  acancel();
  if (serr) return 1;
  uint8_t c = 0;
  while (!base::ReadFull(*s, base::MutableByteView(&c, 1)) && c != 'q') {
    if (s->Write(base::ByteView(&c, 1)).err) break;
  }
  base::Bytes buf(65536);
  while (!s->Read(buf).err) {
  }
  (void)s->Close();
  attended::Extras e;
  e.Tools = std::make_shared<attended::ToolAccess>();
  attended::serveStreams(conn->Context(), conn, e);
  return 0;
}

struct hostProcess {
  pid_t pid = -1;
  std::shared_ptr<quic::Transport> transport;
  std::shared_ptr<quic::Connection> conn;

  bool start() {
    int p[2];
    if (pipe(p) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<std::string> args = {"tools_bench", "--host"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
      pid = -1;
      close(p[0]);
      return false;
    }
    FILE* out = fdopen(p[0], "r");
    char line[8192];
    unsigned port = 0;
    std::string certHex;
    if (out && fgets(line, sizeof(line), out)) {
      char hex[4096];
      if (std::sscanf(line, "port %u cert %4095s", &port, hex) == 2) certHex = hex;
    }
    if (out) fclose(out);
    auto der = base::HexDecode(certHex);
    if (port == 0 || der.err) return false;
    quic::Config cfg = attended::sessionConfig();
    cfg.maxIdleTimeout = 30s;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto [dialed, derr] = quic::DialAddr(
        ctx, quic::testutil::loopback(uint16_t(port)),
        quic::testutil::clientTLS(quic::Certificate{der.value, {}}, {std::string(benchProtocol)}),
        cfg);
    cancel();
    if (derr) {
      std::fprintf(stderr, "dial: %s\n", derr.Message().c_str());
      return false;
    }
    transport = dialed.transport;
    conn = dialed.conn;
    return true;
  }
  ~hostProcess() {
    if (conn) (void)conn->CloseWithError(0, "done");
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (transport) (void)transport->Close();
  }
};

// ---- The session's connection alone: one stream, no tools, no TCP.

struct floorFigures {
  double oneWay = 0;  // bytes per second, viewer to host
  percentiles echo;
  double packetsPerRound = 0;  // QUIC packets the viewer sent per round trip (1: only the data)
};

floorFigures streamFloor(quic::Transport& transport, quic::Connection& conn, bool echoOnly) {
  floorFigures f;
  auto [vs, oerr] = conn.OpenStreamSync(base::Background());
  if (oerr) return f;
  uint64_t sentBefore = 0;
  std::vector<double> rtt;
  uint8_t b = 'x';
  for (int i = 0; i < echoWarm + echoRounds; i++) {
    if (i == echoWarm) sentBefore = transport.Stats().packetsSent;
    auto t0 = clk::now();
    b = 'x';
    if (vs->Write(base::ByteView(&b, 1)).err) break;
    if (base::ReadFull(*vs, base::MutableByteView(&b, 1))) break;
    if (i >= echoWarm) rtt.push_back(micros(clk::now() - t0));
  }
  if (!rtt.empty()) {
    f.packetsPerRound = double(transport.Stats().packetsSent - sentBefore) / double(rtt.size());
  }
  f.echo = percentilesOf(rtt);
  b = 'q';
  if (vs->Write(base::ByteView(&b, 1)).err) return f;
  if (echoOnly) {
    (void)vs->Close();
    return f;
  }
  // One way: the time of the measured GiB after the warm-up, until the host has acknowledged
  // all of it (the end of the stream is acknowledged after the bytes before it).
  base::Bytes buf(65536, 's');
  auto start = clk::now();
  while (clk::now() - start < warmUp) {
    if (vs->Write(buf).err) return f;
  }
  auto t1 = clk::now();
  for (int64_t sent = 0; sent < measured; sent += int64_t(buf.size())) {
    if (vs->Write(buf).err) return f;
  }
  (void)vs->Close();
  uint8_t end[1];
  (void)vs->Read(end);  // the host's end of the stream follows all it has read
  f.oneWay = double(measured) / std::chrono::duration<double>(clk::now() - t1).count();
  return f;
}

// ---- OpenSSH

int freePort() {
  auto l = tcpListener::Listen(0).value;
  std::string a = l->Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process; stdin and stdout are pipes when asked for.
struct child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string errors;  // a file for the standard error; empty: ours
  bool start(const std::vector<std::string>& args, bool piped) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    if (piped) {
      if (pipe2(toChild, O_CLOEXEC) < 0 || pipe2(fromChild, O_CLOEXEC) < 0) return false;
      posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
      posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!errors.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (piped) {
      close(toChild[0]);
      close(fromChild[1]);
      in = toChild[1];
      out = fromChild[0];
    }
    return rc == 0;
  }
  // Ends the process; a reader of its output then sees the end.
  void stop() {
    if (in >= 0) close(in);
    in = -1;
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~child() {
    stop();
    if (out >= 0) close(out);
  }
};

bool awaitPort(int port) {
  for (int i = 0; i < 200; i++) {
    auto [c, err] = attended::dialTCP(base::Background(), "127.0.0.1:" + std::to_string(port), 1s);
    if (!err) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct openssh {
  std::string dir, user, key;
  int port = 0;
  child sshd;

  bool start() {
    if (access("/usr/sbin/sshd", X_OK) != 0) {
      std::printf("tools: /usr/sbin/sshd is missing (scripts/install-deps --bench)\n");
      return false;
    }
    dir = base::fs::CreateTemp("", "tools-bench-ssh-*").value;
    (void)base::fs::Remove(dir);
    if (base::fs::MkdirAll(dir)) return false;
    passwd* pw = getpwuid(getuid());
    if (!pw) return false;
    user = pw->pw_name;
    key = dir + "/user_key";
    if (!run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"}) ||
        !run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key})) {
      return false;
    }
    if (!run({"cp", key + ".pub", dir + "/authorized_keys"})) return false;
    port = freePort();
    std::ofstream cfg(dir + "/sshd_config");
    cfg << "Port " << port << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << dir << "/host_key\n"
        << "PidFile " << dir << "/sshd.pid\n"
        << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
        << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
        << "AllowTcpForwarding yes\nPermitTTY yes\nPrintMotd no\nPrintLastLog no\n"
        << "UseDNS no\nLogLevel ERROR\n";
    cfg.close();
    if (getuid() == 0) mkdir("/run/sshd", 0755);  // sshd's privilege-separation folder
    sshd.errors = dir + "/sshd.log";
    if (!sshd.start({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"}, false))
      return false;
    return awaitPort(port);
  }
  std::vector<std::string> client(std::vector<std::string> extra) {
    std::vector<std::string> a = {"/usr/bin/ssh",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "LogLevel=ERROR",
                                  "-i",
                                  key,
                                  "-p",
                                  std::to_string(port)};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(user + "@127.0.0.1");
    return a;
  }
  ~openssh() {
    sshd.stop();
    if (!dir.empty()) (void)base::fs::RemoveAll(dir);
  }
};

struct results {
  double up = 0, down = 0;
  percentiles echo, keys;
};

// target: the ratio ours / ssh to reach, at least (higherIsBetter) or at most.
void row(const char* what, double ours, double ssh, bool higherIsBetter, double target,
         const char* unit) {
  double ratio = ssh > 0 ? ours / ssh : 0;
  bool met = higherIsBetter ? ours >= ssh * target : ours <= ssh * target;
  std::printf("  %-34s %12.1f %12.1f %8.2f  %s\n", (std::string(what) + " " + unit).c_str(), ours,
              ssh, ratio, met ? "met" : "NOT MET");
}

void info(const char* what, double ours, double ssh, const char* unit) {
  std::printf("  %-34s %12.1f %12.1f %8.2f\n", (std::string(what) + " " + unit).c_str(), ours, ssh,
              ssh > 0 ? ours / ssh : 0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--host") == 0) return hostMain();
  // --echo: the round trips only (the stream alone, the forward, ssh -L), for quick looks;
  // --keys: the keystroke echoes only (and the stream alone).
  bool echoOnly = argc > 1 && std::strcmp(argv[1], "--echo") == 0;
  bool keysOnly = argc > 1 && std::strcmp(argv[1], "--keys") == 0;
  // Both terminals run the user's login shell.
  if (passwd* pw = getpwuid(getuid())) setenv("SHELL", pw->pw_shell, 1);
  benchService svc;

  results ours, theirs;
  floorFigures floor;
  // OpenSSH's forward runs from the start, so the two forwards' echoes can take turns.
  openssh ssh;
  bool sshUp = ssh.start();
  child tunnel;
  std::string sshAt;
  if (sshUp) {
    int local = freePort();
    auto args = ssh.client(
        {"-N", "-o", "ExitOnForwardFailure=yes", "-L", std::to_string(local) + ":" + svc.address});
    if (tunnel.start(args, false) && awaitPort(local)) sshAt = "127.0.0.1:" + std::to_string(local);
  }
  {
    hostProcess host;
    if (!host.start()) {
      std::printf("tools: the host process did not start\n");
      return 1;
    }
    floor = streamFloor(*host.transport, *host.conn, echoOnly || keysOnly);
    auto [live, endLive] = base::WithCancel(base::Background());
    attended::Tools tools(attended::peer{live, host.conn, attended::newFilePacer(host.conn)});
    auto [fw, err] = tools.Forward(base::Background(), 0, svc.address);
    if (err) {
      std::printf("tools: forward: %s\n", err.Message().c_str());
      return 1;
    }
    if (!echoOnly && !keysOnly) {
      ours.up = upload(svc, fw->Local);
      ours.down = download(fw->Local);
    }
    if (keysOnly) {
    } else if (!sshAt.empty()) {
      std::tie(ours.echo, theirs.echo) = echoesSideBySide(fw->Local, sshAt);
    } else {
      ours.echo = echoes(fw->Local);
    }
    fw->Close();
    auto [term, terr] = tools.Terminal(base::Background(), 80, 24);
    if (!terr && !echoOnly) {
      feed f([t = term](base::MutableByteView b) { return t->Read(b); });
      typist mine{f, [&](std::string_view s) { return !term->Write(base::AsBytes(s)).err; }};
      // OpenSSH's terminal beside ours, so the two take turns on the same machine.
      child shell;
      if (sshUp && shell.start(ssh.client({"-tt"}), true)) {
        int fd = shell.out;
        feed g([fd](base::MutableByteView b) -> base::Result<size_t> {
          ssize_t n = ::read(fd, b.data(), b.size());
          if (n > 0) return size_t(n);
          return base::ErrEOF;
        });
        typist theirsT{g, [&](std::string_view s) {
                         return ::write(shell.in, s.data(), s.size()) == ssize_t(s.size());
                       }};
        std::tie(ours.keys, theirs.keys) = keystrokesSideBySide(mine, theirsT);
        shell.stop();
      } else {
        ours.keys = keystrokes(mine);
      }
      (void)term->Close();
    }
    endLive();
  }

  if (sshUp) {
    if (!sshAt.empty() && !echoOnly && !keysOnly) {
      theirs.up = upload(svc, sshAt);
      theirs.down = download(sshAt);
    }
    tunnel.stop();
  }

  std::printf(
      "tools: the session's Forward and Terminal beside OpenSSH (ssh -L, ssh -tt) on "
      "127.0.0.1\n");
  std::printf("  %-34s %12s %12s %8s  %s\n", "", "session", "openssh", "ratio", "target");
  const double MiB = 1048576.0;
  if (!echoOnly && !keysOnly) {
    row("forward, viewer to service", ours.up / MiB, theirs.up / MiB, true, 0.9, "MiB/s");
    row("forward, service to viewer", ours.down / MiB, theirs.down / MiB, true, 0.9, "MiB/s");
  }
  if (!keysOnly) {
    row("1-byte echo through forward p50", ours.echo.p50, theirs.echo.p50, false, 1.0, "us");
    info("1-byte echo through forward p99", ours.echo.p99, theirs.echo.p99, "us");
  }
  if (!echoOnly) {
    row("keystroke echo p50", ours.keys.p50, theirs.keys.p50, false, 1.0, "us");
    info("keystroke echo p99", ours.keys.p99, theirs.keys.p99, "us");
  }
  std::printf("  the session's connection alone (one stream, no tools, no TCP), for reference:\n");
  if (!echoOnly && !keysOnly) {
    std::printf("  %-34s %12.1f\n", "stream, viewer to host MiB/s", floor.oneWay / MiB);
  }
  std::printf("  %-34s %12.1f\n", "stream 1-byte round trip p50 us", floor.echo.p50);
  std::printf("  %-34s %12.1f\n", "stream 1-byte round trip p99 us", floor.echo.p99);
  std::printf("  %-34s %12.2f\n", "viewer packets per round trip", floor.packetsPerRound);
  if (!sshUp) std::printf("  (OpenSSH could not be started: its column is empty)\n");
  return 0;
}
