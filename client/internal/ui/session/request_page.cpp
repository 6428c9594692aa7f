/*
 * Builds the widget columns for a status page and for a request page from plain content structs.
 * Both begin with the same heading, text and code rows, then add their own rows in display order
 * and stack them in one box with a spacing of 8. A request page reports its action through one
 * signal, submitted, and the owner then reads typed and saveChosen. Its entry, save check and
 * error line exist only when the content asks for them, so the methods that use them first test
 * for null and otherwise do nothing or return an empty value.
 */
#include "client/internal/ui/session/request_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <vector>

#include "client/internal/ui/app/state.h"
#include "client/internal/ui/look/glass.h"
#include "client/internal/ui/session/direct.h"

namespace ui {

namespace {

// The code line of a request: "Confirmation code", the digits in two groups of four and the
// check sentence; nothing without a code.
void codeRows(appState& s, std::vector<QWidget*>& rows, const std::string& code) {
  // codeGroups returns an empty string unless the code is exactly eight digits, so a malformed
  // code drops the title and the check sentence too, not just the digits.
  std::string groups = codeGroups(code);
  if (groups.empty()) return;
  QLabel* title = kit::Label(s.tr("Confirmation code"), {.importance = kit::Importance::Low});
  QLabel* digits = glassHeading(groups, "headingText");
  digits->setObjectName("codeLine");
  digits->setAlignment(Qt::AlignCenter);
  QLabel* check = kit::Label(s.tr("Check that the other computer shows the same code."),
                             {.importance = kit::Importance::Low, .wrap = true});
  check->setObjectName("codeCheck");
  rows.push_back(title);
  rows.push_back(digits);
  rows.push_back(check);
}

void headRows(appState& s, std::vector<QWidget*>& rows, const std::string& title,
              const std::string& text, const std::string& code) {
  QLabel* heading = glassHeading(title, "headingText");
  heading->setObjectName("statusTitle");
  rows.push_back(heading);
  QLabel* body = kit::Label(text, {.importance = kit::Importance::Low, .wrap = true});
  body->setObjectName("statusText");
  rows.push_back(body);
  codeRows(s, rows, code);
}

}  // namespace

QWidget* statusBody(appState& s, const statusContent& c) {
  std::vector<QWidget*> rows;
  headRows(s, rows, c.title, c.text, c.code);
  if (!c.idLine.empty()) {
    QLabel* line = glassHeading(c.idLine, "headingText");
    line->setObjectName("idLine");
    line->setAlignment(Qt::AlignCenter);
    rows.push_back(line);
  }
  if (c.extra) rows.push_back(c.extra);
  if (c.disconnect) rows.push_back(c.disconnect);
  return kit::VBox(rows, 8);
}

requestPage::requestPage(appState& s, const content& c) {
  std::vector<QWidget*> rows;
  headRows(s, rows, c.title, c.text, c.code);
  QPushButton* button = kit::Button(c.action, QIcon(), nullptr, kit::Importance::High);
  button->setObjectName("actionButton");
  // The button and Return in the entry emit the same signal, so the owner has one place to check
  // and take the answer.
  kit::SetAction(button, [this] { emit submitted(); });
  if (c.entry) {
    QLineEdit* entry = kit::Entry(c.placeholder);
    entry->setObjectName("passwordEntry");
    entry->setEchoMode(QLineEdit::Password);
    QObject::connect(entry, &QLineEdit::returnPressed, this, [this] { emit submitted(); });
    // The members are QPointers, which become null when Qt deletes the widget, so a late call does
    // nothing instead of touching freed memory.
    entry_ = entry;
    rows.push_back(entry);
    if (c.offerSave) {
      QCheckBox* save = kit::Check(s.tr("Save on this computer"), c.saveChecked, nullptr);
      save->setObjectName("saveCheck");
      save_ = save;
      rows.push_back(save);
    } else if (!c.note.empty()) {
      QLabel* none = kit::Label(c.note, {.importance = kit::Importance::Low, .wrap = true});
      none->setObjectName("noKeyringText");
      rows.push_back(none);
    }
    QLabel* error = kit::Label(c.error, {.importance = kit::Importance::Low, .wrap = true});
    error->setObjectName("errorLabel");
    // The line is built hidden even without an error, so that fail can fill and show it later
    // without rebuilding the page.
    error->setVisible(!c.error.empty());
    error_ = error;
    rows.push_back(error);
  }
  rows.push_back(button);
  if (c.disconnect) rows.push_back(c.disconnect);
  QWidget* box = kit::VBox(rows, 8);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(box);
}

// A page without an entry and an entry left blank both give the empty string.
std::string requestPage::typed() const { return entry_ ? kit::Utf8(entry_->text()) : std::string(); }

// A check that was not offered counts as not ticked.
bool requestPage::saveChosen() const { return save_ && save_->isChecked(); }

void requestPage::clearEntry() {
  if (entry_) entry_->clear();
}

// On a page without an entry there is no error line, and the text is dropped.
void requestPage::fail(const std::string& text) {
  if (!error_) return;
  error_->setText(kit::Q(text));
  error_->show();
}

void requestPage::focusEntry() {
  if (entry_) entry_->setFocus();
}

QPushButton* disconnectButton(appState& s, std::function<void()> onClick) {
  QPushButton* b = kit::Button(s.tr("Disconnect"), kit::ThemeIcon("cancel", QColor(255, 255, 255)),
                               std::move(onClick), kit::Importance::Danger);
  b->setObjectName("disconnectButton");
  return b;
}

}  // namespace ui
