// Copy jobs: Download and Upload list every selected item, plan a flat list of items and run
// them on up to six workers with conflict questions, throttled progress and an early stop on
// the problems that make going on pointless.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "agent/attended/extras/files.h"
#include "agent/attended/extras/transfer.h"
#include "quic/quic.h"

namespace attended {
namespace {

inline constexpr int copyWorkers = 6;
// Files up to this size run on every lane of the workers, so that each worker has several
// small files under way: what they cost is mostly round trips and the flush to disk, not
// bytes. A larger file takes a worker's place.
inline constexpr int64_t laneFileSize = 256 * 1024;
// A download's small file is answered as soon as the host has read it, and its flush waits for
// the placer rather than the lane: eight lanes a worker keep the host's side busy through the
// round trips, with 48 streams well below the 65 a host admits at once.
inline constexpr int lanesPerWorker = 8;
// An upload's small file waits on the host for a round trip and the host's flush before it is
// answered, and the host flushes the files that arrive together in one round: more of them
// under way keep the lanes busy through those waits and make the rounds larger. Six workers
// of ten lanes stay below the 65 streams a host admits at once, leaving room for the
// session's other services.
inline constexpr int uploadLanesPerWorker = 10;
inline constexpr size_t flushThreads = 16;  // flushes of a batch of received files at once
inline constexpr int changedTries = 3;
// An upload up to one chunk is sent without waiting for the host's resume point.
inline constexpr int64_t eagerPutSize = int64_t(chunkBytes);
inline constexpr auto reportEvery = std::chrono::milliseconds(100);
inline constexpr auto paceWindow = std::chrono::seconds(4);
inline constexpr auto paceWarmUp = std::chrono::milliseconds(500);

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "/") + n;
  return out;
}

bool stopsJob(const base::Error& err) {
  return base::Is(err, ErrSessionEnded) || base::Is(err, ErrFilesOff) || base::Is(err, ErrNoSpace);
}

// The failure of a listing step: nothing is copied.
base::Result<CopyProgress> listingFailed(std::string name, base::Error err) {
  CopyProgress p;
  p.Failed.push_back({std::move(name), err});
  return {std::move(p), err};
}

// Received files waiting to be placed, at most: each holds its folder and its part open, and
// as many again may be in the batch being flushed; a sixteenth of the descriptor limit.
size_t placeDepth() {
  rlimit r{};
  size_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) soft = r.rlim_cur;
  return std::clamp<size_t>(soft / 16, 16, 256);
}

// A job's received files on their way into place, in three stages on a thread each, so that
// the making of the next files and the naming of the last batch run while a batch is flushed. The
// small ones come as bytes in memory, whose parts the first stage makes (one thread making files,
// while the workers only look names up; without a name where the file system allows, so that the
// folder changes only at placing). The second flushes the made files in batches: a batch is
// every file made while the batch before was flushed, flushed all at once on a few threads so
// that the flushes share the file system's journal commits. Only then are the files of the
// batch named (renamed or linked) in place, each one only if its own flush succeeded, so a
// failure is that file's alone and no file gets its name before its bytes are on disk.
class placer {
 public:
  struct step {
    partFile* part;  // for the batch's shared flush; may be null
    std::function<base::Error()> flush;
    std::function<void(const base::Error& flushed)> place;
  };
  explicit placer(size_t depth) : depth_(depth) {}
  placer(const placer&) = delete;
  placer& operator=(const placer&) = delete;
  ~placer() { finish(); }

