// The agent link on real loopback sockets: invitation, greeting, listener and relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "client/internal/agentlink/agentlink.h"

namespace agentlink {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VAVOZIRADAD_PROFILE_DIR");
    ::unsetenv("VAVOZIRADAD_OPERATOR_ONLY");
    char tmpl[] = "/tmp/agentlink-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  void writeInvitation(const std::string& address, size_t secretBytes) {
    Invitation inv{address, base::Bytes(secretBytes, 7)};
    ASSERT_FALSE(base::fs::WriteFileAtomic(InvitationPath(dir_), EncodeInvitation(inv), 0600));
  }

  std::string dir_;
};

// A plain TCP listener on loopback that counts the connections it accepts and can run a
// scripted host side on each.
class rawListener {
 public:
  explicit rawListener(std::function<void(int fd)> onConn = nullptr) : onConn_(std::move(onConn)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        if (onConn_) onConn_(c);
        ::close(c);
      }
    });
  }
  ~rawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::function<void(int)> onConn_;
  std::thread thread_;
};

// The secret of a running listener, read back from its invitation.
base::Bytes secretOf(const std::string& dir) {
  auto [text, err] = base::fs::ReadFile(InvitationPath(dir));
  EXPECT_FALSE(err);
  return DecodeInvitation(text).value.Secret;
}

TEST_F(LinkTest, InvitationFileNameFollowsTheMode) {
  EXPECT_EQ(InvitationName(), "agent-link.json");
  ::setenv("VAVOZIRADAD_PROFILE_DIR", dir_.c_str(), 1);
  ::setenv("VAVOZIRADAD_OPERATOR_ONLY", "1", 1);
  EXPECT_EQ(InvitationName(), "agent.json");
  EXPECT_EQ(InvitationPath("/p"), "/p/agent.json");
  ::setenv("VAVOZIRADAD_OPERATOR_ONLY", "0", 1);
  EXPECT_EQ(InvitationName(), "agent-link.json");
}

TEST_F(LinkTest, ListenWritesTheInvitationAndCloseRemovesIt) {
  std::atomic<int> served{0};
  auto [l, err] = Listen(dir_, [&](const base::Context&, std::shared_ptr<Conn>) { served++; });
  ASSERT_FALSE(err) << err.Message();
  auto [info, serr] = base::fs::Stat(l->Path());
  ASSERT_FALSE(serr);
  EXPECT_EQ(info.perm(), 0600u);
  auto [text, rerr] = base::fs::ReadFile(l->Path());
  ASSERT_FALSE(rerr);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"address":"127\.0\.0\.1:[0-9]+","secret":"[A-Za-z0-9+/]{43}="\})")))
      << text;
  EXPECT_EQ(DecodeInvitation(text).value.Address, l->Address());

  auto [c, derr] = Dial(dir_);
  ASSERT_FALSE(derr) << derr.Message();
  // The caller has the listener's proof a moment before the listener hands the connection to
  // its task: a close in between would close it unserved.
  for (int i = 0; i < 500 && served.load() == 0; i++) std::this_thread::sleep_for(10ms);
  l->Close();
  EXPECT_FALSE(base::fs::Exists(l->Path()).value);
  auto start = base::SteadyClock::now();
  EXPECT_TRUE(base::Is(Dial(dir_).err, ErrNotAccepted));
  EXPECT_LT(base::SteadyClock::now() - start, 500ms);
  l->Wait();
  EXPECT_EQ(served.load(), 1);

  // A new listener makes a new port and secret; the old invitation never works again.
  auto [l2, err2] = Listen(dir_, [](const base::Context&, std::shared_ptr<Conn>) {});
  ASSERT_FALSE(err2);
  auto [l3, err3] = Listen(dir_, [](const base::Context&, std::shared_ptr<Conn>) {});
  ASSERT_FALSE(err3);
  EXPECT_NE(l2->Address(), l3->Address());
  EXPECT_EQ(DecodeInvitation(base::fs::ReadFile(l3->Path()).value).value.Address, l3->Address());
}

