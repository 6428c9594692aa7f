// Starting desktop programs from this one: detached (no zombie is left behind, the program
// outlives this process), never through a shell.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

enum class waitFor { exit, exec };

// Starts args (args[0] is looked up on PATH) in a session of its own, with standard input from
// /dev/null. With waitFor::exec answers true once the program runs; with waitFor::exit, true
// when it ended with status 0 within the limit or was still running at the limit.
bool StartDetached(const std::vector<std::string>& args, waitFor what,
                   std::chrono::milliseconds limit);

// The full path of an executable program found on PATH (or the name itself when it holds a
// "/" and is executable); empty when there is none.
std::string FindProgram(const std::string& name);

}  // namespace platform
