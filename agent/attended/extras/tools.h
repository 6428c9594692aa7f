// The remote tools: a terminal on the host, one-off commands run by the host's login shell,
// and TCP port forwards to services reachable from the host. Each use is one extra stream of
// the session's connection, opened by the viewer with the request op "terminal", "command" or
// "port" (records in tool_records.h; a port stream carries the raw TCP bytes after the
// answer).
//
// Host: serve of ToolAccess runs one use on its stream under a tool context that ends with the
// session, when the viewer gives the stream up (terminal and command), and within a second
// of the policy turning tools off ("terminal access is off", stream code 24). The host's
// output towards the viewer goes through the connection's pacer.
//
// Viewer: Tools, the client of one session, opens a Terminal, runs a Command with Run and
// starts local port forwards (Forward, listening on 127.0.0.1 only). Errors are those of the
// session services: "session ended", the cancellation, or the host's problem.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "agent/attended/extras/files.h"
#include "agent/attended/extras/pacer.h"
#include "agent/attended/extras/protocol.h"
#include "agent/attended/extras/tcp.h"
#include "agent/attended/extras/tool_records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"

namespace quic {
class Stream;
}

namespace attended {

// Time the host gives a forwarding target to answer.
inline constexpr base::Duration dialLimit = std::chrono::seconds(10);
// How often the host asks whether tools are still allowed.
inline constexpr base::Duration toolCheckEvery = std::chrono::seconds(1);
// Output a writer sends per window without asking the pacer, and the window.
inline constexpr size_t pacedBurst = 16384;
inline constexpr base::Duration pacedWindow = std::chrono::milliseconds(100);

// One report to the host's interface: a use starts (Over false) or ends (Over true).
struct ToolNote {
  std::string Action;  // "terminal", "command" or "port"
  std::string Text;    // the command line written visibly, the normal target, or ""
  bool Over = false;
};

// The host's policy for the tools.
struct ToolAccess {
  std::function<bool()> Allowed;              // asked before and every second; none: allowed
  std::function<void(const ToolNote&)> Note;  // told when a use starts and ends; may be empty

  // Runs one use on its stream until it ends; the result ends the stream (the dispatcher).
  base::Error serve(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                    const fileAsk& ask) const;
};

// Reports the start of a use with its text and returns the report of its end.
using noteFunc = std::function<std::function<void()>(const std::string&)>;

base::Error serveTerminal(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                          const noteFunc& note, const fileAsk& ask);
base::Error serveCommand(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                         const noteFunc& note, const fileAsk& ask);
base::Error servePort(const base::Context& ctx, quic::Stream& stream, filePacer& pace,
                      const noteFunc& note, const fileAsk& ask);

// Relays a TCP connection and a port stream both ways until both directions have ended. The
// bytes towards the stream are paced. A clean end of the connection closes the stream's
// sending direction; the stream's clean end half-closes the connection. The connection is
// closed on the way out; the end of ctx closes it at once and stops reading the stream.
base::Error join(const base::Context& ctx, quic::Stream& stream, tcpConn& conn, filePacer& pace);

// Turns a byte stream into records of one kind on a stream, paced beyond a burst of 16384
// bytes per 100 ms window. Writers of one stream share one lock, so their records never
// interleave.
class pacedWriter final : public base::Writer {
 public:
  pacedWriter(const base::Context& ctx, base::Writer& st, filePacer& pace, uint8_t kind,
              std::mutex& mu, base::Clock& clock = base::SystemClock())
      : ctx_(ctx), st_(st), pace_(pace), kind_(kind), mu_(mu), clock_(clock) {}
  base::Result<size_t> Write(base::ByteView data) override;
  // Counts n bytes of this writer's output that went out another way (the transport read and
  // framed them itself) as written, and waits as a Write of them would have.
  base::Error account(size_t n);

 private:
  base::Context ctx_;
  base::Writer& st_;
  filePacer& pace_;
  uint8_t kind_;
  std::mutex& mu_;
  base::Clock& clock_;
  bool started_ = false;  // a window has begun
  base::TimePoint since_{};
  size_t burst_ = 0;
};

// Runs f once when ctx ends, unless disarmed first. Disarming waits for a call in progress,
// so f may use what the disarming scope owns.
class endWatch {
 public:
  endWatch(const base::Context& ctx, std::function<void()> f);
  ~endWatch() { disarm(); }
  endWatch(const endWatch&) = delete;
  endWatch& operator=(const endWatch&) = delete;
  void disarm();

