/*
 * Carries out file work on the local disk: it cleans paths and names, describes items, lists and
 * walks folders, and creates, renames and trashes items. Paths given to LocalFiles first go
 * through folderPath or itemPath and new names through usableName; the system calls come after
 * that, and their failures are mostly turned into the shared file errors by fileProblem. describe
 * decides which items both listings and walks can see. The trash and the placing hook are
 * process-wide, each behind its own mutex.
 */
#include "agent/attended/extras/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "agent/attended/extras/transfer.h"
#include "base/fs.h"
#include "platform/trash.h"

namespace attended {
namespace {

// Fractions of a millisecond are cut off, not rounded: 1,999,999 ns counts as 1 ms.
int64_t millisOf(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Reads errno, so it must be called straight after the failed call, before anything else can
// change it.
base::Error statError(const char* op, const std::string& path) {
  return base::SysError(op, errno, {path});
}

void fillFrom(const struct stat& st, Entry& e) {
  e.Dir = S_ISDIR(st.st_mode);
  e.Modified = millisOf(st);
  // Folders keep the default Size and Program. One execute bit, for owner, group or others, is
  // enough to mark a program.
  if (S_ISREG(st.st_mode)) {
    e.Size = int64_t(st.st_size);
    e.Program = (st.st_mode & 0111) != 0;
  }
}

// The folder above a cleaned absolute path; "" for the root.
std::string parentOf(const std::string& p) {
  if (p == "/") return "";
  auto slash = p.find_last_of('/');
  // "/a" gives "/" and "/a/b" gives "/a"; without the special case "/a" would give "", which
  // stands for having no parent.
  return slash == 0 ? "/" : p.substr(0, slash);
}

// "/a/b" gives "b", the root gives "", and text without a slash comes back whole.
std::string lastElement(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The bytes of text with every run of invalid UTF-8 replaced by "_".
std::string replaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Remembers that the current run already has its "_", so "a", two bad bytes and "b" become
  // "a_b".
  bool inBad = false;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              utf8proc_ssize_t(s.size() - i), &cp);
    if (n <= 0) {
      if (!inBad) out += '_';
      inBad = true;
      // Moving on by a single byte lets the scan pick up again at the next valid character.
      i++;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, size_t(n)));
    i += size_t(n);
  }
  return out;
}

// Cuts a name to at most maxNameBytes, keeping an extension of up to 20 bytes.
std::string shorten(const std::string& name) {
  if (name.size() <= maxNameBytes) return name;
  std::string stem = name, ext;
  // The 20 bytes include the dot. A longer tail counts as part of the stem and is cut with it.
  if (auto dot = name.find_last_of('.'); dot != std::string::npos && name.size() - dot <= 20) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  while (!stem.empty() && stem.size() + ext.size() > maxNameBytes) {
    // Steps back over UTF-8 continuation bytes to the lead byte, so a character is removed whole:
    // for the two bytes of "é", both go in one round.
    size_t cut = stem.size() - 1;
    while (cut > 0 && (uint8_t(stem[cut]) & 0xC0) == 0x80) cut--;
    stem.resize(cut);
  }
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  return stem + ext;
}

std::mutex trashMu;
// Takes no lock itself; callers hold trashMu while they use the reference.
std::shared_ptr<platform::Trash>& trashSlot() {
  static std::shared_ptr<platform::Trash> t;
  return t;
}

// Creates the platform's trash on first use. The returned copy keeps the object alive for the
// caller even if setTrash replaces it meanwhile.
std::shared_ptr<platform::Trash> currentTrash() {
  std::lock_guard<std::mutex> l(trashMu);
  auto& t = trashSlot();
  if (!t) t = platform::NewTrash();
  return t;
}

// Reads a whole folder, sorted by name, as dirent names.
base::Result<std::vector<std::string>> sortedNames(int fd, const std::string& path) {
  // Opening "." again gives the reader a descriptor of its own: closedir closes that one, and fd
  // stays open for the caller's describe calls.
  int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::Errno("open", {path});
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return base::SysError("fdopendir", e, {path});
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because storing the name may change it.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int e = errno;
  ::closedir(d);
  if (e) return base::SysError("readdirent", e, {path});
  std::sort(names.begin(), names.end());
  return names;
}

// Walks depth first and visits a folder before its contents. The count runs across the whole walk,
// so maxEntries limits the total and not each folder. Both references must outlive the walk, and
// each level holds a descriptor open while the levels below it run.
struct walker {
  const base::Context& ctx;
  const std::function<base::Error(const Entry&)>& visit;
  size_t count = 0;

