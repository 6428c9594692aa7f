// The desktop log: the interface's own line log, logs/desktop.log in the profile.
//
// Init opens it once per process (folder 0755, file 0644, appending) and from then on also sends
// the standard logger, which the toolkit and libraries write through, to the file and to
// standard error. The component's own lines go to the file only; before Init (or when opening
// failed) they go through the standard logger to standard error.
//
// Every line is "YYYY/MM/DD hh:mm:ss position: " (local time, a fixed short source position)
// followed by "[LEVEL] message" or "[LEVEL] code=CODE message" and a line break. Each line is
// written with one write call, so lines from different tasks never interleave.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace desktoplog {

// Opens the log once; a failed open is silent and retried by the next Init.
void Init();

// One line at a level ("INFO", "ERROR", "STATE", "ACTION"); code may be empty.
void Write(std::string_view level, std::string_view code, std::string_view message);
void Info(std::string_view message);
void Error(std::string_view code, std::string_view message);
// "from -> to (why)"
void State(std::string_view from, std::string_view to, std::string_view why);
// "what: detail"
void Action(std::string_view what, std::string_view detail);

// The log folder and file, computed on the first call and kept for the process's life.
std::string Dir();
std::string Path();

// The last n non-empty lines of the log, oldest first; on a read error the single line
// "(desktop.log not readable: <error>)".
std::vector<std::string> TailLines(int n);

// Splits text into lines as TailLines and the log readers do: at each line break, without one
// carriage return at the end, empty lines left out; a last piece without a line break is kept
// unchanged.
std::vector<std::string> SplitLines(std::string_view text);

// The standard logger: "YYYY/MM/DD hh:mm:ss message" on standard error; after Init with the
// caller's short source position, and to the log file as well.
void Print(std::string_view message, std::source_location where = std::source_location::current());

namespace testing {
// Closes the log and forgets the computed path, so the next call computes it afresh.
void Reset();
}  // namespace testing

}  // namespace desktoplog
