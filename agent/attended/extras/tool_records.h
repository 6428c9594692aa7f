// The parts of the remote tools that need no connection: the records of the terminal and
// command streams, the normal form of a forwarding target, the text a command's note shows,
// and the in-memory pipe that feeds a command its input.
//
// Records (record frames, at most 65536 bytes of kind and body when read):
//   terminal, host to viewer: 1 output (at most 32768 bytes), 3 exit code (the last record)
//   terminal, viewer to host: 1 keyboard input, 2 resize (columns u16, rows u16)
//   command, host to viewer:  1 standard output, 2 standard error, 3 exit code (the last)
//   command, viewer to host:  1 standard input; the end of sending is the end of input
// An exit code is a signed 32-bit big-endian value of exactly 4 bytes; a resize or exit-code
// record of another length, and records of unknown kinds, are skipped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/attended/framing.h"
#include "base/io.h"
#include "base/result.h"

namespace attended {

// Record kinds of the tool streams.
inline constexpr uint8_t toolData = 1;    // output, input, standard output
inline constexpr uint8_t toolResize = 2;  // terminal resize (viewer to host)
inline constexpr uint8_t toolStderr = 2;  // standard error (host to viewer)
inline constexpr uint8_t toolExit = 3;    // exit code

// The most bytes of output or input carried by one record.
inline constexpr size_t toolPiece = 32768;
// Limits of a command line.
inline constexpr size_t maxCommandLine = 262144;

// The normal form of a forwarding target: "host:port" ("[host]:port" for an IPv6 host). A
// bare port means 127.0.0.1; an empty host too. ErrInvalidDesktopData for anything else.
base::Result<std::string> ServiceAddress(std::string_view text);

// A command line the host runs: non-empty, at most 262144 bytes, valid UTF-8, without NUL.
bool usableCommandLine(std::string_view line);

// The command line as the host's user is shown it: line breaks, tabs and every other control
// character written visibly ("\n", "\t", "\r", "\xNN"; the Unicode direction controls as
// "\uNNNN"), so what runs cannot hide behind a harmless first line. Other text is unchanged.
std::string visibleLine(std::string_view line);

// The viewer's reading of a terminal stream: output records become bytes, the exit-code
// record ends the output. read is called by one task at a time; code by any task.
class terminalOutput {
 public:
  // Up to buf.size() bytes of output; an empty output record is not a zero-byte read. ErrEOF
  // once the exit code has arrived (then and on every later call); a read or frame error of
  // the stream unchanged.
  base::Result<size_t> read(base::Reader& stream, base::MutableByteView buf);
  // The exit code, and whether it has arrived.
  std::pair<int32_t, bool> code() const { return {code_.load(), over_.load()}; }

 private:
  base::Bytes rest_;  // the last output record's payload (kind byte first)
  size_t at_ = 0;     // read position in rest_
  std::atomic<int32_t> code_{0};
  std::atomic<bool> over_{false};
};

// The host's reading of a terminal stream: keyboard input records go to the terminal, resize
// records resize it, records of other kinds are skipped. Input that arrives while the reading
// task waits can go to the terminal straight from the transport's thread (take, for
// quic::Stream::ReadThrough) when the terminal takes it at once; what take leaves, the task
// reads and hands to feed.
class terminalInput {
 public:
  struct sink {
    std::function<size_t(base::ByteView)> tryWrite;  // what the terminal takes at once
    std::function<bool(base::ByteView)> write;       // all of it; false: the terminal is gone
    std::function<void(int cols, int rows)> resize;
  };
  explicit terminalInput(sink s) : s_(std::move(s)) {}
  // Takes whole input records from the front of bytes that arrive while the task waits with
  // nothing unread, as long as the terminal takes their keystrokes at once; stops at anything
  // else (another kind of record, one not complete, a framing fault), which feed then gets.
  // Never waits. Called only while the task waits for the stream (the stream's lock orders it
  // with feed).
  size_t take(base::ByteView b);
  // Bytes the task read, following what take took. ErrInvalidDesktopData for a framing
  // violation (then the stream is not read any further), ErrClosed when the terminal is gone.
  base::Error feed(base::ByteView b);

 private:
  sink s_;
  base::Bytes pending_;  // the start of a record not complete yet
  size_t bodyLeft_ = 0;  // keystrokes of a record that take began, still to be written
};

// The viewer's reading of a command stream: standard output to out and standard error to
// errors (a record for an absent writer is dropped) until the exit-code record, whose code
// is returned. A read or frame error of the stream, or a writer's error, comes back as it is.
base::Result<int32_t> readCommandOutput(base::Reader& stream, base::Writer* out,
                                        base::Writer* errors);

// An in-memory pipe without a buffer: a write returns once the reading side has taken all of
// it (or has been closed). One writer and one reader.
class inputPipe {
 public:
  // The reading end, for a command's standard input. Closing it fails a waiting write and
  // every later one with ErrClosed; it may be closed more than once.
  class readEnd final : public base::Reader, public base::Closer {
   public:
    explicit readEnd(inputPipe& p) : p_(p) {}
    base::Result<size_t> Read(base::MutableByteView buf) override;
    base::Error Close() override;

   private:
    inputPipe& p_;
  };

  // Waits until the reader has taken all of data; ErrClosed once the reading end is closed.
  base::Result<size_t> write(base::ByteView data);
  // The end of the input: the reader gets ErrEOF after what it has not taken yet.
  void closeWrite();
  readEnd& reader() { return reader_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::ByteView pending_;  // what the waiting write still offers
  bool writeClosed_ = false;
  bool readClosed_ = false;
  readEnd reader_{*this};
};

}  // namespace attended
