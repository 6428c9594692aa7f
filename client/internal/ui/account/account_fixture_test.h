// The account tests' fixture: the interface in a harness against the fake service, with the
// account part's clock a fake one and the computer called "Mini Studio".
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/testing/harness.h"
#include "platform/fake/computer_name.h"
#include "tests/fakes/service.h"

namespace ui::accounttest {

class fixture {
 public:
  // before: sets the fake's answers before the interface starts (it may sign in at once).
  explicit fixture(testing::options o = {},
                   const std::function<void(fakes::FakeService&)>& before = {}) {
    if (before) before(svc);
    o.apiBase = svc.BaseURL();
    auto inner = o.install;
    o.install = [this, inner](appState& s) {
      work(s).clock = &clock;
      work(s).names = std::make_unique<platform::FakeComputerNames>("Mini Studio", "Mini Studio");
      if (inner) inner(s);
    };
    h = std::make_unique<testing::harness>(o);
  }
  ~fixture() { h.reset(); }

  appState& s() { return h->s(); }
  QWidget* window() { return h->window(); }

  template <class T = QWidget>
  T* find(const char* name) {
    return window() ? window()->findChild<T*>(name) : nullptr;
  }
  // The visible text of a label (empty when there is none or it is hidden).
  std::string text(const char* name) {
    auto* l = find<QLabel>(name);
    return l && !l->isHidden() ? kit::Utf8(l->text()) : std::string();
  }
  void click(const char* name) {
    auto* b = find<QPushButton>(name);
    ASSERT_TRUE(b) << name;
    b->click();
  }
  void type(const char* name, const std::string& text) {
    auto* e = find<QLineEdit>(name);
    ASSERT_TRUE(e) << name;
    e->setText(kit::Q(text));
  }

  // Lets the interface run until the condition holds (at most five seconds of real time).
  bool until(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > 5000) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    h->settle();
    return true;
  }
  // Runs the interface for a while (for "nothing more happens").
  void idle(int ms = 150) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // The requests the fake saw to a path (relative to the API root), oldest first.
  std::vector<fakes::Recorded> requests(const std::string& path) {
    std::vector<fakes::Recorded> out;
    for (auto& r : svc.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  size_t count(const std::string& path) { return requests(path).size(); }
  nlohmann::json body(const fakes::Recorded& r) { return nlohmann::json::parse(r.body); }

  // Moves the fake clock once n tasks sleep on it.
  void advance(base::Duration d, size_t sleepers = 1) {
    EXPECT_TRUE(clock.WaitForSleepers(sleepers)) << "nothing sleeps on the clock";
    clock.Advance(d);
  }

  fakes::FakeService svc;  // outlives the harness: its tasks may still be asking
  base::FakeClock clock;
  std::unique_ptr<testing::harness> h;
};

// A settings record that signs in at start.
inline config::Desktop signedIn() {
  config::Desktop d;
  d.Email = "ada@example.com";
  d.Token = "tok-1";
  d.UserName = "Ada";
  return d;
}

}  // namespace ui::accounttest