 private:
  struct state {
    std::mutex mu;
    std::function<void()> f;
  };
  std::shared_ptr<state> s_;
  base::StopFunc stop_;
};

// ---- Viewer ----

// One opened tool stream: the stream, its context (ended by the caller's context and by the
// session's end) and the function that ends the stream with an error or none and lets go of
// the context (the first call counts).
struct toolStream {
  std::shared_ptr<quic::Stream> stream;
  base::Context ctx;
  std::function<void(const base::Error&)> end;
};
// Opens a stream on the session's connection (waiting while the host allows no more), sends
// the request and reads the empty answer. Errors: ErrSessionEnded, the cancellation, or the
// problem of the host's answer.
base::Result<toolStream> openTool(const peer& p, const base::Context& ctx, const fileAsk& ask);

// The viewer's handle on a remote terminal: its output, keyboard input, resizes and exit
// code. Read runs in one task; Write, Resize, Code and Close may come from others.
class Terminal final : public base::ReadWriter, public base::Closer {
 public:
  // The terminal's output; ErrEOF once the exit code has arrived.
  base::Result<size_t> Read(base::MutableByteView buf) override;
  // Keyboard input, in records of at most 32768 bytes.
  base::Result<size_t> Write(base::ByteView data) override;
  // Clamps to 2..1000 columns and 1..500 rows and sends the new size.
  base::Error Resize(int cols, int rows);
  // The exit code and whether it has arrived.
  std::pair<int32_t, bool> Code() const { return out_.code(); }
  // Ends the terminal stream (the host ends the shell). Always none; later calls do nothing.
  base::Error Close() override;
  ~Terminal() override;

  Terminal(std::shared_ptr<const peer> link, toolStream s);

 private:
  base::Error problem(const base::Error& err) const;  // an error as the caller sees it
  std::shared_ptr<const peer> link_;
  std::shared_ptr<quic::Stream> st_;
  base::Context ctx_;
  std::function<void(const base::Error&)> end_;
  terminalOutput out_;
  std::mutex mu_;  // orders input and resize records
  std::once_flag closed_;
  // Set by Close before the stream is reset, so a read or write woken by that reset reports
  // the cancellation even before the stream context has ended.
  std::atomic<bool> closing_{false};
};

// What Run runs on the host.
struct Command {
  std::string Line{};    // run by the host's login shell
  std::string Folder{};  // the working folder; empty: the host user's home folder
  // Standard input; absent: none. It is shared because its reading task may outlive Run by
  // one read (it stops at its next read or send).
  std::shared_ptr<base::Reader> Input{};
  base::Writer* Out = nullptr;  // standard output; absent: dropped
  base::Writer* Err = nullptr;  // standard error; absent: dropped
};

// One running local port forward.
class Forward {
 public:
  const std::string Local;   // "127.0.0.1:<port>", the port actually bound
  const std::string Target;  // the normal target on the host's side

  // Connections served now, and the result of the last attempt to open a port stream (none
  // after a success).
  std::pair<int, base::Error> State() const;
  // Stops the forward and returns once every relay has ended and the listener is closed.
  void Close();
  // Fired when the forward has ended.
  base::Signal& Done() { return done_; }
  ~Forward();

  Forward(std::shared_ptr<const peer> link, std::shared_ptr<tcpListener> listener,
          const base::Context& ctx, std::string target);

 private:
  void acceptLoop();
  void serveConnection(const std::shared_ptr<tcpConn>& c, const toolStream& s);
  void setProblem(const base::Error& err);

  std::shared_ptr<const peer> link_;
  std::shared_ptr<tcpListener> listener_;
  base::Context ctx_;
  base::CancelFunc end_;
  base::StopFunc unhookLive_;
  std::unique_ptr<endWatch> closeListener_;
  base::Signal done_;
  std::atomic<int> open_{0};
  mutable std::mutex mu_;
  base::Error problem_;
  std::thread accepter_;
};

// The viewer's tools client of one session.
struct Tools {
  Tools() = default;
  explicit Tools(peer p);

  // A terminal of the clamped size, once the host's shell has started.
  base::Result<std::shared_ptr<attended::Terminal>> Terminal(const base::Context& ctx, int cols,
                                                             int rows);
  // Runs the command; its exit code, or -1 with the error.
  base::Result<int> Run(const base::Context& ctx, const Command& cmd);
  // Listens on 127.0.0.1 at the port (0: one the system chooses) and forwards each accepted
  // connection to the target through the host.
  base::Result<std::shared_ptr<attended::Forward>> Forward(const base::Context& ctx, int port,
                                                           const std::string& target);

  // Opens a tool stream with the request and reads the host's answer (openTool).
  base::Result<toolStream> open(const base::Context& ctx, const fileAsk& ask) const;

  const peer& link() const { return *link_; }

 private:
  // Input tasks of Run that were still reading when Run returned; joined once they end.
  class lingering {
   public:
    ~lingering();
    void keep(std::thread t, std::shared_ptr<std::atomic<bool>> done);

   private:
    std::mutex mu_;
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks_;
  };

  std::shared_ptr<const peer> link_ = std::make_shared<peer>();
  std::shared_ptr<lingering> lingering_ = std::make_shared<lingering>();
};

}  // namespace attended
