// The service pages' test fixture: the interface in the full mode, with a fake clock, a fake
// service manager, a fake permission report and a counting health snapshot.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "client/internal/health/health.h"
#include "client/internal/ui/service/service_start.h"
#include "client/internal/ui/testing/harness.h"

namespace ui::ostest {

using namespace std::chrono_literals;

// A service manager on the fake clock. A start makes the service come up `upAfter` later;
// WaitRunning answers at once whether it would be up within its time.
class fakeService final : public backgroundService {
 public:
  explicit fakeService(base::FakeClock* clock) : clock_(clock) {}

  base::Duration upAfter = 0s;
  base::Error startErr, restartErr, writeErr;
  bool upDespiteError = false;  // a failing start still leaves the process up

  bool IsRunning() override {
    std::lock_guard l(mu_);
    ++checks;
    return upLocked(clock_->Now());
  }
  base::Error WriteConfig(const std::string& id, const std::string& name) override {
    std::lock_guard l(mu_);
    writes.push_back(id + "|" + name);
    return writeErr;
  }
  base::Error StartAgent() override { return begin(starts, startErr); }
  base::Error Restart() override { return begin(restarts, restartErr); }
  base::Error ReloadAgentProcess() override {
    std::lock_guard l(mu_);
    ++reloads;
    return {};
  }
  bool WaitRunning(const base::Context&, base::Duration d) override {
    std::lock_guard l(mu_);
    return upLocked(clock_->Now() + d);
  }

  void setRunning(bool on) {
    std::lock_guard l(mu_);
    running_ = on;
    upAt_.reset();
  }
  int checkCount() {
    std::lock_guard l(mu_);
    return checks;
  }
  int startCount() {
    std::lock_guard l(mu_);
    return starts;
  }
  int restartCount() {
    std::lock_guard l(mu_);
    return restarts;
  }
  int reloadCount() {
    std::lock_guard l(mu_);
    return reloads;
  }
  std::vector<std::string> written() {
    std::lock_guard l(mu_);
    return writes;
  }

 private:
  bool upLocked(base::TimePoint t) { return running_ || (upAt_ && t >= *upAt_); }
  base::Error begin(int& count, const base::Error& err) {
    std::lock_guard l(mu_);
    ++count;
    if (err) {
      if (upDespiteError) running_ = true;
      return err;
    }
    // The old process (if any) is gone; the new one comes up upAfter later.
    running_ = false;
    upAt_ = clock_->Now() + upAfter;
    return {};
  }
  base::FakeClock* clock_;
  std::mutex mu_;
  bool running_ = false;
  std::optional<base::TimePoint> upAt_;
  int starts = 0, restarts = 0, reloads = 0, checks = 0;
  std::vector<std::string> writes;
};

// A settings record with this device's identity.
inline config::Desktop withDevice() {
  config::Desktop d;
  d.DeviceID = "studio-mac-0a1b2c3d";
  d.DeviceName = "Mini Studio";
  return d;
}

// The macOS-shaped permission report.
inline permissions::Report report(bool screen, bool accessibility, bool agent) {
  permissions::Report r;
  r.Platform = "darwin";
  r.Ready = screen && accessibility && agent;
  r.Items = {
      {"screen", "Screen Recording", "Lets remote devices see this screen.", true, screen,
       "x-apple.systempreferences:screen"},
      {"accessibility", "Accessibility", "Lets remote devices use the keyboard and mouse.", true,
       accessibility, "x-apple.systempreferences:accessibility"},
      {"agent", "Background agent", "Keeps this computer reachable.", true, agent, ""},
  };
  return r;
}

class fixture {
 public:
  explicit fixture(testing::options o = {}) {
    health::testing::ResetStore();
    o.operatorOnly = false;
    if (o.desktop == config::Desktop{}) o.desktop = withDevice();
    auto inner = o.install;
    o.install = [this, inner](appState& s) {
      osWork& w = osw(s);
      w.clock = &clock;
      w.service = service;
      w.collect = [this](std::string_view version) {
        std::lock_guard l(mu);
        ++collects;
        health::Snapshot snap = snapshot;
        snap.AppVersion = std::string(version);
        // The store's last error and action, as the real snapshot reads them.
        health::Snapshot real = health::Collect(version);
        snap.LastError = real.LastError;
        snap.LastErrorCode = real.LastErrorCode;
        snap.LastAction = real.LastAction;
        snap.LastActionAt = real.LastActionAt;
        return snap;
      };
      w.check = [this] {
        std::lock_guard l(mu);
        ++checks;
        return permissionReport;
      };
      w.requestScreen = [this]() -> base::Result<bool> {
        std::lock_guard l(mu);
        ++requests;
        if (requestErr) return requestErr;
        return true;
      };
      w.requestAccessibility = w.requestScreen;
      w.openSettings = [](const std::string&) { return permissions::ErrNoSettingsPane; };
      w.report = [](std::string_view v) { return "report " + std::string(v) + "\n"; };
      w.copy = [this](const QString& t) { copied = kit::Utf8(t); };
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
  std::string text(const char* name) {
    auto* l = find<QLabel>(name);
    return l ? kit::Utf8(l->text()) : std::string();
  }
  bool until(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > 8000) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    h->settle();
    return true;
  }
  void idle(int ms = 150) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Moves the fake clock once n tasks sleep on it.
  void advance(base::Duration d, size_t sleepers = 1) {
    EXPECT_TRUE(clock.WaitForSleepers(sleepers)) << "nothing sleeps on the clock";
    clock.Advance(d);
  }
  // Runs f on a worker while the UI thread keeps running; its answer.
  base::Error onWorker(const std::function<base::Error()>& f) {
    std::atomic<bool> done{false};
    base::Error out;
    std::thread t([&] {
      out = f();
      done = true;
    });
    bool finished = until([&] { return done.load(); });
    t.join();
    EXPECT_TRUE(finished);
    return out;
  }
  // Moves the clock by d and waits until the watchdog has handled the tick and sleeps again.
  void tick(base::Duration d) {
    int before = service->checkCount();
    EXPECT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
    EXPECT_TRUE(until([&] { return service->checkCount() > before && clock.Sleepers() == 1; }));
  }
  int collected() {
    std::lock_guard l(mu);
    return collects;
  }
  int checked() {
    std::lock_guard l(mu);
    return checks;
  }
  void setReport(const permissions::Report& r) {
    std::lock_guard l(mu);
    permissionReport = r;
  }
  int requested() {
    std::lock_guard l(mu);
    return requests;
  }
  void failRequests(base::Error err) {
    std::lock_guard l(mu);
    requestErr = std::move(err);
  }
  void setSnapshot(const health::Snapshot& snap) {
    std::lock_guard l(mu);
    snapshot = snap;
  }

  base::FakeClock clock;
  std::shared_ptr<fakeService> service = std::make_shared<fakeService>(&clock);
  std::mutex mu;
  health::Snapshot snapshot;
  permissions::Report permissionReport = report(false, false, false);
  base::Error requestErr;
  int collects = 0, checks = 0, requests = 0;
  std::string copied;
  std::unique_ptr<testing::harness> h;
};

}  // namespace ui::ostest

namespace ui::ostest {

// The texts of the labels on the dialogs over the window, in order.
inline std::vector<std::string> overlayTexts(QWidget* window) {
  std::vector<std::string> out;
  for (QWidget* panel : kit::Overlays(window)) {
    for (QLabel* l : panel->findChildren<QLabel*>()) out.push_back(kit::Utf8(l->text()));
  }
  return out;
}

inline bool contains(const std::vector<std::string>& texts, const std::string& t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

}  // namespace ui::ostest
