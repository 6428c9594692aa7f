// The command line's account check: one device-list request with the saved session token.
#include "client/internal/api/api.h"
#include "client/internal/config/config.h"

namespace api {

std::string CheckAccountWith(const Client& client, const std::string& token) {
  if (token.empty()) return "guest";
  auto [list, err] = client.RemoteDevices(token);
  if (!err) return "signed_in";
  if (base::Is(err, ErrSessionExpired)) return "sign_in_again";
  // No connection, the time-out, another status or an answer that does not decode.
  return "unreachable";
}

std::string CheckAccount() {
  auto [desktop, err] = config::LoadDesktop();
  if (err || desktop.Token.empty()) return "guest";
  return CheckAccountWith(New(config::DefaultAPIBase()), desktop.Token);
}

}  // namespace api
