// The viewer reads whatever a host sends on a terminal or command stream: random record
// streams through the terminal's and the command's readers (with random read sizes and
// writers that may fail) must end in an error or the exit code, never a crash. The same
// bytes go through the target and command-line checks the host makes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/attended/extras/tool_records.h"

namespace {

class bytesReader final : public base::Reader {
 public:
  bytesReader(FuzzedDataProvider& in, base::Bytes b) : in_(in), b_(std::move(b)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (buf.empty()) return size_t(0);
    if (at_ >= b_.size()) return base::ErrEOF;
    size_t n =
        std::min({buf.size(), b_.size() - at_, size_t(in_.ConsumeIntegralInRange(1, 70000))});
    std::memcpy(buf.data(), b_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  FuzzedDataProvider& in_;
  base::Bytes b_;
  size_t at_ = 0;
};

class sink final : public base::Writer {
 public:
  explicit sink(bool fails) : fails_(fails) {}
  base::Result<size_t> Write(base::ByteView data) override {
    if (fails_) return {size_t(0), base::ErrClosed};
    total += data.size();
    return data.size();
  }
  size_t total = 0;

 private:
  bool fails_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  FuzzedDataProvider in(data, size);
  int mode = in.ConsumeIntegralInRange(0, 2);
  size_t readSize = in.ConsumeIntegralInRange<size_t>(0, 40000);
  base::Bytes stream = in.ConsumeRemainingBytes<uint8_t>();
  FuzzedDataProvider sizes(stream.data(), stream.size());
  bytesReader r(sizes, stream);
  if (mode == 0) {
    terminalOutput out;
    base::Bytes buf(readSize);
    for (int i = 0; i < 100000; i++) {
      auto [n, err] = out.read(r, buf);
      if (n > buf.size()) __builtin_trap();
      if (err) {
        if (out.code().second && !out.read(r, buf).err) __builtin_trap();
        break;
      }
      if (buf.empty()) break;
      if (n == 0) __builtin_trap();  // no zero-byte read without an error
    }
  } else if (mode == 1) {
    sink out(false), errs(readSize % 7 == 0);
    (void)readCommandOutput(r, &out, readSize % 3 == 0 ? nullptr : &errs);
  } else {
    std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
    auto [address, err] = ServiceAddress(text);
    if (!err && (address.empty() || address.size() > text.size() + 16)) __builtin_trap();
    if (usableCommandLine(text)) {
      std::string shown = visibleLine(text);
      for (unsigned char c : shown) {
        if (c < 0x20 || c == 0x7f) __builtin_trap();
      }
    }
  }
  return 0;
}
