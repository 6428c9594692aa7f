#include "agent/attended/extras/transfer.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/attended/extras/store.h"
#include "base/bytes.h"

namespace attended {
namespace {

int64_t millisOf(const base::fs::FileInfo& fi) { return fi.mtime_ns / 1000000; }

bool sameDigest(const base::Sha256Digest& d, const base::Bytes& b) {
  return b.size() == d.size() && std::equal(d.begin(), d.end(), b.begin());
}

// Reads up to limit bytes (all when limit < 0) of the file from its position into the digest;
// the number read. A short read is the caller's to judge.
base::Result<int64_t> hashPrefix(const base::Context& ctx, base::fs::File& f, int64_t limit,
                                 base::Sha256Hasher& sum) {
  hashing h(ctx, sum);
  base::Bytes buf(chunkBytes);
  int64_t got = 0;
  while (limit < 0 || got < limit) {
    size_t want = limit < 0 ? buf.size() : size_t(std::min<int64_t>(limit - got, buf.size()));
    auto [n, err] = f.Read(base::MutableByteView(buf.data(), want));
    if (n > 0) {
      if (auto werr = h.Write(base::ByteView(buf.data(), n)).err) return {got, werr};
      got += int64_t(n);
    }
    if (err) {
      if (base::Is(err, base::ErrEOF)) break;
      return {got, err};
    }
  }
  return got;
}

std::mutex flushHookMu;
std::function<base::Error(const std::string&)>& flushHookSlot() {
  static std::function<base::Error(const std::string&)> h;
  return h;
}

base::Error flushHook(const std::string& target) {
  std::function<base::Error(const std::string&)> h;
  {
    std::lock_guard<std::mutex> l(flushHookMu);
    h = flushHookSlot();
  }
  return h ? h(target) : base::Error();
}

// The rounds of flushTogether, one for the process. Each round has its own condition, so that
// the end of one wakes only the flushes of that round.
struct flushRound {
  std::condition_variable cv;
  std::vector<partFile*> parts;
  bool formed = false;  // its parts are chosen: later flushes go into the next round
  bool shared = false;  // its shared flush is done
};

struct flushRounds {
  std::mutex mu;
  std::shared_ptr<flushRound> next;  // the round the flushes that come now join
  bool busy = false;                 // a round is under way
  // Of its parts, those the shared flush did not cover whose own flush is not done yet.
  size_t left = 0;
};

flushRounds& rounds() {
  static flushRounds r;
  return r;
}

// File systems on which syncfs writes and waits for every dirty file and its metadata and
// tells of a failure: the local disk file systems. A network or FUSE file system may take
// syncfs as a hint or not at all, so its files are flushed one by one.
bool shareableFs(const struct statfs& fs) {
  switch (fs.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Hashes the chunks of a large file on a thread of its own, in the order they are added, while
// the caller reads and sends (or receives and writes) the next ones: SHA-256 costs about as
// much as the rest of a chunk's way, so on the same thread it would halve a large file's pace.
// The caller fills the buffer next gives it and hands it over with add; a buffer comes back
// once its bytes are in the digest.
inline constexpr int64_t hashAheadFrom = 1 << 20;  // bytes to come from which it pays
// A large file moves in pieces of this size: a quarter of the reads, writes, stream calls and
// hand-offs to the hashing thread of pieces of one chunk. The sender keeps to single chunks
// while the pacer's rate is low (wideChunkRate), so that what it puts on the path at once stays
// small beside the other streams'.
inline constexpr size_t aheadChunkBytes = 4 * chunkBytes;
inline constexpr double wideChunkRate = 64 << 20;  // bytes per second
class hashAhead {
 public:
  explicit hashAhead(base::Sha256Hasher& sum) : sum_(sum) {
    for (auto& b : bufs_) b.resize(aheadChunkBytes);
    thread_ = std::thread([this] { run(); });
  }
  hashAhead(const hashAhead&) = delete;
  hashAhead& operator=(const hashAhead&) = delete;
  // Every chunk added is in the digest when this returns.
  ~hashAhead() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  base::MutableByteView next() {
    std::unique_lock<std::mutex> l(mu_);
    room_.wait(l, [&] { return added_ - hashed_ < slots; });
    return base::MutableByteView(bufs_[added_ % slots].data(), aheadChunkBytes);
  }
  // The first n bytes of the buffer next gave are the file's next bytes.
  void add(size_t n) {
    {
      std::lock_guard<std::mutex> l(mu_);
      sizes_[added_ % slots] = n;
      added_++;
    }
    work_.notify_one();
  }

 private:
  static constexpr size_t slots = 8;
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      work_.wait(l, [&] { return stop_ || hashed_ < added_; });
      if (hashed_ == added_) return;  // stopped, and nothing is left
      size_t i = hashed_ % slots, n = sizes_[i];
      l.unlock();
      sum_.Update(base::ByteView(bufs_[i].data(), n));
      l.lock();
      hashed_++;
      room_.notify_one();
    }
  }
  base::Sha256Hasher& sum_;
  std::array<base::Bytes, slots> bufs_;
  std::array<size_t, slots> sizes_{};
  std::mutex mu_;
  std::condition_variable room_, work_;
  uint64_t added_ = 0, hashed_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Starts the disk's writeback of a large part on a thread of its own. The thread that calls
// sync_file_range does the file system's share of the writeback itself (mapping the blocks,
// building the requests), which on the receiving thread cost as much as the receiving: the
// stream waited meanwhile. The receiver says how far the part is written; this thread starts
// the writeback of what is new, in one call however many steps came meanwhile. What was said
// before the end is started before the destructor returns, so that the flush before placing
// finds it under way.
class writebackAhead {
 public:
  writebackAhead(int fd, int64_t from) : fd_(fd), started_(from), wanted_(from) {
    thread_ = std::thread([this] { run(); });
  }
  writebackAhead(const writebackAhead&) = delete;
  writebackAhead& operator=(const writebackAhead&) = delete;
  ~writebackAhead() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  // The bytes before end are written to the file.
  void upTo(int64_t end) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (end <= wanted_) return;
      wanted_ = end;
    }
    work_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      work_.wait(l, [&] { return stop_ || wanted_ > started_; });
      if (wanted_ <= started_) return;  // stopped, and nothing is left
      int64_t from = started_, to = wanted_;
      l.unlock();
      (void)::sync_file_range(fd_, from, to - from, SYNC_FILE_RANGE_WRITE);
      l.lock();
      started_ = to;
    }
  }
  int fd_;
  std::mutex mu_;
  std::condition_variable work_;
  int64_t started_, wanted_;
  bool stop_ = false;
  std::thread thread_;
};

