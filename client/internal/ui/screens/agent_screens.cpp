// The pictures of the agent marker for `make screens`: a session that an agent uses (the stop
// button in the toolbar) and one in which the person has stopped it.
#include <QPushButton>

#include "client/internal/ui/agents/agent_access.h"
#include "client/internal/ui/screens/live_screens.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/app/state.h"
#include "client/internal/ui/settings/settings.h"

namespace ui {

namespace {

std::shared_ptr<screenView> usedByAnAgent(appState& s) {
  auto v = showView(s);
  running(*v, attended::Hello{"Studio", "Linux", false, 1, 1});
  if (v->agent) (void)v->agent->use("Claude");
  return v;
}

screen agentUses{"session-agent", [](appState& s) { usedByAnAgent(s); }};

screen agentStopped{"session-agent-stopped", [](appState& s) {
                      auto v = usedByAnAgent(s);
                      if (v->agent && v->agent->mark) v->agent->mark->click();
                    }};

// The AI agents page with the switch on: the configuration texts and their Copy buttons.
screen agentsOn{"settings-agents-on",
                [](appState& s) {
                  s.app->Prefs().SetBool(key::allowAgents, true);
                  openSettingsPage(s, settingsPage::agents);
                },
                900};

}  // namespace

}  // namespace ui