// Two interfaces in one folder (the second started while the first could not be reached):
// the first one's end leaves the second one's invitation, and agents still find the second.
TEST_F(LinkTest, CloseRemovesOnlyItsOwnInvitation) {
  auto [first, ferr] = Listen(dir_, [](const base::Context&, std::shared_ptr<Conn>) {});
  ASSERT_FALSE(ferr);
  std::atomic<int> servedBySecond{0};
  auto [second, serr] =
      Listen(dir_, [&](const base::Context&, std::shared_ptr<Conn>) { servedBySecond++; });
  ASSERT_FALSE(serr);
  first->Close();
  first->Wait();
  EXPECT_EQ(::access(InvitationPath(dir_).c_str(), F_OK), 0);
  auto [c, derr] = Dial(dir_);
  EXPECT_FALSE(derr) << derr.Message();
  EXPECT_TRUE(c);
  for (int i = 0; i < 250 && servedBySecond.load() == 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(servedBySecond.load(), 1);
  second->Close();
  second->Wait();
  EXPECT_NE(::access(InvitationPath(dir_).c_str(), F_OK), 0);
}

TEST_F(LinkTest, CallerWithWrongSecretNeverGetsTheHostsProof) {
  std::atomic<int> served{0};
  auto [l, err] = Listen(dir_, [&](const base::Context&, std::shared_ptr<Conn>) { served++; });
  ASSERT_FALSE(err);
  auto [conn, cerr] = DialTCP(l->Address(), 1s);
  ASSERT_FALSE(cerr);
  base::Bytes wrong(32, 1);
  base::Error gerr = greet(*conn, wrong, /*asHost=*/false);
  // The host closed the link instead of sending its proof.
  EXPECT_TRUE(base::Is(gerr, base::ErrEOF) || base::Is(gerr, base::ErrUnexpectedEOF))
      << gerr.Message();
  // The same through Dial, with the invitation's secret replaced.
  writeInvitation(l->Address(), 32);
  EXPECT_TRUE(base::Is(Dial(dir_).err, ErrNotAccepted));
  l->Close();
  l->Wait();
  EXPECT_EQ(served.load(), 0);
}

TEST_F(LinkTest, HostWithoutTheSecretIsRefused) {
  // Another program on the port that greets with a secret of its own.
  base::Bytes other(32, 9);
  rawListener impostor([&](int fd) {
    Conn c(::dup(fd));
    (void)greet(c, other, /*asHost=*/true);
  });
  std::string address = "127.0.0.1:" + std::to_string(impostor.port());
  writeInvitation(address, 32);
  EXPECT_TRUE(base::Is(Dial(dir_).err, ErrNotAccepted));
}

TEST_F(LinkTest, HostProofWithAnotherSecretIsWrongSecret) {
  // A host that reads the caller's proof without checking it and answers with a proof of its
  // own secret: the caller's check fails with "wrong secret".
  base::Bytes secret(32, 5), other(32, 6);
  rawListener host([&](int fd) {
    Conn c(::dup(fd));
    std::array<uint8_t, 32> own{}, peer{}, callerProof{};
    ASSERT_FALSE(base::RandomBytes(own));
    (void)c.Write(own);
    (void)base::ReadFull(c, peer);
    (void)base::ReadFull(c, callerProof);
    Proof p = proof(other, "host", own, peer);
    (void)c.Write(p);
  });
  auto [conn, cerr] = DialTCP("127.0.0.1:" + std::to_string(host.port()), 1s);
  ASSERT_FALSE(cerr);
  EXPECT_TRUE(base::Is(greet(*conn, secret, false), ErrWrongSecret));
}

TEST_F(LinkTest, ReplayedProofIsRefused) {
  std::atomic<int> served{0};
  auto [l, err] = Listen(dir_, [&](const base::Context&, std::shared_ptr<Conn>) { served++; });
  ASSERT_FALSE(err);
  base::Bytes secret = secretOf(dir_);

  // One good greeting by hand, recording what the caller sent.
  std::array<uint8_t, 32> callerNonce{}, hostNonce{};
  ASSERT_FALSE(base::RandomBytes(callerNonce));
  Proof recorded{};
  {
    auto [c, cerr] = DialTCP(l->Address(), 1s);
    ASSERT_FALSE(cerr);
    ASSERT_FALSE(c->Write(callerNonce).err);
    ASSERT_FALSE(base::ReadFull(*c, hostNonce));
    recorded = proof(secret, "caller", hostNonce, callerNonce);
    ASSERT_FALSE(c->Write(recorded).err);
    Proof hostProof{};
    ASSERT_FALSE(base::ReadFull(*c, hostProof));
    EXPECT_EQ(hostProof, proof(secret, "host", hostNonce, callerNonce));
  }
  // The same bytes again: the host's nonce is new, so the old proof does not fit.
  auto [c, cerr] = DialTCP(l->Address(), 1s);
  ASSERT_FALSE(cerr);
  ASSERT_FALSE(c->Write(callerNonce).err);
  std::array<uint8_t, 32> fresh{};
  ASSERT_FALSE(base::ReadFull(*c, fresh));
  EXPECT_NE(fresh, hostNonce);
  ASSERT_FALSE(c->Write(recorded).err);
  std::array<uint8_t, 1> any{};
  EXPECT_TRUE(base::ReadFull(*c, any));  // closed without a proof
  l->Close();
  l->Wait();
  EXPECT_EQ(served.load(), 1);
}

TEST_F(LinkTest, StalledGreetingsEndAfterFiveSeconds) {
  std::atomic<int> served{0};
  auto [l, err] = Listen(dir_, [&](const base::Context&, std::shared_ptr<Conn>) { served++; });
  ASSERT_FALSE(err);
  // A host that accepts and says nothing: the caller gives up after 5 s. Both stalls run side
  // by side.
  rawListener mute([](int fd) {
    char b[64];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  std::string muteDir = dir_ + "/mute";
  stdfs::create_directory(muteDir);
  Invitation inv{"127.0.0.1:" + std::to_string(mute.port()), base::Bytes(32, 1)};
  ASSERT_FALSE(base::fs::WriteFileAtomic(InvitationPath(muteDir), EncodeInvitation(inv), 0600));
  base::Error callerErr;
  base::Duration callerTook{};
  std::thread caller([&] {
    auto start = base::SteadyClock::now();
    callerErr = Dial(muteDir).err;
    callerTook = base::SteadyClock::now() - start;
  });

  // A caller that connects and says nothing: the host closes after 5 s.
  auto start = base::SteadyClock::now();
  auto [c, cerr] = DialTCP(l->Address(), 1s);
  ASSERT_FALSE(cerr);
  std::array<uint8_t, 32> nonce{};
  ASSERT_FALSE(base::ReadFull(*c, nonce));
  std::array<uint8_t, 1> more{};
  EXPECT_TRUE(base::ReadFull(*c, more));
  auto took = base::SteadyClock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  caller.join();
  EXPECT_TRUE(base::Is(callerErr, ErrNotAccepted));
  EXPECT_GE(callerTook, 4900ms);
  EXPECT_LT(callerTook, 7s);
  EXPECT_EQ(served.load(), 0);
}

TEST_F(LinkTest, BadInvitationsAreRefusedWithoutConnecting) {
  rawListener counter;
  std::string port = std::to_string(counter.port());
  struct row {
    std::string name;
    std::string text;
  };
  std::string secret32 = base::Base64Encode(base::Bytes(32, 4));
  std::string secret31 = base::Base64Encode(base::Bytes(31, 4));
  const row rows[] = {
      {"localhost", R"({"address":"localhost:)" + port + R"(","secret":")" + secret32 + "\"}"},
      {"short secret", R"({"address":"127.0.0.1:)" + port + R"(","secret":")" + secret31 + "\"}"},
      {"other address", R"({"address":"127.0.0.2:)" + port + R"(","secret":")" + secret32 + "\"}"},
      {"no port", R"({"address":"127.0.0.1","secret":")" + secret32 + "\"}"},
      {"not JSON", "127.0.0.1:" + port},
      {"bad base64", R"({"address":"127.0.0.1:)" + port + R"(","secret":"***"})"},
  };
  for (const auto& r : rows) {
    ASSERT_FALSE(base::fs::WriteFileAtomic(InvitationPath(dir_), r.text, 0600));
    EXPECT_TRUE(base::Is(Dial(dir_).err, ErrNotAccepted)) << r.name;
  }
  ASSERT_FALSE(base::fs::Remove(InvitationPath(dir_)));
  EXPECT_TRUE(base::Is(Dial(dir_).err, ErrNotAccepted)) << "missing file";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(counter.accepted(), 0);
}

