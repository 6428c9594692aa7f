/*
 * Wraps Linux file calls so that failures come back as Error values carrying the operation and
 * path. It has three layers: File and the whole-file helpers on plain paths, TempFile as the base
 * for atomic and exclusive writes, and Dir, which resolves names strictly below one open folder.
 * Dir's methods split a name into components, open the folder or parent without following links,
 * and then act on the last component relative to that descriptor. Descriptors are owned by objects
 * that close them on destruction, and a moved-from object holds -1.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace base::fs {
namespace {

std::atomic<bool> g_force_walk{false};
// Set once the kernel answers ENOSYS, so that later calls go straight to the component walk
// instead of trying openat2 again.
std::atomic<bool> g_no_openat2{false};

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.mode = st.st_mode;
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2000000005.
  fi.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fi;
}

int closeFd(int fd) {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  int r = ::close(fd);
  if (r < 0 && errno == EINTR) return 0;
  return r;
}

// A signal may interrupt getrandom, hence the loop. The number only varies temporary names; a
// repeat is caught by O_EXCL in TempFile::Create and costs another attempt.
uint32_t random32() {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) < 0 && errno == EINTR) {
  }
  return v;
}

// Wraps ErrEscapes under a text that names the operation and the path, so Is still recognises it.
Error escapes(std::string_view op, std::string_view name) {
  return WrapAs(ErrEscapes,
                std::string(op) + " " + std::string(name) + ": " + ErrEscapes.Message());
}

// Splits a confined name into its components; "." and empty components are dropped.
Error splitName(std::string_view op, std::string_view name, std::vector<std::string>& parts) {
  parts.clear();
  if (!name.empty() && name.front() == '/') return escapes(op, name);
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    // ".." is refused wherever it stands, even in "a/../b", which would end up inside. By contrast
    // "a//./b" simply yields "a" and "b".
    if (part == "..") return escapes(op, name);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return Error();
}

std::string joinParts(const std::vector<std::string>& parts, size_t n) {
  // The folder itself has to be spelled ".", since the kernel rejects an empty path.
  if (n == 0) return ".";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

// Looks at the entry itself, not at its target. A failed lookup counts as no link, so the caller
// keeps its original error.
bool isSymlinkAt(int dirfd, const std::string& name) {
  struct stat st;
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the first n components of parts below dirfd, refusing symbolic links and escapes.
// Returns the descriptor, or -1 with *err set to an errno value; ELOOP means a symbolic link
// (or an escape) was met.
int openBeneath(int dirfd, const std::vector<std::string>& parts, size_t n, int flags, mode_t mode,
                int* err) {
  flags |= O_CLOEXEC;
  if (!g_force_walk.load() && !g_no_openat2.load()) {
    std::string path = joinParts(parts, n);
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 rejects a non-zero mode with EINVAL when nothing can be created, where plain open
    // would ignore it.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // The kernel checks the whole path in one call: a step out of dirfd fails with EXDEV and a
    // symbolic link in any position with ELOOP. Both are reported as ELOOP below.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
      long fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename elsewhere disturbs the
      // lookup; trying again is the expected reply.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOSYS) {
        g_no_openat2.store(true);
        break;
      }
      *err = errno == EXDEV ? ELOOP : errno;
      return -1;
    }
  }
  // Walk one component at a time.
  int cur = dirfd;
  // Closes the folder reached so far but never dirfd, which belongs to the caller. The errno value
  // is passed in because closing could overwrite it.
  auto fail = [&](int e) {
    if (cur != dirfd) closeFd(cur);
    *err = e;
    return -1;
  };
  // No components means dirfd itself. It exists already, so the creation flags are taken out
  // before reopening it.
  if (n == 0) {
    int fd;
    do {
      fd = openat(dirfd, ".", flags & ~(O_CREAT | O_EXCL), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) *err = errno;
    return fd;
  }
  // Each component is opened relative to the descriptor before it, so swapping a folder already
  // passed for a link does not redirect the rest. For a/b/c, a and b are opened as folders and
  // only c gets the caller's flags and mode.
  for (size_t i = 0; i < n; ++i) {
    bool last = i + 1 == n;
    int f = last ? (flags | O_NOFOLLOW) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd;
    do {
      fd = openat(cur, parts[i].c_str(), f, last ? mode : 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int e = errno;
      // The kernel does not always say ELOOP for a link: with O_DIRECTORY it may report ENOTDIR,
      // and with O_CREAT and O_EXCL it reports EEXIST. A second look tells a link from a real file
      // or folder.
      if ((e == ELOOP || e == ENOTDIR || e == EEXIST) && isSymlinkAt(cur, parts[i])) e = ELOOP;
      return fail(e);
    }
    if (cur != dirfd) closeFd(cur);
    cur = fd;
  }
  return cur;
}

Error confinedError(std::string_view op, std::string_view name, int e) {
  if (e == ELOOP) return escapes(op, name);
  return SysError(std::string(op), e, {std::string(name)});
}

// A resolved parent folder and last component for the *at calls.
struct parentRef {
  int fd = -1;
  // False when fd is borrowed from the Dir, whose descriptor must stay open after this object is
  // gone.
  bool owned = false;
  std::string last;  // empty: the name is the folder itself
  ~parentRef() {
    if (owned) closeFd(fd);
  }
};

// For "a/b/c" fd is a new descriptor on a/b and last is "c". For "c" fd is the root itself, and
// for "." last stays empty, which callers must handle before using it as a name.
Error resolveParent(int root, std::string_view op, std::string_view name, parentRef& ref) {
  std::vector<std::string> parts;
  if (auto err = splitName(op, name, parts); err) return err;
  if (parts.empty()) {
    ref.fd = root;
    return Error();
  }
  ref.last = parts.back();
  if (parts.size() == 1) {
    ref.fd = root;
    return Error();
  }
  int e = 0;
  // The descriptor serves only as a starting point for *at calls. O_PATH is enough for that and
  // needs no read permission on the folder.
  int flags = (g_force_walk.load() || g_no_openat2.load()) ? (O_RDONLY | O_DIRECTORY)
                                                           : (O_PATH | O_DIRECTORY);
  int fd = openBeneath(root, parts, parts.size() - 1, flags, 0, &e);
  if (fd < 0) return confinedError(op, name, e);
  ref.fd = fd;
  ref.owned = true;
  return Error();
}

// Tries unlink first, which removes files and links without following them; only EISDIR or EPERM
// leads on to treating the name as a folder. A name that is already gone counts as removed. full
// is carried along just for messages.
Error removeAllAt(int parent, const std::string& name, const std::string& full) {
  if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Error();
  if (errno != EISDIR && errno != EPERM) return SysError("unlinkat", errno, {full});
  // O_NOFOLLOW keeps the descent out of a link that took the folder's place after the unlink
  // attempt.
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open", errno, {full});
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    closeFd(fd);
    return SysError("fdopendir", e, {full});
  }
  // Names are gathered before anything is deleted, since changing a folder while reading it can
  // make readdir skip or repeat entries.
  std::vector<std::string> names;
  while (dirent* ent = readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Error first;
  // One failure does not stop the others: as much as possible is removed and the first error is
  // kept.
  for (const auto& n : names) {
    Error err = removeAllAt(::dirfd(d), n, full + "/" + n);
    if (!first && err) first = err;
  }
  // Closes fd too, which fdopendir took over.
  closedir(d);
  // Something below is still there, so removing the folder would fail with a less useful error.
  if (first) return first;
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
    return SysError("unlinkat", errno, {full});
  }
  return Error();
}

}  // namespace

// Affects later lookups in the whole process, not just one Dir.
void ForceWalkResolutionForTesting(bool on) { g_force_walk.store(on); }

// ---- File ----

File::~File() {
  if (fd_ >= 0) closeFd(fd_);
}

File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) closeFd(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

// The caller now owns the descriptor and must close it; the destructor sees -1 and does nothing.
int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<size_t> File::Read(MutableByteView buf) {
  if (fd_ < 0) return SysError("read", EBADF, {name_});
  // Reading into an empty buffer returns 0 from the kernel, which would look like the end of the
  // file below.
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno != EINTR) return Errno("read", {name_});
  }
}

// Fills the whole buffer unless the file ends or a read fails, and then returns the count along
// with the error. With 10 bytes in the file, 8 bytes wanted at offset 6 give 4 and ErrEOF. pread
// leaves the file position alone.
Result<size_t> File::ReadAt(MutableByteView buf, uint64_t offset) {
  if (fd_ < 0) return SysError("read", EBADF, {name_});
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return {done, ErrEOF};
    } else if (errno != EINTR) {
      return {done, Errno("read", {name_})};
    }
  }
  return done;
}

// Repeats until everything is written, as one write may take only part. On an error the value
// tells how many bytes went out before it.
Result<size_t> File::Write(ByteView data) {
  if (fd_ < 0) return SysError("write", EBADF, {name_});
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return {done, ErrShortWrite};
    } else if (errno != EINTR) {
      return {done, Errno("write", {name_})};
    }
  }
  return done;
}

// There is no separate check for a closed File here: the descriptor is -1 and the kernel answers
// EBADF. Sync, Truncate, Chmod and Stat work the same way.
Result<uint64_t> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) return Errno("seek", {name_});
  return static_cast<uint64_t>(r);
}

Error File::Sync() {
  if (::fsync(fd_) < 0) return Errno("sync", {name_});
  return Error();
}

Error File::Truncate(uint64_t size) {
  int r;
  do {
    r = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Errno("truncate", {name_});
  return Error();
}

Error File::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) < 0) return Errno("chmod", {name_});
  return Error();
}

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) < 0) return Errno("stat", {name_});
  return infoOf(st);
}

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  // Cleared before closing, so that neither the destructor nor a second Close touches a number the
  // system may have given out again.
  fd_ = -1;
  if (closeFd(fd) < 0) return Errno("close", {name_});
  return Error();
}

// ---- Paths ----

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Traced for "/a//b/": the trailing slash is gone, the last slash is at index 3, "/a/" is cut
  // out and trimmed to "/a".
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  std::string_view d = path.substr(0, i);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  return std::string(d);
}

// Trailing slashes are ignored, so "/a/b/" gives "b"; the root stays "/" and an empty path stays
// empty.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return std::string(path);
  return std::string(path.substr(i + 1));
}

// The second part is appended even if it begins with a slash: "/r" and "/x" make "/r/x". An empty
// or "." side drops out.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  if (b.empty() || b == ".") return std::string(a);
  std::string s(a);
  if (s.back() != '/') s += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  return s + std::string(b);
}

// ---- Whole files and folders ----

Result<File> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno("open", {path});
  return File(fd, path);
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto [f, err] = Open(path, O_RDONLY);
  if (err) return err;
  std::string out;
  // The size is only a hint for reserving memory. The loop reads until the kernel reports the end,
  // because the file may grow and special files may report 0.
  if (auto [fi, serr] = f.Stat(); !serr && fi.is_regular()) {
    out.reserve(static_cast<size_t>(std::min<uint64_t>(fi.size, limit)) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", {path});
    }
    if (n == 0) break;
    // Exactly limit bytes are accepted; the check comes before appending, so out never grows past
    // it.
    if (out.size() + static_cast<size_t>(n) > limit) return Wrap(ErrTooLong, "read " + path);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto [f, err] = Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (err) return err;
  if (auto w = f.Write(AsBytes(data)); w.err) return w.err;
  // Close is reported too, since some file systems deliver a write error only then.
  return f.Close();
}

Error Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) < 0) return Errno("mkdir", {path});
  return Error();
}

// Works upwards until a folder exists, then creates on the way back: with only /a present, /a/b/c
// makes /a/b first and then /a/b/c. A link to a folder is accepted here because stat follows it.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", ENOTDIR, {path});
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode); err) return err;
  }
  if (::mkdir(path.c_str(), mode) < 0) {
    int e = errno;
    // Someone else may have created the folder since the check above, which is as good as success.
    // The errno of mkdir is saved first because lstat can replace it.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", e, {path});
  }
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return Errno("rename", {from, to});
  return Error();
}

namespace {

// renameat2 with RENAME_NOREPLACE; where the file system lacks it (EINVAL), a file is linked
// to the new name and unlinked from the old one, and a folder is renamed only when nothing is
// at the new name. Returns 0 or an errno value.
int renameNoReplaceAt(int ofd, const char* from, int nfd, const char* to) {
  if (::renameat2(ofd, from, nfd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st;
  if (::fstatat(ofd, from, &st, AT_SYMLINK_NOFOLLOW) < 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    // linkat fails with EEXIST if the new name is taken, so the kernel itself enforces the
    // no-replace rule for files.
    if (::linkat(ofd, from, nfd, to, 0) < 0) return errno;
    if (::unlinkat(ofd, from, 0) < 0) {
      // Undoes the link so that the file keeps only its old name, and saves errno before that call
      // can change it.
      int e = errno;
      ::unlinkat(nfd, to, 0);
      return e;
    }
    return 0;
  }
  if (::fstatat(nfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(ofd, from, nfd, to) < 0) return errno;
  return 0;
}

}  // namespace

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (int e = renameNoReplaceAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()); e) {
    return SysError("rename", e, {from, to});
  }
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  int e = errno;
  // Linux answers EISDIR when unlink meets a folder. The error of rmdir then replaces it, so a
  // non-empty folder is reported as ENOTEMPTY.
  if (e == EISDIR) {
    if (::rmdir(path.c_str()) == 0) return Error();
    e = errno;
  }
  return SysError("remove", e, {path});
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return Error();
  return removeAllAt(AT_FDCWD, path, path);
}

Error Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) < 0) return Errno("chmod", {path});
  return Error();
}

Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is a file, so nothing can exist below it. Other
  // failures leave the question open and are returned as errors. A link whose target is missing
  // gives false.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Errno("stat", {path});
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return Errno("stat", {path});
  return infoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) return Errno("lstat", {path});
  return infoOf(st);
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Errno("open", {path});
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // start at 0.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved before closedir, which may change it.
  int e = errno;
  ::closedir(d);
  if (e) return SysError("readdirent", e, {path});
  std::sort(names.begin(), names.end());
  return names;
}

// Syncing a file does not make its name durable; the entry made by a rename or link belongs to the
// folder, which needs its own fsync.
Error SyncDir(const std::string& path) {
  auto [f, err] = Open(path, O_RDONLY | O_DIRECTORY);
  if (err) return err;
  if (auto serr = f.Sync(); serr) return serr;
  return f.Close();
}

// ---- Temporary files ----

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view pattern, mode_t mode) {
  if (pattern.find('/') != std::string_view::npos) {
    return WrapAs(ErrInvalid, "pattern contains path separator");
  }
  std::string d = dir;
  if (d.empty()) {
    const char* t = std::getenv("TMPDIR");
    d = (t && *t) ? t : "/tmp";
  }
  std::string_view prefix = pattern, suffix;
  // The last star is replaced by the number: "a*b*c" becomes "a*b", the number and "c". Without a
  // star the number goes at the end.
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path =
        Join(d, std::string(prefix) + std::to_string(random32()) + std::string(suffix));
    int fd;
    do {
      // O_EXCL makes the kernel refuse a name that exists, a link included, so the file is certain
      // to be new. Only EEXIST leads to another name; other errors would just repeat.
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      TempFile t;
      t.file_ = File(fd, path);
      t.path_ = std::move(path);
      return t;
    }
    if (errno != EEXIST) return Errno("open", {path});
  }
  return SysError("open", EEXIST, {Join(d, pattern)});
}

TempFile::~TempFile() { Discard(); }

TempFile::TempFile(TempFile&& o) noexcept
    : file_(std::move(o.file_)),
      path_(std::move(o.path_)),
      first_err_(std::move(o.first_err_)),
      released_(o.released_) {
  // The source gives up its claim to the file; otherwise its destructor would delete what the new
  // object now owns.
  o.path_.clear();
  o.released_ = true;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is closed and removed before the other one is taken over.
    Discard();
    file_ = std::move(o.file_);
    path_ = std::move(o.path_);
    first_err_ = std::move(o.first_err_);
    released_ = o.released_;
    o.path_.clear();
    o.released_ = true;
  }
  return *this;
}

Error TempFile::Write(ByteView data) {
  Error err = file_.Write(data).err;
  Note(err);
  return err;
}

Error TempFile::Sync() {
  Error err = file_.Sync();
  Note(err);
  return err;
}

Error TempFile::Chmod(mode_t mode) {
  Error err = file_.Chmod(mode);
  Note(err);
  return err;
}

Error TempFile::Close() {
  Note(file_.Close());
  // Returns the first error from any step, not just from closing, so a caller may skip the earlier
  // results and check only this one.
  return first_err_;
}

// The file is closed before its name is removed. Afterwards the object counts as released, so a
// second call or the destructor does not unlink a name that may have been reused.
void TempFile::Discard() {
  (void)file_.Close();
  if (!released_ && !path_.empty()) ::unlink(path_.c_str());
  released_ = true;
}

Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern, mode_t mode) {
  auto [t, err] = TempFile::Create(dir, pattern, mode);
  if (err) return err;
  if (auto cerr = t.Close(); cerr) return cerr;
  // Without this the destructor would delete the file whose path is being returned.
  t.Release();
  return t.path();
}

namespace {

// Writes data to a new hidden temporary beside path, synced and with mode set.
Result<TempFile> writeTemp(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary sits in the target's folder because rename and link cannot cross file systems:
  // /d/x is prepared as /d/.x- and a number. It stays at 0600 until the data is in, and only then
  // gets its final mode.
  auto [t, err] = TempFile::Create(DirName(path), "." + BaseName(path) + "-*", 0600);
  if (err) return err;
  // A TempFile keeps its first error and Close reports it.
  (void)t.Write(data);
  (void)t.Sync();
  (void)t.Chmod(mode);
  if (auto cerr = t.Close(); cerr) return cerr;  // t's destructor removes the file
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(t);
}

}  // namespace

// The data is synced before the rename, so the name refers to either the old content or the
// complete new one. If the final SyncDir fails, the new content is already in place even though an
// error is returned.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto [t, err] = writeTemp(path, data, mode);
  if (err) return err;
  if (auto rerr = Rename(t.path(), path); rerr) return rerr;
  // The temporary name is gone after the rename, so the destructor must not try to remove it.
  t.Release();
  return SyncDir(DirName(path));
}

// link never replaces an existing name, so of several callers competing for final_path one gets
// true and the others false. The temporary name is left for the caller to remove.
Result<bool> LinkNoReplace(const std::string& tmp_path, const std::string& final_path) {
  for (;;) {
    if (::link(tmp_path.c_str(), final_path.c_str()) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EEXIST) return false;
    return SysError("link", errno, {tmp_path, final_path});
  }
}

Result<bool> WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  auto [t, err] = writeTemp(path, data, mode);
  if (err) return err;
  auto [linked, lerr] = LinkNoReplace(t.path(), path);
  // Needed on each outcome: after a successful link the file has two names and loses the extra one
  // here, otherwise the unused copy is deleted.
  t.Discard();
  if (lerr) return lerr;
  if (!linked) return false;
  // True together with an error means that the file was created but its folder entry could not be
  // confirmed on disk.
  if (auto serr = SyncDir(DirName(path)); serr) return {true, serr};
  return true;
}

// ---- Confined folders ----

Result<Dir> Dir::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno("open", {path});
  return Dir(fd, path);
}

Dir::~Dir() {
  if (fd_ >= 0) closeFd(fd_);
}

Dir::Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) closeFd(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<File> Dir::OpenFile(std::string_view name, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (auto err = splitName("openat", name, parts); err) return err;
  int e = 0;
  // An empty or "." name has no components and opens this folder itself.
  int fd = openBeneath(fd_, parts, parts.size(), flags, mode, &e);
  if (fd < 0) return confinedError("openat", name, e);
  return File(fd, Join(path_, name));
}

// The result is confined in its turn: names given to it are resolved below the subfolder, not
// below this one.
Result<Dir> Dir::OpenDir(std::string_view name) {
  std::vector<std::string> parts;
  if (auto err = splitName("openat", name, parts); err) return err;
  int e = 0;
  int fd = openBeneath(fd_, parts, parts.size(), O_RDONLY | O_DIRECTORY, 0, &e);
  if (fd < 0) return confinedError("openat", name, e);
  return Dir(fd, Join(path_, name));
}

Error Dir::Mkdir(std::string_view name, mode_t mode) {
  parentRef p;
  if (auto err = resolveParent(fd_, "mkdirat", name, p); err) return err;
  // For the folder itself "." makes the kernel answer EEXIST, so the caller gets an error that
  // matches ErrExist.
  const char* last = p.last.empty() ? "." : p.last.c_str();
  if (::mkdirat(p.fd, last, mode) < 0) return SysError("mkdirat", errno, {std::string(name)});
  return Error();
}

// Creates a, a/b and a/b/c in turn for "a/b/c", resolving each prefix afresh from the root. An
// existing entry is accepted only if it is a real folder.
Error Dir::MkdirAll(std::string_view name, mode_t mode) {
  std::vector<std::string> parts;
  if (auto err = splitName("mkdirat", name, parts); err) return err;
  std::string prefix;
  for (const auto& part : parts) {
    prefix = prefix.empty() ? part : prefix + "/" + part;
    Error err = Mkdir(prefix, mode);
    if (!err) continue;
    if (!Is(err, ErrExist)) return err;
    auto [fi, serr] = Stat(prefix);
    if (serr) return serr;
    // Stat does not follow the last component, so a link shows up here even when it points to a
    // folder.
    if (fi.is_symlink()) return escapes("mkdirat", name);
    if (!fi.is_dir()) return SysError("mkdirat", ENOTDIR, {prefix});
  }
  return Error();
}

Error Dir::Rename(std::string_view from, std::string_view to, bool no_replace) {
  parentRef a, b;
  if (auto err = resolveParent(fd_, "renameat", from, a); err) return err;
  if (auto err = resolveParent(fd_, "renameat", to, b); err) return err;
  // One of the names is the confined folder itself, which cannot be moved or replaced through its
  // own descriptor.
  if (a.last.empty() || b.last.empty()) {
    return SysError("renameat", EBUSY, {std::string(from), std::string(to)});
  }
  int e = 0;
  if (no_replace) {
    e = renameNoReplaceAt(a.fd, a.last.c_str(), b.fd, b.last.c_str());
  } else if (::renameat(a.fd, a.last.c_str(), b.fd, b.last.c_str()) < 0) {
    e = errno;
  }
  if (e) return SysError("renameat", e, {std::string(from), std::string(to)});
  return Error();
}

Error Dir::Remove(std::string_view name) {
  parentRef p;
  if (auto err = resolveParent(fd_, "unlinkat", name, p); err) return err;
  if (p.last.empty()) return SysError("unlinkat", EBUSY, {std::string(name)});
  if (::unlinkat(p.fd, p.last.c_str(), 0) == 0) return Error();
  int e = errno;
  // Folders take a second call with AT_REMOVEDIR, which works only on empty ones; its error is the
  // one reported.
  if (e == EISDIR) {
    if (::unlinkat(p.fd, p.last.c_str(), AT_REMOVEDIR) == 0) return Error();
    e = errno;
  }
  return SysError("unlinkat", e, {std::string(name)});
}

Result<FileInfo> Dir::Stat(std::string_view name) {
  parentRef p;
  if (auto err = resolveParent(fd_, "statat", name, p); err) return err;
  struct stat st;
  // An empty last component means the folder itself, which the descriptor already identifies.
  // Otherwise a link is described as a link, which MkdirAll depends on.
  int r = p.last.empty() ? ::fstat(p.fd, &st)
                         : ::fstatat(p.fd, p.last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r < 0) return SysError("statat", errno, {std::string(name)});
  return infoOf(st);
}

Result<std::vector<DirEntry>> Dir::List() {
  // A fresh descriptor has its own read position, so each listing starts at the beginning, and
  // closedir closes it without touching fd_.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", {path_});
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    closeFd(fd);
    return SysError("fdopendir", e, {path_});
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de;
    de.name = std::string(n);
    // The kind usually comes with the entry and saves a stat per name. Some file systems report it
    // as unknown, and only then is the entry looked up, without following links.
    switch (ent->d_type) {
      case DT_REG:
        de.type = S_IFREG;
        break;
      case DT_DIR:
        de.type = S_IFDIR;
        break;
      case DT_LNK:
        de.type = S_IFLNK;
        break;
      case DT_FIFO:
        de.type = S_IFIFO;
        break;
      case DT_SOCK:
        de.type = S_IFSOCK;
        break;
      case DT_CHR:
        de.type = S_IFCHR;
        break;
      case DT_BLK:
        de.type = S_IFBLK;
        break;
      default: {
        struct stat st;
        if (::fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          de.type = st.st_mode & S_IFMT;
        }
      }
    }
    out.push_back(std::move(de));
    // The lookup above may have set errno, which would be mistaken for a readdir failure once the
    // loop ends.
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e) return SysError("readdirent", e, {path_});
  // readdir promises no order; sorting by name makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace base::fs
