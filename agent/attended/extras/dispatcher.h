// The host side of the extra streams: the accept loop of one session connection, the
// dispatcher that hands each stream to the service its request names, and the table through
// which the services beside files plug in.
//
// serveStreams accepts every bidirectional stream the viewer opens, each served on a task of its own (a task that is done with its stream takes the next one), with
// one pacer for the connection. A stream task reads the request (within 20 s; a missing,
// oversized or undecodable request resets the stream with code 23), runs serve of Extras and
// ends the stream with endStream and the result. The end of the session context resets every
// open stream with code 1; the loop returns only after every stream task has ended.
//
// A service that is not offered answers one fileAnswer with only `error` and ends its stream
// gracefully: "off" for files and unknown operations, "tools" for terminal, command and
// port, "failed" for chat, clipboard and sound.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/attended/extras/pacer.h"
#include "agent/attended/extras/protocol.h"
#include "agent/attended/live/records.h"
#include "base/context.h"

namespace quic {
class Connection;
class Stream;
}  // namespace quic

namespace attended {

// Time a viewer has to send the request of an extra stream it opened.
inline constexpr base::Duration requestWait = std::chrono::seconds(20);

// What a service gets for one stream.
struct streamCall {
  const base::Context& ctx;  // the session's context
  const std::shared_ptr<quic::Connection>& conn;
  quic::Stream& stream;
  filePacer& pace;
  const fileAsk& ask;
};

// One service beside files on the extra streams, as the dispatcher and the live host's offer
// see it. Each service has one entry in extraServices() (services.cpp). An entry whose serve
// is empty is a service that is not built: it is never offered and always answers refusal.
struct extraService {
  std::vector<std::string_view> ops{};  // the operations it serves (exact, case-sensitive)
  base::Error refusal{};                // the problem answered when it is not offered
  int Hello::*announce = nullptr;       // the greeting's field that announces it
  // The service's record is in the extras and can serve (the clipboard needs its board).
  std::function<bool(const Extras&)> offered{};
  // Asked once on the stream's task before serve; empty: no test (chat, clipboard, sound
  // test what they need while they run).
  std::function<bool(const Extras&)> allowed{};
  // Replaces the service's record in the extras by one whose Allowed asks the predicate
  // first (within of Extras).
  std::function<void(Extras&, const std::function<bool()>&)> join{};
  // Runs the service on its stream; the result ends the stream.
  std::function<base::Error(const Extras&, const streamCall&)> serve{};
};
const std::vector<extraService>& extraServices();

// The host's file service (file_service.cpp).
base::Error serveFiles(const FileAccess& access, const streamCall& call);

// The accept loop for the extra streams of one session connection.
void serveStreams(const base::Context& ctx, const std::shared_ptr<quic::Connection>& conn,
                  const Extras& extras);
// The same with a pacer of the caller's (measurements read its rate).
void serveStreams(const base::Context& ctx, const std::shared_ptr<quic::Connection>& conn,
                  const Extras& extras, std::shared_ptr<filePacer> pace);

// The offer a live host makes: view-only sessions get chat alone; the rest is joined with the
// session's permission test. Sets the greeting's service fields; false when nothing is
// offered (no accept loop is needed).
bool offerExtras(const Extras& extras, bool hands, const std::function<bool()>& allowed,
                 Extras& offer, Hello& hello);

}  // namespace attended
