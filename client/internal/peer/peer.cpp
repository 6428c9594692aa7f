/*
 * Keeps one peer route as a small JSON record, reads it back, and probes that peer through a
 * replaceable engine. A probe copies the engine, asks it for the current networks, loads the
 * record against them and turns the resulting error into one word. The engine slot is shared by
 * the whole process and sits behind a mutex; readers of the record rely on savePeer's rename
 * instead of a lock.
 */
#include "client/internal/peer/peer.h"

#include <mutex>

#include "agent/attended/deviceid/deviceid.h"
#include "base/fs.h"
#include "base/json.h"

namespace peer {

namespace {

// Guards installed. It is held just to copy or replace the engine, so network calls run outside
// it.
std::mutex engineMu;
std::optional<Engine> installed;

Engine defaultEngine() {
  Engine e;
  e.networks = [] { return attended::Networks(); };
  e.probeAt = [](const base::Context& ctx, const Network& net, std::string_view id,
                 std::string_view address) { return attended::ProbeAt(ctx, net, id, address); };
  return e;
}

std::string filePath(const std::string& folder) { return base::fs::Join(folder, fileName); }

}  // namespace

Engine CurrentEngine() {
  std::lock_guard lock(engineMu);
  // Returned by value: a probe in progress keeps its engine while SetEngine installs another.
  return installed ? *installed : defaultEngine();
}

void SetEngine(std::optional<Engine> engine) {
  std::lock_guard lock(engineMu);
  installed = std::move(engine);
}

base::Error savePeer(const std::string& folder, std::string_view id, std::string_view adapter,
                     std::string_view address) {
  auto [tmp, err] = base::fs::TempFile::Create(folder, ".peer-*", 0600);
  if (err) return err;
  base::Json j = base::Json::object();
  base::PutString(j, "ID", id);
  base::PutString(j, "Adapter", adapter);
  base::PutString(j, "Address", address);
  base::DumpOptions opts;
  opts.html_escape = true;
  opts.trailing_newline = true;
  // The temporary file keeps its first error and Close reports it.
  (void)tmp.Write(base::DumpJson(j, opts));
  (void)tmp.Sync();
  // Close must succeed before the rename, or an incomplete record could replace a good one.
  if (auto cerr = tmp.Close(); cerr) {
    tmp.Discard();
    return cerr;
  }
  if (auto rerr = base::fs::Rename(tmp.path(), filePath(folder)); rerr) {
    tmp.Discard();
    return rerr;
  }
  tmp.Release();
  return {};
}

std::optional<Route> loadPeer(const std::string& folder, const std::vector<Network>& networks) {
  auto [text, err] = base::fs::ReadFile(filePath(folder), maxFileBytes);
  if (err) return std::nullopt;
  auto [doc, perr] = base::ParseJson(text);
  if (perr || !doc.is_object()) return std::nullopt;
  Route stored;
  base::JsonFields f(doc);
  f.String("ID", stored.ID).String("Adapter", stored.Adapter).String("Address", stored.Address);
  if (f.err()) return std::nullopt;
  auto [id, iderr] = deviceid::Parse(stored.ID);
  // The stored ID must equal its parsed form, so a grouped "123 456 789 012" is refused.
  if (iderr || id != stored.ID) return std::nullopt;
  auto choice = attended::SavedNetwork(networks, stored.Adapter, stored.Address);
  if (!choice.found) return std::nullopt;
  return Route{stored.ID, choice.network.String(), stored.Address};
}

base::Error forgetPeer(const std::string& folder) {
  base::Error err = base::fs::Remove(filePath(folder));
  if (err && base::Is(err, base::ErrNotExist)) return {};
  return err;
}

std::string probeStatus(const base::Error& err) {
  if (!err) return "found";
  if (base::Is(err, attended::ErrWaitingPermissions)) return "permissions_pending";
  if (base::Is(err, attended::ErrNoResponse) || base::Is(err, base::ErrDeadlineExceeded)) {
    return "no_reply";
  }
  return "probe_failed";
}

std::string ProbeSavedDesktop(const base::Context& ctx, const std::string& folder, bool byIDOnly) {
  Engine engine = CurrentEngine();
  std::vector<Network> networks = engine.networks();
  if (networks.empty()) return "no_lan";
  auto route = loadPeer(folder, networks);
  if (!route) return "no_valid_saved_route";
  // A Route carries no Network, so the same choice is made again to get the one the probe needs.
  auto choice = attended::SavedNetwork(networks, route->Adapter, route->Address);
  if (!choice.found) return "no_valid_saved_route";
  base::Error err =
      engine.probeAt(ctx, choice.network, route->ID,
                     byIDOnly ? std::string_view() : std::string_view(route->Address));
  // A probe cut short by the deadline found nobody in time.
  if (err && base::Is(ctx.Err(), base::ErrDeadlineExceeded) && probeStatus(err) == "probe_failed") {
    return "no_reply";
  }
  return probeStatus(err);
}

}  // namespace peer
