// Requests and answers of the extra streams from the network: the JSON of fileAsk and
// fileAnswer, read as the host and the viewer read them, must be refused or taken without a
// crash, and what is taken must write back to JSON that reads the same.
#include <cstddef>
#include <cstdint>

#include "agent/attended/extras/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [doc, err] = base::ParseJson(text);
  if (err) return 0;
  fileAsk ask;
  if (!readAsk(doc, ask)) {
    fileAsk again;
    if (readAsk(askJson(ask), again)) __builtin_trap();
    if (base::DumpJson(askJson(again)) != base::DumpJson(askJson(ask))) __builtin_trap();
  }
  fileAnswer answer;
  if (!readAnswer(doc, answer)) {
    fileAnswer again;
    if (readAnswer(answerJson(answer), again)) __builtin_trap();
    if (base::DumpJson(answerJson(again)) != base::DumpJson(answerJson(answer))) __builtin_trap();
  }
  // The same bytes as a frame on a stream, as hearAnswer reads them.
  auto [a, b] = base::Pipe(size + 16);
  if (size > 0 && !send(*a, {}, base::ByteView(data, size), extraJSONLimit)) {
    (void)a->Close();
    (void)hearAnswer(*b);
  }
  return 0;
}
