// The runner's pages for `make screens`: the session window's pages (shown over the main
// window, as they look in their own window), the request pages in the main window, and the
// connect page's notices.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <thread>

#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/vault.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/app/state.h"

namespace ui {

namespace {

using namespace std::chrono_literals;

// Shared by the scripts, the prepared windows and the runs: what a picture stores for this device
// is found again only under the same number.
const std::string kPeer = "482913650274";
const std::string kCode = "40271953";

// Lets posted work run until the condition holds (at most 3 s).
void pump(const std::function<bool()>& done) {
  // Gives up silently after the limit, leaving the page as it is. The short sleep lets the
  // engine's task go on between two rounds of events.
  auto end = base::SteadyClock::now() + 3s;
  while (!done() && base::SteadyClock::now() < end) {
    QApplication::processEvents();
    std::this_thread::sleep_for(1ms);
  }
}

// Engine scripts that stop at one point and wait there until the run ends.
void viewerScript(appState& s, std::function<void(const base::Context&, const attended::WaitCallback&,
                                                  const attended::PasswordCallback&)>
                                   f) {
  // Has to be installed before the run starts. The script is captured by value because the engine
  // calls it after this function has returned.
  direct(s).engine.zeduvor = [f](const attended::Network&, const base::Context& c,
                                 std::string_view, std::string_view,
                                 const attended::WaitCallback& w, const attended::Session&,
                                 const attended::PasswordCallback& p) {
    f(c, w, p);
    // Holds the run at the point the script reached. Returning earlier would end the run and
    // replace the page that the picture is of.
    c.Wait();
    return base::Error(base::ErrCanceled);
  };
}

// Runs an outgoing run to its first page and shows the session window's page in the main
// window.
void sessionPage(appState& s, const char* title) {
  runDesktop(s, attended::Network{}, kPeer, "", false);
  // Takes the newest session, the one the run has just used, and leaves the main window alone if
  // there is none.
  auto w = s.sessions.empty() ? nullptr : s.sessions.back();
  if (!w) return;
  pump([&] {
    auto* l = w->pane ? w->pane->findChild<QLabel*>("statusTitle") : nullptr;
    // A null title accepts the page at once, before any event is handled. Otherwise the label is
    // compared with the translated title, so the wait works in any interface language.
    return title == nullptr || (l && kit::Utf8(l->text()) == s.tr(title));
  });
  // The page moves from its own window into the main one, so the emptied window is hidden first.
  if (w->win) w->win->hide();
  setContentPane(s, w->pane);
  s.refreshBrand = w->refresh;
}

screen connecting{"runner-connecting", [](appState& s) {
                    // The script asks for nothing and goes straight to the wait, so the page stays
                    // at connecting.
                    viewerScript(s, [](auto&, auto&, auto&) {});
                    sessionPage(s, nullptr);
                  }};

screen approval{"runner-approval", [](appState& s) {
                  viewerScript(s, [](const base::Context& c, const attended::WaitCallback& w,
                                     const attended::PasswordCallback&) { (void)w(c, kCode); });
                  sessionPage(s, "Waiting for approval");
                }};

screen password{"runner-password", [](appState& s) {
                  viewerScript(s, [](const base::Context& c, const attended::WaitCallback&,
                                     const attended::PasswordCallback& p) { (void)p(c, kCode); });
                  sessionPage(s, "Device password");
                  // Searched from the main window, which works only because sessionPage has
                  // already moved the page there. The entry is filled before the click, since the
                  // button acts on what it holds.
                  if (auto* e = s.window->findChild<QLineEdit*>("passwordEntry"))
                    e->setText("short");
                  if (auto* b = s.window->findChild<QPushButton*>("actionButton")) b->click();
                }};

// The password page after the keyring refused the last save for this device.
screen passwordRefused{"runner-password-refused", [](appState& s) {
                         // Recorded under the device's number before the run starts, so the
                         // refusal is already known when the password page is built.
                         if (s.vault) s.vault->refused[kPeer] = platform::ErrKeyringLocked;
                         viewerScript(s, [](const base::Context& c, const attended::WaitCallback&,
                                            const attended::PasswordCallback& p) {
                           (void)p(c, kCode);
                         });
                         sessionPage(s, "Device password");
                       }};

// The password page on a computer without a keyring: no "Save on this computer".
screen passwordNoKeyring{"runner-password-no-keyring", [](appState& s) {
                           // A keyring that reports itself unavailable, loads nothing and refuses
                           // each save. It is probed and put into the state before the run, so the
                           // page is built without the offer to save.
                           struct none final : platform::Keychain {
                             std::optional<std::string> Load(const std::string&) override {
                               return std::nullopt;
                             }
                             bool Save(const std::string&, const std::string&) override {
                               return false;
                             }
                             void Remove(const std::string&) override {}
                             bool Available() override { return false; }
                           };
                           auto vault = std::make_shared<keychain>(std::make_shared<none>());
                           vault->probe();
                           s.vault = vault;
                           viewerScript(s, [](const base::Context& c, const attended::WaitCallback&,
                                              const attended::PasswordCallback& p) {
                             (void)p(c, kCode);
                           });
                           sessionPage(s, "Device password");
                         }};

screen either{"runner-either", [](appState& s) {
                // The same password callback as in the pictures above, but the flag on the context
                // says that approval is acceptable too. That is why the title waited for is the
                // approval one.
                viewerScript(s, [](const base::Context& c, const attended::WaitCallback&,
                                   const attended::PasswordCallback& p) {
                  (void)p(attended::withFlag(c, attended::acceptableKey), kCode);
                });
                sessionPage(s, "Waiting for approval");
              }};

screen reconnecting{"runner-reconnecting", [](appState& s) {
                      viewerScript(s, [](auto&, auto&, auto&) {});
                      // The window is prepared first under the same number, so the run that
                      // follows finds the lost session in it. The time lies 300 s ahead, well
                      // beyond the 3 s limit of the wait.
                      auto w = sessionWith(s, kPeer);
                      w->lost = lostSession{"saved password", 0, base::SteadyClock::now() + 300s};
                      sessionPage(s, nullptr);
                    }};

screen ended{"runner-ended", [](appState& s) {
               auto w = sessionWith(s, kPeer);
               // No engine runs here: the end page is put up directly, and its two actions do
               // nothing.
               w->ended(
                   s.tr("Could not connect"), probeMessage(s, attended::ErrNoResponse, true), [] {},
                   [] {});
               if (w->win) w->win->hide();
               setContentPane(s, w->pane);
               s.refreshBrand = w->refresh;
             }};

// The host's request page in the main window.
void request(appState& s) {
  // Reports ready, asks for confirmation with the internet flag set, then holds the run so that
  // the request page stays up.
  direct(s).engine.receive = [](const attended::Network&, const base::Context& c,
                                std::string_view, const attended::Ready& ready,
                                const attended::Confirm& confirm, const attended::Session&,
                                std::string_view, bool, std::string_view,
                                const attended::Report&) {
    ready();
    (void)confirm(attended::withFlag(c, attended::internetKey), kCode);
    c.Wait();
    return base::Error(base::ErrCanceled);
  };
  // Set before runDesktop, like the access state below, so the page is built from these values and
  // not from the machine's own.
  s.app->Prefs().SetBool("internetIncoming", true);
  // This computer's permissions as granted, whatever the machine that draws the picture has.
  s.accessMonitor.last = attended::Access{true, true};
  s.accessMonitor.known = true;
  // The last argument chooses the host side and so the receive script; sessionPage passes false
  // for an outgoing run.
  runDesktop(s, attended::Network{}, "123456789012", "", true);
  pump([&] { return s.window->findChild<QLabel*>("codeLine") != nullptr; });
}

screen requestPage{"runner-request", [](appState& s) { request(s); }, 800};

screen requestViewOnly{"runner-request-view-only", [](appState& s) {
                         // Stored before the request starts, because the page takes its view only
                         // choice from the preference.
                         s.app->Prefs().SetBool("viewOnly", true);
                         request(s);
                       }};

screen notice{"runner-connect-notice", [](appState& s) {
                // The notice is stored first because showRemoteTab builds the page that displays
                // it.
                s.directNotice = probeMessage(s, rendezvous::ErrUnavailable, false);
                showRemoteTab(s);
              }};

}  // namespace

}  // namespace ui
