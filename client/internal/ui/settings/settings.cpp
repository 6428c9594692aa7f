/*
 * Builds the settings tab: a searchable list of links with one page beside or below it, the list
 * alone, or the page alone in a narrow window with a back button. openSettingsPage makes the whole
 * pane anew on each call and hands it to setContentPane. A link's position in settingsLinks is its
 * page number, which settingsBody turns into a page class that stacks its controls with the
 * helpers of settingsPageBase. Pages keep their choices in the preferences or in appState, and
 * several redraw themselves by opening their own page again. The stop function for a page's
 * context is stored in stopPane after the pane is in place.
 */
#include "client/internal/ui/settings/settings.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

#include "agent/internal/rendezvous/rendezvous.h"
#include "client/internal/config/product.h"
#include "client/internal/openurl/openurl.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/account/codes.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/look/assets.h"
#include "client/internal/ui/app/background.h"
#include "client/internal/ui/look/board.h"
#include "client/internal/ui/app/compact.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/look/theme.h"
#include "client/internal/ui/look/widgets.h"
#include "client/internal/ui/workspace/workspace.h"
#include "client/internal/ui/workspace/workspace_wake.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/settings/access_page.h"
#include "client/internal/ui/settings/own_server.h"
#include "client/internal/ui/settings/identity_card.h"
#include "client/internal/ui/settings/login_item.h"
#include "client/internal/ui/agents/agent_access.h"
#include "client/internal/ui/app/desktop_helpers.h"
#include "client/internal/ui/reception/incoming.h"

