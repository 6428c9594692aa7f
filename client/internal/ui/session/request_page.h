// The pages of a session's request: the status page (title, text, the confirmation code, the ID
// line, one extra widget and the run's disconnect button) and the request page, which the
// outgoing session shows for its password question and the incoming request shows for the
// host's answer.
//
//   QWidget* body = statusBody(s, {.title = ..., .text = ..., .disconnect = stop});
//   auto* page = new requestPage(s, {.title = ..., .entry = true, .action = ...});
//   QObject::connect(page, &requestPage::submitted, owner, [...] { page->typed(); ... });
//
// Both are a glass card's content: the owner wraps them with glassPage and shows the result.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

struct appState;

// What a status page shows; empty texts and null widgets are left out.
struct statusContent {
  std::string title, text, code, idLine;
  QWidget* extra = nullptr;
  QPushButton* disconnect = nullptr;
};
// The rows of a status page in one box: statusTitle, statusText, the code rows (codeLine,
// codeCheck), idLine, the extra widget and the disconnect button.
QWidget* statusBody(appState& s, const statusContent& c);

// The red "Disconnect" button of a session's pages (disconnectButton).
QPushButton* disconnectButton(appState& s, std::function<void()> onClick);

// The request page: statusTitle, statusText, the code rows, then, with an entry, the entry
// (passwordEntry), the save check (saveCheck) or the no-keyring note (noKeyringText), the error
// line (errorLabel); the action button (actionButton) and the disconnect button.
class requestPage : public QWidget {
  Q_OBJECT
 public:
  struct content {
    std::string title, text, code;
    bool entry = false;       // a password entry
    std::string placeholder;  // its placeholder
    bool offerSave = false;   // the "Save on this computer" check
    bool saveChecked = false;
    std::string note;   // shown in place of the check (the no-keyring note); empty: none
    std::string error;  // shown at once; empty: the error line waits hidden
    std::string action;
    QPushButton* disconnect = nullptr;
  };
  requestPage(appState& s, const content& c);

  // The entry's text (empty without an entry), and whether the save check is ticked.
  std::string typed() const;
  bool saveChosen() const;
  // Empties the entry (a typed password never outlives its request).
  void clearEntry();
  // Shows a problem under the entry.
  void fail(const std::string& text);
  // Moves the focus to the entry, when there is one.
  void focusEntry();

 signals:
  // The action button or Return in the entry.
  void submitted();

 private:
  QPointer<QLineEdit> entry_;
  QPointer<QCheckBox> save_;
  QPointer<QLabel> error_;
};

}  // namespace ui
