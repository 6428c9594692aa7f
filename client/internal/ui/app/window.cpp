/*
 * Holds one content widget in a stack layout and lets a stored function take over the close
 * button.
 */
#include "client/internal/ui/app/window.h"

#include <QCloseEvent>

#include "client/internal/ui/kit/kit.h"

namespace ui {

mainWindow::mainWindow() {
  setLayout(new kit::StackLayout);
  setAutoFillBackground(true);
}

void mainWindow::SetContent(QWidget* content) {
  if (content_ == content) return;
  if (content_) {
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = content;
  if (content) {
    layout()->addWidget(content);
    kit::ShowInParent(content);
  }
}

void mainWindow::closeEvent(QCloseEvent* e) {
  if (intercept_) {
    // Runs a copy, because the function may call SetCloseIntercept and so replace intercept_ while
    // it is still running. If intercept_ is still set afterwards, the window stays open.
    auto f = intercept_;
    f();
    // The intercept may close the window for good: it then removes itself.
    if (intercept_) {
      e->ignore();
      return;
    }
  }
  QWidget::closeEvent(e);
}

void setWindowContent(QWidget* window, QWidget* content) {
  if (auto* w = dynamic_cast<mainWindow*>(window)) w->SetContent(content);
}

}  // namespace ui
