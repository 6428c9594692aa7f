/*
 * Cuts byte streams into length-prefixed messages and back, and runs the two halves of a session
 * on threads of their own. A record is a packet frame whose first payload byte is the kind, so
 * readRecord is built on packet. send and record check the total length before their first write,
 * so a refused message puts nothing on the stream.
 */
#include "agent/attended/framing.h"

#include <vector>

#include <algorithm>
#include <optional>
#include <thread>
#include "base/queue.h"

namespace attended {
namespace {

constexpr size_t sendOneWriteBelow = 8192;  // packet payloads below this go out in one write
constexpr size_t recordGather = 4096;       // record bytes gathered before a write

void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

base::Error writeAll(base::Writer& w, base::ByteView b) {
  if (b.empty()) return base::Error();
  return w.Write(b).err;
}

}  // namespace

base::Result<base::Bytes> packet(base::Reader& r, uint32_t limit) {
  uint8_t hdr[4];
  if (auto err = base::ReadFull(r, hdr); err) return err;
  uint32_t n = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
  // Checked before the buffer is allocated, so a length from the peer cannot ask for more than
  // limit bytes. Refusing zero is also what lets readRecord take payload[0] without a size test.
  if (n == 0 || n > limit) return ErrInvalidDesktopData;
  base::Bytes buf(n);
  base::Error err = base::ReadFull(r, buf);
  return base::Result<base::Bytes>(std::move(buf), err);
}

base::Error send(base::Writer& w, base::ByteView head, base::ByteView body, int64_t limit) {
  int64_t n = int64_t(head.size()) + int64_t(body.size());
  if (n <= 0 || n > limit || n > int64_t(UINT32_MAX)) return ErrInvalidDesktopData;
  base::Bytes buf;
  buf.reserve(4 + head.size() + (size_t(n) < sendOneWriteBelow ? body.size() : 0));
  buf.resize(4);
  putU32(buf.data(), uint32_t(n));
  buf.insert(buf.end(), head.begin(), head.end());
  if (size_t(n) < sendOneWriteBelow) {
    buf.insert(buf.end(), body.begin(), body.end());
    return writeAll(w, buf);
  }
  if (auto err = writeAll(w, buf); err) return err;
  return writeAll(w, body);
}

base::Error record(base::Writer& w, uint8_t kind, std::initializer_list<base::ByteView> parts) {
  uint64_t n = 1;
  for (const auto& p : parts) n += p.size();
  if (n > maxRecordLength) return ErrInvalidDesktopData;
  base::Bytes gathered;
  gathered.reserve(std::min<uint64_t>(n + 4, recordGather));
  gathered.resize(5);
  putU32(gathered.data(), uint32_t(n));
  gathered[4] = kind;
  for (const auto& p : parts) {
    // The 5 header bytes count too: a single part of 4091 bytes still makes one write, while 4092
    // gives a 5-byte write followed by the part.
    if (gathered.size() + p.size() > recordGather) {
      if (auto err = writeAll(w, gathered); err) return err;
      if (auto err = writeAll(w, p); err) return err;
      gathered.clear();
    } else {
      gathered.insert(gathered.end(), p.begin(), p.end());
    }
  }
  // Empty when the last part was written by itself; writeAll then writes nothing.
  return writeAll(w, gathered);
}

base::Result<recordView> readRecord(base::Reader& r, uint32_t limit) {
  auto [payload, err] = packet(r, limit);
  if (err) return err;
  recordView v;
  v.kind = payload[0];
  v.payload = std::move(payload);
  // Taken after the move so that it points into v's own payload; a copied recordView would still
  // view the source's buffer.
  v.body = base::ByteView(v.payload).subspan(1);
  return v;
}

base::Error duplex(const base::Context& ctx, base::DeadlineSetter* stream, const half& reader,
                   const half& writer) {
  auto [child, cancel] = base::WithCancel(ctx);
  // Holds one result from each half, so a half can finish without waiting for a receiver.
  base::Queue<base::Error> results(2);
  std::jthread readerTask([&, child = child] { results.TrySend(reader(child)); });
  std::jthread writerTask([&, child = child] { results.TrySend(writer(child)); });

  base::Error result;
  int outstanding = 2;
  std::optional<base::Error> first;
  if (base::Select(ctx, {results.RecvCase(first)}) == 0 && first) {
    result = *first;
    outstanding = 1;
  }
  // A half that returned because ctx ended reports the context's end, not its own result.
  if (ctx.IsDone()) result = ctx.Err();
  cancel();
  if (stream) (void)stream->SetDeadline(base::SteadyClock::now());
  // Waits on the background context because ctx may already have ended. The halves use references
  // to locals here, so a half that ignores both the cancellation and the deadline keeps duplex
  // from returning.
  for (; outstanding > 0; --outstanding) (void)results.Recv(base::Background());
  return result;
}

std::string_view cutAdmissionSuffix(std::string_view name) {
  // Longest first, since each shorter suffix also ends the longer ones: cutting suffixScram first
  // would leave "+either+login" on the name.
  for (std::string_view s : {suffixEither, suffixLogin, suffixScram}) {
    if (name.size() >= s.size() && name.substr(name.size() - s.size()) == s) {
      return name.substr(0, name.size() - s.size());
    }
  }
  return name;
}

bool isLiveName(std::string_view name) {
  return name.size() >= mediaLive.size() && name.substr(0, mediaLive.size()) == mediaLive;
}

bool isLive(SessionStream& stream) {
  auto* m = dynamic_cast<mediaNamer*>(&stream);
  return m && isLiveName(m->mediaName());
}

bool usesDelta(std::string_view name) { return cutAdmissionSuffix(name) == mediaStillDelta; }

bool selectedVideoName(std::string_view name) { return cutAdmissionSuffix(name) == mediaStillVP9; }

}  // namespace attended