  // Waits while depth files are waiting or being made.
  void add(step s) {
    std::unique_lock<std::mutex> l(mu_);
    if (!maker_.joinable()) {
      maker_ = std::thread([this] { make(); });
      flusher_ = std::thread([this] { flush(); });
      namer_ = std::thread([this] { name(); });
    }
    room_.wait(l, [&] {
      return waiting_.size() + making_ + made_.size() + flushedSteps_.size() < depth_;
    });
    waiting_.push_back(std::move(s));
    ready_.notify_all();
  }
  // Returns once every file added is placed (or failed).
  void finish() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      ready_.notify_all();
    }
    if (maker_.joinable()) maker_.join();
    if (flusher_.joinable()) flusher_.join();
    if (namer_.joinable()) namer_.join();
    {
      std::lock_guard<std::mutex> l(helpMu_);
      helpClosed_ = true;
      helpCv_.notify_all();
    }
    for (auto& h : helpers_) h.join();
    helpers_.clear();
  }

 private:
  struct madeStep {
    step s;
    base::Error err;  // of the making (or the flush): the file failed before its naming
  };

  // The first stage. The parts of the files held in memory are made here, one after another on
  // this thread, rather than by the workers at once, which would each wait for the folder (or,
  // unnamed, for the file system's inode allocation). A part that cannot be made fails its file
  // alone.
  void make() {
    for (;;) {
      std::vector<step> batch;
      {
        std::unique_lock<std::mutex> l(mu_);
        ready_.wait(l, [&] { return !waiting_.empty() || closed_; });
        if (waiting_.empty()) {
          madeClosed_ = true;
          madeCv_.notify_all();
          return;
        }
        batch.swap(waiting_);
        making_ = batch.size();
      }
      std::vector<madeStep> out;
      out.reserve(batch.size());
      for (auto& st : batch) {
        base::Error err = st.part ? st.part->make() : base::Error();
        out.push_back({std::move(st), std::move(err)});
      }
      std::lock_guard<std::mutex> l(mu_);
      making_ = 0;
      for (auto& m : out) made_.push_back(std::move(m));
      madeCv_.notify_all();
    }
  }

  // The second stage: the flushes and the placing of the files made.
  void flush() {
    for (;;) {
      std::vector<madeStep> batch;
      {
        std::unique_lock<std::mutex> l(mu_);
        madeCv_.wait(l, [&] { return !made_.empty() || madeClosed_; });
        if (made_.empty()) {
          flushClosed_ = true;
          flushedCv_.notify_all();
          return;
        }
        batch.swap(made_);
        room_.notify_all();
      }
      std::vector<partFile*> parts;
      size_t toFlush = 0;
      for (const auto& m : batch) {
        if (m.err) continue;
        toFlush++;
        if (m.s.part) parts.push_back(m.s.part);
      }
      // One flush of the file system for the batch where it can; what that leaves (few
      // files, another file system) is flushed file by file, several at once.
      size_t own = toFlush - flushShared(parts);
      std::atomic<size_t> next{0};
      std::function<void()> take = [&] {
        for (size_t i; (i = next++) < batch.size();) {
          if (!batch[i].err) batch[i].err = batch[i].s.flush();
        }
      };
      size_t help = own > 0 ? std::min(own, flushThreads) - 1 : 0;
      {
        std::lock_guard<std::mutex> l(helpMu_);
        while (helpers_.size() < help) helpers_.emplace_back([this] { helper(); });
        job_ = &take;
        wanted_ = help;
        helpCv_.notify_all();
      }
      take();
      {
        std::unique_lock<std::mutex> l(helpMu_);
        wanted_ = 0;  // every flush is taken: a helper not started yet stays out
        helpCv_.wait(l, [&] { return running_ == 0; });
        job_ = nullptr;
      }
      checkFolders(parts);
      std::lock_guard<std::mutex> l(mu_);
      for (auto& m : batch) flushedSteps_.push_back(std::move(m));
      flushedCv_.notify_all();
    }
  }

  // The third stage: the flushed files named in place (or failed), while the next batch is
  // flushed.
  void name() {
    for (;;) {
      std::vector<madeStep> batch;
      {
        std::unique_lock<std::mutex> l(mu_);
        flushedCv_.wait(l, [&] { return !flushedSteps_.empty() || flushClosed_; });
        if (flushedSteps_.empty()) return;
        batch.swap(flushedSteps_);
        room_.notify_all();
      }
      for (auto& m : batch) m.s.place(m.err);
    }
  }
  void helper() {
    std::unique_lock<std::mutex> l(helpMu_);
    for (;;) {
      helpCv_.wait(l, [&] { return wanted_ > 0 || helpClosed_; });
      if (helpClosed_) return;
      wanted_--;
      running_++;
      std::function<void()>* job = job_;
      l.unlock();
      (*job)();
      l.lock();
      if (--running_ == 0) helpCv_.notify_all();
    }
  }

  size_t depth_;
  std::mutex mu_;
  std::condition_variable ready_, room_, madeCv_, flushedCv_;
  std::vector<step> waiting_;           // added, to be made
  size_t making_ = 0;                   // being made
  std::vector<madeStep> made_;          // made, to be flushed
  std::vector<madeStep> flushedSteps_;  // flushed (the error: of making or flushing), to be named
  bool closed_ = false;                 // no more files come
  bool madeClosed_ = false;             // every file is made
  bool flushClosed_ = false;            // every file is flushed
  std::thread maker_, flusher_, namer_;
  // The helpers that flush a batch beside the flushing thread.
  std::mutex helpMu_;
  std::condition_variable helpCv_;
  std::vector<std::thread> helpers_;
  std::function<void()>* job_ = nullptr;
  size_t wanted_ = 0, running_ = 0;
  bool helpClosed_ = false;
};

}  // namespace