namespace ui {

namespace {

// The product's privacy-policy page.
std::string privacyPolicyURL() { return std::string(config::PrivacyPolicyURL); }

QLabel* lowNote(const std::string& text) {
  return kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
}

// The object name is how a button can be found in the widget tree, so it stays in English while
// the text is translated.
QPushButton* button(const std::string& text, std::function<void()> action, const char* name) {
  QPushButton* b = kit::Button(text, QIcon(), std::move(action));
  b->setObjectName(name);
  return b;
}

QIcon themeIcon(appState& s, const std::string& name) { return s.app->CurrentTheme()->Icon(name); }

// The board-layout selector of page 1.
QWidget* boardSelector(appState& s) {
  // The handler outlives this call, so it captures the pointer by value; appState must outlive the
  // widget.
  appState* sp = &s;
  // A stored value outside the three layouts is pulled to the nearest one: -1 shows the automatic
  // grid, 7 shows the list. An out-of-range index is saved as -1 below and so reads back as the
  // grid.
  int chosen = std::clamp(s.app->Prefs().Int(key::boardView, 0), 0, 2);
  QComboBox* select = kit::Select(
      {s.tr("Automatic grid"), s.tr("Two columns"), s.tr("List")}, chosen,
      [sp](int i) { sp->app->Prefs().SetInt(key::boardView, i >= 0 && i <= 2 ? i : -1); });
  select->setObjectName("boardView");
  return select;
}

// The adapter selector of page 2: this computer's own address on each private network.
QWidget* adapterSelector(appState& s) {
  appState* sp = &s;
  std::vector<std::string> options;
  // The networks are read once, while the page is built; a later change shows up when the page is
  // opened again.
  for (const attended::Network& n : currentChecks().networks()) options.push_back(n.String());
  int chosen = 0;
  for (size_t i = 0; i < options.size(); ++i) {
    // With no adapter chosen yet, or one that is gone, index 0 stays selected. That is display
    // only: directAdapter changes when the user picks an entry.
    if (!s.directAdapter.empty() && options[i] == s.directAdapter) chosen = static_cast<int>(i);
  }
  // The callback keeps its own copy of the options, so an index means the entry that was shown
  // even if the networks have changed since. Without networks the index is -1 and nothing is
  // selected.
  QComboBox* select = kit::Select(options, options.empty() ? -1 : chosen, [sp, options](int i) {
    if (i < 0 || static_cast<size_t>(i) >= options.size()) return;
    // Picking the adapter already in use must not drop the address or start listening again.
    if (options[static_cast<size_t>(i)] == sp->directAdapter) return;
    // The address goes before the new adapter is set and listenWhileOpen runs, so that call never
    // meets the new adapter with the old address.
    sp->directAddress.clear();
    sp->directAdapter = options[static_cast<size_t>(i)];
    listenWhileOpen(*sp);
  });
  select->setObjectName("adapter");
  if (options.empty()) select->setEnabled(false);
  return select;
}

// The note of page 2, with the coordinator in use.
std::string zeduvorionNote(appState& s) {
  // The host name is filled in on each call, so the page can call this again after the coordinator
  // changes and put the result in its label.
  std::string text =
      i18n::Fill(s.tr("ID lookup tries the LAN first, then %s. Enable internet requests in Access "
                      "to receive connections from other networks. Both paths require direct "
                      "UDP."),
                 {rendezvous::DefaultHost()});
  return serverText(text);
}

// The overview board's cards.
QWidget* overview(appState& s, const base::Context& ctx) {
  std::string accountTitle = s.authenticated ? s.tr("My account") : s.tr("Account");
  // One card holds two subjects: the preference fields and, below a separator, the version and
  // font button.
  QWidget* language = kit::VBox({preferenceFields(s, false), separator(), fontNotice(s)});
  std::vector<boardCard> cards = {
      {themeIcon(s, "computer"), s.tr("This computer"), idSettings(s)},
      {themeIcon(s, "account"), accountTitle, accountSettings(s, ctx)},
      {themeIcon(s, "visibility"), s.tr("Incoming requests"), desktopSettings(s, ctx)},
      {themeIcon(s, "viewFullScreen"), s.tr("Display"), displayFields(s)},
      {themeIcon(s, "colorPalette"), s.tr("Language and appearance"), language},
  };
  return arrangeBoard(s, nullptr, cards);
}

// Brings the current page's link into view after the pane has been built. Both widgets are held by
// QPointer because another page may replace them before the timer fires.
void scrollToCurrent(QPointer<kit::Scroll> scroll, QPointer<QPushButton> current) {
  // A zero timer runs after the present event is done, when the new pane has its place in the
  // window; if the scroll area is destroyed first, the call is dropped.
  QTimer::singleShot(0, scroll, [scroll, current] {
    // A layout that handles its request can post another one to its parent, so several rounds let
    // the nested layouts settle before positions are read.
    for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (!scroll || !current || !scroll->widget()) return;
    int top = current->mapTo(scroll->widget(), QPoint(0, 0)).y();
    int view = scroll->viewport()->height();
    // A link that fits in the view with the list at the top needs no scrolling. Otherwise it is
    // put near the middle: at 700 in a view 400 high, the target is 700 - 200 = 500.
    if (top + kit::MinSize(current).height() <= view) return;
    int target = std::max(0, top - view / 2);
    if (scroll->verticalScrollBar()->value() != target)
      scroll->verticalScrollBar()->setValue(target);
    if (scroll->horizontalScrollBar()->value() != 0) scroll->horizontalScrollBar()->setValue(0);
  });
}

}  // namespace

// The order is a contract: openSettingsPage casts a link's index to settingsPage and reads a
// page's title at the same index, so a new page needs the same position here and in the enum.
// Links of one group must stay adjacent, or the group's heading appears twice. An empty group gets
// a separator without a heading.
std::vector<settingsLink> settingsLinks(const appState& s) {
  std::string app = s.tr("Application"), security = s.tr("Security"), session = s.tr("Session"),
              account = s.tr("Account");
  return {
      {"", s.tr("Overview"), "grid"},
      {app, s.tr("User interface"), "colorPalette"},
      {app, s.tr("Zeduvorion"), "desktop"},
      {app, "Wake-on-LAN", "mediaPlay"},
      {app, s.tr("Screen recording"), "mediaVideo"},
      {security, s.tr("Access"), "login"},
      {security, s.tr("Permissions"), "confirm"},
      {security, s.tr("Privacy"), "visibilityOff"},
      {session, s.tr("Display"), "viewFullScreen"},
      {session, s.tr("Sound"), "volumeUp"},
      {session, s.tr("Recording"), "mediaRecord"},
      {session, s.tr("Printer"), "document"},
      {session, s.tr("AI agents"), "searchReplace"},
      {account, s.tr("My account"), "account"},
      {account, s.tr("Identity"), "computer"},
      {"", s.tr("About ORVU ZEDUVOR"), "info"},
  };
}

// Turns one stanza of the licence file into text for a wrapping label. Lines are gathered in
// current until something closes the paragraph, then joined with one or two line breaks.
std::string playNotice() {
  std::string text = resource("Play-LICENSE.txt").data.toStdString();
  // The font's own stanza of the package's copyright file: its copyright line and licence,
  // with the file's line breaks inside a paragraph taken out so the label can wrap them.
  size_t at = text.find("Files: Play-");
  // Without the stanza the whole file is shown, so the notice is not lost when the file's format
  // changes.
  if (at == std::string::npos) return kit::Utf8(kit::Q(text).trimmed());
  std::vector<std::string> paragraphs;
  std::vector<bool> tight;  // a rule or a heading: the next paragraph follows on the next line
  std::string current;
  // Closes the paragraph being gathered; with nothing gathered it adds nothing, so repeated
  // separators make no empty paragraphs.
  auto end = [&] {
    if (!current.empty()) {
      paragraphs.push_back(current);
      tight.push_back(false);
    }
    current.clear();
  };
  // Adds a line that stands by itself. It closes the open paragraph first, which keeps the order
  // of the file.
  auto own = [&](const std::string& line, bool close) {
    end();
    paragraphs.push_back(line);
    tight.push_back(close);
  };
  // Reading starts after the "Files:" line. In the loop pos is the line break before the next
  // line, and the loop ends when no break is left or the last one ends the text.
  size_t pos = text.find('\n', at);
  while (pos != std::string::npos && pos + 1 < text.size()) {
    size_t next = text.find('\n', pos + 1);
    std::string line =
        text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    // The next "Files:" line begins another stanza, which is not part of this notice.
    if (line.rfind("Files:", 0) == 0) break;
    if (line.rfind("Copyright:", 0) == 0) {
      own("Copyright " + kit::Utf8(kit::Q(line.substr(10)).trimmed()), false);
    } else if (line.rfind("License:", 0) == 0 || line == " .") {
      // The licence's short name on this line is dropped; a line of a space and a dot is the
      // format's blank line. Both end a paragraph.
      end();
    } else if (!line.empty() && line[0] == ' ') {
      std::string body = kit::Utf8(kit::Q(line).trimmed());
      bool rule = !body.empty() && body.find_first_not_of('-') == std::string::npos;
      QString q = kit::Q(body);
      // A heading can only open a paragraph, so capitals in the middle of running text stay there.
      // Three capital letters in a row are required because a line such as "1." also equals its
      // upper-case form.
      bool heading =
          current.empty() && q == q.toUpper() && q.contains(QRegularExpression("[A-Z]{3}"));
      if (rule || heading) {
        own(body, true);
      } else {
        // Wrapped lines are rejoined with one space: "may be used" and "and copied" become "may be
        // used and copied".
        current += (current.empty() ? "" : " ") + body;
      }
    }
  }
  // The last paragraph has no separator after it, so it is closed here.
  end();
  std::string out;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    bool rule = paragraphs[i].find_first_not_of('-') == std::string::npos;
    // A rule follows its predecessor directly, and so does whatever comes after a rule or heading;
    // other paragraphs get a blank line between them. Heading, text, rule, text therefore comes
    // out with single breaks throughout.
    if (i > 0) out += rule || tight[i - 1] ? "\n" : "\n\n";
    out += paragraphs[i];
  }
  return out;
}

