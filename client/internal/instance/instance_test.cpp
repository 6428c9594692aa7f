/*
 * Drives the second-start socket end to end over real AF_UNIX sockets, with listener and later
 * starts in one process. Some tests start a listener with instance::Start and then play a later
 * start or a raw peer against it; others put a socket in the folder by hand first and look at what
 * Start makes of it. Requests reach the handler on the listener's own task, so tests that check
 * them collect them in an inbox and wait for the count before they read.
 */
#include "client/internal/instance/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Declared first in its tests, so it is destroyed last: the listener ends and removes its socket
// before the folder goes. The path is short on purpose of sun_path: 20 bytes of folder, a slash
// and the 21-byte socket name make 42, so the strcpy calls below fit.
struct tempDir {
  std::string path;
  tempDir() {
    // A writable array, since mkdtemp replaces the X's in place.
    char t[] = "/tmp/instance-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

// Gathers requests across threads. The handlers hold it by reference, so it is declared before the
// listener and outlives it.
struct inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<instance::Request> got;
  void put(const instance::Request& r) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(r);
    cv.notify_all();
  }
  // Requests that came before the call count too, as the predicate is checked before the first
  // wait. False means fewer than n had come after 5 seconds.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

TEST(Instance, SecondStartHandsItsRequestToTheFirst) {
  tempDir dir;
  inbox box;
  auto [first, err] =
      instance::Start(dir.path, {"reopen", ""}, [&](const instance::Request& r) { box.put(r); });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(first->Path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A table of later starts: each is refused as running and its line reaches the first.
  const instance::Request cases[] = {{"reopen", ""},
                                     {"hidden", ""},
                                     {"link", "vavoziradad://zeduvor/123456789012"},
                                     {"link", "two\nlines"}};
  for (auto& c : cases) {
    // A null handler does here: a refused start never listens, so nothing would call it.
    auto [second, serr] = instance::Start(dir.path, c, nullptr);
    EXPECT_TRUE(base::Is(serr, instance::ErrRunning)) << serr.Message();
    EXPECT_FALSE(second);
  }
  ASSERT_TRUE(box.waitFor(4));
  EXPECT_EQ(box.got[0], (instance::Request{"reopen", ""}));
  EXPECT_EQ(box.got[1], (instance::Request{"hidden", ""}));
  EXPECT_EQ(box.got[2], (instance::Request{"link", "vavoziradad://zeduvor/123456789012"}));
  EXPECT_EQ(box.got[3], (instance::Request{"link", "two lines"}));  // one line, never two requests

  // Copied now, because the listener that knows the path is gone after the reset.
  std::string path = first->Path();
  first.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket removed when the first interface ends";
  auto [again, aerr] = instance::Start(dir.path, {"reopen", ""}, nullptr);
  EXPECT_FALSE(aerr);
  EXPECT_TRUE(again);
}

TEST(Instance, StaleSocketIsTakenOver) {
  tempDir dir;
  std::string path = dir.path + "/" + std::string(instance::kSocketName);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  // bind creates the socket file and close does not remove it. The path then exists but refuses
  // connections, and a plain bind to it would fail as already in use.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);  // bound, never listened: what a crashed process leaves
  auto [p, err] = instance::Start(dir.path, {"reopen", ""}, nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(p);
}

TEST(Instance, SilentPeerDoesNotBlockOthers) {
  tempDir dir;
  inbox box;
  auto [first, err] =
      instance::Start(dir.path, {"reopen", ""}, [&](const instance::Request& r) { box.put(r); });
  ASSERT_TRUE(first);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, first->Path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Send returns an error, so false means it was answered. The silent connection stays open
  // throughout.
  EXPECT_FALSE(instance::Send(dir.path, {"hidden", ""})) << "answered after the silent peer's time";
  ASSERT_TRUE(box.waitFor(1));
  EXPECT_EQ(box.got[0].word, "hidden");
  ::close(fd);
}

// The caller owns the descriptor returned; -1 means that nobody listens there or the connect
// failed otherwise.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Same-user peers that trickle a byte at a time, never ending their line: each is dropped two
// seconds after it came, however it trickles, and a new start is answered at once meanwhile.
TEST(Instance, TricklingPeersHoldNothingUp) {
  tempDir dir;
  inbox box;
  auto [first, err] =
      instance::Start(dir.path, {"reopen", ""}, [&](const instance::Request& r) { box.put(r); });
  ASSERT_TRUE(first);
  std::vector<int> tricklers;
  // Read one after another, three peers of 2 seconds each would delay the next start by about 6
  // seconds, far past the 1 second allowed below.
  for (int i = 0; i < 3; i++) {
    int fd = connectTo(first->Path());
    ASSERT_GE(fd, 0);
    tricklers.push_back(fd);
  }
  std::atomic<bool> stop{false};
  // Milliseconds until the first failed send; -1 until one fails. Later failures leave it alone.
  std::atomic<int> droppedAfterMs{-1};
  auto began = std::chrono::steady_clock::now();
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : tricklers) {
        // Without MSG_NOSIGNAL, a send to a closed connection would raise SIGPIPE and end the test
        // program.
        if (::send(fd, "r", 1, MSG_NOSIGNAL) != 1 && droppedAfterMs < 0) {
          droppedAfterMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - began)
                                   .count());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // Gives the first bytes time to arrive, so the peers are in the middle of a line when the new
  // start asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto asked = std::chrono::steady_clock::now();
  auto [second, serr] = instance::Start(dir.path, {"link", "x"}, nullptr);
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(base::Is(serr, instance::ErrRunning)) << serr.Message();
  EXPECT_FALSE(second);
  EXPECT_LT(took, std::chrono::seconds(1));
  ASSERT_TRUE(box.waitFor(1));
  EXPECT_EQ(box.got[0], (instance::Request{"link", "x"}));
  // The tricklers' connections are closed at their deadline (a send fails soon after).
  for (int i = 0; i < 60 && droppedAfterMs < 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  // Joined before the descriptors are closed, since the thread still sends on them.
  trickle.join();
  // The clock starts after the connects, so a drop at 2000 ms can measure slightly less. Sends go
  // out about every 300 ms, so it is noticed late, near 2100 ms; the upper bound leaves room for a
  // slow machine.
  EXPECT_GE(droppedAfterMs.load(), 1900);
  EXPECT_LT(droppedAfterMs.load(), 4000);
  for (int fd : tricklers) ::close(fd);
}

// Something holds the socket and never answers: the start says so and claims nothing, so no
// second interface opens in the profile.
TEST(Instance, AHeldSocketThatDoesNotAnswerOpensNoSecondInterface) {
  tempDir dir;
  std::string path = dir.path + "/" + std::string(instance::kSocketName);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Listening is what sets this apart from a stale socket: connects succeed through the backlog,
  // so the path counts as held and must not be taken over.
  ASSERT_EQ(::listen(fd, 8), 0);  // accepted by the kernel, never read
  auto [p, err] = instance::Start(dir.path, {"reopen", ""}, nullptr);
  EXPECT_TRUE(base::Is(err, instance::ErrNoAnswer)) << err.Message();
  EXPECT_FALSE(p);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the holder's socket is left alone";
  ::close(fd);
}

TEST(Instance, PathTooLong) {
  // The folder has 125 bytes and the socket name with its slash adds 22, giving 147, more than
  // sun_path holds. The folder is never created, so the length alone has to decide.
  std::string dir = "/tmp/" + std::string(120, 'x');
  auto [p, err] = instance::Start(dir, {"reopen", ""}, nullptr);
  EXPECT_TRUE(base::Is(err, instance::ErrPathTooLong));
}

}  // namespace
