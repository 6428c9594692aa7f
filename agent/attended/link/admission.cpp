/*
 * Stores yes-or-no marks about a request in its context, reads them back, and turns keying
 * material exported from a TLS session into the eight digits that users compare.
 */
#include "agent/attended/link/admission.h"

#include <cstdio>

#include "base/bytes.h"

namespace attended {

// flag and withFlag look a mark up by the address of its key, not by its value, so equal zeros do
// not clash. Keys must be passed by reference, because a copy has another address.
const int verifiedKey = 0;
const int acceptableKey = 0;
const int internetKey = 0;
const int requestOriginKey = 0;

namespace {
bool flag(const base::Context& ctx, const int& key) {
  const bool* v = base::ValueAs<bool>(ctx, &key);
  return v && *v;
}
}  // namespace

bool PasswordVerified(const base::Context& ctx) { return flag(ctx, verifiedKey); }
bool ViaInternet(const base::Context& ctx) { return flag(ctx, internetKey); }
bool MayBeAccepted(const base::Context& ctx) { return flag(ctx, acceptableKey); }
base::Context withFlag(const base::Context& ctx, const int& key) {
  return base::WithValue(ctx, &key, true);
}

base::Result<std::string> confirmationCode(const keyingExporter& exporter) {
  if (!exporter) return ErrDeclined;
  auto [b, err] = exporter(confirmationLabel, std::nullopt, 8);
  if (err || b.size() != 8) return ErrDeclined;
  char text[16];
  // The padding keeps leading zeros: 500000042 leaves the remainder 42 and gives 00000042.
  std::snprintf(text, sizeof text, "%08llu",
                static_cast<unsigned long long>(base::GetU64(b.data()) % 100000000ull));
  return std::string(text);
}

}  // namespace attended
