/*
 * Builds the report from top to bottom in one string: the health snapshot first, then the tails of
 * the two logs, then the support line. A log that cannot be read becomes a line of text in its
 * section, so the rest of the report still follows.
 */
#include "client/internal/diagnostics/diagnostics.h"

#include "base/fs.h"
#include "client/internal/config/product.h"
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/health/health.h"

namespace diagnostics {

namespace {

// The two section headings spell out the number 20, so they have to change together with this.
constexpr int kTailLines = 20;

}  // namespace

std::string BuildReport(std::string_view version) {
  health::Snapshot s = health::Collect(version);
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("ORVU ZEDUVOR diagnostic report");
  line("Generated: " + health::FormatRFC3339(std::chrono::system_clock::now()));
  line("App version: " + s.AppVersion);
  line("OS: " + std::string(config::OS) + "/" + std::string(config::Arch));
  line("Agent state: " + s.AgentState);
  line("Agent detail: " + s.AgentDetail);
  line("Relay: " + s.RelayState + " (" + s.RelayDetail + ")");
  if (!s.LastErrorCode.empty()) line("Last error code: " + s.LastErrorCode);
  if (!s.LastError.empty()) line("Last error: " + s.LastError);
  // The action is shown only when it has both a name and a time.
  if (!s.LastAction.empty() && s.LastActionAt != health::Time{}) {
    line("Last action: " + s.LastAction + " at " + health::FormatRFC3339(s.LastActionAt));
  }

  line("");
  line("--- desktop.log (last 20 lines) ---");
  for (const std::string& l : desktoplog::TailLines(kTailLines)) line(l);

  line("");
  line("--- agent.log (last 20 lines) ---");
  auto [text, err] = base::fs::ReadFile(health::AgentLogPath());
  if (err) {
    line("(agent.log not readable: " + err.Message() + ")");
  } else {
    std::vector<std::string> lines = health::SplitLogLines(text);
    // The size is compared first because the unsigned subtraction would wrap on a short log. With
    // 31 lines, copying starts at index 11.
    size_t from = lines.size() > size_t(kTailLines) ? lines.size() - kTailLines : 0;
    for (size_t i = from; i < lines.size(); ++i) line(lines[i]);
  }

  line("");
  line("Support: " + std::string(config::SupportEmail) + " — include this full report.");
  return out;
}

}  // namespace diagnostics
