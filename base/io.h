// Byte streams.
//
// - Reader::Read fills at most buf.size() bytes and returns how many; it returns 0 bytes only
//   together with an error. At the end of the stream the error is ErrEOF. An empty buf
//   returns 0 without an error.
// - Writer::Write writes all of data or returns an error (the count says how much went out).
// - Capability interfaces, tested with dynamic_cast: Closer, DeadlineSetter. A deadline is a
//   steady-clock time point; TimePoint{} (the zero time) means no deadline; a deadline in the
//   past makes blocked and later calls fail at once with an error whose Timeout() is true.
// - ReadFull reads exactly buf.size() bytes: ErrEOF when nothing was read before the end,
//   ErrUnexpectedEOF when the end came part way, any other error unchanged.
// - Pipe() makes an in-memory duplex pair with deadlines, for tests of code that runs on a
//   stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/signal.h"

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsString(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(MutableByteView buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(ByteView data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class DeadlineSetter {
 public:
  virtual ~DeadlineSetter() = default;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

class ReadWriter : public Reader, public Writer {};

Error ReadFull(Reader& r, MutableByteView buf);
// Reads until the end of the stream, at most limit bytes; more than limit is ErrTooLong.
inline const Error ErrTooLong = NewError("data too long");
Result<Bytes> ReadAll(Reader& r, size_t limit = SIZE_MAX);

// An in-memory full-duplex stream end. Each direction buffers up to `capacity` bytes; a
// write waits while the buffer is full. Close ends both directions of this end: its own
// calls fail with ErrClosed, the peer reads what is buffered and then ErrEOF, and the peer's
// writes fail with ErrClosed.
class PipeEnd : public ReadWriter, public Closer, public DeadlineSetter {
 public:
  ~PipeEnd() override = default;
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe(size_t capacity = 1 << 20);

}  // namespace base