TEST_F(LinkTest, TwoAgentsAreServedSideBySideAndCloseEndsBoth) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, ended = 0;
  auto [l, err] = Listen(dir_, [&](const base::Context& ctx, std::shared_ptr<Conn> c) {
    {
      std::lock_guard g(mu);
      running++;
    }
    cv.notify_all();
    // An echo until the link ends.
    std::array<uint8_t, 256> buf{};
    while (true) {
      auto [n, rerr] = c->Read(buf);
      if (rerr) break;
      if (c->Write(base::ByteView(buf.data(), n)).err) break;
    }
    EXPECT_TRUE(ctx.IsDone());
    {
      std::lock_guard g(mu);
      ended++;
    }
    cv.notify_all();
  });
  ASSERT_FALSE(err);
  auto [a, aerr] = Dial(dir_);
  auto [b, berr] = Dial(dir_);
  ASSERT_FALSE(aerr);
  ASSERT_FALSE(berr);
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return running == 2; }));
  }
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_FALSE(c->Write(base::AsBytes("ping")).err);
    std::array<uint8_t, 4> got{};
    ASSERT_FALSE(base::ReadFull(*c, got));
    EXPECT_EQ(base::AsString(got), "ping");
  }
  l->Close();
  {
    std::unique_lock g(mu);
    EXPECT_TRUE(cv.wait_for(g, 5s, [&] { return ended == 2; }));
  }
  std::array<uint8_t, 1> one{};
  EXPECT_TRUE(base::ReadFull(*a, one));
  EXPECT_TRUE(base::ReadFull(*b, one));
  l->Wait();
}

