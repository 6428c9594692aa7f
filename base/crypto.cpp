/*
 * Wraps OpenSSL's EVP calls for hashing, HMAC, PBKDF2 and Ed25519, draws random bytes, and
 * converts hex text. Where a wrong result could pass for a digest, key or signature, the process
 * aborts through fatal; random source failures, wrong seed lengths and bad hex text come back as
 * errors. Ed25519Verify answers false to whatever goes wrong. Key generation runs from RandomBytes
 * through Ed25519FromSeed, and signing rebuilds the OpenSSL key from the seed each time. OpenSSL
 * objects sit in owning pointers, so early returns free them.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// OpenSSL takes a non-null pointer even for empty input.
const unsigned char* ptr(ByteView b) {
  static const unsigned char empty = 0;
  return b.empty() ? &empty : b.data();
}

struct pkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct mdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyDeleter>;
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, mdCtxDeleter>;

}  // namespace

Sha256Digest Sha256(ByteView data) {
  Sha256Digest out;
  unsigned int n = 0;
  // A length other than 32 would leave part of out unset, so it counts as a failure too.
  if (EVP_Digest(ptr(data), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != out.size()) {
    fatal("SHA-256");
  }
  return out;
}

// Keeps the OpenSSL context type out of the header.
struct Sha256Hasher::State {
  mdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : s_(std::make_unique<State>()) {
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    fatal("SHA-256 init");
  }
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(ByteView data) {
  // An empty view may hold a null pointer; it adds nothing to the digest.
  if (data.empty()) return;
  if (EVP_DigestUpdate(s_->ctx.get(), data.data(), data.size()) != 1) fatal("SHA-256 update");
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out;
  unsigned int n = 0;
  // Finalising ends the context's use, so it is initialised again here for the next message.
  if (EVP_DigestFinal_ex(s_->ctx.get(), out.data(), &n) != 1 || n != out.size() ||
      EVP_DigestInit_ex(s_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    fatal("SHA-256 final");
  }
  return out;
}

// Finalises a copy, which leaves the running context ready for more Update calls.
Sha256Digest Sha256Hasher::Sum() const {
  mdCtxPtr copy{EVP_MD_CTX_new()};
  Sha256Digest out;
  unsigned int n = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), s_->ctx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), &n) != 1 || n != out.size()) {
    fatal("SHA-256 sum");
  }
  return out;
}

void Sha256Hasher::Reset() {
  if (EVP_DigestInit_ex(s_->ctx.get(), EVP_sha256(), nullptr) != 1) fatal("SHA-256 init");
}

Sha256Digest HmacSha256(ByteView key, ByteView data) {
  Sha256Digest out;
  size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, ptr(key), key.size(), ptr(data),
                 data.size(), out.data(), out.size(), &n) ||
      n != out.size()) {
    fatal("HMAC-SHA-256");
  }
  return out;
}

Bytes Pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iterations, size_t length) {
  Bytes out(length);
  if (length == 0) return out;
  if (iterations == 0) iterations = 1;  // the first round is always computed
  // OpenSSL takes these as int; a larger value would be cut by the casts below and derive a
  // different key.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX ||
      iterations > INT_MAX) {
    fatal("PBKDF2 arguments");
  }
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr(password)),
                        static_cast<int>(password.size()), ptr(salt), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                        out.data()) != 1) {
    fatal("PBKDF2");
  }
  return out;
}

namespace {

pkeyPtr privateKey(const Ed25519Seed& seed) {
  pkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) fatal("Ed25519 key");
  return k;
}

}  // namespace

Ed25519KeyPair Ed25519FromSeed(const Ed25519Seed& seed) {
  Ed25519KeyPair kp;
  kp.seed = seed;
  pkeyPtr k = privateKey(seed);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t n = kp.public_key.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), kp.public_key.data(), &n) != 1 ||
      n != kp.public_key.size()) {
    fatal("Ed25519 public key");
  }
  return kp;
}

Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed) {
  Ed25519Seed s;
  if (seed.size() != s.size()) return WrapAs(ErrInvalid, "Ed25519 seed must be 32 bytes");
  std::copy(seed.begin(), seed.end(), s.begin());
  Ed25519KeyPair kp = Ed25519FromSeed(s);
  // Wipes this local copy; a plain fill could be optimised away. The seed lives on in kp.
  OPENSSL_cleanse(s.data(), s.size());
  return kp;
}

Result<Ed25519KeyPair> Ed25519TryGenerate() {
  Ed25519Seed seed;
  if (auto err = RandomBytes(seed); err) return err;
  Ed25519KeyPair kp = Ed25519FromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Ed25519KeyPair Ed25519Generate() {
  auto [kp, err] = Ed25519TryGenerate();
  if (err) fatal("Ed25519 key generation");
  return kp;
}

Ed25519Signature Ed25519Sign(const Ed25519Seed& seed, ByteView message) {
  pkeyPtr k = privateKey(seed);
  mdCtxPtr ctx(EVP_MD_CTX_new());
  Ed25519Signature sig;
  size_t n = sig.size();
  // The digest argument is null because Ed25519 hashes internally and takes the whole message in
  // one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, ptr(message), message.size()) != 1 ||
      n != sig.size()) {
    fatal("Ed25519 signing");
  }
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  pkeyPtr k(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!k) return false;
  mdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) {
    return false;
  }
  // 0 means a wrong signature and negative values mean an error, so only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message),
                          message.size()) == 1;
}

namespace {
// A count, not a flag, so that overlapping instances work: failures end when the last one is
// destroyed.
std::atomic<int> randomFailures{0};
}  // namespace

RandomFailsForTesting::RandomFailsForTesting() { randomFailures.fetch_add(1); }
RandomFailsForTesting::~RandomFailsForTesting() { randomFailures.fetch_sub(1); }

Error RandomBytes(MutableByteView out) {
  if (randomFailures.load() > 0) return ErrRandom;
  size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so large buffers are filled in pieces of at most 2^30 bytes.
    size_t chunk = std::min<size_t>(out.size() - done, 1 << 30);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return ErrRandom;
    done += chunk;
  }
  return Error();
}

Result<uint64_t> RandomBelow(uint64_t n) {
  // Also keeps the modulo below from dividing by zero.
  if (n == 0) return WrapAs(ErrInvalid, "random bound must be positive");
  // Values below 2^64 mod n would make the low results more likely; draw again.
  const uint64_t threshold = (0 - n) % n;
  for (;;) {
    uint64_t v = 0;
    if (auto err = RandomBytes(MutableByteView(reinterpret_cast<uint8_t*>(&v), sizeof v)); err) {
      return err;
    }
    // For n = 10, 2^64 mod 10 is 6, so draws 0 to 5 are rejected. The 2^64 - 6 values left divide
    // evenly among the ten results.
    if (v >= threshold) return v % n;
  }
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(ByteView data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t c : data) {
    // High nibble first: 0x2a becomes "2a".
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

namespace {

// "invalid hex text: bad character U+007A 'z'" (the character itself only when printable).
Error badHexByte(char c) {
  // Going through uint8_t keeps a negative char from sign-extending: byte 0xE9 prints as U+00E9,
  // not U+FFFFFFE9.
  auto u = static_cast<unsigned>(static_cast<uint8_t>(c));
  char buf[64];
  if (u >= 0x20 && u < 0x7f) {
    std::snprintf(buf, sizeof buf, "invalid hex text: bad character U+%04X '%c'", u, c);
  } else {
    std::snprintf(buf, sizeof buf, "invalid hex text: bad character U+%04X", u);
  }
  return WrapAs(ErrHex, buf);
}

}  // namespace

Result<Bytes> HexDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  // Stops before an unpaired last character, so "abc" decodes ab here and leaves c for the check
  // below.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return badHexByte(hi < 0 ? text[i] : text[i + 1]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    // A bad character is reported ahead of the odd length: "abz" names z, "abc" gives the length
    // error.
    if (value(text.back()) < 0) return badHexByte(text.back());
    return WrapAs(ErrHex, "invalid hex text: odd length");
  }
  return out;
}

}  // namespace base