// The buffers a file's chunks pass through, and their digest: one kept buffer hashed in place,
// or for a large file the slots of a hashAhead that hashes beside the caller.
class chunkBuffers {
 public:
  chunkBuffers(int64_t left, base::Sha256Hasher& sum) : sum_(sum) {
    if (left >= hashAheadFrom) {
      hash_.emplace(sum);
    } else {
      one_.resize(size_t(std::clamp<int64_t>(left, 1, chunkBytes)));  // a small file's own size
    }
  }
  base::MutableByteView next() {
    return hash_ ? hash_->next() : base::MutableByteView(one_.data(), one_.size());
  }
  // The first n bytes of the buffer next gave are the file's next bytes.
  void add(base::ByteView got) {
    if (hash_) {
      hash_->add(got.size());
    } else {
      sum_.Update(got);
    }
  }

 private:
  base::Sha256Hasher& sum_;
  base::Bytes one_;
  std::optional<hashAhead> hash_;
};

// The sender's steps for a rest of the file that fits one chunk: the first answer, the bytes
// and the closing answer leave in one write, so that a small file crosses in one packet
// rather than three. The file is inspected after its bytes were read, as on the long way; a
// file that changed meanwhile leaves nothing on the stream.
base::Error sendWhole(const base::Context& ctx, base::Writer& w, base::fs::File& file,
                      const Entry& entry, const fileAnswer& first, int64_t left,
                      base::Sha256Hasher& digest, filePacer* pace, const progressFunc& progress) {
  gathering out;
  if (auto err = sayFile(out, first)) return err;
  size_t head = out.bytes.size();
  out.bytes.resize(head + size_t(left));
  for (int64_t got = 0; got < left;) {
    auto [n, err] =
        file.Read(base::MutableByteView(out.bytes.data() + head + got, size_t(left - got)));
    if (n > 0) {
      got += int64_t(n);
      continue;
    }
    if (base::Is(err, base::ErrEOF)) return ErrChanged;
    return fileProblem(err);
  }
  if (pace && left > 0) {
    if (auto perr = pace->wait(ctx, left)) return perr;
  }
  digest.Update(base::ByteView(out.bytes.data() + head, size_t(left)));
  auto [now, serr] = file.Stat();
  if (serr || int64_t(now.size) != entry.Size || millisOf(now) != entry.Modified) {
    return ErrChanged;
  }
  fileAnswer closing;
  auto d = digest.Finish();
  closing.sum.assign(d.begin(), d.end());
  if (auto err = sayFile(out, closing)) return err;
  if (auto werr = w.Write(out.bytes).err) return werr;
  if (progress) {
    if (first.offset > 0) progress(first.offset);
    if (left > 0) progress(left);
  }
  return {};
}

}  // namespace

