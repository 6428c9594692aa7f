#include "agent/attended/deviceid/deviceid.h"

#include <cstdint>

#include "base/crypto.h"
#include "base/fs.h"

namespace deviceid {
namespace {

constexpr uint64_t idSpan = 900000000000ULL;  // candidates are 100000000000 + [0, idSpan)
constexpr uint64_t idBase = 100000000000ULL;

// Length of a Unicode white-space character (as unicode.IsSpace has it) at the start of s,
// or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view u) { return s.substr(0, u.size()) == u ? u.size() : 0; };
  for (std::string_view u :
       {"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (size_t n = is(u)) return n;
  }
  if (s.size() >= 3 && uint8_t(s[0]) == 0xe2 && uint8_t(s[1]) == 0x80 && uint8_t(s[2]) >= 0x80 &&
      uint8_t(s[2]) <= 0x8a) {
    return 3;  // U+2000..U+200A
  }
  return 0;
}

// Length of a white-space character at the end of s, or 0.
size_t spaceAtEnd(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

base::Result<ID> readID(const std::string& path) {
  auto [content, err] = base::fs::ReadFile(path);
  if (err) return err;
  auto [id, perr] = Parse(content);
  if (perr || content != id + "\n") return ErrInvalidDesktopID;
  return id;
}

// Writes a fresh ID (never `avoid`) to the ID file: by hard link in create mode (adopting a
// file another process made first), by rename in replace mode.
base::Result<ID> save(const std::string& path, const ID& avoid, bool replace) {
  ID candidate;
  do {
    auto [n, err] = base::RandomBelow(idSpan);
    if (err) return err;
    candidate = std::to_string(n + idBase);
  } while (candidate == avoid);

  std::string dir = path.substr(0, path.rfind('/') + 1);
  if (dir.empty()) dir = ".";
  auto [tmp, terr] = base::fs::TempFile::Create(dir, ".desktop-lan-*", 0600);
  if (terr) return terr;
  // The temporary file is removed on every way out (TempFile's destructor), unless renamed.
  base::Error err = tmp.Write(candidate + "\n");
  if (!err) err = tmp.Sync();
  base::Error cerr = tmp.Close();
  if (!err) err = cerr;
  if (err) return err;

  if (replace) {
    if (auto rerr = base::fs::Rename(tmp.path(), path); rerr) return rerr;
    tmp.Release();
    return candidate;
  }
  auto [linked, lerr] = base::fs::LinkNoReplace(tmp.path(), path);
  if (lerr) return lerr;
  if (!linked) return readID(path);
  return candidate;
}

}  // namespace

base::Result<ID> Parse(std::string_view text) {
  text = trimSpace(text);
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '-') digits += c;
  }
  if (digits.size() != 12 || digits[0] == '0') return ErrInvalidDesktopID;
  for (char c : digits) {
    if (c < '0' || c > '9') return ErrInvalidDesktopID;
  }
  return digits;
}

std::string Display(const ID& id) {
  if (id.size() != 12) return "";
  return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3) + " " + id.substr(9, 3);
}

base::Result<ID> Load(const std::string& profileDir) {
  std::string path = joinPath(profileDir, fileName);
  auto r = readID(path);
  if (!r.err || !base::Is(r.err, base::ErrNotExist)) return r;
  if (auto err = base::fs::MkdirAll(profileDir, 0700); err) return err;
  return save(path, "", /*replace=*/false);
}

base::Result<ID> Change(const std::string& profileDir, const ID& current) {
  std::string path = joinPath(profileDir, fileName);
  auto [onFile, err] = readID(path);
  if (err && !base::Is(err, ErrInvalidDesktopID)) return err;
  if (err) onFile.clear();
  if (onFile != current) return ErrChangedElsewhere;
  return save(path, current, /*replace=*/true);
}

}  // namespace deviceid