  base::Error folder(const std::string& path, const std::vector<std::string>& parent) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Errno("open", {path});
    auto [names, err] = sortedNames(fd, path);
    if (err) {
      ::close(fd);
      return err;
    }
    for (const auto& name : names) {
      if (ctx.IsDone()) {
        ::close(fd);
        return ctx.Err();
      }
      Entry e;
      if (!describe(fd, name, e)) continue;
      // Links to folders are neither visited nor entered, so a link to a folder above cannot make
      // the walk loop. Links to regular files are visited.
      if (e.Link && e.Dir) continue;
      // Going over the limit ends the walk with an error, although the earlier entries have
      // already been visited. List drops the surplus instead.
      if (++count > maxEntries) {
        ::close(fd);
        return ErrFailed;
      }
      // The path is relative to the top: walking "/h", the file "/h/a/b.txt" gets {"a", "b.txt"}.
      e.Path = parent;
      e.Path.push_back(name);
      if (auto verr = visit(e)) {
        ::close(fd);
        return verr;
      }
      if (!e.Dir) continue;
      std::string child = path == "/" ? "/" + name : path + "/" + name;
      if (auto ferr = folder(child, e.Path)) {
        // A failure below that maps to ErrNoAccess ends just that subfolder, and the walk goes on
        // with the next name. Cancellation and other errors are passed up.
        if (ctx.IsDone() || fileProblem(ferr).Same(ErrNoAccess) == false) {
          ::close(fd);
          return ferr;
        }
      }
    }
    ::close(fd);
    return {};
  }
};

}  // namespace

std::string Folder::Join(const std::string& name) const {
  // The separator follows the path's own style, since it may not be a local one: "/h" and "x" give
  // "/h/x", "C:\" and "x" give "C:\x".
  char sep = (!Path.empty() && Path[0] == '/') ? '/' : '\\';
  std::string p = Path;
  if (!p.empty() && p.back() == sep) p.pop_back();
  return p + sep + name;
}

// ---- Paths ----

base::Result<std::string> folderPath(std::string_view path) {
  // System calls end a path at its first NUL, so such a path would name a different item than its
  // full text.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
    return ErrNotFound;
  }
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // Works on the text alone, without resolving links. At the root there is nothing to remove,
      // so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

base::Result<std::string> itemPath(std::string_view path) {
  auto [p, err] = folderPath(path);
  if (err) return err;
  // Tested after cleaning, so "/a/.." is refused like "/" itself.
  if (p == "/") return ErrNoAccess;
  return p;
}

std::string joinClean(const std::string& folder, const std::vector<std::string>& components) {
  std::string p = folder;
  // With "/" as the folder this makes a double slash, which folderPath removes. If folderPath
  // refuses the result, the plain joined text is returned.
  for (const auto& c : components) p += "/" + c;
  auto [clean, err] = folderPath(p);
  return err ? p : clean;
}

// ---- Names ----

std::string nfc(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  // Composes characters, so "e" followed by a combining accent becomes a single "é". The length is
  // passed in, so text needs no terminator. Invalid UTF-8 gives a negative result and thus "". The
  // buffer is allocated by utf8proc and must be freed here.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        utf8proc_ssize_t(text.size()), &out,
                        utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    std::free(out);
    return "";
  }
  std::string s(reinterpret_cast<const char*>(out), size_t(n));
  std::free(out);
  return s;
}

std::string cleanFileName(std::string_view name) {
  // Invalid bytes must be replaced first, because nfc returns "" for text that contains them.
  std::string s = nfc(replaceInvalid(name));
  if (s.empty() || s == "." || s == "..") return "";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              utf8proc_ssize_t(s.size() - i), &cp);
    if (n <= 0) n = 1, cp = 0xFFFD;
    // Direction controls would show the name reversed around them ("photo\u202egpj.exe").
    bool direction = cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                     (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    // Each such character becomes its own "_", so "a/b" turns into "a_b" and cannot add a folder
    // level.
    if (cp == '/' || cp == 0 || (cp >= 0x01 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
        direction) {
      out += '_';
    } else {
      out.append(s, i, size_t(n));
    }
    i += size_t(n);
  }
  return shorten(out);
}

// Accepts a name only if cleaning changes nothing beyond composing characters. "a/b", "..",
// invalid UTF-8 and names over the length limit all fail the comparison or come out empty.
bool usableName(std::string_view name) {
  if (name.empty()) return false;
  std::string n = nfc(name);
  // A name of the part-file form would be hidden from listings and taken for a stale part.
  return !n.empty() && !isPartName(n) && cleanFileName(name) == n;
}

