// One end of live screen sessions over QUIC on loopback, in a process of its own, for the tests
// that attack it from outside (hostile_test.cpp) and measure its memory.
//
//   hostile_peer host <log>    listens on 127.0.0.1 with the session's QUIC settings, prints
//                              "PORT <n>" and "CERT <hex DER>", then shares a synthetic desktop
//                              (960 x 540) with every viewer that connects, applying their
//                              input to hands that only count it
//   hostile_peer viewer <port> <hex DER> <log>
//                              connects, prints "PORT 0" and "CERT 00" once the session
//                              stream is open, and views until the session ends
//
// Every session that ends appends "END <error>" and its counts to the log. The process ends
// when its standard input ends.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "agent/attended/link/admission.h"
#include "agent/attended/link/lan.h"
#include "agent/attended/live/host.h"
#include "agent/attended/live/viewer.h"
#include "platform/fake/synthetic_capture.h"
#include "quic/quic.h"
#include "quic/testutil.h"

using namespace attended;

namespace {

std::mutex logMu;
std::string logPath;

void logLine(const std::string& s) {
  std::lock_guard<std::mutex> l(logMu);
  FILE* f = fopen(logPath.c_str(), "a");
  if (!f) return;
  fprintf(f, "%s\n", s.c_str());
  fclose(f);
}

std::string hex(const base::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

base::Bytes unhex(const std::string& h) {
  base::Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Hands that count what reaches them.
class countingHands final : public liveHands {
 public:
  std::atomic<uint64_t> n{0};
  base::Error Chord(char32_t, input::Mods) override { return count(); }
  base::Error Click(input::Button, int, int, int, input::Mods) override { return count(); }
  base::Error Key(uint16_t, bool, input::Mods) override { return count(); }
  base::Error Lift(input::Button, int, int, input::Mods) override { return count(); }
  base::Error Move(int, int, input::Mods) override { return count(); }
  base::Error Press(input::Button, int, int, input::Mods) override { return count(); }
  void Release() override {}
  void Restart() override {}
  base::Error Tap(uint16_t, input::Mods) override { return count(); }
  base::Error Type(const std::string&) override { return count(); }
  base::Error Wheel(int, int, int, int, bool, input::Mods) override { return count(); }

 private:
  base::Error count() {
    n++;
    return {};
  }
};

quic::Config config() {
  quic::Config c = sessionConfig();
  c.maxIdleTimeout = std::chrono::seconds(30);
  return c;
}

void share(std::shared_ptr<quic::Connection> conn) {
  auto [ctx, cancel] = base::WithTimeout(conn->Context(), std::chrono::seconds(10));
  auto [s, err] = conn->AcceptStream(ctx);
  cancel();
  if (err) {
    logLine("END " + err.Message());
    return;
  }
  plainStream stream(s, conn, std::string(mediaLive));
  auto cap = std::make_shared<platform::SyntheticCapture>(
      platform::SyntheticOptions{.displays = {{1, 0, 0, 960, 540, 1}, {2, 960, 0, 640, 480, 1}}});
  liveCapture source(cap);
  if (!source.open()) {
    logLine("END capture did not open");
    return;
  }
  auto hands = std::make_shared<countingHands>();
  liveOptions o;
  o.source = &source;
  o.hands = hands;
  o.hello = Hello{"Hostile test host", "macOS"};
  o.speed = 9;
  o.threads = 1;
  base::Error e = shareLive(conn->Context(), stream, o);
  source.close();
  logLine("END " + e.Message() + " | inputs " + std::to_string(hands->n.load()));
  (void)conn->CloseWithError(0, "end");
}

int runHost() {
  auto cert = quic::testutil::makeCert();
  auto [listening, err] =
      quic::ListenAddr(quic::testutil::loopback(),
                       quic::testutil::serverTLS(cert, {std::string(mediaLive)}), config());
  if (err) {
    fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  printf("PORT %u\nCERT %s\n", listening.listener->Addr().Port(), hex(cert.der).c_str());
  fflush(stdout);
  for (;;) {
    auto [conn, aerr] = listening.listener->Accept(base::Background());
    if (aerr) return 0;
    std::thread(share, conn).detach();  // the process ends with its standard input
  }
}

int runViewer(uint16_t port, const base::Bytes& der) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  auto [dialed, err] = quic::DialAddr(
      ctx, quic::testutil::loopback(port),
      quic::testutil::clientTLS(quic::Certificate{der, {}}, {std::string(mediaLive)}), config());
  if (err) {
    logLine("END " + err.Message());
    return 1;
  }
  auto [s, serr] = dialed.conn->OpenStreamSync(ctx);
  cancel();
  if (serr) {
    logLine("END " + serr.Message());
    return 1;
  }
  plainStream stream(s, dialed.conn, std::string(mediaLive));
  printf("PORT 0\nCERT 00\n");
  fflush(stdout);
  std::atomic<uint64_t> frames{0}, hellos{0}, cursors{0}, pointers{0}, lists{0};
  base::Queue<input::Event> events(16);
  ViewerOptions vo;
  vo.Wish = Wish{0, "", true, 0, 0};
  vo.Hello = [&](const Hello&) { hellos++; };
  vo.Cursor = [&](const Cursor&) { cursors++; };
  vo.CursorAt = [&](point, bool) { pointers++; };
  vo.Screens = [&](const Screens&) { lists++; };
  base::Error e = controlLive(
      dialed.conn->Context(), stream, events,
      [&](Frame f) -> base::Error {
        frames++;
        f.Release();
        return {};
      },
      vo);
  logLine("END " + e.Message() + " | frames " + std::to_string(frames.load()) + " hellos " +
          std::to_string(hellos.load()) + " cursors " + std::to_string(cursors.load()) +
          " pointers " + std::to_string(pointers.load()) + " lists " +
          std::to_string(lists.load()));
  (void)dialed.conn->CloseWithError(0, "end");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::thread([] {
    char b[64];
    while (read(0, b, sizeof(b)) > 0) {
    }
    _exit(0);
  }).detach();
  if (mode == "host" && argc > 2) {
    logPath = argv[2];
    return runHost();
  }
  if (mode == "viewer" && argc > 4) {
    logPath = argv[4];
    int rc = runViewer(uint16_t(std::stoi(argv[2])), unhex(argv[3]));
    // Stay until the test lets go, so it can read this process's memory.
    for (;;) pause();
    return rc;
  }
  fprintf(stderr, "usage: hostile_peer host <log> | viewer <port> <hex DER> <log>\n");
  return 2;
}