size_t flushesWaitingForTesting() {
  flushRounds& r = rounds();
  std::lock_guard<std::mutex> l(r.mu);
  return r.next ? r.next->parts.size() : 0;
}

void setFlushHookForTesting(std::function<base::Error(const std::string& target)> hook) {
  std::lock_guard<std::mutex> l(flushHookMu);
  flushHookSlot() = std::move(hook);
}

base::Error flushTogether(partFile& part) {
  flushRounds& r = rounds();
  std::unique_lock<std::mutex> l(r.mu);
  if (!r.next) r.next = std::make_shared<flushRound>();
  std::shared_ptr<flushRound> mine = r.next;
  mine->parts.push_back(&part);
  while (!mine->shared) {
    if (!r.busy && !mine->formed) {
      // This flush starts its round: it does the round's shared flush.
      r.busy = true;
      mine->formed = true;
      r.next = nullptr;
      l.unlock();
      flushShared(mine->parts);
      l.lock();
      mine->shared = true;
      mine->cv.notify_all();
      r.left = 0;
      for (partFile* p : mine->parts) r.left += p->shared_ ? 0 : 1;
      if (r.left == 0) {
        r.busy = false;
        if (r.next) r.next->cv.notify_one();  // one of the next round starts it
      }
      break;
    }
    mine->cv.wait(l);
  }
  l.unlock();
  base::Error err = part.flush();
  if (part.shared_) return err;  // its round did not wait for it
  l.lock();
  if (--r.left == 0) {
    r.busy = false;
    if (r.next) r.next->cv.notify_one();  // one of the next round starts it
  }
  return err;
}

size_t flushShared(const std::vector<partFile*>& parts) {
  size_t covered = 0;
  // The parts by the device they lie on.
  std::vector<std::pair<dev_t, partFile*>> on;
  on.reserve(parts.size());
  for (partFile* p : parts) {
    // A part lies on the device of the folder it was made in.
    if (!p->shareable_ || p->shared_ || !p->file_.valid()) continue;
    on.emplace_back(p->inDev_, p);
  }
  std::stable_sort(on.begin(), on.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t from = 0, to; from < on.size(); from = to) {
    for (to = from + 1; to < on.size() && on[to].first == on[from].first;) to++;
    if (to - from < sharedFlushMin) continue;
    for (size_t i = from; i < to; i++) on[i].second->prepare();
    // syncfs writes every dirty file and the metadata and waits for them, and flushes the
    // disk's cache; a file system may write some of its metadata after that cache flush, so
    // an fsync (one more cache flush) follows. Both tell of a failure on the file system,
    // which then leaves every part to its own fsync, which tells whose it was.
    int fd = on[from].second->file_.fd();
    if (::syncfs(fd) != 0 || ::fsync(fd) != 0) continue;
    for (size_t i = from; i < to; i++) on[i].second->shared_ = true;
    covered += to - from;
  }
  return covered;
}

base::Result<size_t> readAhead::Read(base::MutableByteView out) {
  if (out.empty()) return size_t{0};
  if (at_ == end_) {
    if (out.size() >= size) return r_.Read(out);
    if (!buf_) buf_.reset(new uint8_t[size]);
    auto [n, err] = r_.Read(base::MutableByteView(buf_.get(), size));
    at_ = 0;
    end_ = n;
    if (n == 0) return {0, err};
    err_ = err;  // given out once the bytes before it are
  }
  size_t n = std::min(out.size(), end_ - at_);
  std::copy_n(buf_.get() + at_, n, out.data());
  at_ += n;
  if (at_ == end_ && err_) return {n, std::exchange(err_, {})};
  return n;
}

base::Result<size_t> hashing::Write(base::ByteView data) {
  if (ctx_.IsDone()) return ctx_.Err();
  sum_.Update(data);
  return data.size();
}

// ---- Sender ----

