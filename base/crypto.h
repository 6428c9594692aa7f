// Hashes, keys and randomness on OpenSSL 3 (EVP interfaces).
//
// - Sha256 / Sha256Hasher: SHA-256 of bytes, at once or in pieces.
// - HmacSha256(key, data); Pbkdf2Sha256(password, salt, iterations, length): PBKDF2 with
//   HMAC-SHA-256 (0 iterations count as 1).
// - Ed25519: a key is its 32-byte seed (the RFC 8032 private key) with its 32-byte public
//   key; Ed25519Sign gives the 64-byte signature, Ed25519Verify checks one (wrong lengths are
//   simply false).
// - RandomBytes fills a buffer from the system's cryptographic random source and reports a
//   failure as an error; RandomBelow(n) is uniform in [0, n) (ErrInvalid for n = 0).
// - ConstantTimeEqual compares without data-dependent timing; different lengths are false.
// - HexEncode writes lower-case digits; HexDecode accepts either case and rejects odd lengths
//   and other characters (ErrHex).
//
// Hashing, HMAC, PBKDF2 and signing fail only when memory runs out; these functions then
// abort rather than return a wrong key. Functions that use randomness return errors,
// except Ed25519Generate, which aborts (Ed25519TryGenerate reports the error instead).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(ByteView data);
inline Sha256Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(ByteView data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  // The digest of everything so far; the hasher starts over afterwards.
  Sha256Digest Finish();
  // The digest of everything so far; the hasher goes on from there.
  Sha256Digest Sum() const;
  // Starts over.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Sha256Digest HmacSha256(ByteView key, ByteView data);
Bytes Pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iterations, size_t length);

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

struct Ed25519KeyPair {
  Ed25519Seed seed{};  // the private key
  Ed25519PublicKey public_key{};
};

Ed25519KeyPair Ed25519Generate();
Result<Ed25519KeyPair> Ed25519TryGenerate();
Ed25519KeyPair Ed25519FromSeed(const Ed25519Seed& seed);
// A seed of any other length than 32 bytes is ErrInvalid.
Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed);
Ed25519Signature Ed25519Sign(const Ed25519Seed& seed, ByteView message);
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

inline const Error ErrRandom = NewError("random source failed");

Error RandomBytes(MutableByteView out);
Result<uint64_t> RandomBelow(uint64_t n);

// For tests of the callers: while an instance lives, RandomBytes fails with ErrRandom on every
// thread and leaves the buffer untouched.
class RandomFailsForTesting {
 public:
  RandomFailsForTesting();
  ~RandomFailsForTesting();
  RandomFailsForTesting(const RandomFailsForTesting&) = delete;
  RandomFailsForTesting& operator=(const RandomFailsForTesting&) = delete;
};

bool ConstantTimeEqual(ByteView a, ByteView b);

inline const Error ErrHex = NewError("invalid hex text");
std::string HexEncode(ByteView data);
Result<Bytes> HexDecode(std::string_view text);

}  // namespace base
