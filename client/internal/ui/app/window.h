// The main window: one content object at a time, and a close button that can be routed
// elsewhere.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

namespace ui {

class mainWindow : public QWidget {
 public:
  mainWindow();
  // Replaces the content; the previous one is deleted.
  void SetContent(QWidget* content);
  QWidget* content() const { return content_; }
  // The close button runs this instead of closing (nullptr: the window closes).
  void SetCloseIntercept(std::function<void()> f) { intercept_ = std::move(f); }
  bool intercepted() const { return static_cast<bool>(intercept_); }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  QPointer<QWidget> content_;
  std::function<void()> intercept_;
};

// The window's content object (the window's own when it is a mainWindow).
void setWindowContent(QWidget* window, QWidget* content);

}  // namespace ui