base::Result<std::vector<std::string>> cleanPath(const std::vector<std::string>& components) {
  if (components.empty() || components.size() > maxComponents) return ErrBadName;
  std::vector<std::string> out;
  out.reserve(components.size());
  for (const auto& c : components) {
    std::string clean = cleanFileName(c);
    // Checked on the cleaned name, since that is the one used. Other components are altered rather
    // than refused: "a/b" is kept as "a_b", while ".." cleans to "" and is rejected.
    if (clean.empty() || isPartName(clean)) return ErrBadName;
    out.push_back(std::move(clean));
  }
  return out;
}

std::string numbered(std::string_view name, int n) {
  size_t slash = name.find_last_of('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = name.find_last_of('.');
  std::string_view ext;
  // The dot must come after the first character of the last element: "/h/photo.jpg" with 2 gives
  // "/h/photo (2).jpg", but ".profile" gives ".profile (2)". The 12 bytes include the dot.
  if (dot != std::string_view::npos && dot > start && name.size() - dot <= 12) {
    ext = name.substr(dot);
  }
  std::string out(name.substr(0, name.size() - ext.size()));
  out += " (" + std::to_string(n) + ")";
  out += ext;
  return out;
}

// ---- Items ----

bool isPartName(std::string_view name) {
  // The 27 bytes are 6 of prefix, 16 that are not examined, and 5 of suffix.
  return name.size() == 27 && name.substr(0, 6) == ".orvu-" && name.substr(22) == ".part";
}

bool describe(int folderFd, const std::string& name, Entry& out) {
  if (isPartName(name)) return false;
  struct stat st;
  // The first look does not follow links, so that Link can be set. The second does, so Dir, Size
  // and Modified describe the target, and a link whose target is gone is left out. The out entry
  // is written only on success.
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return false;
  Entry e;
  e.Name = name;
  e.Hidden = !name.empty() && name[0] == '.';
  if (S_ISLNK(st.st_mode)) {
    e.Link = true;
    if (::fstatat(folderFd, name.c_str(), &st, 0) < 0) return false;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  fillFrom(st, e);
  out = std::move(e);
  return true;
}

// Follows a link without setting Link, unlike describe. For the root the name is empty.
base::Result<Entry> topEntry(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return fileProblem(statError("stat", path));
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return ErrNoAccess;
  Entry e;
  e.Name = lastElement(path);
  fillFrom(st, e);
  return e;
}

base::Error makeFolders(const std::string& folder, const std::vector<std::string>& components) {
  // The folders are created under their cleaned names, which can differ from the components passed
  // in.
  auto [parts, perr] = cleanPath(components);
  if (perr) return ErrBadName;
  auto [root, ferr] = folderPath(folder);
  if (ferr) return ferr;
  auto [dir, derr] = base::fs::Dir::Open(root);
  if (derr) return fileProblem(derr);
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
  return fileProblem(dir.MkdirAll(joined, 0755));
}

// The top itself is never visited, and a top that is a file succeeds without a visit. Errors from
// system calls come back unmapped, so callers that need a file error must use fileProblem.
base::Error walk(const base::Context& ctx, const std::string& top,
                 const std::function<base::Error(const Entry&)>& visit) {
  struct stat st;
  if (::stat(top.c_str(), &st) < 0) return statError("stat", top);
  if (!S_ISDIR(st.st_mode)) return {};
  walker w{ctx, visit};
  return w.folder(top, {});
}

std::vector<Place> localPlaces() {
  std::vector<Place> out;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  // An empty or relative home fails here and stays as it is; an empty one adds no home or user
  // folders below.
  if (auto [clean, err] = folderPath(home); !err) home = clean;
  if (!home.empty()) {
    out.push_back({"home", home});
    for (const auto& [kind, path] : platform::UserFolders(home)) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back({kind, path});
    }
  }
  out.push_back({"drive", "/"});
  std::string user;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) user = pw->pw_name;
  if (user.empty() && !home.empty()) user = lastElement(home);
  if (!user.empty()) {
    for (const std::string& mounts : {"/media/" + user, "/run/media/" + user}) {
      auto [names, err] = base::fs::ReadDirNames(mounts);
      // A mount folder that cannot be read just adds no drives.
      if (err) continue;
      for (const auto& n : names) {
        if (n.empty() || n[0] == '.') continue;
        struct stat st;
        std::string p = mounts + "/" + n;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back({"drive", p});
      }
    }
  }
  return out;
}

namespace {
std::mutex hookMu;
std::function<void(const std::string&)>& hookSlot() {
  static std::function<void(const std::string&)> h;
  return h;
}
}  // namespace

void setPlacingHookForTesting(std::function<void(const std::string& target)> hook) {
  std::lock_guard<std::mutex> l(hookMu);
  hookSlot() = std::move(hook);
}

