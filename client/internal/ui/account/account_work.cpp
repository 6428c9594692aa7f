// The account part's worker tasks and hand-offs, its small text rules, its set-up and the stop
// of its work.

#include "base/crypto.h"
#include "client/internal/config/product.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/account/enrolment.h"
#include "client/internal/ui/look/board.h"
#include "client/internal/ui/app/run.h"
#include "client/internal/ui/app/shell.h"

namespace ui {

// ---- accountWork ----

accountWork::accountWork() : names(platform::NewComputerNames()) {
  // Tasks are given life, or contexts made from it, so the one cancel function kept in end_
  // reaches them all.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  life = ctx;
  end_ = cancel;
}

accountWork::~accountWork() { stop(); }

void accountWork::start(std::function<void(const base::Context& ctx)> f) {
  // Declared before the lock, so it is destroyed after the lock is released. The joins in the
  // jthread destructors therefore happen without holding mu_.
  std::list<task> finished;
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, which moves the node into the other list, where stepping on from it
    // would no longer walk tasks_.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  // Shared by the list entry and the thread. It is set as the thread's last step, so an entry that
  // reads true has finished f.
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::Context ctx = life;
  tasks_.push_back({std::jthread([f = std::move(f), ctx, done] {
                      f(ctx);
                      done->store(true);
                    }),
                    done});
  // The finished tasks are joined as `finished` goes (they have returned, so this is quick).
}

void accountWork::stop() {
  std::list<task> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the same lock as the swap: a start() running at the same time either adds its task
    // before the swap and is joined here, or sees the flag and starts nothing.
    stopped_ = true;
    all.swap(tasks_);
  }
  // Cancelled before the joins, so that tasks asleep on the clock wake up instead of being waited
  // out.
  if (end_) end_();
  for (auto& t : all) {
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
  }
}

size_t accountWork::running() {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

accountWork& work(appState& s) {
  if (!s.accountWork) s.accountWork = std::make_shared<accountWork>();
  return *s.accountWork;
}

void onMain(appState& s, std::function<void(appState&)> f) {
  // A weak pointer lets the posted call notice that the part is gone without keeping it alive.
  // With no accountWork set yet, the call is dropped as well.
  std::weak_ptr<accountWork> alive = s.accountWork;
  appState* sp = &s;
  kit::DoOnMain([alive, sp, f = std::move(f)] {
    auto w = alive.lock();
    if (!w || w->life.IsDone()) return;
    f(*sp);
  });
}

bool onMainAndWait(appState& s, const base::Context& ctx, std::function<void(appState&)> f) {
  std::weak_ptr<accountWork> alive = s.accountWork;
  appState* sp = &s;
  bool ran = false;
  bool handed = kit::DoOnMainAndWait(ctx, [alive, sp, &ran, &f] {
    auto w = alive.lock();
    if (!w || w->life.IsDone()) return;
    f(*sp);
    ran = true;
  });
  // The hand-over alone is not enough: the posted call also returns without running f when life
  // has ended, and then ran stays false.
  return handed && ran;
}

// ---- small rules ----

std::string mailDigits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out += c;
      // Later digits are dropped: "12 34-56789" gives "12345678".
      if (out.size() == 8) break;
    }
  }
  return out;
}

std::string linkCodeText(const std::string& code) {
  // "12345678" becomes "1234 5678".
  if (code.size() != 8) return code;
  return code.substr(0, 4) + " " + code.substr(4);
}

std::string accountName(const std::string& host, const std::string& id) {
  // Nothing random goes in, so the same host and ID give the same name each time. Four bytes of
  // the digest make the 8 hex digits.
  base::Sha256Digest d = base::Sha256("account device " + id);
  return safeDeviceID(host) + "-" + base::HexEncode(base::ByteView(d.data(), 4));
}

std::string replacementDeviceID(const std::string& host) {
  uint8_t b[4] = {};
  // A result that tests true is an error, so the block below is the fallback.
  if (base::RandomBytes(base::MutableByteView(b, sizeof b))) {
    // Without the random source the clock's low bits still make a new name.
    uint64_t t = static_cast<uint64_t>(base::SystemClock().UnixMilli()) * 2654435761u;
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  return safeDeviceID(host) + "-" + base::HexEncode(base::ByteView(b, sizeof b));
}

std::string accountError(appState& s, const base::Error& err) {
  std::string domain(config::MakerDomain);
  if (base::Is(err, api::ErrCredentials)) {
    return i18n::Fill(
        s.tr("This password does not belong to the ORVU ZEDUVOR account of this address. An "
             "account at %s has its own password. Sign in with a code from your email, or "
             "choose a new password."),
        {domain});
  }
  if (base::Is(err, api::ErrSecureConnection)) {
    return s.tr("Secure connection failed. Check your network and system clock.");
  }
  if (base::Is(err, api::ErrUnreachable)) {
    return s.tr("Account service unreachable. Check your network and try again.");
  }
  if (base::Is(err, api::ErrTryLater)) {
    return s.tr("Too many attempts. Please wait ten minutes before trying again.");
  }
  if (base::Is(err, api::ErrInvalidFields)) {
    return s.tr("Check the account details and email format.");
  }
  // Any kind not matched above ends here. Callers that need other words for a kind test for it
  // before calling, as the code page does for ErrCredentials.
  return s.tr("Unexpected response from the account service. Try again later.");
}

// Calling work() creates the accountWork, which onMain and onMainAndWait need before they can run
// anything.
void setUpAccount(appState& s) { work(s); }

void stopAccountWork(appState& s) {
  if (s.accountWork) s.accountWork->stop();
}

}  // namespace ui
