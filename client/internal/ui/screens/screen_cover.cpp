/*
 * Ties a content widget to a window's size through an event filter, which the content owns and
 * which in turn holds `keep`.
 */
#include "client/internal/ui/screens/screen_cover.h"

#include <QEvent>
#include <QWidget>

namespace ui {

namespace {

class cover final : public QObject {
 public:
  cover(QWidget* window, QWidget* content, std::shared_ptr<void> keep)
      : QObject(content), window_(window), content_(content), keep_(std::move(keep)) {
    window->installEventFilter(this);
    fit();
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) fit();
    // False lets the window handle the event as usual.
    return false;
  }

 private:
  void fit() {
    content_->setGeometry(window_->rect());
    content_->raise();
    content_->show();
  }
  QWidget* window_;
  QWidget* content_;
  std::shared_ptr<void> keep_;
};

}  // namespace

void coverWindow(QWidget* window, QWidget* content, std::shared_ptr<void> keep) {
  // Not a leak: the content is its QObject parent and deletes it.
  new cover(window, content, std::move(keep));
}

}  // namespace ui
