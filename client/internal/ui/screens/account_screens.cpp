// The account part's pictures for `make screens`. The service is a canned in-process answerer,
// so the pages show what a real exchange leaves on them.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <cstring>

#include "client/internal/ui/account/codes.h"
#include "client/internal/ui/account/enrolment.h"
#include "client/internal/ui/account/signin.h"
#include "client/internal/ui/look/board.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/app/shell.h"

namespace ui {

namespace {

class cannedBody : public api::Body {
 public:
  explicit cannedBody(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    // The end is reported only by the call after the last byte, and at once for an empty text. The
    // 33 bytes of the login answer read through a 20 byte buffer come as 20, then 13, then ErrEOF.
    if (at_ >= text_.size()) return base::ErrEOF;
    size_t n = std::min(buf.size(), text_.size() - at_);
    std::memcpy(buf.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Answers the account requests the pictures need; every other request with 503.
class cannedService : public api::Transport {
 public:
  base::Result<api::Response> RoundTrip(const api::Request& req) override {
    auto answer = [&](int status, std::string body) {
      api::Response r;
      r.status = status;
      r.header.Set("Content-Type", "application/json");
      r.body = std::make_unique<cannedBody>(std::move(body));
      r.url = req.url;
      return r;
    };
    const std::string& p = req.url.path;
    // Compares the end of the path, so the prefix of the service's base address does not matter.
    // The length test comes first because p.size() - n would wrap around for a shorter path.
    // "/v1/auth/link" does not match a path ending in "/v1/auth/link/poll", so the order of the
    // tests below is free.
    auto is = [&](const char* suffix) {
      size_t n = std::strlen(suffix);
      return p.size() >= n && p.compare(p.size() - n, n, suffix) == 0;
    };
    if (is("/v1/auth/login")) return answer(401, R"({"message":"invalid credentials"})");
    if (is("/v1/auth/link")) return answer(200, R"({"challenge":"lc-1","code":"48207153"})");
    // Each poll is told to go on waiting, so the approval page keeps showing its code and never
    // moves on.
    if (is("/v1/auth/link/poll")) return answer(200, R"({"waiting":true})");
    if (is("/v1/account/link/show")) {
      return answer(200, R"({"name":"Studio desktop","platform":"Linux","near":false})");
    }
    return answer(503, R"({"message":"unavailable"})");
  }
};

void useCannedService(appState& s) {
  // The transport answers in the process, so this address is never dialled. Call this before
  // showing a page that sends a request, or the request goes out through the transport set before.
  s.api = api::New("http://127.0.0.1:9/api");
  s.api.HTTP.transport = std::make_shared<cannedService>();
  s.desktop.Token = "tok-1";
}

// Lets the interface run until the condition holds (at most two seconds).
void until(const std::function<bool()>& done) {
  // Running out of time is not reported: the picture then shows the page as it is. The loop
  // handles events itself because the answers reach the page through the interface's event loop.
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 2000) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// Null without a window, or when no child has both this name and this type. Callers test the
// result, so a renamed control leaves the picture without that step instead of crashing.
template <class T>
T* child(appState& s, const char* name) {
  return s.window ? s.window->findChild<T*>(name) : nullptr;
}

screen signIn{"account-sign-in", [](appState& s) { showLogin(s); }, 760};

screen createAccount{"account-create",
                     [](appState& s) {
                       showLogin(s);
                       // The create form is the sign-in page switched over by its own link, so it
                       // is reached by the click a person would make.
                       if (auto* b = child<QPushButton>(s, "modeLink")) b->click();
                     },
                     760};

screen signInError{"account-sign-in-error",
                   [](appState& s) {
                     useCannedService(s);
                     showLogin(s);
                     auto* email = child<QLineEdit>(s, "email");
                     auto* password = child<QLineEdit>(s, "password");
                     if (!email || !password) return;
                     email->setText("ada@example.com");
                     password->setText("not the password");
                     if (auto* b = child<QPushButton>(s, "submit")) b->click();
                     // Until the answer replaced the progress text.
                     until([&] {
                       // Looked up again on each pass, so a label replaced meanwhile is not used.
                       // An empty text or one ending in an ellipsis means the answer is still to
                       // come.
                       auto* m = child<QLabel>(s, "message");
                       return m && !m->text().isEmpty() && !m->text().endsWith("…");
                     });
                   },
                   800};

screen code{"account-code", [](appState& s) { showCode(s, "ada@example.com", "ch-1"); }};

screen approval{"account-approval",
                [](appState& s) {
                  useCannedService(s);
                  showLink(s);
                  until([&] {
                    auto* c = child<QLabel>(s, "linkCode");
                    // The service sends the eight digits 48207153 and the page shows them in two
                    // groups of four, so the wait compares the grouped form.
                    return c && c->text() == "4820 7153";
                  });
                },
                760};

screen setup{"account-setup", [](appState& s) { showSetupPage(s); }};

screen setupFailed{"account-setup-failed", [](appState& s) {
                     // A connection failure wrapped as the request error of an enrolment; the next
                     // picture passes the removed-from-account error to the same function.
                     activationFailed(s,
                                      api::NewRequestError("POST", "https://service/enroll",
                                                           base::NewError("connection refused")));
                   }};

screen setupRefused{"account-setup-refused",
                    [](appState& s) { activationFailed(s, api::ErrRemovedFromAccount); }};

screen addDeviceDialog{"account-add-device", [](appState& s) {
                         useCannedService(s);
                         s.authenticated = true;
                         addDevice(s);
                         if (auto* f = child<QLineEdit>(s, "code")) f->setText("4820-7153");
                         // The typed code is looked up through the canned service, and the status
                         // stays empty until there is something to say about it.
                         until([&] {
                           auto* st = child<QLabel>(s, "status");
                           return st && !st->text().isEmpty();
                         });
                       }};

screen devicePage{"account-device", [](appState& s) { showDeviceTab(s); }};

screen deviceDetails{"account-device-details", [](appState& s) {
                       showDeviceTab(s);
                       if (auto* b = child<QPushButton>(s, "accordionHead")) b->click();
                     }};

// The screenshot, capture and system-tool controls as a settings page shows them.
screen captureSettings{
    "account-capture-settings", [](appState& s) {
      // Stored before the controls are built, so that they are created with this folder.
      s.app->Prefs().SetString(key::captureFolder, "/home/ada/Pictures/Shots");
      QWidget* box = kit::VBox({screenshotLocation(s), verticalGap(8), capturePanel(s),
                                verticalGap(8), systemPanel(s, true), systemPanel(s, false)});
      skinned p = glassPage(s.app, box, 508, false);
      // The refresh has to belong to the page on show, so it is replaced together with the content
      // pane.
      s.refreshBrand = p.refresh;
      setContentPane(s, p.object);
    }};

}  // namespace

}  // namespace ui