// The button shows the version and opens the font's licence in a dialog. The licence text is read
// at the click, not while the page is built.
QPushButton* fontNotice(appState& s) {
  appState* sp = &s;
  QPushButton* b = kit::Button(
      "ORVU ZEDUVOR  " + s.version + "   ·   Play  /  SIL OFL", QIcon(),
      [sp] {
        QLabel* text = kit::Label(playNotice(), {.wrap = true});
        text->setObjectName("playNotice");
        kit::Scroll* scroll = kit::VScroll(text);
        int W = sp->window->width(), H = sp->window->height();
        // The text follows the window within limits: a window 400 wide gives 310, one 300 wide
        // gives 210 and so 240, and one 600 wide gives 510 and so 410.
        scroll->setMinimumSize(std::clamp(W - 90, 240, 410), std::clamp(H - 160, 120, 280));
        // The button is made without an action because the function that closes the dialog exists
        // only once ShowDialog has returned; SetAction joins the two afterwards.
        QPushButton* close = kit::Button(sp->tr("Close"), QIcon(), nullptr);
        close->setObjectName("dismiss");
        auto hide = kit::ShowDialog(sp->window, "Play", scroll, {close});
        kit::SetAction(close, hide);
      },
      kit::Importance::Low);
  b->setObjectName("fontNotice");
  return b;
}

