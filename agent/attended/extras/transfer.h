// Resumable file transfer: one file crosses an extra stream the same way in both directions.
// The sender writes {"file": entry, "offset": f}, then exactly size - f raw bytes from f on,
// then {"sum": SHA-256 of the whole file}, without waiting for the receiver. The receiver
// writes into a hidden part file beside the target (".orvu-" + 16 hex digits + ".part", mode
// 0600, named by the target's name, size and time), keeps a running digest of what the part
// holds and puts the part in place only after the sender's digest matched. A part left by a
// broken transfer is resumed by the next transfer of the same file into the same target.
// In a copy job, a file that fits one chunk and has no part yet is held in memory while it
// arrives; the job's placer then makes its part and writes it in one go, beside the other
// files of its batch, so that the folder is changed by one thread rather than by every worker
// at once. Where the file system can, such a part is made without a name (O_TMPFILE) and gets
// its final name with one link once it is flushed: no part name ever shows in the folder, and
// the folder is changed once per file instead of twice. The host's file service holds a small
// upload the same way and makes it when it finishes, so a transfer cut off or a failed flush
// leaves nothing behind.
//
// One writer at a time: a part file is held with an exclusive lock from the moment it is made
// or opened to close or drop (and through finish), so a second transfer that meets the same
// part fails with ErrFailed and changes nothing. Placing never replaces a file that appeared
// meanwhile except in mode "replace".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/attended/extras/pacer.h"
#include "agent/attended/extras/protocol.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/fs.h"

namespace attended {

inline constexpr size_t chunkBytes = 65536;
inline constexpr int64_t writebackStep = 8 << 20;  // received bytes between writeback starts
inline constexpr auto stalePartAge = std::chrono::hours(24 * 7);

using progressFunc = std::function<void(int64_t)>;

// A writer that adds what it is given to a digest and refuses with the context's error once
// the context has ended.
class hashing final : public base::Writer {
 public:
  hashing(const base::Context& ctx, base::Sha256Hasher& sum) : ctx_(ctx), sum_(sum) {}
  base::Result<size_t> Write(base::ByteView data) override;

 private:
  const base::Context& ctx_;
  base::Sha256Hasher& sum_;
};

// Gathers what is written to it, for answers that leave in one write.
class gathering final : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return data.size();
  }
  base::Bytes bytes;
};

// A stream read through a buffer: the answers and the bytes of a small file that arrive
// together come out of one read of the stream instead of one for each length, body and chunk.
// Reads as large as the buffer go to the stream directly.
class readAhead final : public base::Reader {
 public:
  explicit readAhead(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(base::MutableByteView out) override;

 private:
  static constexpr size_t size = 16 * 1024;
  base::Reader& r_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t at_ = 0, end_ = 0;
  base::Error err_;
};

// An open local file to send, positioned at its start, with its entry.
struct openedFile {
  base::fs::File file;
  Entry entry;
};
base::Result<openedFile> openFile(const std::string& path);

// The sender. pace may be null (unpaced). The caller closes the file.
base::Error sendFile(const base::Context& ctx, base::Writer& w, base::fs::File& file,
                     const Entry& entry, int64_t offset, const base::Bytes& sum, filePacer* pace,
                     const progressFunc& progress);

// The part-file name of a target name with the announced size and time.
std::string partName(const std::string& target, const Entry& announced);

struct partBegun;
class targetFolders;

// One file being received.
class partFile {
 public:
  ~partFile();
  partFile(const partFile&) = delete;
  partFile& operator=(const partFile&) = delete;

  int64_t size() const { return size_; }
  base::Bytes sum() const;  // the digest of the bytes held

  // Reads the sender's first answer and fills the part; on a refused first answer its `file`
  // comes back beside the error.
  base::Result<std::optional<Entry>> receive(const base::Context& ctx, base::Reader& r,
                                             const progressFunc& progress);
  base::Error fill(const base::Context& ctx, base::Reader& r, const progressFunc& progress,
                   const fileAnswer& first);
  // Puts the received file in place; the final name relative to the folder. The same as
  // flush, then place; the flush goes in a round with the other flushes under way in this
  // process (flushTogether). A file held in memory is first written into an unnamed file in
  // its folder (where the file system has them; a part file otherwise, as make does), which
  // gets the final name with one link: no part file is ever seen, and one that is cut off or
  // fails its flush leaves nothing behind.
  base::Result<std::string> finish();
  // The first half of finish: the permission bits and the time, then every byte and both to
  // stable storage. A failure leaves the part unplaced. After a shared flush that covered the
  // part (flushShared) only the part's own writeback result is collected.
  base::Error flush();
  // The second half: gives the flushed part its final name. Only after flush succeeded.
  base::Result<std::string> place();
  base::Error restart();
  // Whether the part's bytes are still held in memory only (a small file of a copy job).
  bool held() const { return holding_; }
  // Makes the part of a file held in memory and writes the bytes into it; nothing for a part
  // on disk. Without a name where the file system allows it (and not to replace a file), so
  // that placing links it under its final name; otherwise, or when something has the part's
  // name meanwhile, as a named part: one of that name is taken over when no one holds it.
  base::Error make();
  // Whether the part has no name in the folder (made by make without one).
  bool unnamed() const { return unnamed_; }
  // Closes and deletes the part.
  void drop();
  // Closes the part (deleting it when it holds nothing) and the folder handle.
  void close();

