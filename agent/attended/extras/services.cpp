// The services beside files on the extra streams: one entry per service on the host, one
// set-up step per service on the viewer. A service that is built replaces its placeholder
// entry with its own (see the notes at each entry).
#include "agent/attended/extras/services.h"

namespace attended {

const std::vector<extraService>& extraServices() {
  static const std::vector<extraService> all = {
      // Terminal, one-off commands and port forwards (not built yet).
      {.ops = {"terminal", "command", "port"}, .refusal = ErrToolsOff, .announce = &Hello::Tools},
      // Clipboard sharing (not built yet).
      {.ops = {"clipboard"}, .refusal = ErrFailed, .announce = &Hello::Clipboard},
      // The host's sound (not built yet).
      {.ops = {"sound"}, .refusal = ErrFailed, .announce = &Hello::Sound},
      // Chat (not built yet).
      {.ops = {"chat"}, .refusal = ErrFailed, .announce = &Hello::Chat},
  };
  return all;
}

void setUpServices(const Hello& hello, const ViewerOptions& o, const peer& p, serviceTasks& tasks) {
  (void)tasks;
  // Files: the file client.
  if (hello.Files > 0 && o.Files) o.Files(Files{p});
  // Tools, clipboard, sound and chat join here when they are built, in this order:
  // tools (o.Tools), clipboard (o.Clipboard with a board, on a task), sound (o.Sound),
  // chat (o.Chat, on a task).
}

}  // namespace attended
