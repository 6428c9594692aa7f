// mDNS messages from the network: the responder's parse of a query, the lookup's check of a
// reply, and the message parser itself must refuse anything malformed without crashing.
#include <cstddef>
#include <cstdint>

#include "agent/attended/link/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attended;
  static const Network net = Network::parse("10.0.0.1/24").value();
  static const bonjourNames names = serviceNames("123456789012");
  base::ByteView in(data, size);
  (void)bonjourResponse(net, in, names);
  uint16_t id = size >= 2 ? uint16_t(data[0] << 8 | data[1]) : 1;
  (void)serviceReply(in, id, names.instance);

  dns::parser p(in);
  auto [h, err] = p.readHeader();
  if (err) return 0;
  for (int i = 0; i < h.questions && i < 64; i++) {
    if (p.readQuestion().err) return 0;
  }
  int records = h.answers + h.authorities + h.additionals;
  for (int i = 0; i < records && i < 64; i++) {
    auto [r, rerr] = p.readResource();
    if (rerr) return 0;
    size_t end = 0;
    (void)p.nameAt(r.dataOffset, &end);
  }
  return 0;
}