// Asks before removing the recent devices. The optional after runs once they are removed, and not
// when the user cancels, so a caller can use it to redraw its page.
void clearRecent(appState& s, std::function<void()> after) {
  appState* sp = &s;
  kit::ShowConfirm(s.window, s.tr("Clear history"),
                   s.tr("Remove recent device IDs from this computer?"), s.tr("Clear"),
                   s.tr("Cancel"), [sp, after](bool yes) {
                     if (!yes) return;
                     sp->app->Prefs().Remove(key::deskRecent);
                     if (after) after();
                   });
}

// Three cases: signed in with a desktop token offers adding a device, signed in without one gives
// an empty box, and signed out gives the sign-in button. The result is never null, so it can go
// straight into a card or page.
QWidget* accountSettings(appState& s, const base::Context&) {
  appState* sp = &s;
  if (s.authenticated && !s.desktop.Token.empty()) {
    QPushButton* add =
        kit::Button(s.tr("Add device"), themeIcon(s, "computer"), [sp] { addDevice(*sp); });
    add->setObjectName("accountAddDevice");
    return kit::VBox({separator(),
                      lowNote(s.tr("Sign in another computer without a password. It shows a code, "
                                   "and you type the code here.")),
                      add});
  }
  if (s.authenticated) return kit::VBox({});
  QPushButton* signIn =
      kit::Button(s.tr("Sign in"), themeIcon(s, "login"), [sp] { showLogin(*sp); });
  signIn->setObjectName("accountSignIn");
  return kit::VBox({signIn});
}

// ---- pages ----

settingsPageBase::settingsPageBase(appState& s, settingsPage page) : s_(s), page_(page) {
  setLayout(new kit::BoxLayout(true, -1));
  setObjectName("settingsBody");
  setProperty("page", static_cast<int>(page));
}

// The layout makes the widget a child of the page, which then owns it. Null is skipped, so a
// helper that has nothing to show may return it.
void settingsPageBase::add(QWidget* w) {
  if (w) layout()->addWidget(w);
}

// Pass inverted for a key that stores the opposite of its label: "Keep recent sessions" is backed
// by noRecent. The object name comes from the key and does not change with the language.
void settingsPageBase::toggle(const std::string& label, const char* key, bool inverted) {
  QCheckBox* c = desktopToggle(s_, label, key, inverted, false);
  c->setObjectName(QString("toggle-") + key);
  add(c);
}

// Uses the free function of the same name, which this member hides, and adds the result to the
// page; a button that belongs inside another box must be made with ui::button instead.
QPushButton* settingsPageBase::button(const std::string& text, std::function<void()> action,
                                      const char* name) {
  // The action lives in the button, a child of the page: it runs only while the page is there.
  QPushButton* b = ui::button(text, std::move(action), name);
  add(b);
  return b;
}

namespace {

class userInterfacePage : public settingsPageBase {
 public:
  explicit userInterfacePage(appState& s) : settingsPageBase(s, settingsPage::userInterface) {
    add(preferenceFields(s, false));
    add(kit::Label(s.tr("List layout in wide windows")));
    add(boardSelector(s));
    add(separator());
    add(loginControls(s));
    add(backgroundControl(s));
    toggle(s.tr("Open the address book at startup"), key::startFavorites, false);
    toggle(s.tr("Play startup animation"), key::playStartup, false);
    toggle(s.tr("Focus on incoming requests"), key::noFocus, true);
    toggle(s.tr("Show notifications for incoming requests"), key::notifyRequest, false);
    toggle(s.tr("Show system key controls"), key::hideSessionKeys, true);
    add(screenshotLocation(s));
  }
};

// The note names the coordinator in use, so it is kept in a member and rewritten when the server
// panel reports a change, without building the page again.
class zeduvorionPage : public settingsPageBase {
 public:
  explicit zeduvorionPage(appState& s) : settingsPageBase(s, settingsPage::zeduvorion) {
    add(glassHeading(s.tr("LAN and internet"), "subHeadingText"));
    add(newIncomingBadge(s));
    button(
        s.tr("Manage incoming access"), [this] { openSettingsPage(s_, settingsPage::access); },
        "manageAccess");
    add(lowNote(s.tr("Local adapter for nearby discovery")));
    add(adapterSelector(s));
    note_ = lowNote(zeduvorionNote(s));
    note_->setObjectName("zeduvorionNote");
    add(note_);
    button(
        s.tr("Discover by ID"), [this] { openWorkspace(s_, deskSection::discovered); },
        "discoverByID");
    // Opening the same page again builds a new adapter selector, which reads the networks afresh.
    button(
        s.tr("Refresh network"), [this] { openSettingsPage(s_, settingsPage::zeduvorion); },
        "refreshNetwork");
    add(separator());
    // The panel is the page's child: it calls back only while the page is there.
    add(ownServerPanel(s, [this] { note_->setText(kit::Q(zeduvorionNote(s_))); }));
  }

