// File copies over a session on loopback, host to viewer (Download) and back (Upload), beside
// scp and rsync -a over ssh to localhost moving the same files on the same file system:
// one file of 1 GiB, and 10,000 files of 4 KiB in 100 folders.
//
// Our receiver flushes every file to disk before it is put in place (fsync of the part file);
// scp and rsync do not. The sshd is this run's own: bound to 127.0.0.1 on a free port, with a
// host key and a user key made for the run, started and stopped here (scripts/run-bench
// installs openssh-server and rsync for the benchmark only).
//
// Reported: MB/s and files/s each way for the three, our ratios against them, and the
// sending side's pacer rate while the large file crosses.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/extras/files.h"
#include "agent/attended/testing/live_quic.h"
#include "base/fs.h"
#include "bench/cpu_time.h"

namespace {

using namespace attended;
using clk = std::chrono::steady_clock;

constexpr int64_t bigSize = int64_t(1) << 30;
constexpr int smallFolders = 100, smallPerFolder = 100, smallSize = 4096;
constexpr int smallCount = smallFolders * smallPerFolder;

std::string root;

// The machine's load average over the last minute, so that figures come with the load they were
// taken under.
std::string loadNow() {
  std::string text = base::fs::ReadFile("/proc/loadavg").value;
  return text.empty() ? "unknown" : text.substr(0, text.find(' '));
}

bool run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "files_bench: failed (%d): %s\n", rc, cmd.c_str());
  return rc == 0;
}

void fill(const std::string& path, int64_t size, uint32_t seed) {
  auto f = base::fs::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644).value;
  // A buffer no bigger than the file: the 10,000 small files are made in moments.
  std::vector<uint32_t> buf(size_t(std::min<int64_t>(size + 3, int64_t(1) << 20) / 4));
  uint32_t x = seed * 2654435761u + 1;
  for (int64_t done = 0; done < size;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      w = x;
    }
    size_t n = size_t(std::min<int64_t>(size - done, int64_t(buf.size() * 4)));
    if (f.Write(base::ByteView(reinterpret_cast<uint8_t*>(buf.data()), n)).err) std::abort();
    done += int64_t(n);
  }
  (void)f.Close();
}

struct result {
  double seconds = 0;
  bool ok = false;
};

template <class F>
result timed(F f) {
  auto start = clk::now();
  bool ok = f();
  return {std::chrono::duration<double>(clk::now() - start).count(), ok};
}

// This run's sshd on 127.0.0.1.
struct sshServer {
  std::string dir, user, opts;
  int port = 0;
  pid_t pid = -1;