std::vector<copyItem> plan(const std::string& source, const Entry& top,
                           std::vector<Entry> entries) {
  std::vector<copyItem> out;
  if (!top.Dir) {
    out.push_back({source, {}, {top.Name}, top});
    return out;
  }
  // The folders that hold something, by their joined paths: each one once, though every
  // entry in it names it (entries of one folder come one after another).
  std::unordered_set<std::string> parents;
  std::string key, last;
  for (const auto& e : entries) {
    key.clear();
    for (size_t i = 0; i + 1 < e.Path.size(); i++) {
      if (i > 0) key += '/';
      key += e.Path[i];
    }
    if (key.empty() || key == last) continue;
    parents.insert(key);
    last = key;
  }
  out.reserve(entries.size() + 1);
  if (entries.empty()) out.push_back({source, {}, {top.Name}, top});
  for (auto& e : entries) {
    if (e.Dir && parents.count(joined(e.Path))) continue;
    std::vector<std::string> target;
    target.reserve(e.Path.size() + 1);
    target.push_back(top.Name);
    target.insert(target.end(), e.Path.begin(), e.Path.end());
    std::vector<std::string> inside = e.Path;
    out.push_back({source, std::move(inside), std::move(target), std::move(e)});
  }
  return out;
}

std::pair<double, base::Duration> CopyPace::Add(const CopyProgress& p, base::TimePoint now) {
  while (points_.size() >= 2 && now - points_[1].at >= paceWindow) points_.erase(points_.begin());
  points_.push_back({now, p.Bytes});
  auto elapsed = now - points_.front().at;
  if (elapsed < paceWarmUp || p.Bytes <= points_.front().bytes) return {0, {}};
  double seconds = std::chrono::duration<double>(elapsed).count();
  double speed = double(p.Bytes - points_.front().bytes) / seconds;
  double left = double(std::max<int64_t>(p.AllBytes - p.Bytes, 0)) / speed;
  return {speed, std::chrono::nanoseconds(int64_t(left * 1e9))};
}

