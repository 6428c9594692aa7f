/*
 * Plays the sending side of a QUIC video link on loopback. A background thread takes one
 * connection at a time, checks its ticket, answers one byte and, when that byte is 0x01, sends the
 * length and the initialization data; only then does the connection become the current viewer.
 * Frames are cut into datagrams, thinned out by the path and sent to that viewer. One mutex guards
 * the viewer, the ticket count and the random generator.
 */
#include "tests/fakes/media.h"

#include <algorithm>
#include <condition_variable>

#include "base/bytes.h"
#include "base/json.h"

namespace fakes {

namespace {

constexpr size_t chunk = 1000;
constexpr uint16_t group = 8;

quic::Certificate endpointCertificate() {
  quic::CertOptions o;
  o.ips = {"127.0.0.1"};
  auto now = std::chrono::system_clock::now();
  o.notBefore = now - std::chrono::minutes(5);
  o.notAfter = now + std::chrono::hours(1);
  return quic::MakeCertificate(o).value;
}

// Eleven bytes: frame number at 0, frame size at 4, chunk index at 8, flags at 10. Send reads the
// index and the recovery flag back from these offsets, so both places must change together.
base::Bytes header(uint32_t number, uint32_t size, uint16_t index, uint8_t flags) {
  base::Bytes b;
  base::AppendU32(b, number);
  base::AppendU32(b, size);
  base::AppendU16(b, index);
  b.push_back(flags);
  return b;
}

}  // namespace

std::vector<base::Bytes> MediaPackets(uint32_t number, base::ByteView data, bool key,
                                      bool withRecovery) {
  std::vector<base::Bytes> out;
  const uint32_t size = uint32_t(data.size());
  // Rounds up: 2500 bytes give chunks of 1000, 1000 and 500 bytes plus one recovery chunk; empty
  // data gives no datagram.
  const uint32_t chunks = uint32_t((data.size() + chunk - 1) / chunk);
  for (uint32_t g = 0; g < chunks; g += group) {
    // The XOR of the group's chunks, always 1000 bytes long: a short last chunk counts as padded
    // with zeros. It carries the index of the group's first chunk.
    base::Bytes xr(chunk, 0);
    for (uint32_t i = g; i < std::min(chunks, g + group); i++) {
      size_t off = size_t(i) * chunk, n = std::min(chunk, data.size() - off);
      base::Bytes d = header(number, size, uint16_t(i), key ? 0x01 : 0);
      d.insert(d.end(), data.begin() + off, data.begin() + off + n);
      for (size_t k = 0; k < n; k++) xr[k] ^= data[off + k];
      out.push_back(std::move(d));
    }
    if (withRecovery) {
      base::Bytes r = header(number, size, uint16_t(g), uint8_t((key ? 0x01 : 0) | 0x02));
      r.insert(r.end(), xr.begin(), xr.end());
      out.push_back(std::move(r));
    }
  }
  return out;
}

MediaEndpoint::MediaEndpoint(MediaOptions o) : opts_(std::move(o)), cert_(endpointCertificate()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  quic::TLSConfig tls;
  tls.certificate = cert_;
  tls.protocols = {"orvu-screen-udp/1"};
  quic::Config cfg;
  cfg.enableDatagrams = opts_.datagrams;
  cfg.maxIncomingStreams = 1;
  cfg.maxIdleTimeout = std::chrono::seconds(12);
  auto listening = quic::ListenAddr(quic::Addr::FromIP("127.0.0.1", 0).value, tls, cfg).value;
  transport_ = listening.transport;
  listener_ = listening.listener;
  // Started last, since serve uses the context and the listener at once.
  task_ = std::thread([this] { serve(); });
}

MediaEndpoint::~MediaEndpoint() {
  cancel_();
  if (listener_) (void)listener_->Close();
  // After the join serve can no longer set a viewer, so Drop closes the last one.
  task_.join();
  Drop();
  if (transport_) (void)transport_->Close();
}

std::string MediaEndpoint::Endpoint() const { return listener_->Addr().String(); }

std::string MediaEndpoint::CertificateText() const { return base::Base64Encode(cert_.der); }

void MediaEndpoint::serve() {
  for (;;) {
    auto [conn, err] = listener_->Accept(ctx_);
    if (err) return;
    auto [sctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(5));
    auto [s, serr] = conn->AcceptStream(sctx);
    cancel();
    if (serr) continue;
    (void)s->SetDeadline(base::SteadyClock::now() + std::chrono::seconds(5));
    std::array<uint8_t, 32> t{};
    if (base::ReadFull(*s, t)) continue;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Counts each complete ticket, whether it matches or not.
      tickets_++;
    }
    uint8_t answer = t == opts_.ticket ? opts_.answer : 0x00;
    (void)s->Write(base::ByteView(&answer, 1));
    if (answer != 0x01) continue;
    base::Bytes init;
    base::AppendU32(init, opts_.initLength ? *opts_.initLength : uint32_t(opts_.init.size()));
    base::AppendBytes(init, opts_.init);
    (void)s->Write(init);
    (void)s->SetDeadline(base::TimePoint{});
    // Set only after the initialization data was written, so that a caller of WaitViewer can send
    // frames at once; a later viewer replaces an earlier one.
    std::lock_guard<std::mutex> l(mu_);
    viewer_ = conn;
    cv_.notify_all();
  }
}

