// SCRAM frames and messages from the peer: the frame reader, the challenge check and both
// ends of a conversation must refuse anything malformed without crashing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/attended/link/password.h"
#include "tests/fuzz/fuzz_input.h"

using fuzzinput::bytesReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  static const storedCredentials creds = [] {
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    storedCredentials c;
    c.salt.assign(salt, salt + 16);
    return c;  // the keys stay zero: no proof can match, every path is still parsed
  }();
  static const uint8_t binding[32] = {7};
  base::ByteView in(data, size);
  std::string text(reinterpret_cast<const char*>(data), size);

  bytesReader r(in);
  for (int i = 0; i < 4; i++) {
    if (readFrame(r).err) break;
  }
  (void)validChallenge(text);

  // The server: the input as client-first, then split at a newline into a client-final.
  scramServer server(creds, binding);
  size_t cut = text.find('\n');
  auto first = server.step(text.substr(0, cut));
  if (!first.err && cut != std::string::npos) (void)server.step(text.substr(cut + 1));

  // The client: the input as server-first, then as server-final.
  scramClient client("correct horse battery", binding);
  (void)client.first();
  (void)client.final(text);
  (void)client.verify(text);
  return 0;
}