base::Result<CopyProgress> Files::copy(const base::Context& ctx, std::vector<copyItem> items,
                                       const CopyOptions& options, int laneCount,
                                       const jobFunc& job) {
  auto [jctx, stop] = base::WithCancelCause(ctx);
  CopyProgress progress;
  progress.AllFiles = int(items.size());
  for (const auto& it : items) progress.AllBytes += it.info.Size;
  std::mutex progressMu, questionMu;
  std::optional<Existing> forAll;

  auto send = [&](bool forced) {
    if (!options.Progress) return;
    auto now = base::SteadyClock::now();
    if (!forced && now - progress.updated < reportEvery) return;
    progress.updated = now;
    options.Progress(progress);
  };
  if (options.Progress) {
    std::lock_guard<std::mutex> l(progressMu);
    send(true);
  }

  auto ask = [&](const Entry& there, const Entry& incoming) -> Existing {
    std::lock_guard<std::mutex> l(questionMu);
    if (forAll && !(*forAll == "replace" && there.Dir)) return *forAll;
    if (!options.Exists) return "both";
    if (jctx.IsDone()) return "skip";
    auto [answer, all] = options.Exists(jctx, there, incoming);
    if (answer.empty() || (answer == "replace" && there.Dir)) answer = "skip";
    if (all) forAll = answer;
    return answer;
  };

  // The end of an item: counted and reported (with the progress lock held).
  auto account = [&](const copyItem& item, const std::string& name, int64_t moved,
                     const Existing& mode, const base::Error& err) {
    progress.Name = name;
    if (mode == "skip") {
      progress.Skipped++;
      progress.Bytes -= moved;
      progress.AllBytes -= item.info.Size;
    } else if (!err) {
      progress.Files++;
      progress.Bytes += item.info.Size - moved;
    } else if (jctx.IsDone()) {
      return;  // cut off by a stop: neither counted nor reported
    } else {
      progress.Bytes -= moved;
      progress.AllBytes -= item.info.Size;
      progress.Failed.push_back({name, err});
      if (stopsJob(err)) stop(err);
    }
    send(true);
  };

  auto work = [&](const copyItem& item, placer& pl) {
    std::string name = joined(item.target);
    auto moved = std::make_shared<int64_t>(0);
    auto report = [&, moved](int64_t n) {
      std::lock_guard<std::mutex> l(progressMu);
      *moved += n;
      progress.Bytes += n;
      progress.Name = name;
      send(false);
    };
    Existing mode;
    laterFunc later;
    auto [found, err] = job(jctx, mode, report, item, &later);
    while (base::Is(err, ErrExists) && found && mode.empty()) {
      mode = ask(*found, item.info);
      if (mode == "skip") break;
      later = {};
      auto again = job(jctx, mode, report, item, &later);
      found = std::move(again.value);
      err = std::move(again.err);
    }
    if (!err && later && mode != "skip") {
      pl.add({later.part, std::move(later.flush),
              [&, item, name, moved, mode, place = std::move(later.place)](const base::Error& f) {
                base::Error perr = place(f);
                std::lock_guard<std::mutex> l(progressMu);
                account(item, name, *moved, mode, perr);
              }});
      return;
    }
    std::lock_guard<std::mutex> l(progressMu);
    account(item, name, *moved, mode, err);
  };

  if (!items.empty()) {
    placer pl(placeDepth());
    // Each thread takes the next item itself, so that no item passes from thread to thread
    // on its way. Small files and folders go on every thread, the worker's lanes; a large
    // file takes one of the workers' places, as many as there are workers, and waits for one
    // when they are all taken.
    std::mutex takeMu;
    std::condition_variable workerFree;
    size_t next = 0;
    int large = 0;
    auto run = [&] {
      for (;;) {
        const copyItem* item;
        {
          std::lock_guard<std::mutex> l(takeMu);
          if (next == items.size() || jctx.IsDone()) return;
          item = &items[next++];
        }
        bool big = !item->info.Dir && item->info.Size > laneFileSize;
        if (big) {
          std::unique_lock<std::mutex> l(takeMu);
          workerFree.wait(l, [&] { return large < copyWorkers; });
          large++;
        }
        if (!big || !jctx.IsDone()) work(*item, pl);
        if (big) {
          {
            std::lock_guard<std::mutex> l(takeMu);
            large--;
          }
          workerFree.notify_one();
        }
      }
    };
    std::vector<std::thread> threads;
    size_t n = std::min(items.size(), size_t(copyWorkers) * size_t(std::max(laneCount, 1)));
    for (size_t i = 0; i < n; i++) threads.emplace_back(run);
    for (auto& t : threads) t.join();
    pl.finish();
  }
  base::Error result;
  if (p_.live.IsDone() || !p_.conn || p_.conn->Context().IsDone()) {
    result = ErrSessionEnded;
  } else if (jctx.IsDone()) {
    result = jctx.Cause();
  }
  stop(base::Error());
  return {std::move(progress), result};
}