void placingHook(const std::string& target) {
  // The hook is copied under the lock and called after it is released, so it may itself set
  // another hook without a deadlock.
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> l(hookMu);
    h = hookSlot();
  }
  if (h) h(target);
}

// After a null trash is set, the next use creates the platform's own again.
void setTrash(std::shared_ptr<platform::Trash> trash) {
  std::lock_guard<std::mutex> l(trashMu);
  trashSlot() = std::move(trash);
}

// When the move fails the item is not deleted by other means; the caller gets ErrNotTrashed.
base::Error discard(const std::string& path) {
  if (!currentTrash()->MoveToTrash(path)) return ErrNotTrashed;
  return {};
}

// ---- LocalFiles ----

base::Result<std::vector<Place>> LocalFiles::Places(const base::Context&) { return localPlaces(); }

base::Result<Folder> LocalFiles::List(const base::Context& ctx, const std::string& path) {
  auto [clean, perr] = folderPath(path);
  if (perr) return perr;
  int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileProblem(base::Errno("open", {clean}));
  // On success the stream owns fd and closedir closes it; on failure fd must be closed separately.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fileProblem(base::SysError("fdopendir", e, {clean}));
  }
  Folder f;
  f.Path = clean;
  f.Parent = parentOf(clean);
  for (;;) {
    if (ctx.IsDone()) {
      ::closedir(d);
      return ctx.Err();
    }
    bool exhausted = false;
    // Cancellation is tested once per batch of listBatch names, and before the first one.
    for (size_t n = 0; n < listBatch; n++) {
      errno = 0;
      dirent* ent = ::readdir(d);
      if (!ent) {
        if (errno) {
          int e = errno;
          ::closedir(d);
          return fileProblem(base::SysError("readdirent", e, {clean}));
        }
        exhausted = true;
        break;
      }
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      if (isPartName(name)) {
        // Part files never appear in the listing; each one found is handed to forgetPart.
        forgetPart(dirfd(d), name);
        continue;
      }
      Entry e;
      if (!describe(dirfd(d), name, e)) continue;
      // Entries past maxEntries are dropped without an error, but reading goes on, so later part
      // files still reach forgetPart.
      if (f.Entries.size() < maxEntries) f.Entries.push_back(std::move(e));
    }
    if (exhausted) break;
  }
  ::closedir(d);
  return f;
}

base::Error LocalFiles::MakeFolder(const base::Context&, const std::string& path,
                                   const std::string& name) {
  auto [folder, perr] = folderPath(path);
  if (perr) return perr;
  if (!usableName(name)) return ErrBadName;
  std::string target = folder == "/" ? "/" + name : folder + "/" + name;
  if (::mkdir(target.c_str(), 0755) < 0) return fileProblem(base::Errno("mkdir", {target}));
  return {};
}

base::Error LocalFiles::Rename(const base::Context&, const std::string& path,
                               const std::string& name) {
  auto [item, perr] = itemPath(path);
  if (perr) return perr;
  if (!usableName(name)) return ErrBadName;
  struct stat st;
  // Does not follow links, so a link is renamed itself and may even point nowhere.
  if (::lstat(item.c_str(), &st) < 0) return fileProblem(statError("lstat", item));
  std::string parent = parentOf(item);
  std::string target = parent == "/" ? "/" + name : parent + "/" + name;
  struct stat there;
  bool same = false;
  if (::lstat(target.c_str(), &there) == 0) {
    // Equal device and inode numbers mean that both names lead to the same file, as with "a.txt"
    // and "A.txt" where case is ignored.
    if (there.st_dev != st.st_dev || there.st_ino != st.st_ino) return ErrExists;
    same = true;
  }
  // The same file under another name (a volume that ignores case) is renamed in place; any
  // other target must not exist at the moment of the rename, so a file saved there meanwhile
  // is never replaced.
  placingHook(target);
  base::Error err = same ? base::fs::Rename(item, target) : base::fs::RenameNoReplace(item, target);
  // Catches a target that appeared after the lstat above.
  if (err && err.Errno() == EEXIST) return ErrExists;
  return fileProblem(err);
}

base::Error LocalFiles::Remove(const base::Context&, const std::string& path) {
  auto [item, perr] = itemPath(path);
  if (perr) return perr;
  struct stat st;
  // Looking first lets a missing item be reported as such; a failure of the trash itself becomes
  // ErrNoAccess.
  if (::lstat(item.c_str(), &st) < 0) return fileProblem(statError("lstat", item));
  if (discard(item)) return ErrNoAccess;
  return {};
}

}  // namespace attended
