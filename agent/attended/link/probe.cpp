/*
 * Derives the key that both ends of a direct path share, and uses it to tag and check fixed-size
 * datagrams. Each side seals under its own role and unseals under the opposite one, so the two
 * must hold the same key and opposite host flags.
 */
#include "agent/attended/link/probe.h"

#include <cstring>

#include "base/crypto.h"

namespace attended {

std::array<uint8_t, 32> pathKey(base::ByteView hostCertificate, base::ByteView viewerCertificate) {
  base::Sha256Hasher h;
  h.Update(pathLabel);
  // Each certificate enters as a 32-byte digest, so the boundary between the two inputs can't
  // shift.
  h.Update(base::Sha256(hostCertificate));
  h.Update(base::Sha256(viewerCertificate));
  return h.Finish();
}

std::array<uint8_t, 16> probeSealer::tag(bool hostRole, base::ByteView first10) const {
  base::Bytes msg;
  std::string_view label = hostRole ? hostLabel : viewerLabel;
  msg.insert(msg.end(), label.begin(), label.end());
  msg.insert(msg.end(), first10.begin(), first10.end());
  auto mac = base::HmacSha256(key, msg);
  std::array<uint8_t, 16> t;
  std::memcpy(t.data(), mac.data(), t.size());
  return t;
}

base::Bytes probeSealer::seal(uint8_t kind, const pathNonce& nonce) const {
  base::Bytes d(probeLength);
  d[0] = kind;
  d[1] = probeVersion;
  std::memcpy(d.data() + 2, nonce.data(), nonce.size());
  auto t = tag(host, base::ByteView(d.data(), 10));
  std::memcpy(d.data() + 10, t.data(), t.size());
  return d;
}

probeSealer::opened probeSealer::unseal(base::ByteView d) const {
  opened o;
  // The size is tested first to keep the fixed offsets below in bounds. Each rejection returns the
  // default opened, with valid false.
  if (d.size() != probeLength || d[1] != probeVersion) return o;
  if (d[0] != probeKind && d[0] != answerKind) return o;
  auto want = tag(!host, d.subspan(0, 10));
  if (!base::ConstantTimeEqual(want, d.subspan(10, 16))) return o;
  o.kind = d[0];
  o.valid = true;
  std::memcpy(o.nonce.data(), d.data() + 2, o.nonce.size());
  return o;
}

}  // namespace attended