  bool start() {
    dir = root + "/ssh";
    if (!run("mkdir -p " + dir + " /run/sshd && ssh-keygen -q -t ed25519 -N '' -f " + dir +
             "/host && ssh-keygen -q -t ed25519 -N '' -f " + dir + "/user")) {
      return false;
    }
    passwd* pw = ::getpwuid(::getuid());
    user = pw ? pw->pw_name : "root";
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    ::close(s);
    std::string cfg = dir + "/sshd_config";
    std::string text = "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                       dir + "/host\nAuthorizedKeysFile " + dir + "/user.pub\nPidFile " + dir +
                       "/sshd.pid\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                       "UsePAM no\nPermitRootLogin prohibit-password\nStrictModes no\n"
                       "Subsystem sftp internal-sftp\n";
    if (base::fs::WriteFile(cfg, text, 0600)) return false;
    std::string sshd = "/usr/sbin/sshd";
    const char* argv[] = {sshd.c_str(), "-D", "-e", "-f", cfg.c_str(), nullptr};
    if (posix_spawn(&pid, sshd.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return false;
    }
    opts = "-p " + std::to_string(port) + " -i " + dir +
           "/user -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
           " -o BatchMode=yes";
    for (int i = 0; i < 100; i++) {
      if (std::system(("ssh " + opts + " " + user + "@127.0.0.1 true 2>/dev/null").c_str()) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  ~sshServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string scpOpts() const {
    std::string o = opts;
    o.replace(0, 2, "-P");
    return "-q " + o;
  }
  std::string remote(const std::string& path) const { return user + "@127.0.0.1:" + path; }
};

// Our session: a QUIC connection on loopback with the file service on the host end.
struct session {
  testing::quicPair pair;
  base::Context ctx;
  base::CancelFunc cancel;
  Extras extras;
  std::shared_ptr<filePacer> hostPace;
  std::thread loop;
  Files files;
  session() {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    if (pair.err) return;
    extras.Files = std::make_shared<FileAccess>();
    hostPace = newFilePacer(pair.hostConn);
    loop = std::thread([this] { serveStreams(ctx, pair.hostConn, extras, hostPace); });
    files = Files(peer{base::Background(), pair.viewerConn, newFilePacer(pair.viewerConn)});
  }
  ~session() {
    cancel();
    if (loop.joinable()) loop.join();
  }
};

// Samples a pacer's rate while a transfer runs.
struct rateSampler {
  std::shared_ptr<filePacer> pace;
  std::atomic<bool> stop{false};
  std::vector<double> rates;
  std::thread t;
  explicit rateSampler(std::shared_ptr<filePacer> p) : pace(std::move(p)) {
    t = std::thread([this] {
      while (!stop) {
        rates.push_back(pace->rate());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void end() {
    stop = true;
    t.join();
  }
  std::string summary() const {
    if (rates.empty()) return "-";
    auto v = rates;
    std::sort(v.begin(), v.end());
    char b[128];
    std::snprintf(b, sizeof(b), "min %.0f, median %.0f, max %.0f MB/s", v.front() / 1e6,
                  v[v.size() / 2] / 1e6, v.back() / 1e6);
    return b;
  }
};

// Empties a target folder and waits for the disk to settle (the deleted gigabytes' blocks
// are given back, written pages of the tool before reach the disk), so that each timed part
// starts from a quiet disk whichever tool ran before.
void clean(const std::string& dir) { run("rm -rf " + dir + " && mkdir -p " + dir + " && sync"); }

}  // namespace

int main(int argc, char** argv) {
  // "files_bench small": only our 10,000 small files each way, for profiling; "files_bench
  // big": only our 1 GiB each way; "files_bench up" and "files_bench down": only the 10,000
  // small files viewer to host or host to viewer, ours beside rsync -a, for comparing builds
  // back to back ("up ours", "down ours": ours alone).
  bool smallOnly = argc > 1 && std::string(argv[1]) == "small";
  bool upOnly = argc > 1 && std::string(argv[1]) == "up";
  bool downOnly = argc > 1 && std::string(argv[1]) == "down";
  smallOnly = smallOnly || upOnly || downOnly;
  bool bigOnly = argc > 1 && std::string(argv[1]) == "big";
  // FILES_BENCH_DIR puts the files elsewhere (a tmpfs there shows the cost without the disk).
  const char* under = std::getenv("FILES_BENCH_DIR");
  std::string pattern = std::string(under && *under ? under : "/var/tmp") + "/files-bench-XXXXXX";
  std::vector<char> t(pattern.begin(), pattern.end());
  t.push_back(0);
  if (!mkdtemp(t.data())) return 1;
  root = t.data();
  std::string src = root + "/src", dst = root + "/dst";
  std::string loadStart = loadNow();
  run("mkdir -p " + src + "/small " + dst);
  std::printf("files_bench: preparing 1 GiB and %d files of 4 KiB in %s\n", smallCount,
              root.c_str());
  if (!smallOnly) fill(src + "/big.bin", bigSize, 1);
  for (int d = 0; d < (bigOnly ? 0 : smallFolders); d++) {
    std::string folder = src + "/small/d" + std::to_string(d);
    (void)base::fs::Mkdir(folder);
    for (int i = 0; i < smallPerFolder; i++) {
      fill(folder + "/f" + std::to_string(i), smallSize, uint32_t(d * 1000 + i + 7));
    }
  }
  run("sync");

  struct row {
    std::string tool, what;
    result down{}, up{};
  };
  std::vector<row> rows;
  std::string pacerDown, pacerUp;

  {
    session s;
    if (s.pair.err) {
      std::fprintf(stderr, "files_bench: no session: %s\n", s.pair.err.Message().c_str());
      return 1;
    }
    auto bg = base::Background();
    row big{"ours", "1 GiB"}, small{"ours", "10,000 x 4 KiB"};
    clean(dst + "/down");
    clean(dst + "/up");
    if (upOnly || downOnly) {
      // Beside the rate, which a loaded machine bends, the CPU time and the thread switches
      // both ends spent per file, which it bends less.
      std::string target = dst + (upOnly ? "/up" : "/down");
      rusage before{}, after{};
      ::getrusage(RUSAGE_SELF, &before);
      double cpu = bench::processCPU();
      auto ours = timed([&] {
        auto [p, err] = upOnly ? s.files.Upload(bg, {src + "/small"}, target, {})
                               : s.files.Download(bg, {src + "/small"}, target, {});
        return !err && p.Failed.empty() && p.Files == smallCount;
      });
      cpu = bench::processCPU() - cpu;
      ::getrusage(RUSAGE_SELF, &after);
      long switches = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
      std::string loadMid = loadNow();
      clean(target);
      result rsync;
      sshServer ssh;
      // "files_bench up ours" (or "down ours") leaves rsync out, for tracing our side alone.
      bool oursOnly = argc > 2 && std::string(argv[2]) == "ours";
      if (!oursOnly && ssh.start()) {
        std::string cmd = "rsync -a -e 'ssh " + ssh.opts + "' ";
        rsync = timed([&] {
          return run(upOnly ? cmd + src + "/small " + ssh.remote(target + "/")
                            : cmd + ssh.remote(src + "/small") + " " + target + "/");
        });
      }
      std::printf(
          "%d x 4 KiB %s: ours %.0f files/s, rsync -a %.0f files/s, ratio %.2f "
          "(load %s, %s, %s); ours per file: %.0f us CPU, %.1f thread switches\n",
          smallCount, upOnly ? "viewer to host" : "host to viewer",
          ours.ok ? smallCount / ours.seconds : 0.0, rsync.ok ? smallCount / rsync.seconds : 0.0,
          ours.ok && rsync.ok ? rsync.seconds / ours.seconds : 0.0, loadStart.c_str(),
          loadMid.c_str(), loadNow().c_str(), cpu * 1e6 / smallCount,
          double(switches) / smallCount);
      run("rm -rf " + root);
      return 0;
    }
    if (smallOnly) {
      auto down = timed([&] {
        auto [p, err] = s.files.Download(bg, {src + "/small"}, dst + "/down", {});
        return !err && p.Failed.empty() && p.Files == smallCount;
      });
      auto up = timed([&] {
        auto [p, err] = s.files.Upload(bg, {dst + "/down/small"}, dst + "/up", {});
        return !err && p.Failed.empty() && p.Files == smallCount;
      });
      std::printf(
          "ours, %d x 4 KiB: host to viewer %.0f files/s, viewer to host %.0f files/s (load "
          "%s to %s)\n",
          smallCount, down.ok ? smallCount / down.seconds : 0.0,
          up.ok ? smallCount / up.seconds : 0.0, loadStart.c_str(), loadNow().c_str());
      run("rm -rf " + root);
      return 0;
    }
    {
      rateSampler r(s.hostPace);
      big.down = timed([&] {
        auto [p, err] = s.files.Download(bg, {src + "/big.bin"}, dst + "/down", {});
        return !err && p.Failed.empty();
      });
      r.end();
      pacerDown = r.summary();
    }
    {
      rateSampler r(s.files.link().pace);
      big.up = timed([&] {
        auto [p, err] = s.files.Upload(bg, {dst + "/down/big.bin"}, dst + "/up", {});
        return !err && p.Failed.empty();
      });
      r.end();
      pacerUp = r.summary();
    }
    if (bigOnly) {
      std::printf(
          "ours, 1 GiB: host to viewer %.1f MB/s, viewer to host %.1f MB/s (load %s to %s)\n",
          big.down.ok ? double(bigSize) / 1e6 / big.down.seconds : 0.0,
          big.up.ok ? double(bigSize) / 1e6 / big.up.seconds : 0.0, loadStart.c_str(),
          loadNow().c_str());
      run("rm -rf " + root);
      return 0;
    }
    clean(dst + "/down");
    clean(dst + "/up");
    small.down = timed([&] {
      auto [p, err] = s.files.Download(bg, {src + "/small"}, dst + "/down", {});
      return !err && p.Failed.empty() && p.Files == smallCount;
    });
    small.up = timed([&] {
      auto [p, err] = s.files.Upload(bg, {dst + "/down/small"}, dst + "/up", {});
      return !err && p.Failed.empty() && p.Files == smallCount;
    });
    clean(dst + "/down");
    clean(dst + "/up");
    rows.push_back(big);
    rows.push_back(small);
  }

  sshServer ssh;
  if (!ssh.start()) {
    std::fprintf(stderr, "files_bench: sshd did not start; scp and rsync are left out\n");
  } else {
    std::string scp = "scp " + ssh.scpOpts();
    std::string rsync = "rsync -a -e 'ssh " + ssh.opts + "'";
    for (const auto& [tool, cmd, recurse] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"scp", scp, "-r "},
                                                                        {"rsync -a", rsync, ""}}) {
      row big{tool, "1 GiB"}, small{tool, "10,000 x 4 KiB"};
      clean(dst + "/down");
      clean(dst + "/up");
      big.down = timed(
          [&] { return run(cmd + " " + ssh.remote(src + "/big.bin") + " " + dst + "/down/"); });
      big.up =
          timed([&] { return run(cmd + " " + dst + "/down/big.bin " + ssh.remote(dst + "/up/")); });
      clean(dst + "/down");
      clean(dst + "/up");
      small.down = timed([&] {
        return run(cmd + " " + recurse + ssh.remote(src + "/small") + " " + dst + "/down/");
      });
      small.up = timed([&] {
        return run(cmd + " " + recurse + dst + "/down/small " + ssh.remote(dst + "/up/"));
      });
      clean(dst + "/down");
      clean(dst + "/up");
      rows.push_back(big);
      rows.push_back(small);
    }
  }

  auto rate = [](const row& r, const result& x) -> std::string {
    if (!x.ok) return "failed";
    char b[64];
    if (r.what == "1 GiB") {
      std::snprintf(b, sizeof(b), "%8.1f MB/s", double(bigSize) / 1e6 / x.seconds);
    } else {
      std::snprintf(b, sizeof(b), "%8.0f files/s", smallCount / x.seconds);
    }
    return b;
  };
  std::printf("\n%-10s %-16s %-18s %-18s\n", "tool", "files", "host to viewer", "viewer to host");
  for (const auto& r : rows) {
    std::printf("%-10s %-16s %-18s %-18s\n", r.tool.c_str(), r.what.c_str(),
                rate(r, r.down).c_str(), rate(r, r.up).c_str());
  }
  std::printf("\nratios (ours / tool, > 1 is faster):\n");
  for (const auto& r : rows) {
    if (r.tool == "ours") continue;
    const row* ours = nullptr;
    for (const auto& o : rows) {
      if (o.tool == "ours" && o.what == r.what) ours = &o;
    }
    if (!ours) continue;
    auto ratio = [](const result& a, const result& b) {
      return (a.ok && b.ok) ? b.seconds / a.seconds : 0.0;
    };
    double down = ratio(ours->down, r.down), up = ratio(ours->up, r.up);
    // Targets: the 1 GiB file at least as fast as scp, the small files at least as fast as
    // rsync -a, each way.
    bool target =
        (r.tool == "scp" && r.what == "1 GiB") || (r.tool == "rsync -a" && r.what != "1 GiB");
    std::printf("  vs %-9s %-16s host to viewer %.2f, viewer to host %.2f%s\n", r.tool.c_str(),
                r.what.c_str(), down, up,
                !target                    ? ""
                : down >= 1.0 && up >= 1.0 ? "  target >= 1.00: met"
                                           : "  target >= 1.00: NOT MET");
  }
  std::printf("\npacer rate during the 1 GiB file: host to viewer %s; viewer to host %s\n",
              pacerDown.c_str(), pacerUp.c_str());
  std::printf(
      "targets: 1 GiB at least as fast as scp; small files at least as fast as rsync -a "
      "(each way)\n");
  std::printf(
      "note: our receiver flushes every file to disk (fsync) before placing it, kept in "
      "these figures; scp and rsync do not\n");
  std::printf("load average (1 min) at the start %s, at the end %s, on %u processors\n",
              loadStart.c_str(), loadNow().c_str(), std::thread::hardware_concurrency());
  run("rm -rf " + root);
  return 0;
}
