// Discovery datagrams from the network: the host's check of a query and the viewer's check of
// a reply (with its certificate) must refuse anything malformed without crashing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/attended/link/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  static const Network net = Network::parse("10.0.0.1/24").value();
  static const std::string id = "123456789012";
  static const base::Bytes q = query(id).value;
  base::ByteView in(data, size);
  UDPAddr from{0x0A000002, 40000};
  const uint8_t payload[] = {'c', 'e', 'r', 't'};
  (void)answer(net, in, from, id, payload);
  (void)checkReply(net, q, in, from, std::nullopt, id);
  // The same bytes behind the query's head, so the deeper checks are reached too.
  base::Bytes reply(q.begin(), q.begin() + 27);
  reply.insert(reply.end(), data, data + std::min<size_t>(size, 613));
  if (reply.size() >= 59) {
    base::ByteView body(reply.data() + 59, reply.size() - 59);
    auto t = tag(id, base::ByteView(q.data(), 27), body);
    std::memcpy(reply.data() + 27, t.data(), 32);
  }
  (void)checkReply(net, q, reply, from, from, id);
  (void)acceptableCertificate(in, from.ip);
  return 0;
}