base::Result<std::optional<Entry>> Files::get(const base::Context& ctx, const std::string& into,
                                              const Existing& mode,
                                              const std::function<void(int64_t)>& report,
                                              const copyItem& item, targetFolders& folders,
                                              laterFunc* later) {
  Entry want = item.info;
  for (int attempt = 1;; attempt++) {
    auto begun = beginPart(ctx, into, item.target, mode, want, &folders);
    if (begun.err) return {begun.found, begun.err};
    partFile& part = *begun.part;
    fileAsk ask{.op = "get",
                .path = item.source,
                .rel = item.inside,
                .size = want.Size,
                .modified = want.Modified};
    if (part.size() > 0) {
      ask.offset = part.size();
      ask.sum = part.sum();
    }
    std::optional<Entry> changed;
    base::Bytes request;
    base::Error err = p_.call(
        ctx, ask,
        [&](const base::Context& rctx, quic::Stream& s) {
          // The request is all the host gets: its end goes with it, in one write and so in one
          // packet, so that the host finds the stream read to its end once it has answered
          // and need not ask to stop the sending.
          if (auto werr = s.WriteClose(request).err) return werr;
          readAhead in(s);
          auto [file, rerr] = part.receive(rctx, in, report);
          if (base::Is(rerr, ErrChanged) && file) changed = file;
          return rerr;
        },
        &request);
    if (!err) {
      // Every byte is in and checked: the flush and the rename can wait for the job's
      // placer. The part keeps its lock until then.
      std::shared_ptr<partFile> held(std::move(begun.part));
      later->part = held.get();
      later->flush = [held] { return held->flush(); };
      later->place = [held](const base::Error& flushed) {
        base::Error err = flushed;
        if (!err) err = held->place().err;
        if (err) held->drop();
        held->close();
        return err;
      };
      return {std::nullopt, {}};
    }
    if (base::Is(err, base::ErrCanceled) || changed) part.drop();
    part.close();
    if (!changed || attempt >= changedTries) return {std::nullopt, err};
    want.Size = changed->Size;
    want.Modified = changed->Modified;
    want.Program = changed->Program;
  }
}

