/*
 * Checks ParseMediaType and MultipartReader with GoogleTest. A stub source hands out a fixed text
 * in small pieces, and readAll drains a whole stream through it into plain records, so the stream
 * tests only compare the collected parts and the error that ended the loop. That loop leaves only
 * by an error: a well-formed stream is expected to report ErrEOF, while ErrUnexpectedEOF or
 * ErrMultipart marks a stream that was cut or rejected.
 */
#include "client/internal/api/multipart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace api {
namespace {

// Hands out a text in pieces of at most `step` bytes.
class pieceReader : public base::Reader {
 public:
  pieceReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (off_ == s_.size()) return base::ErrEOF;
    // The smallest of three bounds wins: with 10 bytes left, a step of 3 and a 7-byte buffer, the
    // calls give 3, 3, 3 and 1 bytes, and the next one gives ErrEOF.
    size_t n = std::min({buf.size(), step_, s_.size() - off_});
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t step_;
  size_t off_ = 0;
};

TEST(MediaTypeTest, Parses) {
  struct {
    const char* in;
    bool ok;
    const char* type;
  } cases[] = {
      {"application/json", true, "application/json"},
      {"Application/JSON; charset=utf-8", true, "application/json"},
      {"multipart/x-mixed-replace; boundary=\"a b\"", true, "multipart/x-mixed-replace"},
      {"application/json;", true, "application/json"},
      {"", false, ""},
      {"json", false, ""},
      {"text/html; charset", false, ""},
      {"a/b; x=1; x=2", false, ""},
      {"a/b junk", false, ""},
  };
  for (const auto& c : cases) {
    auto [mt, err] = ParseMediaType(c.in);
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(mt.type, c.type) << c.in;
    }
  }
  // The quotes around a parameter value are removed, but the space inside them stays.
  EXPECT_EQ(ParseMediaType("multipart/x-mixed-replace; boundary=\"a b\"").value.params["boundary"],
            "a b");
}

struct part {
  std::string type;
  std::string body;
};

// Parts completed before a failure are returned together with the error; the body being read when
// it failed is dropped.
base::Result<std::vector<part>> readAll(const std::string& stream, size_t step,
                                        MultipartLimits limits = {}) {
  pieceReader src(stream, step);
  MultipartReader r(src, "frame", limits);
  std::vector<part> out;
  while (true) {
    auto [p, err] = r.NextPart();
    if (err) return {out, err};
    // Seven bytes are fewer than the nine of the delimiter CRLF plus "--frame", so bodies are also
    // read in pieces smaller than a delimiter.
    char buf[7];
    std::string body;
    while (true) {
      auto [n, rerr] = p->Read(base::MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
      // Appended before the error is looked at, so bytes that arrive together with an error are
      // kept.
      body.append(buf, n);
      if (rerr) {
        // ErrEOF from a part ends that part only; the outer loop then asks for the next one.
        if (!base::Is(rerr, base::ErrEOF)) return {out, rerr};
        break;
      }
    }
    out.push_back({p->header.Get("Content-Type"), body});
  }
}

TEST(MultipartTest, ReadsPartsInAnyChunking) {
  // The first body holds lines that merely begin like a boundary, the second boundary line has
  // trailing spaces, and the second part is empty because the line end after its blank line
  // already belongs to the next delimiter. Text before the first boundary and after the closing
  // one gives no part.
  const std::string stream =
      "preamble line\r\n"
      "--frame\r\nContent-Type: image/jpeg\r\n\r\nAB\r\n--framed is not a boundary\r\n--frame-x "
      "nor this\r\n"
      "--frame  \r\ncontent-type: text/plain\r\n\r\n\r\n"
      "--frame\r\nContent-Type: x/y\r\n\r\nlast\r\n--frame--\r\nepilogue";
  // A step of 1 splits every delimiter and header line across source reads; 100000 exceeds the
  // stream, so only the reader's own buffer limits a read.
  for (size_t step : {1, 3, 64, 100000}) {
    auto [parts, err] = readAll(stream, step);
    EXPECT_TRUE(base::Is(err, base::ErrEOF)) << step << " " << err.Message();
    ASSERT_EQ(parts.size(), 3u) << step;
    EXPECT_EQ(parts[0].type, "image/jpeg");
    EXPECT_EQ(parts[0].body, "AB\r\n--framed is not a boundary\r\n--frame-x nor this");
    EXPECT_EQ(parts[1].type, "text/plain");
    EXPECT_EQ(parts[1].body, "");
    EXPECT_EQ(parts[2].body, "last");
  }
}

TEST(MultipartTest, BareLineEnds) {
  auto [parts, err] = readAll("--frame\nContent-Type: a/b\n\nxy\n--frame--\n", 2);
  EXPECT_TRUE(base::Is(err, base::ErrEOF));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].body, "xy");
}

TEST(MultipartTest, MalformedStreams) {
  // Cut inside a part.
  auto [p1, e1] = readAll("--frame\r\nContent-Type: a/b\r\n\r\nxyz", 4);
  EXPECT_TRUE(base::Is(e1, base::ErrUnexpectedEOF)) << e1.Message();
  // Cut inside the headers.
  auto [p2, e2] = readAll("--frame\r\nContent-Type: a/b\r\n", 4);
  EXPECT_TRUE(base::Is(e2, base::ErrUnexpectedEOF)) << e2.Message();
  // A header line without a colon.
  auto [p3, e3] = readAll("--frame\r\nnonsense\r\n\r\n", 4);
  EXPECT_TRUE(base::Is(e3, ErrMultipart));
  // Headers beyond the limit, and endless text before the first boundary.
  MultipartLimits small{.max_header_bytes = 64, .max_skip_bytes = 128};
  // The header line alone has 103 characters against a limit of 64.
  auto [p4, e4] = readAll("--frame\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 16, small);
  EXPECT_TRUE(base::Is(e4, ErrMultipart));
  // 300 bytes precede the first boundary, against 128 that may be skipped.
  auto [p5, e5] = readAll(std::string(300, 'j') + "\r\n--frame\r\n", 16, small);
  EXPECT_TRUE(base::Is(e5, ErrMultipart));
}

// Garbage made of boundary pieces, header lines and random bytes, cut at random places: the
// reader always ends with an error or the end, and never hands out more than arrived.
TEST(MultipartTest, SurvivesGarbage) {
  // The fixed seed makes each run produce the same streams, so a reported round can be repeated.
  std::mt19937 rng(20261221);
  const std::vector<std::string> pieces = {
      "--frame",           "--frame--", "\r\n", "\n", "-",      "Content-Type: image/jpeg",
      "Content-Length: 3", ":",         " ",    "\r", "--fram", "x"};
  MultipartLimits small{.max_header_bytes = 256, .max_skip_bytes = 1024};
  for (int round = 0; round < 2000; ++round) {
    std::string stream;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      if (rng() % 4 == 0) {
        stream += static_cast<char>(rng() % 256);
      } else {
        stream += pieces[rng() % pieces.size()];
      }
    }
    size_t step = 1 + rng() % 9;
    auto [parts, err] = readAll(stream, step, small);
    ASSERT_TRUE(err) << "round " << round;
    size_t total = 0;
    for (const auto& p : parts) total += p.body.size();
    // Body bytes can only come from the input, so together they cannot exceed its length.
    EXPECT_LE(total, stream.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace api
