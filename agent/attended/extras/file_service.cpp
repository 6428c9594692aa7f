// The host's file service: answers one file request on its extra stream.
#include "agent/attended/extras/dispatcher.h"
#include "agent/attended/extras/store.h"
#include "agent/attended/extras/transfer.h"
#include "quic/quic.h"

namespace attended {
namespace {

inline constexpr size_t listPage = 1000;
inline constexpr size_t treePage = 500;

// Answers a failure with its problem word; the stream then ends gracefully.
base::Error answerProblem(quic::Stream& s, const base::Error& err,
                          std::optional<Entry> found = std::nullopt) {
  fileAnswer a;
  a.error = std::string(problemWord(fileProblem(err)));
  a.found = std::move(found);
  return sayFile(s, a);
}

void note(const FileAccess& access, std::string action, std::string path, int64_t size = 0) {
  if (access.Note) access.Note(FileNote{std::move(action), std::move(path), size});
}

base::Error list(const streamCall& c) {
  LocalFiles local;
  auto [folder, err] = local.List(c.ctx, c.ask.path);
  if (err) return answerProblem(c.stream, err);
  size_t at = 0;
  do {
    fileAnswer a;
    a.path = folder.Path;
    a.parent = folder.Parent;
    size_t end = std::min(folder.Entries.size(), at + listPage);
    a.entries.assign(folder.Entries.begin() + long(at), folder.Entries.begin() + long(end));
    at = end;
    a.more = at < folder.Entries.size();
    if (auto werr = sayFile(c.stream, a)) return werr;
  } while (at < folder.Entries.size());
  return {};
}

base::Error tree(const streamCall& c) {
  auto [item, perr] = itemPath(c.ask.path);
  if (perr) return answerProblem(c.stream, perr);
  auto [top, terr] = topEntry(item);
  if (terr) return answerProblem(c.stream, terr);
  fileAnswer page;
  page.file = top;
  auto werr = walk(c.ctx, item, [&](const Entry& e) -> base::Error {
    page.entries.push_back(e);
    if (page.entries.size() < treePage) return {};
    page.more = true;
    if (auto err = sayFile(c.stream, page)) return err;
    page = fileAnswer{};
    return {};
  });
  if (werr) return werr;
  page.more = false;
  return sayFile(c.stream, page);
}

base::Error get(const FileAccess& access, const streamCall& c) {
  std::string path = joinClean(c.ask.path, c.ask.rel);
  auto [opened, err] = openFile(path);
  if (err) return answerProblem(c.stream, err);
  const Entry& e = opened.entry;
  if (e.Size != c.ask.size || e.Modified != c.ask.modified) {
    fileAnswer a;
    a.error = std::string(problemWord(ErrChanged));
    a.file = e;
    return sayFile(c.stream, a);
  }
  if (auto serr =
          sendFile(c.ctx, c.stream, opened.file, e, c.ask.offset, c.ask.sum, &c.pace, nullptr)) {
    return serr;
  }
  note(access, "sent", path, e.Size);
  return {};
}

// The upload's stream with a deadline for every read: a viewer that goes silent for idle
// makes the read fail with ErrDeadline.
class idleReader final : public base::Reader {
 public:
  idleReader(quic::Stream& s, base::Duration idle) : s_(s), idle_(idle) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    (void)s_.SetReadDeadline(base::SteadyClock::now() + idle_);
    auto r = s_.Read(buf);
    if (r.err && base::Is(r.err, base::ErrDeadline)) stalled = true;
    return r;
  }
  bool stalled = false;

 private:
  quic::Stream& s_;
  base::Duration idle_;
};

base::Error put(const FileAccess& access, const streamCall& c) {
  Entry announced;
  announced.Size = c.ask.size;
  announced.Modified = c.ask.modified;
  announced.Program = c.ask.program;
  // A file that fits one chunk and has no part yet waits in memory and is written once whole.
  auto begun = beginPart(c.ctx, c.ask.path, c.ask.rel, c.ask.mode, announced, nullptr, true);
  if (begun.err) return answerProblem(c.stream, begun.err, begun.found);
  partFile& part = *begun.part;
  fileAnswer held;
  if (part.size() > 0) {
    held.offset = part.size();
    held.sum = part.sum();
  }
  // A viewer that waits for the resume point has sent nothing behind its request. Bytes that
  // are there already are a file sent whole from its start without waiting: then the resume
  // point goes out together with the closing answer, in one write instead of two.
  bool early = c.ask.size <= int64_t(chunkBytes) && c.stream.Unread() > 0;
  if (!early) {
    if (auto err = sayFile(c.stream, held)) return err;
  }
  auto answer = [&](const fileAnswer& last) {
    if (!early) return sayFile(c.stream, last);
    gathering both;
    if (auto err = sayFile(both, held)) return err;
    if (auto err = sayFile(both, last)) return err;
    return c.stream.Write(both.bytes).err;
  };
  idleReader idle(c.stream, access.PutIdle);
  // A small file's answers and bytes arrive together and come out of one read; a large
  // file is read from the stream directly.
  readAhead ahead(idle);
  base::Reader& in = c.ask.size <= int64_t(chunkBytes) ? static_cast<base::Reader&>(ahead) : idle;
  if (auto [file, rerr] = part.receive(c.ctx, in, nullptr); rerr) {
    base::Error problem = streamProblem(rerr);
    // The viewer cancelled while the session goes on, or stopped sending: the bytes are not
    // wanted any more.
    if (idle.stalled) {
      problem = ErrFailed;
      part.drop();
    } else if (base::Is(problem, base::ErrCanceled) && !c.ctx.IsDone()) {
      part.drop();
    }
    part.close();
    return problem;
  }
  auto [final, ferr] = part.finish();
  if (ferr) {
    fileAnswer failed;
    failed.error = std::string(problemWord(fileProblem(ferr)));
    return answer(failed);
  }
  auto [folder, perr] = folderPath(c.ask.path);
  note(access, "received", joinClean(perr ? c.ask.path : folder, {final}), announced.Size);
  fileAnswer done;
  done.path = final;
  return answer(done);
}

}  // namespace

base::Error serveFiles(const FileAccess& access, const streamCall& c) {
  const std::string& op = c.ask.op;
  LocalFiles local;
  if (op == "places") {
    fileAnswer a;
    a.places = localPlaces();
    return sayFile(c.stream, a);
  }
  if (op == "list") return list(c);
  if (op == "tree") return tree(c);
  if (op == "get") return get(access, c);
  if (op == "put") return put(access, c);
  if (op == "remove" || op == "rename") {
    base::Error err = op == "remove" ? local.Remove(c.ctx, c.ask.path)
                                     : local.Rename(c.ctx, c.ask.path, c.ask.name);
    if (err) return answerProblem(c.stream, err);
    // The note names the item acted on: the cleaned path, never the text as received.
    note(access, op == "remove" ? "removed" : "renamed", itemPath(c.ask.path).value);
    return sayFile(c.stream, fileAnswer{});
  }
  if (op == "folder") {
    if (!c.ask.rel.empty()) {
      if (auto err = makeFolders(c.ask.path, c.ask.rel)) return answerProblem(c.stream, err);
      return sayFile(c.stream, fileAnswer{});
    }
    if (auto err = local.MakeFolder(c.ctx, c.ask.path, c.ask.name)) {
      return answerProblem(c.stream, err);
    }
    note(access, "created", joinClean(c.ask.path, {c.ask.name}));
    return sayFile(c.stream, fileAnswer{});
  }
  fileAnswer a;
  a.error = std::string(problemWord(ErrFailed));
  return sayFile(c.stream, a);
}

}  // namespace attended