 private:
  QLabel* note_ = nullptr;
};

class wakeOnLanPage : public settingsPageBase {
 public:
  explicit wakeOnLanPage(appState& s) : settingsPageBase(s, settingsPage::wakeOnLan) {
    add(wakePanel(s));
  }
};

class screenRecordingPage : public settingsPageBase {
 public:
  explicit screenRecordingPage(appState& s) : settingsPageBase(s, settingsPage::screenRecording) {
    add(capturePanel(s));
    add(separator());
    add(screenshotLocation(s));
  }
};

class accessPageBody : public settingsPageBase {
 public:
  explicit accessPageBody(appState& s) : settingsPageBase(s, settingsPage::access) {
    add(accessPage(s));
  }
};

class permissionsPageBody : public settingsPageBase {
 public:
  permissionsPageBody(appState& s, const base::Context& ctx)
      : settingsPageBase(s, settingsPage::permissions) {
    add(permissionsPage(s, ctx));
  }
};

class privacyPage : public settingsPageBase {
 public:
  explicit privacyPage(appState& s) : settingsPageBase(s, settingsPage::privacy) {
    toggle(s.tr("Keep recent sessions"), key::noRecent, true);
    button(
        s.tr("Clear history"),
        [this] {
          // The answer to the question may come after this page has been replaced, so the callback
          // holds appState and not the page.
          appState* sp = &s_;
          clearRecent(s_, [sp] { openSettingsPage(*sp, settingsPage::privacy); });
        },
        "clearHistory");
    toggle(s.tr("Remember successful discovery while open"), key::noDiscoveryHistory, true);
    button(
        s.tr("Clear discovered devices and invitations"),
        [this] {
          s_.foundDesktops.clear();
          s_.invitations.clear();
          // This must stay the last step: it puts a new pane in place of the one holding this
          // page, so members should not be used after it.
          openSettingsPage(s_, settingsPage::privacy);
        },
        "clearDiscovered");
    add(
        lowNote(s.tr("No usage data or screen thumbnails are sent. No chat history is "
                     "collected.")));
  }
};

class displayPage : public settingsPageBase {
 public:
  explicit displayPage(appState& s) : settingsPageBase(s, settingsPage::display) {
    add(displayFields(s));
  }
};

class soundPage : public settingsPageBase {
 public:
  explicit soundPage(appState& s) : settingsPageBase(s, settingsPage::sound) {
    toggle(s.tr("Play a sound on incoming requests"), key::soundRequest, false);
    button(
        s.tr("Play test sound"), [] { playRequestSound(); }, "playTestSound");
    add(systemPanel(s, false));
    add(lowNote(s.tr("Sound controls apply to this computer.")));
  }
};

// Shows the same history switch and clear button as the privacy page, on the same key; after
// clearing it opens this page again rather than that one.
class recordingPage : public settingsPageBase {
 public:
  explicit recordingPage(appState& s) : settingsPageBase(s, settingsPage::recording) {
    button(
        s.tr("View recent sessions"), [this] { openWorkspace(s_, deskSection::recent); },
        "viewRecent");
    add(capturePanel(s));
    toggle(s.tr("Keep recent sessions"), key::noRecent, true);
    button(
        s.tr("Clear history"),
        [this] {
          appState* sp = &s_;
          clearRecent(s_, [sp] { openSettingsPage(*sp, settingsPage::recording); });
        },
        "clearHistory");
  }
};

class printerPage : public settingsPageBase {
 public:
  explicit printerPage(appState& s) : settingsPageBase(s, settingsPage::printer) {
    add(
        lowNote(s.tr("Manage printers on this computer. Printer redirection is "
                     "unavailable in this version.")));
    add(systemPanel(s, true));
  }
};

class agentsPage : public settingsPageBase {
 public:
  explicit agentsPage(appState& s) : settingsPageBase(s, settingsPage::agents) {
    add(agentPage(s));
  }
};

class accountPage : public settingsPageBase {
 public:
  accountPage(appState& s, const base::Context& ctx) : settingsPageBase(s, settingsPage::account) {
    add(accountSettings(s, ctx));
  }
};

class identityPage : public settingsPageBase {
 public:
  explicit identityPage(appState& s) : settingsPageBase(s, settingsPage::identity) {
    add(idSettings(s));
  }
};

class aboutPage : public settingsPageBase {
 public:
  explicit aboutPage(appState& s) : settingsPageBase(s, settingsPage::about) {
    QWidget* logo = kit::Center(headerBrand(s.app).object);
    QLabel* name = glassHeading("ORVU ZEDUVOR  " + s.version, "headingText");
    name->setObjectName("aboutName");
    QLabel* platformLine = lowNote(std::string(config::OS) + " / " + std::string(config::Arch));
    platformLine->setObjectName("aboutPlatform");
    // Made with the free function because the buttons go into the box below with the logo and the
    // texts; the member would add them to the page directly.
    QPushButton* help = ui::button(
        s.tr("Help and news"), [this] { openWorkspace(s_, deskSection::news); }, "helpAndNews");
    QPushButton* privacy = ui::button(
        s.tr("Privacy policy"),
        [this] {
          // The task captures nothing of the page, so it may finish after the page is gone. A
          // failure to open the address is not reported.
          work(s_).start([](const base::Context&) { (void)openurl::URL(privacyPolicyURL()); });
        },
        "privacyPolicy");
    add(kit::VBox({logo, name, platformLine, fontNotice(s), help, privacy}));
  }
};

}  // namespace

