// The account's device list while signed in: loaded when the report loop starts, reported and
// reloaded every 300 seconds, refreshed on demand at most every 20 seconds.
#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/account/account_devices.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/account/enrolment.h"
#include "client/internal/ui/app/shell.h"
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/reception/incoming.h"
#include "client/internal/ui/workspace/desktop_workspace.h"

namespace ui {

namespace {

constexpr auto kReportEvery = std::chrono::seconds(300);
constexpr auto kRefreshAfter = std::chrono::seconds(20);

// One device report; a removal from the account forgets the account here.
void report(appState& s, const base::Context& ctx) {
  std::string token;
  api::DeviceReport r;
  api::Client client;
  // Token, report and client are copied on the UI thread, so the worker has its own values during
  // the request.
  if (!onMainAndWait(s, ctx, [&](appState& s) {
        token = s.desktop.Token;
        r = deviceReport(s, true);
        client = s.api;
      })) {
    return;
  }
  if (ctx.IsDone()) return;
  base::Error err = client.VerifyDevice(token, r).err;
  onMain(s, [ctx, err](appState& s) {
    // Stopping the loop cancels ctx, so an answer that comes after a sign-out cannot forget the
    // account signed in next.
    if (ctx.IsDone() || !base::Is(err, api::ErrRemovedFromAccount)) return;
    desktoplog::Info("Removed from the account by its holder");
    bool remotePage = listening(s) || s.workspace;
    forgetAccount(s);
    if (remotePage) showRemoteTab(s);
  });
}

}  // namespace

// Cancels the loop's context without waiting for its task. The reset load time is the value
// refreshAccount takes for "not loaded yet".
void stopReporting(appState& s) {
  if (s.account.stop) s.account.stop();
  s.account.list.clear();
  s.account.loaded = base::TimePoint{};
  s.account.stop = nullptr;
}

void startReporting(appState& s) {
  stopReporting(s);
  auto [ctx, cancel] = base::WithCancel(work(s).life);
  s.account.stop = cancel;
  appState* sp = &s;
  base::Clock* clock = work(s).clock;
  base::Context c = ctx;
  work(s).start([sp, clock, c](const base::Context&) {
    // The deadline is set before the first load, so a slow answer does not push the first report
    // back.
    base::TimePoint next = clock->Now() + kReportEvery;
    loadAccountDevices(*sp, c);
    while (!clock->SleepUntil(c, next)) {
      // Deadlines stay on the 300-second grid and missed ones are skipped: waking at 950 for a
      // deadline of 300 moves next to 600, 900 and then 1200, with one report for the three.
      base::TimePoint now = clock->Now();
      while (next <= now) next += kReportEvery;
      report(*sp, c);
      loadAccountDevices(*sp, c);
    }
  });
}

void loadAccountDevices(appState& s, const base::Context& ctx) {
  std::string token;
  uint64_t generation = 0;
  api::Client client;
  if (!onMainAndWait(s, ctx, [&](appState& s) {
        token = s.desktop.Token;
        // Noted in the same step as the token, so the two belong to one account.
        generation = s.accountGeneration;
        client = s.api;
      })) {
    return;
  }
  if (token.empty() || ctx.IsDone()) return;
  auto r = client.RemoteDevices(token);
  if (r.err) return;
  onMain(s, [ctx, generation, list = std::move(r.value)](appState& s) {
    // A list of an account that was signed out meanwhile never shows.
    if (ctx.IsDone() || s.accountGeneration != generation) return;
    s.account.list = list;
    s.account.loaded = work(s).clock->Now();
    if (s.workspace) call(s.workspace->refreshDevices);
  });
}

void refreshAccount(appState& s) {
  if (!s.account.stop) return;
  base::Clock* clock = work(s).clock;
  base::TimePoint now = clock->Now();
  if (s.account.loaded != base::TimePoint{} && now - s.account.loaded < kRefreshAfter) return;
  // Set before the request goes out, so further calls meanwhile start nothing and a failed load
  // uses up the interval too. With loaded at 100, a call at 119 returns and one at 120 loads.
  s.account.loaded = now;
  appState* sp = &s;
  work(s).start([sp](const base::Context& life) { loadAccountDevices(*sp, life); });
}

const api::RemoteDevice* accountDevice(appState& s, const std::string& id) {
  for (const auto& d : s.account.list) {
    // The result points into the list, so it holds only until the list is next replaced or
    // cleared.
    if (d.ZeduvorID == id) return &d;
  }
  return nullptr;
}

}  // namespace ui