// A field of this process's /proc status ("Threads", ...).
long procStatus(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long openDescriptors() {
  long n = 0;
  for (auto it = stdfs::directory_iterator("/proc/self/fd"); it != stdfs::directory_iterator();
       ++it) {
    n++;
  }
  return n;
}

// Any local user can reach the port. Thousands of connections that never greet cost the
// listener no task each and at most its 32 greeting places, while a real agent still gets in;
// beyond the agents it serves at once, a caller is refused like one without the secret.
TEST_F(LinkTest, SilentConnectionsAndTooManyAgentsLeaveTheLinkWorking) {
  constexpr int kSilent = 5000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < rlim_t(kSilent + 1000)) {
    GTEST_SKIP() << "needs " << kSilent + 1000 << " descriptors, the hard limit is "
                 << lim.rlim_max;
  }
  rlimit saved = lim;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? rlim_t(kSilent + 1000)
                                               : std::max(lim.rlim_cur, rlim_t(kSilent + 1000));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  auto [l, err] = Listen(dir_, [&](const base::Context& ctx, std::shared_ptr<Conn> c) {
    {
      std::lock_guard g(mu);
      running++;
    }
    cv.notify_all();
    std::array<uint8_t, 64> buf{};
    while (true) {  // an echo until the link ends
      auto [n, rerr] = c->Read(buf);
      if (rerr) break;
      if (c->Write(base::ByteView(buf.data(), n)).err) break;
    }
    (void)ctx;
  });
  ASSERT_FALSE(err);
  long threadsBefore = procStatus("Threads");
  long fdsBefore = openDescriptors();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::stoi(l->Address().substr(l->Address().rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> silent;
  silent.reserve(kSilent);
  for (int i = 0; i < kSilent; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << i;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << i << ": " << errno;
    silent.push_back(fd);
  }
  // Give the listener the time to take in what the kernel queued for it.
  std::this_thread::sleep_for(500ms);
  long threadsFlooded = procStatus("Threads");
  long fdsFlooded = openDescriptors();

  // A real agent gets in and is served.
  auto [agent, derr] = Dial(dir_);
  ASSERT_FALSE(derr) << derr.Message();
  ASSERT_FALSE(agent->Write(base::AsBytes("ping")).err);
  std::array<uint8_t, 4> got{};
  ASSERT_FALSE(base::ReadFull(*agent, got));
  EXPECT_EQ(base::AsString(got), "ping");

  // No task per connection, and no more than the greeting places held on the listener's side
  // (the silent connections' own ends are this process's too).
  EXPECT_LE(threadsFlooded - threadsBefore, 2) << "threads before " << threadsBefore;
  EXPECT_LE(fdsFlooded - fdsBefore, kSilent + 32 + 8);
  RecordProperty("threads_flooded", std::to_string(threadsFlooded));
  RecordProperty("descriptors_flooded", std::to_string(fdsFlooded - fdsBefore));
  for (int fd : silent) ::close(fd);

  // Fifteen more agents fill the places; the seventeenth is refused, and one more gets in
  // once a place is free again.
  std::vector<std::shared_ptr<Conn>> agents{agent};
  for (int i = 0; i < 15; i++) {
    auto [a, e] = Dial(dir_);
    ASSERT_FALSE(e) << i << ": " << e.Message();
    agents.push_back(a);
  }
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return running == 16; }));
  }
  EXPECT_TRUE(base::Is(Dial(dir_).err, ErrNotAccepted));
  (void)agents.back()->Close();
  agents.pop_back();
  bool again = false;
  for (int i = 0; i < 50 && !again; i++) {  // until the served task has ended
    auto [a, e] = Dial(dir_);
    if (!e) {
      again = true;
      agents.push_back(a);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(again);
  l->Close();
  l->Wait();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A pipe pair as (read end, write end), closed on destruction.
struct fdPipe {
  int r = -1, w = -1;
  fdPipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~fdPipe() {
    closeR();
    closeW();
  }
  void closeR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  std::string drain() {
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = ::read(r, b, sizeof b)) > 0) s.append(b, size_t(n));
    return s;
  }
};

