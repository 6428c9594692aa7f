// Coordinator replies and the contacts in them, as the client reads them: a frame, the reply's
// JSON, and the peer's address, certificate and private endpoints must be refused without a
// crash when malformed.
#include <cstddef>
#include <cstdint>

#include "agent/internal/rendezvous/rendezvous.h"

namespace {

// A reader over the fuzz input.
class bytesReader final : public base::Reader {
 public:
  explicit bytesReader(base::ByteView b) : b_(b) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (buf.empty()) return size_t(0);
    if (off_ >= b_.size()) return base::ErrEOF;
    size_t n = std::min(buf.size(), b_.size() - off_);
    std::copy(b_.begin() + off_, b_.begin() + off_ + n, buf.begin());
    off_ += n;
    return n;
  }

 private:
  base::ByteView b_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rendezvous;
  base::ByteView in(data, size);
  bytesReader r(in);
  (void)ReadMessage(r);
  auto [reply, err] = ParseReply(base::AsString(in));
  (void)ParseRequest(base::AsString(in));
  if (err || !reply.peer) return 0;
  Endpoint ep;
  ep.Addr = quic::Addr::FromIP("8.8.8.8", Port).value;
  auto [addr, aerr] = quic::Addr::Parse(reply.peer->Address);
  if (!aerr) (void)ep.allows(addr);
  (void)PeerLeaf(reply.peer->Certificate);
  std::vector<quic::Addr> local;
  for (const auto& t : reply.peer->Local) {
    auto [l, lerr] = quic::Addr::Parse(t);
    if (!lerr) local.push_back(l);
  }
  (void)ValidLocal(local);
  return 0;
}
