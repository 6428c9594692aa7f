// Files and folders.
//
// Every failure is a SysError carrying the operation and the path(s), so base::Is matches
// ErrNotExist, ErrExist and ErrPermission by errno. Calls interrupted by a signal are retried.
//
// - File: an owned descriptor (closed on destruction) that is a Reader, Writer and Closer.
//   Read returns ErrEOF at the end; Write writes everything; Close reports the close error
//   once and is a no-op afterwards.
// - ReadFile(path, limit): the whole file; more than limit bytes is ErrTooLong.
// - WriteFile: create or truncate and write (mode applies to a new file, less the umask).
// - MkdirAll: creates the folder and missing parents with mode; an existing folder is fine,
//   an existing non-folder is ENOTDIR.
// - TempFile::Create(dir, pattern, mode): a new file made with O_CREAT|O_EXCL whose name is
//   pattern with its last "*" replaced by a random number (appended when there is no "*"),
//   retried on collision; removed on destruction unless Release()d. Close returns the first
//   error of the file's writes, sync and close.
// - WriteFileAtomic(path, data, mode): writes a hidden temporary "." + base + "-*" in the same
//   folder, syncs it, sets mode exactly, renames it over path and syncs the folder. On any
//   failure the temporary is removed and path is untouched.
// - LinkNoReplace(tmp, final): hard-links tmp to final; false (no error) when final exists.
//   WriteFileExclusive does the atomic write with LinkNoReplace instead of rename, so a file
//   already in place is never replaced (false then: the caller adopts the existing file).
// - Dir: a folder handle whose operations resolve names only inside it. Names are relative,
//   "/"-separated; "" and "." mean the folder itself. An absolute name, a ".." component or a
//   symbolic link anywhere on the way (including the last component) is refused with an
//   error matching ErrEscapes ("<op> <name>: path escapes from parent"). Resolution uses
//   openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or a component-by-component O_NOFOLLOW
//   walk when the kernel lacks openat2.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace base::fs {

inline const Error ErrEscapes = NewError("path escapes from parent");

struct FileInfo {
  uint64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  int64_t mtime_ns = 0;
  bool is_dir() const { return S_ISDIR(mode); }
  bool is_regular() const { return S_ISREG(mode); }
  bool is_symlink() const { return S_ISLNK(mode); }
  mode_t perm() const { return mode & 07777; }
};

class File : public ReadWriter, public Closer {
 public:
  File() = default;
  // Takes ownership of fd; name is used in error texts.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Gives up ownership; the caller closes the descriptor.
  int Release();

  Result<size_t> Read(MutableByteView buf) override;
  Result<size_t> ReadAt(MutableByteView buf, uint64_t offset);
  Result<size_t> Write(ByteView data) override;
  Error Write(std::string_view data) { return Write(AsBytes(data)).err; }
  Result<uint64_t> Seek(int64_t offset, int whence);
  Error Sync();
  Error Truncate(uint64_t size);
  Error Chmod(mode_t mode);
  Result<FileInfo> Stat() const;
  Error Close() override;

 private:
  int fd_ = -1;
  std::string name_;
};

Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
Error MkdirAll(const std::string& path, mode_t mode = 0755);
Error Mkdir(const std::string& path, mode_t mode = 0755);
Error Rename(const std::string& from, const std::string& to);
// A rename that never replaces: an existing target is ErrExist (EEXIST). Where the file system
// lacks the no-replace rename, a file is linked and unlinked instead.
Error RenameNoReplace(const std::string& from, const std::string& to);
// A file or an empty folder.
Error Remove(const std::string& path);
// The path and everything below it, without following symbolic links; a missing path is
// fine.
Error RemoveAll(const std::string& path);
Error Chmod(const std::string& path, mode_t mode);
// False when the path does not exist (symbolic links are followed).
Result<bool> Exists(const std::string& path);
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
// Names in a folder, sorted, without "." and "..".
Result<std::vector<std::string>> ReadDirNames(const std::string& path);
// Syncs a folder so that a rename or link in it is durable.
Error SyncDir(const std::string& path);

// The folder part and the last part of a path ("a/b" -> "a", "b"; "b" -> ".", "b").
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string Join(std::string_view a, std::string_view b);

class TempFile {
 public:
  TempFile() = default;
  // dir "" means TMPDIR or "/tmp". A pattern containing "/" is ErrInvalid.
  static Result<TempFile> Create(const std::string& dir, std::string_view pattern,
                                 mode_t mode = 0600);
  ~TempFile();
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  File& file() { return file_; }
  Error Write(ByteView data);
  Error Write(std::string_view data) { return Write(AsBytes(data)); }
  Error Sync();
  Error Chmod(mode_t mode);
  // Closes the file; returns the first error of any earlier Write/Sync/Chmod or of the close.
  Error Close();
  // Keeps the file on destruction (after it was renamed or linked into place).
  void Release() { released_ = true; }
  // Closes and removes the file now.
  void Discard();

 private:
  void Note(const Error& err) {
    if (!first_err_ && err) first_err_ = err;
  }
  File file_;
  std::string path_;
  Error first_err_;
  bool released_ = false;
};

// Creates a new file from pattern as TempFile::Create does and returns its path; the file is
// closed and stays.
Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern,
                               mode_t mode = 0600);

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
Result<bool> LinkNoReplace(const std::string& tmp_path, const std::string& final_path);
Result<bool> WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);

struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK, ... (0 if unknown)
  bool is_dir() const { return S_ISDIR(type); }
  bool is_regular() const { return S_ISREG(type); }
  bool is_symlink() const { return S_ISLNK(type); }
};

class Dir {
 public:
  Dir() = default;
  // Opens the root folder itself (this path is trusted and may contain links).
  static Result<Dir> Open(const std::string& path);
  ~Dir();
  Dir(Dir&& o) noexcept;
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the handle was opened with (joined for sub-folders), for messages.
  const std::string& path() const { return path_; }

  // open(2) flags; O_CLOEXEC is added. With O_CREAT the mode applies (less the umask).
  Result<File> OpenFile(std::string_view name, int flags, mode_t mode = 0);
  Result<Dir> OpenDir(std::string_view name);
  Error Mkdir(std::string_view name, mode_t mode = 0755);
  // Creates missing folders along name.
  Error MkdirAll(std::string_view name, mode_t mode = 0755);
  // Both names inside this folder; with no_replace an existing target is ErrExist (with the
  // link-and-unlink fallback of RenameNoReplace).
  Error Rename(std::string_view from, std::string_view to, bool no_replace = false);
  // A file, a symbolic link (not its target) or an empty folder.
  Error Remove(std::string_view name);
  // The entry itself: a symbolic link as the last component is reported, not followed.
  Result<FileInfo> Stat(std::string_view name);
  // The entries of this folder, sorted by name.
  Result<std::vector<DirEntry>> List();

 private:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// For tests: makes Dir resolve names with the O_NOFOLLOW walk instead of openat2.
void ForceWalkResolutionForTesting(bool on);

}  // namespace base::fs
