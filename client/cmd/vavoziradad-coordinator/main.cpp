// vavoziradad-coordinator: a coordinator for a user's own devices.
//
//   vavoziradad-coordinator ADDRESS CERTIFICATE KEY
//
// ADDRESS is the IP address to listen on, with an optional port (42452 when left out; the echo
// service takes the next port). CERTIFICATE and KEY are PEM files; when neither exists, a
// self-signed certificate and its key are made and written there. The program prints the key
// pin that the devices' coordinator setting takes, and runs until it is interrupted, writing a
// line for each registration, match and refusal (at most 60 a minute) on standard output.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "base/fs.h"
#include "client/internal/config/config.h"
#include "tests/coordinator/coordinator.h"

namespace {

constexpr int requestsPerMinute = 120;

// What --help prints (and, after a wrong call, the error output): the one description of the
// program, which the manual page is made from at build time. PORT and ECHO stand for the
// default ports.
constexpr const char* kUsage = R"(usage: vavoziradad-coordinator ADDRESS CERTIFICATE KEY
       vavoziradad-coordinator --help | --version

Runs a coordinator for your own devices: two devices that are not on the same local
network meet there and then open a direct path to each other. Give the devices this
coordinator's address and the key pin it prints in their coordinator setting.

Arguments:
  ADDRESS      IP address to listen on, with an optional port (default PORT);
               0.0.0.0 listens on every IPv4 address; the echo service takes the
               next port (ECHO by default). Both are UDP ports.
  CERTIFICATE  PEM certificate file; when neither it nor KEY exists, a self-signed
               certificate and its key are made and written there.
  KEY          PEM private key file (kept private: owner-only permissions).

Options:
  -h, --help   show this text and exit
  --version    show the program's version and exit

The program prints the address it listens on and the key pin, then runs until it is
interrupted (SIGINT or SIGTERM).
)";

std::string usageText() {
  std::string text = kUsage;
  for (auto [word, value] : {std::pair<std::string, uint16_t>{"PORT", rendezvous::Port},
                             std::pair<std::string, uint16_t>{"ECHO", rendezvous::EchoPort}}) {
    size_t at = text.find(word);
    if (at != std::string::npos) text.replace(at, word.size(), std::to_string(value));
  }
  return text;
}

int usage() {
  std::fputs(usageText().c_str(), stderr);
  return 2;
}

base::Result<quic::Addr> listenAddress(const std::string& text) {
  if (auto [a, err] = quic::Addr::Parse(text); !err) return a;
  std::string ip = text;
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return quic::Addr::FromIP(ip, rendezvous::Port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string a = argv[1];
    if (a == "-h" || a == "--help" || a == "help") {
      std::fputs(usageText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--version") {
      std::printf("%s\n", config::Version().c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  if (argc != 4) return usage();
  auto [addr, aerr] = listenAddress(argv[1]);
  if (aerr || addr.Port() == 0 || addr.Port() == 65535) {
    std::fprintf(stderr, "vavoziradad-coordinator: invalid address %s\n", argv[1]);
    return 2;
  }
  const std::string certPath = argv[2], keyPath = argv[3];
  bool haveCert = base::fs::Exists(certPath).value, haveKey = base::fs::Exists(keyPath).value;
  base::Result<quic::Certificate> cert;
  if (!haveCert && !haveKey) {
    cert = coordinator::CreateCertificate(certPath, keyPath);
    if (!cert.err)
      std::printf("made a new certificate: %s, %s\n", certPath.c_str(), keyPath.c_str());
  } else {
    cert = coordinator::LoadCertificate(certPath, keyPath);
  }
  if (cert.err) {
    std::fprintf(stderr, "vavoziradad-coordinator: %s\n", cert.err.Message().c_str());
    return 1;
  }

  // Signals are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  coordinator::Options o;
  o.listen = addr;
  o.certificate = cert.value;
  o.requestsPerMinute = requestsPerMinute;
  // Registrations, matches and refusals, one line each with the time and the peer's address.
  o.log = [](const std::string& line) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::printf("%s %s\n", stamp, line.c_str());
    std::fflush(stdout);
  };
  auto [server, serr] = coordinator::Server::Start(std::move(o));
  if (serr) {
    std::fprintf(stderr, "vavoziradad-coordinator: %s\n", serr.Message().c_str());
    return 1;
  }
  std::printf("listening on %s (echo on port %u)\n", server->Addr().String().c_str(),
              unsigned(server->EchoAddr().Port()));
  std::printf("key pin: %s\n", server->Pin().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server->Stop();
  return 0;
}