 private:
  friend partBegun beginPart(const base::Context&, const std::string&,
                             const std::vector<std::string>&, const std::string&, const Entry&,
                             targetFolders*, bool);
  partFile() = default;
  std::shared_ptr<base::fs::Dir> root_;  // the target folder
  // The folder the part and the file lie in: the target folder itself, or its folder sub_,
  // opened below it; every name below is one name in it.
  std::shared_ptr<base::fs::Dir> in_;
  dev_t inDev_ = 0;
  ino_t inIno_ = 0;
  std::string name_;  // the target below the target folder
  std::string sub_;   // the folder part of name_; empty when the file goes into the target folder
  std::string leaf_;  // the target's own name
  std::string part_;  // the part file's name, in in_
  Entry info_;
  std::string mode_;
  base::fs::File file_;
  // The bytes received while the part is not made yet (holding_).
  base::Bytes bytes_;
  bool holding_ = false;
  bool unnamed_ = false;  // made without a name: placing links it, dropping only closes it
  base::Sha256Hasher sum_;
  int64_t size_ = 0;
  int64_t flushedFrom_ = 0;  // bytes before this were handed to the disk's writeback
  bool placed_ = false;
  bool flushed_ = false;
  // The part lies on a file system whose flush as a whole makes every file's bytes durable
  // (a local disk file system).
  bool shareable_ = false;
  bool shared_ = false;   // the bytes, bits and time are on stable storage by a shared flush
  bool checked_ = false;  // in_ is still sub_ below the target folder (checkFolders)
  void startWriteback(bool last);
  base::Error makeUnnamed();
  base::Error giveName(const std::string& leaf, bool replace);
  void prepare();
  base::Error checkFolder();
  friend size_t flushShared(const std::vector<partFile*>& parts);
  friend base::Error flushTogether(partFile& part);
  friend void checkFolders(const std::vector<partFile*>& parts);
};

// The folders that one copy job's received files go into, kept open while the job runs, so
// that each is resolved below the job's target folder (confined, no links) once rather than
// for every file and every step of it. Shared by the job's workers; at most keptFolders stay
// open (the least recently used goes).
inline constexpr size_t keptFolders = 64;
class targetFolders {
 public:
  targetFolders() = default;
  targetFolders(const targetFolders&) = delete;
  targetFolders& operator=(const targetFolders&) = delete;

 private:
  friend partBegun beginPart(const base::Context&, const std::string&,
                             const std::vector<std::string>&, const std::string&, const Entry&,
                             targetFolders*, bool);
  struct folder {
    std::shared_ptr<base::fs::Dir> dir;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::string rootPath_;
  std::shared_ptr<base::fs::Dir> root_;
  std::map<std::string, folder> folders_;  // by their path below the target folder
  uint64_t uses_ = 0;
};

struct partBegun {
  std::unique_ptr<partFile> part;
  std::optional<Entry> found;  // the existing target that made it refuse with ErrExists
  base::Error err;
};
// Opens or resumes the part file of a file to be received below folder. A copy job passes
// its folders, which must all lie below the same folder; its files of at most one chunk that
// have no part yet are held in memory instead, until make. With holdSmall, such a file of a
// single transfer is held as well, until finish.
partBegun beginPart(const base::Context& ctx, const std::string& folder,
                    const std::vector<std::string>& components, const std::string& mode,
                    const Entry& announced, targetFolders* folders = nullptr,
                    bool holdSmall = false);

// Checks for a batch of flushed parts, once for each folder they lie in, that the folder is
// still the one below the target folder that the part was made in (a folder replaced by a
// link or moved away meanwhile is not); the parts of a folder that passed are placed without
// a check of their own. Parts of a folder that failed are left to their own check in place.
void checkFolders(const std::vector<partFile*>& parts);

// Runs the flush of a part in a round with the others that arrive while one is under way:
// a flush that comes while a round runs waits for its end and then goes at once with every
// flush that came meanwhile. The round starts with one shared flush of its parts
// (flushShared); the flushes it leaves run at once, so that on a journalling file system they
// share one journal commit, where flushes one after the other would each wait for a commit of
// their own. The round ends with the last of those; when the shared flush covered every part,
// it ends with the shared flush, and the next round starts while this round's parts still
// collect their own results.
base::Error flushTogether(partFile& part);

// Makes several received parts durable with one flush of their file system where that is
// cheaper than a flush per file: for every file system that holds at least sharedFlushMin of
// the parts (and is a local disk file system), the bits and times are set, the whole file
// system is flushed (syncfs) and, for the disk's write cache, one of its parts with fsync.
// Each part's flush then only collects its own writeback result, so a failure is still that
// file's alone. When the shared flush fails, its parts flush one by one as before. Parts it
// does not cover are left to their own flush. The number of parts it covered.
inline constexpr size_t sharedFlushMin = 4;
size_t flushShared(const std::vector<partFile*>& parts);

// For tests: called with the target's path (folder and relative name) once the part's bytes
// are flushed and before it is placed; an error returned is taken as the flush's failure.
void setFlushHookForTesting(std::function<base::Error(const std::string& target)> hook);

// For tests: the flushes that wait for the next round of flushTogether.
size_t flushesWaitingForTesting();

// For tests: whether make may make parts without a name (on by default; off is the way of a
// file system or kernel without O_TMPFILE).
void setUnnamedPartsForTesting(bool allowed);

// The stale-part cleanup of a listing: a regular part file older than 7 days is deleted.
void forgetPart(int folderFd, const std::string& name);

}  // namespace attended
