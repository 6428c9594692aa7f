// Media types and a streaming multipart reader for the screen stream.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "client/internal/api/http.h"

namespace api {

inline const base::Error ErrBadMediaType = base::NewError("mime: invalid media type");
inline const base::Error ErrMultipart = base::NewError("multipart: malformed stream");

struct MediaType {
  std::string type;                           // lower case, "type/subtype"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses a Content-Type value such as `application/json; charset=utf-8`.
base::Result<MediaType> ParseMediaType(std::string_view v);

// Limits of the reader: a part's header block, and the bytes skipped between parts (the rest
// of a part that was not read, and any text that is not a boundary line).
struct MultipartLimits {
  size_t max_header_bytes = 16 << 10;
  size_t max_skip_bytes = (24 << 20) + (64 << 10);
};

class MultipartReader;

// One part: its header fields and its body, which ends at the next boundary.
class Part : public base::Reader {
 public:
  Headers header;
  base::Result<size_t> Read(base::MutableByteView buf) override;

 private:
  friend class MultipartReader;
  explicit Part(MultipartReader* r) : r_(r) {}
  MultipartReader* r_;
};

class MultipartReader {
 public:
  MultipartReader(base::Reader& src, std::string boundary, MultipartLimits limits = {});
  // The next part; ErrEOF after the closing boundary or at the end of the stream. The part
  // stays valid until the next call.
  base::Result<Part*> NextPart();

 private:
  friend class Part;
  base::Error fill();  // reads more of the source into buf_
  base::Result<size_t> readPart(base::MutableByteView buf);
  base::Result<std::string> readLine(size_t max);

  base::Reader& src_;
  std::string dash_;   // "--boundary"
  std::string delim_;  // "\r\n--boundary" (or "\n--boundary" for bare line ends)
  MultipartLimits limits_;
  std::string buf_;
  size_t off_ = 0;
  bool src_eof_ = false;
  base::Error src_err_;
  bool started_ = false;
  bool finished_ = false;
  bool part_done_ = true;
  std::unique_ptr<Part> part_;
};

}  // namespace api
