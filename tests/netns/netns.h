// A small network of network namespaces for tests that need a real local network: each
// member namespace has one interface (eth0) with a private IPv4 address in 10.201.0.0/24,
// all cabled to one bridge that lives in a namespace of its own, so no traffic ever reaches
// the machine's own interfaces. Code runs inside a member on a thread that has entered its
// namespace (setns affects only the calling thread).
//
// Names carry the process ID and a counter, so parallel test processes never collide; the
// destructor removes every namespace (and with them the cables), and a new lab first removes
// the namespaces of lab processes that no longer run (left by a crash).
//
// Needs root and iproute2's `ip`; unavailable() says why not when it cannot run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace netns {

// Why a lab cannot be built here ("" when it can).
std::string unavailable();

class lab {
 public:
  explicit lab(int members);
  ~lab();
  lab(const lab&) = delete;
  lab& operator=(const lab&) = delete;

  // Empty when the lab was built; otherwise what failed.
  const std::string& error() const { return error_; }
  // Member i's address (host byte order) and its text with the prefix length.
  uint32_t address(int i) const { return 0x0AC90000u + uint32_t(i + 1); }  // 10.201.0.(i+1)
  std::string prefix(int i) const;
  std::string addressText(int i) const;
  const std::string& name(int i) const { return members_.at(i); }

  // Runs fn on a new thread inside member i's namespace.
  std::thread run(int i, std::function<void()> fn) const;
  // Takes member i's interface down, as if its cable were pulled; false on failure.
  bool cut(int i) const;
  // Brings member i's interface back up after a cut; false on failure.
  bool mend(int i) const;
  // Moves the calling thread into member i's namespace; false on failure.
  bool enter(int i) const;

 private:
  std::string error_;
  std::string tag_;
  std::string switch_;
  std::vector<std::string> members_;
  std::vector<std::string> created_;
};

// A fresh name stem for the namespaces of one lab ("vzn<pid>x<n>"), after removing those of
// lab processes that no longer run.
std::string newTag();
// Moves the calling thread into the named namespace; false on failure.
bool enterNamespace(const std::string& name);

// Runs a program with arguments (no shell); its exit status, or -1.
int command(const std::vector<std::string>& argv);

}  // namespace netns
