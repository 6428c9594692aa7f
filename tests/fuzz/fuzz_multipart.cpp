// The service's multipart screen stream and its Content-Type: parts and headers within their
// limits, whatever arrives, in whatever pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/internal/api/multipart.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first line is a Content-Type value, the rest the body.
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = all.find('\n');
  std::string_view type = all.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  (void)api::ParseMediaType(type);

  api::MultipartLimits limits;
  limits.max_header_bytes = 256;
  limits.max_skip_bytes = 4096;
  fuzzinput::bytesReader r(base::AsBytes(rest), data[0] % 16);
  api::MultipartReader mr(r, "frame", limits);
  uint8_t buf[512];
  for (int parts = 0; parts < 32; ++parts) {
    auto [part, err] = mr.NextPart();
    if (err) break;
    size_t got = 0;
    for (;;) {
      auto [n, rerr] = part->Read(buf);
      if (rerr) break;
      got += n;
      if (got > rest.size()) std::abort();
    }
  }
  return 0;
}