// Makes the body for one page; the caller puts it in a layout, which takes ownership. A new
// settingsPage value needs a case here, or it ends in the empty page at the bottom.
settingsPageBase* settingsBody(appState& s, const base::Context& ctx, settingsPage page) {
  switch (page) {
    case settingsPage::userInterface:
      return new userInterfacePage(s);
    case settingsPage::zeduvorion:
      return new zeduvorionPage(s);
    case settingsPage::wakeOnLan:
      return new wakeOnLanPage(s);
    case settingsPage::screenRecording:
      return new screenRecordingPage(s);
    case settingsPage::access:
      return new accessPageBody(s);
    case settingsPage::permissions:
      return new permissionsPageBody(s, ctx);
    case settingsPage::privacy:
      return new privacyPage(s);
    case settingsPage::display:
      return new displayPage(s);
    case settingsPage::sound:
      return new soundPage(s);
    case settingsPage::recording:
      return new recordingPage(s);
    case settingsPage::printer:
      return new printerPage(s);
    case settingsPage::agents:
      return new agentsPage(s);
    case settingsPage::account:
      return new accountPage(s, ctx);
    case settingsPage::identity:
      return new identityPage(s);
    case settingsPage::about:
      return new aboutPage(s);
    // These two have no body of their own: openSettingsPage shows the list alone for one and the
    // board of cards for the other.
    case settingsPage::list:
    case settingsPage::overview:
      break;
  }
  return new settingsPageBase(s, page);
}

// ---- split ----

QSize settingsSplit::minimum(const std::vector<Item>&) const { return {340, 310}; }

// Puts the list at the left and the page at the right from kSideBySide upwards, and the list above
// the page below that width. The first child must be the list, and out must already have one entry
// per item.
void settingsSplit::place(QSize size, const std::vector<Item>& items,
                          std::vector<QRect>& out) const {
  auto ws = widgets();
  if (ws.size() < 2) return;
  int W = size.width(), H = size.height();
  bool side = W >= kSideBySide;
  for (size_t i = 0; i < items.size(); ++i) {
    bool list = items[i].widget == ws[0];
    if (side) {
      // The page gets what the list leaves over, and never a negative width.
      out[i] =
          list ? QRect(0, 0, kListWidth, H) : QRect(kListWidth, 0, std::max(0, W - kListWidth), H);
    } else {
      // The page keeps a height of at least 1 when the window is no taller than the list.
      out[i] = list ? QRect(0, 0, W, kListHeight)
                    : QRect(0, kListHeight, W, std::max(1, H - kListHeight));
    }
  }
}