base::Result<std::optional<Entry>> Files::put(const base::Context& ctx, const std::string& into,
                                              const Existing& mode,
                                              const std::function<void(int64_t)>& report,
                                              const copyItem& item) {
  std::string local = item.source;
  for (const auto& n : item.inside) local += "/" + n;
  auto [opened, oerr] = openFile(local);
  if (oerr) return {std::nullopt, oerr};
  const Entry& e = opened.entry;
  fileAsk ask{.op = "put",
              .path = into,
              .rel = item.target,
              .mode = mode,
              .size = e.Size,
              .modified = e.Modified,
              .program = e.Program};
  std::optional<Entry> found;
  base::Bytes request;
  auto exchange = [&](const base::Context& rctx, quic::Stream& s) -> base::Error {
    // The host's answers come through a buffer: the first and the closing answer of a small
    // file arrive together and come out of one read.
    readAhead in(s);
    if (e.Size > eagerPutSize) {
      if (auto werr = s.Write(request).err) return werr;
      auto [first, ferr] = hearAnswer(in);
      if (ferr) {
        found = first.found;
        return ferr;
      }
      if (auto serr =
              sendFile(rctx, s, opened.file, e, first.offset, first.sum, p_.pace.get(), report)) {
        return serr;
      }
      // Everything is sent: the end goes with it, so that the host finds the stream read to
      // its end once it has answered and need not ask to stop the sending.
      (void)s.Close();
      return hearAnswer(in).err;
    }
    // A small file goes whole right behind the request, from its start, without waiting for
    // the host's first answer: a part the host holds is no saving at this size, and the host
    // empties it when the file comes from offset 0. The first answer is read all the same; a
    // refusal means what it always means, and the bytes sent meanwhile go with the stream.
    // The request, the file and the end of the sending leave in one write. A file that could
    // not be read leaves the request alone, which is answered as it always is.
    gathering out;
    out.bytes = std::move(request);
    base::Error serr = sendFile(rctx, out, opened.file, e, 0, {}, p_.pace.get(), nullptr);
    if (rctx.IsDone()) return serr ? serr : rctx.Err();
    if (auto werr = serr ? s.Write(out.bytes).err : s.WriteClose(out.bytes).err) {
      return serr ? serr : werr;
    }
    auto [first, ferr] = hearAnswer(in);
    if (ferr) {
      found = first.found;
      return ferr;
    }
    if (serr) return serr;
    if (report && e.Size > 0) report(e.Size);
    return hearAnswer(in).err;
  };
  base::Error err = p_.call(ctx, ask, exchange, &request);
  return {err ? found : std::nullopt, err};
}

base::Result<CopyProgress> Files::Download(const base::Context& ctx,
                                           const std::vector<std::string>& paths,
                                           const std::string& into, const CopyOptions& options) {
  std::vector<copyItem> items;
  for (const auto& path : paths) {
    Entry top;
    std::vector<Entry> entries;
    if (auto err = tree(ctx, path, top, entries)) return listingFailed(path, err);
    auto planned = plan(path, top, std::move(entries));
    items.insert(items.end(), std::make_move_iterator(planned.begin()),
                 std::make_move_iterator(planned.end()));
  }
  targetFolders folders;
  return copy(ctx, std::move(items), options, lanesPerWorker,
              [&](const base::Context& jctx, const Existing& mode,
                  const std::function<void(int64_t)>& report, const copyItem& item,
                  laterFunc* later) -> base::Result<std::optional<Entry>> {
                if (item.info.Dir) return {std::nullopt, makeFolders(into, item.target)};
                return get(jctx, into, mode, report, item, folders, later);
              });
}

base::Result<CopyProgress> Files::Upload(const base::Context& ctx,
                                         const std::vector<std::string>& paths,
                                         const std::string& into, const CopyOptions& options) {
  std::vector<copyItem> items;
  for (const auto& path : paths) {
    auto [item, ierr] = itemPath(path);
    if (ierr) return listingFailed(folderPath(path).value, fileProblem(ierr));
    auto [top, terr] = topEntry(item);
    if (terr) return listingFailed(item, fileProblem(terr));
    std::vector<Entry> entries;
    if (top.Dir) {
      auto werr = walk(ctx, item, [&](const Entry& e) {
        entries.push_back(e);
        return base::Error();
      });
      if (werr) return listingFailed(item, fileProblem(werr));
    }
    auto planned = plan(item, top, std::move(entries));
    items.insert(items.end(), std::make_move_iterator(planned.begin()),
                 std::make_move_iterator(planned.end()));
  }
  return copy(ctx, std::move(items), options, uploadLanesPerWorker,
              [&](const base::Context& jctx, const Existing& mode,
                  const std::function<void(int64_t)>& report, const copyItem& item,
                  laterFunc*) -> base::Result<std::optional<Entry>> {
                if (item.info.Dir) {
                  return {
                      std::nullopt,
                      p_.call(jctx, {.op = "folder", .path = into, .rel = item.target}, simple)};
                }
                return put(jctx, into, mode, report, item);
              });
}

}  // namespace attended
