/*
 * Checks the error mappings, the JSON records and the answer exchange used on the extra streams.
 * One table of errors is run through fileProblem, FileCode, streamCode and streamProblem, and is
 * extended from streamProblems so that each problem is tested with its own code. The record test
 * compares exact JSON text and then reads it back. The last two tests write answers into one end
 * of a pipe and read them from the other with hearAnswer.
 */
#include "agent/attended/extras/protocol.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "quic/quic.h"

namespace attended {
namespace {

// The remote flag matters to the mapping: code 19 from the peer reads as ErrExists, while the same
// code from a local reset stays the error it was.
base::Error streamErr(uint64_t code, bool remote) {
  return base::Error(std::make_shared<quic::StreamError>(4, code, remote));
}

TEST(ExtraProtocol, ErrorMappingTable) {
  struct row {
    const char* what;
    base::Error err;
    base::Error problem;      // fileProblem
    std::string code;         // FileCode
    uint64_t stream;          // streamCode
    // Left empty when streamProblem must hand the error back unchanged.
    base::Error readAsReset;  // streamProblem
  };
  // The wrapping must not hide the cause: fileProblem has to return ErrNoSpace itself, while
  // streamProblem may keep the wrapped form.
  base::Error wrappedSpace = base::Wrap(ErrNoSpace, "write part");
  base::Error eio = base::SysError("write", EIO, {"/x"});
  base::Error localReset = streamErr(19, false);
  std::vector<row> rows = {
      {"none", {}, {}, "", 23, {}},
      {"wrapped space", wrappedSpace, ErrNoSpace, "space", 21, wrappedSpace},
      {"ENOENT", base::SysError("open", ENOENT), ErrNotFound, "missing", 18, {}},
      {"EACCES", base::SysError("open", EACCES), ErrNoAccess, "denied", 17, {}},
      {"EPERM", base::SysError("open", EPERM), ErrNoAccess, "denied", 17, {}},
      {"EEXIST", base::SysError("mkdir", EEXIST), ErrExists, "exists", 19, {}},
      {"ENOTEMPTY", base::SysError("rename", ENOTEMPTY), ErrExists, "exists", 19, {}},
      {"ENOSPC", base::SysError("write", ENOSPC), ErrNoSpace, "space", 21, {}},
      {"EDQUOT", base::SysError("write", EDQUOT), ErrNoSpace, "space", 21, {}},
      {"EIO", eio, ErrFailed, "failed", 23, eio},
      {"no rule", base::NewError("odd"), ErrFailed, "failed", 23, {}},
      {"cancelled", base::ErrCanceled, ErrFailed, "cancelled", 1, base::ErrCanceled},
      {"session ended", ErrSessionEnded, ErrFailed, "ended", 23, ErrSessionEnded},
      {"reset 19 by the peer", streamErr(19, true), ErrFailed, "failed", 23, ErrExists},
      {"reset 1 by the peer", streamErr(1, true), ErrFailed, "failed", 23, base::ErrCanceled},
      {"reset 2 by the peer", streamErr(2, true), ErrFailed, "failed", 23, ErrFailed},
      {"reset 26 by the peer", streamErr(26, true), ErrFailed, "failed", 23, ErrFailed},
      {"reset 0 by the peer", streamErr(0, true), ErrFailed, "failed", 23, ErrFailed},
      {"local reset", localReset, ErrFailed, "failed", 23, localReset},
  };
  // A problem's position fixes its stream code, 16 + i. The ten problems therefore use 16 to 25,
  // which makes 26 in the table above the first code past the end, read as ErrFailed. Reordering
  // streamProblems changes the codes on the stream.
  for (size_t i = 0; i < streamProblems().size(); i++) {
    const auto& p = streamProblems()[i];
    rows.push_back({"problem", p, p, std::string(problemWord(p)), 16 + i, p});
    rows.push_back({"reset by the peer", streamErr(16 + i, true), ErrFailed, "failed", 23, p});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what + std::string(" ") + r.err.Message());
    EXPECT_TRUE(fileProblem(r.err).Same(r.problem)) << fileProblem(r.err).Message();
    EXPECT_EQ(FileCode(r.err), r.code);
    // Without an error there is no reset code to test, so the 23 in the "none" row is never
    // compared.
    if (r.err) {
      EXPECT_EQ(streamCode(r.err), r.stream);
    }
    base::Error read = streamProblem(r.err);
    if (r.readAsReset) {
      EXPECT_TRUE(base::Is(read, r.readAsReset)) << read.Message();
    } else {
      EXPECT_TRUE(read.Same(r.err));
    }
  }
  // The words of the table, and a word that is none.
  std::vector<std::string> words;
  for (const auto& p : streamProblems()) words.push_back(std::string(problemWord(p)));
  // Pins the order as well as the words: "denied" at index 1 gives 17, "space" at index 5 gives 21
  // and "failed" at index 7 gives 23, matching the rows above.
  EXPECT_EQ(words, (std::vector<std::string>{"off", "denied", "missing", "exists", "changed",
                                             "space", "name", "failed", "tools", "service"}));
  EXPECT_FALSE(problemOfWord("busy"));
  EXPECT_EQ(ErrNoSpace.Message(), "not enough free space");
  EXPECT_EQ(ErrToolsOff.Message(), "terminal access is off");
}

TEST(ExtraProtocol, RecordsLeaveOutEmptyKeys) {
  EXPECT_EQ(base::DumpJson(askJson(fileAsk{.op = "places"})), R"({"op":"places"})");
  EXPECT_EQ(base::DumpJson(answerJson(fileAnswer{})), "{}");
  // The sum is written as Base64, so the bytes 1, 2, 3 appear as "AQID" below.
  fileAsk get{.op = "get",
              .path = "/h",
              .rel = {"a", "b.txt"},
              .size = 5,
              .modified = 7,
              .offset = 2,
              .sum = {1, 2, 3}};
  EXPECT_EQ(base::DumpJson(askJson(get)),
            R"({"op":"get","path":"/h","rel":["a","b.txt"],"size":5,"modified":7,"offset":2,)"
            R"("sum":"AQID"})");
  fileAnswer a;
  // Fields left at their defaults, such as Dir and Modified here, must be absent from the JSON.
  Entry x;
  x.Name = "x";
  x.Path = {"d", "x"};
  x.Size = 3;
  x.Program = true;
  a.entries = {x};
  a.more = true;
  a.places = {{"home", "/home/u"}};
  Entry top;
  top.Name = "top";
  top.Dir = true;
  a.file = top;
  EXPECT_EQ(base::DumpJson(answerJson(a)),
            R"({"entries":[{"name":"x","path":["d","x"],"size":3,"program":true}],"more":true,)"
            R"("places":[{"kind":"home","path":"/home/u"}],"file":{"name":"top","dir":true}})");
  fileAnswer back;
  ASSERT_FALSE(readAnswer(answerJson(a), back));
  EXPECT_EQ(back.entries, a.entries);
  EXPECT_EQ(back.places, a.places);
  EXPECT_EQ(back.file, a.file);
  // Unknown keys are ignored; wrong types are invalid data.
  fileAsk ask;
  // "PATH" fills path, so keys are matched without regard to case.
  EXPECT_FALSE(readAsk(base::ParseJson(R"({"op":"list","later":[1],"PATH":"/x"})").value, ask));
  EXPECT_EQ(ask.path, "/x");
  EXPECT_TRUE(base::Is(readAsk(base::ParseJson(R"({"op":"put","size":"9"})").value, ask),
                       ErrInvalidDesktopData));
  // One element of the wrong type fails the whole answer.
  EXPECT_TRUE(base::Is(readAnswer(base::ParseJson(R"({"entries":[7]})").value, back),
                       ErrInvalidDesktopData));
}

TEST(ExtraProtocol, HearAnswerOfAnUnknownWordIsFailedWithItsOtherKeys) {
  auto [a, b] = base::Pipe();
  // "busy" is not in the table, so the error falls back to ErrFailed, but the other keys must
  // survive.
  std::string body = R"({"error":"busy","path":"kept","file":{"name":"f","size":4}})";
  ASSERT_FALSE(send(*a, {}, base::AsBytes(body), extraJSONLimit));
  std::string exists = R"({"error":"exists","found":{"name":"g"}})";
  ASSERT_FALSE(send(*a, {}, base::AsBytes(exists), extraJSONLimit));
  // All three messages are queued before the first read, and the reads below depend on that order.
  ASSERT_FALSE(send(*a, {}, base::AsBytes(std::string("{not json")), extraJSONLimit));
  auto [ans, err] = hearAnswer(*b);
  EXPECT_TRUE(err.Same(ErrFailed));
  EXPECT_EQ(ans.path, "kept");
  ASSERT_TRUE(ans.file);
  EXPECT_EQ(ans.file->Size, 4);
  auto [ans2, err2] = hearAnswer(*b);
  EXPECT_TRUE(err2.Same(ErrExists));
  ASSERT_TRUE(ans2.found);
  EXPECT_EQ(ans2.found->Name, "g");
  EXPECT_TRUE(base::Is(hearAnswer(*b).err, ErrInvalidDesktopData));
}

TEST(ExtraProtocol, AnAnswerOverOneMebibyteIsNotWritten) {
  auto [a, b] = base::Pipe(4 << 20);
  fileAnswer big;
  // The path alone fills the limit, so the JSON around it takes the record over.
  big.path = std::string(extraJSONLimit, 'x');
  EXPECT_TRUE(base::Is(sayFile(*a, big), ErrInvalidDesktopData));
  fileAnswer fits;
  fits.path = std::string(extraJSONLimit - 12, 'x');  // {"path":"..."} is exactly 1 MiB
  EXPECT_FALSE(sayFile(*a, fits));
  auto [got, err] = hearAnswer(*b);
  EXPECT_FALSE(err);
  EXPECT_EQ(got.path.size(), extraJSONLimit - 12);
}

}  // namespace
}  // namespace attended
