// The services beside files on the extra streams: one entry per service on the host (tools,
// clipboard, sound, chat), one set-up step per service on the viewer.
#include "agent/attended/extras/services.h"

#include "agent/attended/extras/chat.h"
#include "agent/attended/extras/clipboard.h"
#include "agent/attended/extras/tools.h"
#include "agent/attended/live/sound_session.h"
#include "quic/quic.h"

namespace attended {

const std::vector<extraService>& extraServices() {
  static const std::vector<extraService> all = {
      // Terminal, one-off commands and port forwards: the policy is asked before each use
      // and every second while it runs.
      {.ops = {"terminal", "command", "port"},
       .refusal = ErrToolsOff,
       .announce = &Hello::Tools,
       .offered = [](const Extras& e) { return bool(e.Tools); },
       .allowed = [](const Extras& e) { return !e.Tools->Allowed || e.Tools->Allowed(); },
       .join =
           [](Extras& e, const std::function<bool()>& predicate) {
             if (!e.Tools) return;
             auto joined = std::make_shared<ToolAccess>(*e.Tools);
             auto own = e.Tools->Allowed;
             joined->Allowed = [predicate, own] { return predicate() && (!own || own()); };
             e.Tools = std::move(joined);
           },
       .serve = [](const Extras& e, const streamCall& call) -> base::Error {
         return e.Tools->serve(call.ctx, call.stream, call.pace, call.ask);
       }},
      // Clipboard sharing: offered with a board; the sync asks Allowed on every poll and
      // every received record.
      {.ops = {"clipboard"},
       .refusal = ErrFailed,
       .announce = &Hello::Clipboard,
       .offered = [](const Extras& e) { return e.Clipboard && e.Clipboard->Board; },
       .join =
           [](Extras& e, const std::function<bool()>& predicate) {
             if (!e.Clipboard) return;
             auto joined = std::make_shared<ClipboardAccess>(*e.Clipboard);
             auto own = e.Clipboard->Allowed;
             joined->Allowed = [predicate, own] { return predicate() && (!own || own()); };
             e.Clipboard = std::move(joined);
           },
       .serve = [](const Extras& e, const streamCall& call) -> base::Error {
         if (auto err = sayFile(call.stream, fileAnswer{})) return err;
         return e.Clipboard->share(call.ctx, call.stream, call.pace, false);
       }},
      // The host's sound: serve answers itself ("failed" without datagrams) and asks
      // Allowed before every frame.
      {.ops = {"sound"},
       .refusal = ErrFailed,
       .announce = &Hello::Sound,
       .offered = [](const Extras& e) { return e.Sound != nullptr; },
       .join =
           [](Extras& e, const std::function<bool()>& predicate) {
             if (!e.Sound) return;
             auto joined = std::make_shared<SoundAccess>(*e.Sound);
             auto own = e.Sound->Allowed;
             joined->Allowed = [predicate, own] { return predicate() && (!own || own()); };
             e.Sound = std::move(joined);
           },
       .serve = [](const Extras& e, const streamCall& call) -> base::Error {
         return e.Sound->serve(call.ctx, call.stream, call.conn, call.ask);
       }},
      // Chat: no access test of its own.
      {.ops = {"chat"},
       .refusal = ErrFailed,
       .announce = &Hello::Chat,
       .offered = [](const Extras& e) { return e.Chat != nullptr; },
       .serve = [](const Extras& e, const streamCall& call) -> base::Error {
         if (auto err = sayFile(call.stream, fileAnswer{})) return err;
         return e.Chat->talk(call.ctx, call.stream, call.pace);
       }},
  };
  return all;
}

void setUpServices(const Hello& hello, const ViewerOptions& o, const peer& p, serviceTasks& tasks) {
  // Files: the file client.
  if (hello.Files > 0 && o.Files) o.Files(Files{p});
  // Tools: the terminal, command and port-forward client.
  if (hello.Tools > 0 && o.Tools) o.Tools(Tools(p));
  // Clipboard: shared on a task of its own for the whole session.
  if (hello.Clipboard > 0 && o.Clipboard && o.Clipboard->Board) {
    std::shared_ptr<const ClipboardAccess> access = o.Clipboard;
    tasks.go([p, access] { (void)shareClipboard(p, *access); });
  }
  // Sound: the client is handed over; the interface calls Play when the user wants sound.
  if (hello.Sound > 0 && o.Sound) o.Sound(Sound(p));
  // Chat: joined on a task of its own.
  if (hello.Chat > 0 && o.Chat) {
    std::shared_ptr<Chat> chat = o.Chat;
    tasks.go([p, chat] { (void)joinChat(p, chat); });
  }
}

}  // namespace attended
