/*
 * Sends the viewer's file requests to the host, each on a QUIC stream of its own. peer::call opens
 * the stream, sends the ask, passes the stream to an exchange callback, then ends it and
 * translates any error through peer::problem. The Files methods differ in their ask and callback:
 * changes read one answer, while List and tree gather pages until one comes without more.
 */
#include "agent/attended/extras/files.h"

#include "agent/attended/extras/transfer.h"
#include "quic/quic.h"

namespace attended {
namespace {

// Counts what a listing's answers add up to, and refuses to read past maxListingBytes.
class listingReader final : public base::Reader {
 public:
  explicit listingReader(base::Reader& r) : r_(r) {}
  // With 10 bytes of the limit left and a 4096-byte buffer, room is 10. The next call fails before
  // touching r_, even if the stream has ended by then.
  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (read_ >= maxListingBytes) return ErrInvalidDesktopData;
    size_t room = size_t(std::min<int64_t>(int64_t(buf.size()), maxListingBytes - read_));
    auto res = r_.Read(buf.subspan(0, room));
    read_ += int64_t(res.value);
    return res;
  }

 private:
  base::Reader& r_;
  int64_t read_ = 0;
};

}  // namespace

base::Error peer::call(const base::Context& ctx, const fileAsk& ask, const exchangeFunc& exchange,
                       base::Bytes* requestBytes) const {
  auto [request, cancel] = base::WithCancel(ctx);
  base::StopFunc unhookLive = base::AfterFunc(live, cancel);
  if (!conn) {
    unhookLive();
    cancel();
    return ErrSessionEnded;
  }
  auto [stream, oerr] = conn->OpenStreamSync(request);
  if (oerr) {
    base::Error ret = problem(request, oerr);
    unhookLive();
    cancel();
    return ret;
  }
  // The exchanges here read without a context, so ending the stream is what stops a blocked read
  // when request is cancelled. The weak pointer keeps the hook from prolonging the stream's life.
  std::weak_ptr<quic::Stream> weak = stream;
  base::StopFunc unhookStream = base::AfterFunc(request, [weak] {
    if (auto s = weak.lock()) endStream(*s, base::ErrCanceled);
  });
  base::Error err;
  if (requestBytes) {
    gathering ahead;
    err = sayFile(ahead, ask);
    *requestBytes = std::move(ahead.bytes);
  } else {
    err = sayFile(*stream, ask);
  }
  if (!err) err = exchange(request, *stream);
  endStream(*stream, err);
  // Must run before cancel(): problem tests request.IsDone(), so a host's refusal would otherwise
  // be reported as ErrCanceled.
  base::Error ret = problem(request, err);
  unhookLive();
  unhookStream();
  cancel();
  return ret;
}

// The session is tested first because its end also cancels request, and would otherwise look like
// the caller's own cancellation.
base::Error peer::problem(const base::Context& request, const base::Error& err) const {
  if (!err) return {};
  if (live.IsDone() || !conn || conn->Context().IsDone()) return ErrSessionEnded;
  if (request.IsDone()) return base::ErrCanceled;
  return streamProblem(err);
}

base::Error Files::simple(const base::Context&, quic::Stream& stream) {
  return hearAnswer(stream).err;
}

base::Result<std::vector<Place>> Files::Places(const base::Context& ctx) {
  std::vector<Place> places;
  fileAsk ask{.op = "places"};
  base::Error err = p_.call(ctx, ask, [&](const base::Context&, quic::Stream& s) {
    auto [a, aerr] = hearAnswer(s);
    if (aerr) return aerr;
    places = std::move(a.places);
    return base::Error();
  });
  if (err) return err;
  return places;
}

base::Result<Folder> Files::List(const base::Context& ctx, const std::string& path) {
  Folder f;
  fileAsk ask{.op = "list", .path = path};
  base::Error err = p_.call(ctx, ask, [&](const base::Context&, quic::Stream& stream) {
    // One reader spans all pages, so the byte limit covers the whole listing.
    listingReader s(stream);
    for (;;) {
      auto [a, aerr] = hearAnswer(s);
      if (aerr) return aerr;
      f.Path = a.path;
      f.Parent = a.parent;
      f.Entries.insert(f.Entries.end(), std::make_move_iterator(a.entries.begin()),
                       std::make_move_iterator(a.entries.end()));
      // Checked after each page is added: 500000 entries pass, 500001 fail and the partial folder
      // is dropped.
      if (f.Entries.size() > maxListed) return ErrInvalidDesktopData;
      if (!a.more) return base::Error();
    }
  });
  if (err) return err;
  return f;
}

base::Error Files::MakeFolder(const base::Context& ctx, const std::string& path,
                              const std::string& name) {
  return p_.call(ctx, {.op = "folder", .path = path, .name = name}, simple);
}

base::Error Files::Rename(const base::Context& ctx, const std::string& path,
                          const std::string& name) {
  return p_.call(ctx, {.op = "rename", .path = path, .name = name}, simple);
}

base::Error Files::Remove(const base::Context& ctx, const std::string& path) {
  return p_.call(ctx, {.op = "remove", .path = path}, simple);
}

// Appends to entries without clearing it, so entries already there count towards maxListed. After
// an error, top and entries keep what arrived before it.
base::Error Files::tree(const base::Context& ctx, const std::string& path, Entry& top,
                        std::vector<Entry>& entries) {
  return p_.call(ctx, {.op = "tree", .path = path}, [&](const base::Context&, quic::Stream& stream) {
    listingReader s(stream);
    for (;;) {
      auto [a, aerr] = hearAnswer(s);
      if (aerr) return aerr;
      if (a.file) top = *a.file;
      for (auto& e : a.entries) {
        // Entries without a path are dropped and escape the maxListed count; listingReader still
        // bounds their bytes.
        if (!e.Path.empty()) entries.push_back(std::move(e));
      }
      if (entries.size() > maxListed) return ErrInvalidDesktopData;
      if (!a.more) return base::Error();
    }
  });
}

}  // namespace attended
