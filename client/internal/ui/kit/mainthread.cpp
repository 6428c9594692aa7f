// Posting work to the UI thread, and waiting for it without ever hanging the quit.
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <condition_variable>
#include <mutex>
#include <set>

#include "client/internal/ui/kit/kit.h"

namespace kit {

namespace {

// One waiting hand-off.
struct handoff {
  std::mutex mu;
  enum { pending, running, done, abandoned } state = pending;
  base::Waiter* waiter = nullptr;
};

std::mutex registryMu;
std::set<handoff*> waiting;  // hand-offs whose worker still waits
bool loopEnded = false;
QCoreApplication* loopApp = nullptr;  // the toolkit application whose loop ended
const App* endedApp = nullptr;        // the App whose end ended it; none: the loop quit

void wake(handoff* h) {
  if (h->waiter) h->waiter->Wake();
}

void markEnded(const App* app) {
  std::lock_guard<std::mutex> l(registryMu);
  if (loopEnded && endedApp == nullptr && loopApp == QCoreApplication::instance())
    return;  // the loop quit: that stays
  loopEnded = true;
  loopApp = QCoreApplication::instance();
  endedApp = app;
  // Waits still pending return false and their closures never run, whatever the loop does
  // next.
  for (handoff* h : waiting) {
    std::lock_guard<std::mutex> hl(h->mu);
    if (h->state == handoff::pending) h->state = handoff::abandoned;
    wake(h);
  }
}

bool ended() {
  std::lock_guard<std::mutex> l(registryMu);
  // A new application after an ended one (tests make several) starts a new loop, and so does
  // the toolkit's loop once the App that ended is gone.
  if (loopEnded && (loopApp != QCoreApplication::instance() ||
                    (endedApp != nullptr && App::Current() != endedApp))) {
    loopEnded = false;
    loopApp = nullptr;
    endedApp = nullptr;
  }
  return loopEnded || !QCoreApplication::instance();
}

}  // namespace

void EndMainLoop() { markEnded(nullptr); }

void EndAppLoop(const App* app) { markEnded(app); }

void ResumeMainLoop() {
  std::lock_guard<std::mutex> l(registryMu);
  loopEnded = false;
  loopApp = nullptr;
  endedApp = nullptr;
}

void DoOnMain(std::function<void()> f) {
  if (ended()) return;
  QCoreApplication* app = QCoreApplication::instance();
  QMetaObject::invokeMethod(
      app, [f = std::move(f)] { f(); }, Qt::QueuedConnection);
}

bool DoOnMainAndWait(const base::Context& ctx, std::function<void()> f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  if (QThread::currentThread() == app->thread()) {
    if (ctx.IsDone()) return false;
    f();
    return true;
  }
  if (ended() || ctx.IsDone()) return false;
  auto h = std::make_shared<handoff>();
  base::Waiter waiter;
  h->waiter = &waiter;
  {
    std::lock_guard<std::mutex> l(registryMu);
    waiting.insert(h.get());
  }
  ctx.Done().AddWaiter(&waiter);
  QMetaObject::invokeMethod(
      app,
      [h, f = std::move(f)] {
        {
          std::lock_guard<std::mutex> l(h->mu);
          if (h->state != handoff::pending) return;
          h->state = handoff::running;
        }
        f();
        std::lock_guard<std::mutex> l(h->mu);
        h->state = handoff::done;
        wake(h.get());
      },
      Qt::QueuedConnection);
  bool ran = false;
  for (;;) {
    bool stop = ended() || ctx.IsDone();  // before h->mu: EndMainLoop takes the two the other way
    {
      std::lock_guard<std::mutex> l(h->mu);
      if (h->state == handoff::done) {
        ran = true;
        break;
      }
      if (h->state == handoff::abandoned) break;
      if (h->state == handoff::pending && stop) {
        h->state = handoff::abandoned;
        break;
      }
      // Running: the closure is on the UI thread now and will finish; wait for it.
    }
    waiter.Wait(base::SteadyClock::now() + std::chrono::milliseconds(100));
  }
  ctx.Done().RemoveWaiter(&waiter);
  {
    std::lock_guard<std::mutex> l(registryMu);
    waiting.erase(h.get());
  }
  std::lock_guard<std::mutex> l(h->mu);
  h->waiter = nullptr;
  return ran;
}

}  // namespace kit