bool MediaEndpoint::WaitViewer(base::Duration limit) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return viewer_ != nullptr; });
}

int MediaEndpoint::TicketsSeen() const {
  std::lock_guard<std::mutex> l(mu_);
  return tickets_;
}

bool MediaEndpoint::Send(uint32_t number, base::ByteView data, bool key, const MediaPath& path) {
  std::shared_ptr<quic::Connection> c;
  std::vector<base::Bytes> packets = MediaPackets(number, data, key);
  {
    std::lock_guard<std::mutex> l(mu_);
    c = viewer_;
    if (!c) return false;
    if (path.reorder) std::shuffle(packets.begin(), packets.end(), rng_);
  }
  std::uniform_real_distribution<double> u(0, 1);
  for (const auto& p : packets) {
    uint16_t index = base::GetU16(p.data() + 8);
    bool recovery = p[10] & 0x02;
    if (path.keep && !path.keep(index, recovery)) continue;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (path.loss > 0 && u(rng_) < path.loss) continue;
    }
    // A full send queue waits a little rather than dropping what the test meant to send.
    for (int tries = 0; tries < 200; tries++) {
      base::Error err = c->SendDatagram(p);
      // Gives up after 200 tries about 1 ms apart or once the connection has ended. Send still
      // returns true, which says only that there was a viewer.
      if (!err || c->Context().IsDone()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

base::Bytes MediaEndpoint::FrameBytes(uint32_t number, size_t size) {
  base::Bytes b(size);
  // Byte 3 of frame 2 is 2 * 31 + 3 * 7 = 83; values wrap at 256.
  for (size_t i = 0; i < size; i++) b[i] = uint8_t(number * 31 + i * 7);
  return b;
}

void MediaEndpoint::Play(uint32_t first, uint32_t count, uint32_t keyEvery, size_t size,
                         const MediaPath& path, base::Duration gap) {
  for (uint32_t i = 0; i < count; i++) {
    uint32_t n = first + i;
    // Counted from the start of this call, not by frame number: first 10 with keyEvery 4 makes 10,
    // 14 and 18 key frames. With 0 only the first is one.
    bool key = keyEvery > 0 ? i % keyEvery == 0 : i == 0;
    Send(n, FrameBytes(n, size), key, path);
    if (gap > base::Duration::zero()) std::this_thread::sleep_for(gap);
  }
}

void MediaEndpoint::Drop() {
  std::shared_ptr<quic::Connection> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c.swap(viewer_);
  }
  if (c) (void)c->CloseWithError(0, "end");
}

}  // namespace fakes
