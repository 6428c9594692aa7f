// The diagnostic report: a plain-text picture of the application's health with the tails of the
// desktop log and the background service's log, for the user to copy for support.
#pragma once

#include <string>
#include <string_view>

namespace diagnostics {

// The report, every line ended by a line break. Blocks (a process check and two file reads).
std::string BuildReport(std::string_view version);

}  // namespace diagnostics