// ---- opening ----

void openSettingsPage(appState& s, settingsPage page) {
  appState* sp = &s;
  highlightTab(s, s.settingsTab);
  // The context is passed to the pages that take one; its cancel function goes into stopPane at
  // the end, so that work bound to this page can be stopped when it is left.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<settingsLink> links = settingsLinks(s);

  QLineEdit* search = kit::Entry(s.tr("Search settings"));
  search->setObjectName("settingsSearch");
  QWidget* list = kit::VBox({});
  list->setObjectName("settingsLinks");
  kit::Scroll* listScroll = kit::VScroll(list);
  listScroll->setObjectName("settingsListScroll");
  // A narrow window with a back button shows the page alone; without that button the list must
  // stay, as it is then the way to other pages.
  bool narrow = s.compactBack && s.window && s.window->width() < settingsSplit::kSideBySide;

  // Shared because fill finds the current link and scrollToCurrent needs it later. The QPointer
  // inside turns null when a new search deletes the button.
  auto current = std::make_shared<QPointer<QPushButton>>();
  QPointer<QWidget> lp(list);
  QPointer<kit::Scroll> lsp(listScroll);
  // Empties and refills the list for a search text. It runs on each change of the text, long after
  // this call has returned, so it copies what it needs and checks that the list still exists.
  auto fill = [sp, lp, links, page, current](const std::string& text) {
    appState& s = *sp;
    if (!lp) return;
    QLayout* layout = lp->layout();
    // takeAt hands over the layout item but not its widget, so each is disposed of separately. The
    // widget is hidden at once because deleteLater leaves it alive until the event loop runs
    // again.
    while (QLayoutItem* it = layout->takeAt(0)) {
      if (QWidget* old = it->widget()) {
        old->hide();
        old->deleteLater();
      }
      delete it;
    }
    *current = nullptr;
    std::string query = kit::Utf8(kit::Q(text).trimmed().toLower());
    std::optional<std::string> lastGroup;
    bool any = false;
    for (size_t i = 0; i < links.size(); ++i) {
      const settingsLink& l = links[i];
      // Group and title are searched as one string: "security" finds its three pages, and
      // "security pri" finds Privacy alone when the texts are English.
      std::string hay = kit::Utf8(kit::Q(l.group + " " + l.title).toLower());
      if (!query.empty() && hay.find(query) == std::string::npos) continue;
      // An unset lastGroup differs from an empty group name, so the first link shown gets its
      // separator even when it has no group.
      if (!lastGroup || *lastGroup != l.group) {
        layout->addWidget(separator());
        if (!l.group.empty()) {
          QLabel* g = kit::Label(l.group, {.importance = kit::Importance::Low, .bold = true});
          g->setObjectName("settingsGroup");
          layout->addWidget(g);
        }
      }
      lastGroup = l.group;
      any = true;
      // The index counts all links, not the ones shown: a search for "wake" leaves one row, and
      // its button still opens page 3.
      int index = static_cast<int>(i);
      QPushButton* b = kit::Button(
          l.title, themeIcon(s, l.icon),
          [sp, index] { openSettingsPage(*sp, static_cast<settingsPage>(index)); },
          kit::Importance::Low);
      b->setObjectName("settingsLink");
      b->setProperty("page", index);
      b->setProperty("title", kit::Q(l.title));
      b->setStyleSheet("text-align: left;");
      if (index == static_cast<int>(page)) {
        kit::SetImportance(b, kit::Importance::High);
        *current = b;
      }
      if (page == settingsPage::list) {
        // A row: the tinted icon, the title and an arrow, with the button over it.
        auto* icon = new iconMark(kit::TintedIcon(l.icon, "primary"), 18);
        QWidget* row = inset(
            kit::Border(
                nullptr, nullptr, kit::Center(icon),
                kit::Center(new iconMark(kit::TintedIcon("arrowForward", "disabled"), 16)),
                kit::Label(l.title)),
            0, 0, 9, 11);
        // The row underneath draws the icon and title, so the button keeps just the click. Its
        // title stays readable in the property set above.
        b->setText("");
        b->setIcon(QIcon());
        b->setMinimumSize(0, 0);
        // With its own size ignored, the button stretches over the row and does not add to the
        // row's height.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        layout->addWidget(control(s, kit::Stack({row, b}), 15, 9, 12, QColor()));
      } else {
        layout->addWidget(b);
      }
    }
    if (!any) {
      QLabel* none = kit::Label(s.tr("No matching settings"));
      none->setObjectName("noMatchingSettings");
      layout->addWidget(none);
    }
    layout->invalidate();
    lp->updateGeometry();
  };
  QObject::connect(search, &QLineEdit::textChanged, search, [fill, lsp](const QString& t) {
    fill(kit::Utf8(t));
    if (lsp) {
      // A shorter result could otherwise leave the view scrolled past the matches.
      lsp->verticalScrollBar()->setValue(0);
      lsp->horizontalScrollBar()->setValue(0);
    }
  });
  // The first fill must come before the pane is shown: it makes the links and sets current, which
  // the scrolling at the end relies on.
  fill("");

  QLabel* heading = glassHeading(s.tr("Settings"), "headingText");
  QWidget* header = heading;
  if (page == settingsPage::list) {
    QLabel* badge = newIncomingBadge(s);
    badge->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    header = kit::Border(nullptr, nullptr, heading, nullptr, control(s, badge, 12, 3, 6, QColor()));
  }
  skinned listPanel = glassPanel(
      s.app, kit::Border(kit::VBox({header, search}), nullptr, nullptr, nullptr, listScroll), 19,
      13);
  listPanel.object->setObjectName("settingsList");

  // The list page has no second half, so it sets its own refresh, pane and stop function and ends
  // here.
  if (page == settingsPage::list) {
    s.refreshBrand = listPanel.refresh;
    setContentPane(s, inset(listPanel.object, 8, 16, 18, 18));
    s.stopPane = cancel;
    listenWhileOpen(s);
    return;
  }

  QWidget* pageObject = nullptr;
  if (page == settingsPage::overview) {
    pageObject = overview(s, ctx);
  } else {
    int index = static_cast<int>(page);
    // The bound keeps the index inside links, which must hold at least kSettingsPages entries; a
    // page outside it gets an empty title.
    std::string title = index >= 0 && index < kSettingsPages
                            ? links[static_cast<size_t>(index)].title
                            : std::string();
    QWidget* content = kit::VBox({glassHeading(title, "headingText"), separator(), verticalGap(5),
                                  settingsBody(s, ctx, page)});
    skinned p = glassPage(s.app, content, 930, false);
    pageObject = p.object;
    s.refreshBrand = p.refresh;
  }
  pageObject->setObjectName("settingsPage");
  pageObject->setProperty("page", static_cast<int>(page));
  // Taken as a copy after the page is built. The overview branch sets nothing here, so whatever
  // refreshBrand holds after overview() is used. Calling s.refreshBrand from within the new
  // function would call itself without end.
  auto pageRefresh = s.refreshBrand;
  s.refreshBrand = [l = listPanel.refresh, pageRefresh] {
    call(l);
    call(pageRefresh);
  };

  if (narrow) {
    if (s.compactBack) kit::SetAction(s.compactBack, [sp] { showSettingsTab(*sp); });
    // The list is not part of this pane, so the page's refresh alone is restored.
    s.refreshBrand = pageRefresh;
    setContentPane(s, pageObject);
  } else {
    // The list goes in first because settingsSplit::place takes the first child as the list.
    QWidget* split = kit::Container(
        new settingsSplit, {kit::Container(new panelInset(8), {listPanel.object}), pageObject});
    split->setObjectName("settingsSplit");
    setContentPane(s, split);
    // Comes after setContentPane, since positions mean something only once the list is in the
    // window.
    scrollToCurrent(lsp, *current);
  }
  // Set after setContentPane, so that nothing done there with the previous stopPane can cancel the
  // new page's context.
  s.stopPane = cancel;
  listenWhileOpen(s);
}

}  // namespace ui