TEST_F(LinkTest, PipeRelaysBothWaysAndEndsWhenTheApplicationCloses) {
  // The application reads until the end of the input, answers in capitals and closes.
  auto [l, err] = Listen(dir_, [](const base::Context&, std::shared_ptr<Conn> c) {
    auto [all, rerr] = base::ReadAll(*c);
    EXPECT_FALSE(rerr);
    std::string up(base::AsString(all));
    for (auto& ch : up) ch = char(std::toupper(ch));
    (void)c->Write(base::AsBytes(up));
  });
  ASSERT_FALSE(err);
  {
    auto [c, derr] = Dial(dir_);
    ASSERT_FALSE(derr);
    fdPipe in, out;
    ASSERT_EQ(::write(in.w, "hello\n", 6), 6);
    in.closeW();
    EXPECT_FALSE(Pipe(c, in.r, out.w));
    out.closeW();
    EXPECT_EQ(out.drain(), "HELLO\n");
  }
  l->Close();
  l->Wait();

  // An application that answers and closes at once: Pipe returns although the input is open.
  auto [l2, err2] = Listen(dir_, [](const base::Context&, std::shared_ptr<Conn> c) {
    (void)c->Write(base::AsBytes("bye\n"));
  });
  ASSERT_FALSE(err2);
  auto [c, derr] = Dial(dir_);
  ASSERT_FALSE(derr);
  fdPipe in, out;
  auto start = base::SteadyClock::now();
  EXPECT_FALSE(Pipe(c, in.r, out.w));
  EXPECT_LT(base::SteadyClock::now() - start, 2s);
  out.closeW();
  EXPECT_EQ(out.drain(), "bye\n");
}

TEST(Conn, DeadlineSetWhileWaitingWakesTheRead) {
  rawListener quiet([](int fd) {
    char b[8];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  auto [c, err] = DialTCP("127.0.0.1:" + std::to_string(quiet.port()), 1s);
  ASSERT_FALSE(err);
  base::Error readErr;
  std::thread reader([&, c = c] {
    std::array<uint8_t, 8> b{};
    readErr = c->Read(b).err;
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(c->SetReadDeadline(base::SteadyClock::now()));
  reader.join();
  EXPECT_TRUE(readErr.Timeout()) << readErr.Message();
  // Close wakes a waiting read too.
  ASSERT_FALSE(c->SetReadDeadline(base::TimePoint{}));
  std::thread reader2([&, c = c] {
    std::array<uint8_t, 8> b{};
    readErr = c->Read(b).err;
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(c->Close());
  reader2.join();
  EXPECT_TRUE(base::Is(readErr, base::ErrClosed)) << readErr.Message();
}

}  // namespace
}  // namespace agentlink
