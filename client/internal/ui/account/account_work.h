// The account part's background work and its small rules: the worker tasks and clock every
// account page runs its service requests on, the posting calls back to the UI thread, the
// texts and IDs the pages derive, and the part's set-up.
//
// Service requests run on the part's worker tasks (accountWork) and come back through
// kit::DoOnMain; the timers of the account pages (approval polls, the setup retry, the report
// loop, the reload after an approval) sleep on accountWork::clock, so tests move a
// base::FakeClock instead of waiting.
//
// Results that arrive late are checked on the UI thread before they change anything: a code
// answer against the code still in its field, a device-list load or an enrolment against
// appState::accountGeneration (raised by forgetAccount and by completeAuth), so nothing loaded
// for an account that was signed out meanwhile ever shows.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "client/internal/ui/app/state.h"
#include "platform/computer_name.h"

namespace ui {

// Worker tasks, clock and the computer's names of the account part. Tasks end with the
// interface: stop() (run at shutdown) cancels `life` and joins them.
struct accountWork {
  accountWork();
  ~accountWork();

  base::Clock* clock = &base::SystemClock();
  // The host name and computer name (tests put fixed ones here).
  std::unique_ptr<platform::ComputerNames> names;

  base::Context life;
  // Starts f on a new task, given `life`; finished tasks are reaped.
  // After stop() nothing starts.
  void start(std::function<void(const base::Context& ctx)> f);
  void stop();
  // Tasks running now (tests).
  size_t running();

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::CancelFunc end_;
  std::mutex mu_;
  std::list<task> tasks_;
  bool stopped_ = false;
};

// The state's accountWork (made by the account feature's installer).
accountWork& work(appState& s);
// Posts f to the UI thread; dropped when the interface has ended by then.
void onMain(appState& s, std::function<void(appState&)> f);
// Runs f on the UI thread and waits for it; false (f never ran) when ctx ended or the
// interface ended first.
bool onMainAndWait(appState& s, const base::Context& ctx, std::function<void(appState&)> f);

// ---- small rules ----

// The ASCII digits of a text, at most the first 8.
std::string mailDigits(std::string_view text);
// A code shown as its first four characters, a blank and its last four; other lengths as they
// are.
std::string linkCodeText(const std::string& code);
// The account device ID: safeDeviceID(host), "-", 8 hex digits of SHA-256("account device " +
// id).
std::string accountName(const std::string& host, const std::string& id);
// A replacement account device ID: safeDeviceID(host), "-", 8 random hex digits.
std::string replacementDeviceID(const std::string& host);
// The text the sign-in pages show for a failed account request.
std::string accountError(appState& s, const base::Error& err);

// Sets up the account part: its workers, clock and pages.
void setUpAccount(appState& s);
// Stops the account part's tasks (when the interface ends); nothing starts afterwards.
void stopAccountWork(appState& s);

}  // namespace ui
