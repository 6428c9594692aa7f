// One interface per profile: the second-start socket.
//
// The interface that runs first in a profile listens on the socket "desktop-instance.sock" in the
// profile folder (a folder of mode 0700, so only the user reaches it). A later start of the
// interface in the same profile finds it, sends one line and ends: "reopen" (the user started
// the program again: the window comes to the front), "hidden" (the program was started in the
// background, for example by the command-line tool or at sign-in: nothing is shown), or
// "link " followed by a connect link's text. The running interface answers "ok" and hands the
// request to its handler.
//
//   auto [primary, err] = instance::Start(dir, {"reopen", ""}, handler);
//   if (base::Is(err, instance::ErrRunning)) return 0;  // the running interface has it
//
// Lines are at most 512 bytes; a peer has 2 seconds for its whole line, and several are read
// at once, so none holds up another. A start that reaches the socket but gets no answer (the
// socket is held by something that does not answer) gets ErrNoAnswer and must not open an
// interface of its own: one already runs in the profile, or something holds its place. A stale
// socket (nobody listening) is removed and taken over. A folder whose socket path does not fit
// an AF_UNIX address gives every start its own interface (the error ErrPathTooLong, no listener).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace instance {

inline constexpr std::string_view kSocketName = "desktop-instance.sock";
// The words of a request.
inline constexpr std::string_view kReopen = "reopen";
inline constexpr std::string_view kHidden = "hidden";
inline constexpr std::string_view kLink = "link";
inline constexpr size_t kMaxLine = 512;

inline const base::Error ErrRunning = base::NewError("the interface already runs in this profile");
inline const base::Error ErrNoAnswer = base::NewError("the running interface did not answer");
inline const base::Error ErrPathTooLong = base::NewError("instance socket path too long");

struct Request {
  std::string word;  // "reopen", "hidden", "link" (others are passed on as they are)
  std::string text;  // the rest of the line after one blank
  bool operator==(const Request&) const = default;
};

// The listener of the interface that runs first. Its destructor stops listening, joins its
// task and removes the socket.
class Primary {
 public:
  virtual ~Primary() = default;
  virtual std::string Path() const = 0;
};

// Claims the profile for this process. When another interface listens there, sends it the
// request and answers ErrRunning (no Primary). Otherwise listens and calls handler on the
// listener's own task for each request that arrives later.
base::Result<std::unique_ptr<Primary>> Start(const std::string& profileDir, const Request& hello,
                                             std::function<void(const Request&)> handler);

// Sends a request to the interface listening in the profile; no error when it answered.
base::Error Send(const std::string& profileDir, const Request& request);

}  // namespace instance