base::Result<openedFile> openFile(const std::string& path) {
  auto [item, perr] = itemPath(path);
  if (perr) return perr;
  if (auto [top, terr] = topEntry(item); terr) return terr;
  // O_NONBLOCK keeps a pipe put there meanwhile from blocking the open.
  auto [f, oerr] = base::fs::Open(item, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (oerr) return fileProblem(oerr);
  auto [fi, serr] = f.Stat();
  if (serr || !fi.is_regular()) return ErrNoAccess;
  int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(f.fd(), F_SETFL, flags & ~O_NONBLOCK);
  openedFile out;
  out.entry.Name = item.substr(item.find_last_of('/') + 1);
  out.entry.Size = int64_t(fi.size);
  out.entry.Modified = millisOf(fi);
  out.entry.Program = (fi.perm() & 0111) != 0;
  out.file = std::move(f);
  return out;
}

base::Error sendFile(const base::Context& ctx, base::Writer& w, base::fs::File& file,
                     const Entry& entry, int64_t offset, const base::Bytes& sum, filePacer* pace,
                     const progressFunc& progress) {
  base::Sha256Hasher digest;
  int64_t from = 0;
  if (offset >= 1 && entry.Size >= offset) {
    auto [n, err] = hashPrefix(ctx, file, offset, digest);
    if (!err && n < offset) err = base::ErrUnexpectedEOF;
    if (err) return fileProblem(err);
    if (sameDigest(digest.Sum(), sum)) {
      from = offset;
    } else {
      digest.Reset();
      if (auto serr = file.Seek(0, SEEK_SET).err) return fileProblem(serr);
    }
  }
  fileAnswer first;
  first.file = entry;
  first.offset = from;
  int64_t left = entry.Size - from;
  if (left <= int64_t(chunkBytes)) {
    return sendWhole(ctx, w, file, entry, first, left, digest, pace, progress);
  }
  if (auto err = sayFile(w, first)) return err;
  if (from > 0 && progress) progress(from);
  // The file is read from front to back: a larger readahead keeps the disk ahead of the
  // stream when the file is not in the page cache.
  (void)::posix_fadvise(file.fd(), from, 0, POSIX_FADV_SEQUENTIAL);
  {
    chunkBuffers chunks(left, digest);
    while (left > 0) {
      auto buf = chunks.next();
      size_t piece = pace && pace->rate() < wideChunkRate ? chunkBytes : buf.size();
      size_t want = size_t(std::min<int64_t>(left, int64_t(std::min(piece, buf.size()))));
      auto [n, err] = file.Read(base::MutableByteView(buf.data(), want));
      if (n > 0) {
        if (pace) {
          if (auto perr = pace->wait(ctx, int64_t(n))) return perr;
        }
        chunks.add(base::ByteView(buf.data(), n));
        if (auto werr = w.Write(base::ByteView(buf.data(), n)).err) return werr;
        if (progress) progress(int64_t(n));
        left -= int64_t(n);
        continue;
      }
      if (base::Is(err, base::ErrEOF)) return ErrChanged;
      return fileProblem(err);
    }
  }
  auto [now, serr] = file.Stat();
  if (serr || int64_t(now.size) != entry.Size || millisOf(now) != entry.Modified) {
    return ErrChanged;
  }
  fileAnswer closing;
  auto d = digest.Finish();
  closing.sum.assign(d.begin(), d.end());
  return sayFile(w, closing);
}

// ---- Receiver ----

std::string partName(const std::string& target, const Entry& announced) {
  base::Bytes in(target.begin(), target.end());
  uint8_t n[8];
  base::PutU64(n, uint64_t(announced.Size));
  in.insert(in.end(), n, n + 8);
  base::PutU64(n, uint64_t(announced.Modified));
  in.insert(in.end(), n, n + 8);
  auto d = base::Sha256(base::ByteView(in));
  return ".orvu-" + base::HexEncode(base::ByteView(d.data(), 8)) + ".part";
}

namespace {

// A folder below the target folder, opened for the parts and files that go into it.
struct openedFolder {
  std::shared_ptr<base::fs::Dir> dir;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The folder sub below root (root itself when sub is empty), made with the missing folders on
// the way when it is not there.
base::Result<openedFolder> openFolder(const std::shared_ptr<base::fs::Dir>& root,
                                      const std::string& sub) {
  openedFolder out;
  if (sub.empty()) {
    out.dir = root;
  } else {
    // Most files land in a folder that is there already: one look instead of a mkdir of every
    // folder on the way (each of which locks its parent folder against the other workers).
    auto [si, serr] = root->Stat(sub);
    if (serr || !si.is_dir()) {
      if (size_t slash = sub.find_last_of('/'); slash != std::string::npos) {
        if (auto err = root->MkdirAll(sub.substr(0, slash), 0755)) return err;
      }
      // Something else of that name (a link, a file) is refused by the opening below.
      base::Error err = root->Mkdir(sub, 0755);
      if (err && !base::Is(err, base::ErrExist)) return err;
    }
    auto [d, derr] = root->OpenDir(sub);
    if (derr) return derr;
    out.dir = std::make_shared<base::fs::Dir>(std::move(d));
  }
  struct stat st;
  if (::fstat(out.dir->fd(), &st) != 0) return base::Errno("stat", {out.dir->path()});
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return out;
}

}  // namespace

partBegun beginPart(const base::Context& ctx, const std::string& folder,
                    const std::vector<std::string>& components, const std::string& mode,
                    const Entry& announced, targetFolders* folders, bool holdSmall) {
  partBegun out;
  auto [parts, cerr] = cleanPath(components);
  if (cerr || announced.Size < 0) {
    out.err = ErrBadName;
    return out;
  }
  std::unique_ptr<partFile> p(new partFile());
  for (const auto& c : parts) p->name_ += (p->name_.empty() ? "" : "/") + c;
  if (parts.size() > 1) p->sub_ = p->name_.substr(0, p->name_.find_last_of('/'));
  p->leaf_ = parts.back();
  p->info_ = announced;
  p->mode_ = mode;
  auto fail = [&](base::Error err) {
    p->close();
    out.err = std::move(err);
    return std::move(out);
  };
  if (!folders) {
    auto [root, ferr] = folderPath(folder);
    if (ferr) return fail(ferr);
    auto [dir, derr] = base::fs::Dir::Open(root);
    if (derr) return fail(fileProblem(derr));
    p->root_ = std::make_shared<base::fs::Dir>(std::move(dir));
    auto [in, ierr] = openFolder(p->root_, p->sub_);
    if (ierr) return fail(fileProblem(ierr));
    p->in_ = in.dir;
    p->inDev_ = in.dev;
    p->inIno_ = in.ino;
  } else {
    std::lock_guard<std::mutex> l(folders->mu_);
    if (!folders->root_ || folders->rootPath_ != folder) {
      auto [root, ferr] = folderPath(folder);
      if (ferr) return fail(ferr);
      auto [dir, derr] = base::fs::Dir::Open(root);
      if (derr) return fail(fileProblem(derr));
      folders->root_ = std::make_shared<base::fs::Dir>(std::move(dir));
      folders->rootPath_ = folder;
      folders->folders_.clear();
    }
    p->root_ = folders->root_;
    auto it = folders->folders_.find(p->sub_);
    if (it == folders->folders_.end()) {
      auto [in, ierr] = openFolder(p->root_, p->sub_);
      if (ierr) return fail(fileProblem(ierr));
      if (folders->folders_.size() >= keptFolders) {
        auto oldest = folders->folders_.begin();
        for (auto f = oldest; f != folders->folders_.end(); ++f) {
          if (f->second.used < oldest->second.used) oldest = f;
        }
        folders->folders_.erase(oldest);
      }
      targetFolders::folder f;
      f.dir = in.dir;
      f.dev = in.dev;
      f.ino = in.ino;
      it = folders->folders_.emplace(p->sub_, std::move(f)).first;
    }
    targetFolders::folder& f = it->second;
    f.used = ++folders->uses_;
    p->in_ = f.dir;
    p->inDev_ = f.dev;
    p->inIno_ = f.ino;
  }
  if (mode != "both") {
    if (auto [fi, serr] = p->in_->Stat(p->leaf_); !serr) {
      Entry found;
      found.Name = p->leaf_;
      found.Dir = fi.is_dir();
      found.Size = int64_t(fi.size);
      found.Modified = millisOf(fi);
      found.Link = fi.is_symlink();
      if (mode != "replace" || fi.is_dir()) {
        out.found = found;
        return fail(ErrExists);
      }
    }
  }
  p->part_ = partName(p->leaf_, announced);
  // The names are looked up before the part is made: a lookup of a missing name runs beside
  // the other workers' lookups, while the making holds the folder to itself and should find
  // the name's absence known already instead of searching the folder meanwhile.
  auto [partInfo, partErr] = p->in_->Stat(p->part_);
  if (!partErr && !partInfo.is_regular()) return fail(ErrNoAccess);
  if ((folders || holdSmall) && announced.Size <= int64_t(chunkBytes) &&
      partErr.Errno() == ENOENT) {
    // Nothing to resume: the bytes wait in memory, and the placer makes the part (or finish
    // its unnamed file).
    if (struct statfs fs; ::fstatfs(p->in_->fd(), &fs) == 0) {
      auto room = int64_t(fs.f_bavail) * int64_t(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
      if (announced.Size > room) return fail(ErrNoSpace);
      p->shareable_ = shareableFs(fs);
    }
    p->holding_ = true;
    p->bytes_.reserve(size_t(announced.Size));
    out.part = std::move(p);
    return out;
  }
  // Most parts are new: made here, with nothing to read back. One that is there already (a
  // transfer that broke off) is resumed when it is a regular file.
  auto made = p->in_->OpenFile(p->part_, O_RDWR | O_CREAT | O_EXCL, 0600);
  bool fresh = !made.err;
  if (made.err && (made.err.Errno() == EEXIST || base::Is(made.err, base::fs::ErrEscapes))) {
    if (auto [fi, serr] = p->in_->Stat(p->part_); !serr && !fi.is_regular()) {
      return fail(ErrNoAccess);
    }
    made = p->in_->OpenFile(p->part_, O_RDWR | O_CREAT, 0600);
  }
  if (made.err) return fail(fileProblem(made.err));
  base::fs::File file = std::move(made.value);
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) < 0) {
    // Another transfer is writing this part: leave it alone.
    (void)file.Close();
    return fail(ErrFailed);
  }
  p->file_ = std::move(file);
  if (!fresh) {
    auto [held, herr] = hashPrefix(ctx, p->file_, -1, p->sum_);
    if (herr) return fail(fileProblem(herr));
    p->size_ = held;
    if (p->size_ > announced.Size) {
      if (auto err = p->restart()) return fail(fileProblem(err));
    }
  }
  // What is still to come must fit before the first byte is written; an empty part goes
  // again with the refusal (close), one holding bytes stays for when there is room.
  if (struct statfs fs; ::fstatfs(p->file_.fd(), &fs) == 0) {
    auto room = int64_t(fs.f_bavail) * int64_t(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    if (announced.Size - p->size_ > room) return fail(ErrNoSpace);
    p->shareable_ = shareableFs(fs);
  }
  out.part = std::move(p);
  return out;
}

partFile::~partFile() { close(); }

base::Bytes partFile::sum() const {
  auto d = sum_.Sum();
  return base::Bytes(d.begin(), d.end());
}

base::Error partFile::restart() {
  sum_.Reset();
  size_ = 0;
  flushedFrom_ = 0;
  if (holding_) {
    bytes_.clear();
    return {};
  }
  if (auto err = file_.Truncate(0)) return err;
  return file_.Seek(0, SEEK_SET).err;
}

base::Result<std::optional<Entry>> partFile::receive(const base::Context& ctx, base::Reader& r,
                                                     const progressFunc& progress) {
  auto [first, err] = hearAnswer(r);
  if (err) return {first.file, err};
  return {std::nullopt, fill(ctx, r, progress, first)};
}

base::Error partFile::fill(const base::Context& ctx, base::Reader& r, const progressFunc& progress,
                           const fileAnswer& first) {
  if (!first.file || first.file->Size != info_.Size) return ErrChanged;
  int64_t o = first.offset;
  if (o != 0 && o != size_) return ErrChanged;
  if (o == 0 && size_ > 0) {
    if (auto err = restart()) return fileProblem(err);
  }
  if (o > 0 && progress) progress(o);
  int64_t left = info_.Size - size_;
  {
    // A large file is hashed beside its writing; the digest holds every byte the part holds
    // whichever way this ends.
    chunkBuffers chunks(left, sum_);
    // A large file's writeback is started beside the receiving (declared after the buffers,
    // so it ends first).
    std::optional<writebackAhead> back;
    if (!holding_ && left >= hashAheadFrom) back.emplace(file_.fd(), flushedFrom_);
    while (left > 0) {
      if (ctx.IsDone()) return ctx.Err();
      auto buf = chunks.next();
      size_t want = size_t(std::min<int64_t>(left, int64_t(buf.size())));
      auto [n, err] = r.Read(base::MutableByteView(buf.data(), want));
      if (n > 0) {
        base::ByteView got(buf.data(), n);
        if (holding_) {
          bytes_.insert(bytes_.end(), got.begin(), got.end());
        } else if (auto werr = file_.Write(got).err) {
          // A disk or quota that is full, or a failing disk: what the part holds cannot be
          // finished here, and left behind it would keep the disk full. The writeback
          // thread is done with the file before it is closed.
          back.reset();
          drop();
          return fileProblem(werr);
        }
        chunks.add(got);
        size_ += int64_t(n);
        bool last = left == int64_t(n) && info_.Size > int64_t(chunkBytes);
        if (!back) {
          startWriteback(last);
        } else if (size_ - flushedFrom_ >= writebackStep || last) {
          back->upTo(size_);
          flushedFrom_ = size_;
        }
        left -= int64_t(n);
        if (progress) progress(int64_t(n));
      }
      if (err && left > 0) return err;
    }
  }
  auto [closing, cerr] = hearAnswer(r);
  if (cerr) return cerr;
  if (sameDigest(sum_.Sum(), closing.sum)) return {};
  drop();
  return ErrChanged;
}

// The disk starts on the written bytes while more arrive (every few MiB, and at the end of the
// data of a file of more than one chunk), so the flush before placing has little left to wait
// for. A file of one chunk is left to its flush: a batch's shared flush writes many of them in
// one pass, where a start per file costs each its own call and its own small write. Only a
// hint: the flush still makes sure of every byte.
void partFile::startWriteback(bool last) {
  if (holding_ || (size_ - flushedFrom_ < writebackStep && !last)) return;
  (void)::sync_file_range(file_.fd(), flushedFrom_, size_ - flushedFrom_, SYNC_FILE_RANGE_WRITE);
  flushedFrom_ = size_;
}

base::Result<std::string> partFile::finish() {
  if (auto err = make()) return err;
  if (auto err = flushTogether(*this)) return err;
  return place();
}

// The permission bits and the time are set before the flush, so that one flush makes bytes,
// bits and time durable.
void partFile::prepare() {
  (void)file_.Chmod(info_.Program ? 0755 : 0644);  // a failure leaves the part's own bits
  if (info_.Modified > 0) {
    timespec ts[2];
    ts[0].tv_sec = info_.Modified / 1000;
    ts[0].tv_nsec = (info_.Modified % 1000) * 1000000;
    ts[1] = ts[0];
    (void)::futimens(file_.fd(), ts);  // a failure keeps the time of writing
  }
}

namespace {

std::atomic<bool> unnamedAllowed{true};

// An unnamed file gets its name by a link of its /proc/self/fd entry (a link of the open file
// itself, AT_EMPTY_PATH, needs a privilege): without /proc it could never be named.
bool unnamedParts() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc && unnamedAllowed.load(std::memory_order_relaxed);
}

}  // namespace

void setUnnamedPartsForTesting(bool allowed) { unnamedAllowed = allowed; }

// A file that replaces another goes the named way, whose rename replaces in one step; a link
// cannot. Something at the part's name since the lookup (another transfer of the same file, a
// part left behind, anything else) is met the named way too, and so is an error of the making
// (a file system or kernel without O_TMPFILE among them), which the named way reports in its
// own words if it is a real problem. Nothing can open an unnamed part, so it needs no lock.
base::Error partFile::makeUnnamed() {
  if (!holding_ || mode_ == "replace" || !unnamedParts()) return {};
  if (in_->Stat(part_).err.Errno() != ENOENT) return {};
  int fd = ::openat(in_->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  holding_ = false;
  unnamed_ = true;
  file_ = base::fs::File(fd, in_->path() + "/" + part_);
  base::Error err = file_.Write(bytes_).err;
  base::Bytes().swap(bytes_);
  if (err) {
    drop();
    return fileProblem(err);
  }
  return {};
}

base::Error partFile::make() {
  if (!holding_) return {};
  if (auto err = makeUnnamed(); err || !holding_) return err;
  auto made = in_->OpenFile(part_, O_RDWR | O_CREAT | O_EXCL, 0600);
  bool fresh = !made.err;
  if (made.err && (made.err.Errno() == EEXIST || base::Is(made.err, base::fs::ErrEscapes))) {
    // Made since the lookup, by a transfer of the same file into the same target.
    if (auto [fi, serr] = in_->Stat(part_); !serr && !fi.is_regular()) return ErrNoAccess;
    made = in_->OpenFile(part_, O_RDWR, 0);
  }
  if (made.err) return fileProblem(made.err);
  base::fs::File file = std::move(made.value);
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) < 0) {
    (void)file.Close();  // that transfer is still writing it
    return ErrFailed;
  }
  holding_ = false;
  file_ = std::move(file);
  base::Error err;
  if (!fresh) err = file_.Truncate(0);  // a part left behind: these bytes are the whole file
  if (!err) err = file_.Write(bytes_).err;
  base::Bytes().swap(bytes_);
  if (err) {
    drop();
    return fileProblem(err);
  }
  return {};
}

