// The host's shell for a remote user: an interactive login shell on a pseudo-terminal, and one
// command line run through the login shell with given input and outputs.
//
// The shell is $SHELL when it is an absolute path, else the first of /bin/zsh and /bin/bash
// that exists, else /bin/sh. Children see the process's environment without the
// application's own VAVOZIRADAD_ settings; when the process has no locale (LC_ALL, LC_CTYPE
// and LANG all unset or empty) they get LANG=en_US.UTF-8.
//
// Open: the shell runs as "-l" in the user's home folder, as the leader of a new session and
// process group whose controlling terminal is the pseudo-terminal, with TERM=xterm-256color,
// COLORTERM=truecolor and no TERM_PROGRAM* variables. Sizes are clamped to 2..1000 columns
// and 1..500 rows.
//
// Run: the shell runs as "-l -c <line>" in its own process group with TERM=dumb. Ending the
// context kills the whole group. Once the shell has ended, the copying of its input and
// outputs gets at most 2 s more (a background process may hold the outputs open); a shell
// that exited with status 0 still gives 0 then.
//
// Exit codes: the exit status; 128 + the signal number for a process ended by a signal; -1
// for anything else.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace console {

inline constexpr int MinCols = 2, MaxCols = 1000;
inline constexpr int MinRows = 1, MaxRows = 500;

// The interactive shell on its pseudo-terminal.
//
// Read gives what the shell prints; it reports ErrEOF once the shell and every process that
// held the terminal have let go of it, and ErrClosed after Close. Write sends keystrokes as
// raw bytes (echo and line editing are the terminal's). Read, Write, Resize and Close may be
// called from different threads at once; Close wakes a blocked Read or Write.
class Terminal : public base::ReadWriter, public base::Closer {
 public:
  // Clamps the size and sets the terminal's window size, which also tells the shell's
  // foreground processes.
  virtual base::Error Resize(int cols, int rows) = 0;
  // Writes what the terminal takes at once, without waiting, and returns how much that was:
  // 0 when it takes nothing now, is closed, or fails (a Write then says why).
  virtual size_t TryWrite(base::ByteView data) = 0;
  // What the shell has printed, without waiting: 0 when nothing is there now; otherwise as
  // Read.
  virtual base::Result<size_t> TryRead(base::MutableByteView buf) = 0;
  // The descriptor that turns readable when the shell has printed something or the terminal
  // hangs up, to wait on beside others (it is only polled; TryRead reads it); -1 once closed.
  virtual int PollFD() = 0;
  // Blocks until the shell has ended and gives its exit code. Any number of threads may wait.
  virtual int Wait() = 0;
  // The first call hangs up the shell's process group (SIGHUP) and closes the terminal; a
  // shell still running 2 s later is killed with its group (SIGKILL). Later calls do
  // nothing. Never fails. Destroying the terminal closes it and waits for the shell's end.
  base::Error Close() override = 0;
};

// Starts the login shell on a new pseudo-terminal of the clamped size. Fails only when the
// shell cannot be started (no pseudo-terminal, the shell missing).
base::Result<std::shared_ptr<Terminal>> Open(int cols, int rows);

// Runs one command line through the login shell in folder (empty: the user's home folder),
// with input as standard input and output and errorOutput as standard output and error. Any
// of the three may be null: the command then reads nothing or its output is dropped.
//
// Result: the exit code with no error when the command ran to its end, whatever its status;
// -1 and the context's cause when the context ended before or while it ran (the command and
// its process group are killed); -1 and the error when it could not be started (the folder
// or the shell missing) or when writing its output failed.
//
// Run returns only after its copying threads have stopped. A copy of input still waiting in
// input->Read when the command's time is up is ended by closing input, when input is a
// base::Closer; otherwise Run waits for that read to return.
base::Result<int> Run(const base::Context& ctx, const std::string& line, const std::string& folder,
                      base::Reader* input, base::Writer* output, base::Writer* errorOutput);

}  // namespace console
