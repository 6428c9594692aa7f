// The News section: ten built-in help cards, each with a button to the place where its topic
// is handled.
#include <QLabel>

#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/settings/settings.h"

namespace ui {

// Turns a fixed table of texts and actions into cards for the board: each row becomes a wrapped
// note above a button, with an icon from the current theme. The texts are translated during the
// call, so cards in another language need a new call. The actions lead to a settings page, a
// workspace section or a new connection, and hold plain pointers to the state and the workspace,
// which must outlive the cards.
std::vector<boardCard> newsCards(desktopWorkspace& w) {
  appState& s = *w.state;
  appState* sp = &s;
  // The cards go on the board of a page inside the workspace.
  desktopWorkspace* wp = &w;
  // A call such as page(settingsPage::about) opens nothing yet; it returns the action for the
  // button, with the page number held by value for the later click.
  auto page = [sp](settingsPage n) { return [sp, n] { openSettingsPage(*sp, n); }; };
  auto section = [wp](deskSection n) { return [wp, n] { wp->showSection(n); }; };
  struct news {
    const char* icon;
    std::string title, note, button;
    std::function<void()> action;
  };
  const news items[] = {
      {"info", "ORVU ZEDUVOR " + s.version,
       s.tr("New workspace, address book and searchable settings."), s.tr("About"),
       page(settingsPage::about)},
      {"desktop", s.tr("Zeduvorion status"),
       s.tr("Use a device ID on the local network or over the internet."), s.tr("Zeduvorion"),
       page(settingsPage::zeduvorion)},
      {"search", s.tr("Discovery"), s.tr("Test the remote ID without opening the desktop."),
       s.tr("Discovered"), section(deskSection::discovered)},
      {"mediaVideo", s.tr("Screen recording"),
       s.tr("Use the system capture tool or choose a folder for stills."),
       s.tr("Recording options"), page(settingsPage::screenRecording)},
      {"visibilityOff", s.tr("Your privacy"), s.tr("Review and clear local history."),
       s.tr("Privacy"), page(settingsPage::privacy)},
      {"computer", s.tr("How do I connect?"),
       s.tr("Enter the remote ID and connect. Enter the device password if prompted, or wait "
            "for the owner to accept."),
       s.tr("New connection"), [sp] { newDeskZeduvorion(*sp); }},
      {"login", s.tr("Who can connect?"),
       s.tr("Set a device password in Access to allow login without manual approval."),
       s.tr("Access"), page(settingsPage::access)},
      {"visibility", s.tr("View or control"),
       s.tr("View only blocks remote keyboard and pointer input."), s.tr("Permissions"),
       page(settingsPage::permissions)},
      {"mailSend", s.tr("Invite a device"), s.tr("Share your ID only with someone you trust."),
       s.tr("Invitations"), section(deskSection::invitations)},
      {"cancel", s.tr("Stop requests"),
       s.tr("Turn off incoming requests in Access. To end a live session select Disconnect."),
       s.tr("Manage access"), page(settingsPage::access)},
  };
  std::vector<boardCard> cards;
  // Numbers the buttons by their place in the table, from newsButton0 to newsButton9, so inserting
  // a row shifts the names of those after it.
  int n = 0;
  for (const news& it : items) {
    QLabel* note = kit::Label(it.note, {.importance = kit::Importance::Low, .wrap = true});
    // The action is copied into the button, because the table is gone once the function returns.
    QPushButton* button = kit::Button(it.button, QIcon(), it.action);
    button->setObjectName(QString("newsButton%1").arg(n++));
    cards.push_back({s.app->CurrentTheme()->Icon(it.icon), it.title, kit::VBox({note, button})});
  }
  return cards;
}

}  // namespace ui