base::Error partFile::flush() {
  if (holding_) return ErrFailed;  // not made
  if (shared_) {
    // The shared flush wrote and waited for everything; what is left is whether this file's
    // own writeback failed, which the kernel keeps for this open file until it is asked.
    if (::sync_file_range(file_.fd(), 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      return fileProblem(base::Errno("sync", {in_->path() + "/" + part_}));
    }
  } else {
    prepare();
    if (auto err = file_.Sync()) return fileProblem(err);
  }
  if (auto err = flushHook(root_->path() + "/" + name_)) return fileProblem(err);
  flushed_ = true;
  return {};
}

// The folder the part lies in must still be the target's folder: one replaced by a link or
// moved away while the bytes arrived means the target folder changed.
base::Error partFile::checkFolder() {
  if (sub_.empty() || checked_) return {};
  auto [d, err] = root_->OpenDir(sub_);
  if (err) return base::Is(err, base::fs::ErrEscapes) ? ErrChanged : fileProblem(err);
  struct stat st;
  if (::fstat(d.fd(), &st) != 0 || st.st_dev != inDev_ || st.st_ino != inIno_) {
    return ErrChanged;
  }
  checked_ = true;
  return {};
}

void checkFolders(const std::vector<partFile*>& parts) {
  std::vector<partFile*> todo;
  for (partFile* p : parts) {
    if (p && p->in_ && !p->checked_ && !p->sub_.empty()) todo.push_back(p);
  }
  std::stable_sort(todo.begin(), todo.end(),
                   [](partFile* a, partFile* b) { return a->in_.get() < b->in_.get(); });
  for (size_t from = 0, to; from < todo.size(); from = to) {
    for (to = from + 1; to < todo.size() && todo[to]->in_ == todo[from]->in_;) to++;
    if (todo[from]->checkFolder()) continue;
    for (size_t i = from; i < to; i++) todo[i]->checked_ = true;
  }
}

base::Result<std::string> partFile::place() {
  // No name before the bytes are on disk.
  if (!flushed_) return ErrFailed;
  if (auto err = checkFolder()) return err;
  // The lock on the part is held until the part has its final name, so no second writer can
  // open the part in between. Unless replacing, the rename itself refuses a name that is
  // taken, so a file saved there meanwhile is never replaced; an unnamed part's link refuses
  // a taken name the same way.
  auto below = [&](const std::string& leaf) { return sub_.empty() ? leaf : sub_ + "/" + leaf; };
  std::string leaf = leaf_;
  bool replace = mode_ == "replace";
  int n = 2;
  for (;;) {
    placingHook(root_->path() + "/" + below(leaf));
    base::Error err = giveName(leaf, replace);
    if (!err) break;
    if (err.Errno() != EEXIST) return fileProblem(err);
    if (mode_ != "both" || n > 9999) return ErrExists;
    leaf = numbered(leaf_, n++);
  }
  placed_ = true;
  (void)file_.Close();  // the bytes are on disk already (synced above)
  return below(leaf);
}

// The part's own name becomes the final name; an unnamed file is linked there, which, like the
// rename that never replaces, refuses a name that is taken.
base::Error partFile::giveName(const std::string& leaf, bool replace) {
  if (!unnamed_) return in_->Rename(part_, leaf, !replace);
  std::string self = "/proc/self/fd/" + std::to_string(file_.fd());
  if (::linkat(AT_FDCWD, self.c_str(), in_->fd(), leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  int e = errno;
  return base::SysError("linkat", e, {in_->path() + "/" + leaf});
}

void partFile::drop() {
  if (file_.valid()) {
    if (!unnamed_) (void)in_->Remove(part_);
    (void)file_.Close();
  }
}

void partFile::close() {
  if (file_.valid()) {
    if (size_ == 0 && !placed_ && !unnamed_) (void)in_->Remove(part_);
    (void)file_.Close();
  }
  in_.reset();
  root_.reset();
}

void forgetPart(int folderFd, const std::string& name) {
  struct stat st;
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return;
  if (!S_ISREG(st.st_mode)) return;
  auto age = std::chrono::system_clock::now() -
             std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  if (age > stalePartAge) ::unlinkat(folderFd, name.c_str(), 0);
}

}  // namespace attended
