#include "client/internal/peer/peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <bit>
#include <mutex>

#include "agent/attended/deviceid/deviceid.h"
#include "base/fs.h"
#include "base/json.h"

namespace peer {

namespace {

std::optional<uint32_t> parseIPv4(std::string_view text) {
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint32_t v = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + uint32_t(text[i] - '0');
      if (++digits > 3 || v > 255) return std::nullopt;
      ++i;
    }
    if (digits > 1 && text[i - digits] == '0') return std::nullopt;  // no leading zeros
    out = (out << 8) | v;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

bool isPrivate(uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
}

uint32_t maskOf(int bits) { return bits <= 0 ? 0 : bits >= 32 ? ~0u : ~0u << (32 - bits); }

// A private host address of the network other than the own, the network and the broadcast
// address.
bool validPeer(const Network& n, std::string_view text) {
  auto ip = parseIPv4(text);
  if (!ip || !isPrivate(*ip)) return false;
  uint32_t m = maskOf(n.bits);
  if ((*ip & m) != (n.addr & m)) return false;
  if (*ip == n.addr || *ip == (n.addr & m) || *ip == ((n.addr & m) | ~m)) return false;
  return true;
}

std::mutex engineMu;
std::optional<Engine> installed;

Engine defaultEngine() {
  Engine e;
  e.networks = systemNetworks;
  e.savedNetwork = chooseSavedNetwork;
  e.probeAt = [](const base::Context&, const Network&, std::string_view, std::string_view) {
    return ErrProbeUnavailable;
  };
  return e;
}

std::string filePath(const std::string& folder) { return base::fs::Join(folder, fileName); }

}  // namespace

std::string Network::String() const {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

std::vector<Network> systemNetworks() {
  std::vector<Network> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP)) continue;
    uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    int bits = std::popcount(mask);
    if (!isPrivate(ip) || bits < 8 || bits > 31) continue;
    Network n{ip, bits};
    bool seen = false;
    for (auto& o : out) seen = seen || o == n;
    if (!seen) out.push_back(n);
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<Network> chooseSavedNetwork(const std::vector<Network>& networks,
                                          std::string_view adapter, std::string_view address) {
  if (adapter == address) return std::nullopt;
  std::optional<Network> exact, candidate;
  int candidates = 0;
  for (const Network& n : networks) {
    std::string own = n.String();
    if (own == address) return std::nullopt;  // the peer address is this computer's own
    if (own == adapter) {
      if (address.empty() || !validPeer(n, address)) return std::nullopt;
      exact = n;
      continue;
    }
    if (!exact && !adapter.empty() && validPeer(n, adapter) && validPeer(n, address)) {
      candidate = n;
      ++candidates;
    }
  }
  if (exact) return exact;
  if (candidates == 1) return candidate;
  return std::nullopt;
}

Engine CurrentEngine() {
  std::lock_guard lock(engineMu);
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
  tmp.Write(base::DumpJson(j, opts));
  tmp.Sync();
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
  if (iderr || id != stored.ID) return std::nullopt;
  Engine engine = CurrentEngine();
  auto net = engine.savedNetwork(networks, stored.Adapter, stored.Address);
  if (!net) return std::nullopt;
  return Route{stored.ID, net->String(), stored.Address};
}

base::Error forgetPeer(const std::string& folder) {
  base::Error err = base::fs::Remove(filePath(folder));
  if (err && base::Is(err, base::ErrNotExist)) return {};
  return err;
}

std::string probeStatus(const base::Error& err) {
  if (!err) return "found";
  Engine engine = CurrentEngine();
  if (engine.waiting && base::Is(err, engine.waiting)) return "permissions_pending";
  if ((engine.noResponse && base::Is(err, engine.noResponse)) ||
      base::Is(err, base::ErrDeadlineExceeded)) {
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
  auto net = engine.savedNetwork(networks, route->Adapter, route->Address);
  if (!net) return "no_valid_saved_route";
  base::Error err =
      engine.probeAt(ctx, *net, route->ID, byIDOnly ? std::string_view() : route->Address);
  // A probe cut short by the deadline found nobody in time.
  if (err && base::Is(ctx.Err(), base::ErrDeadlineExceeded) && probeStatus(err) == "probe_failed") {
    return "no_reply";
  }
  return probeStatus(err);
}

}  // namespace peer
