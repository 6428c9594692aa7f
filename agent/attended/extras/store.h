// The program's view of this computer's own file system, shared by both ends of the file
// service: the records of files on the wire (Entry, Place in protocol.h, Folder), the browsing
// interface Storage with LocalFiles, the rules every path and name passes, the folder walk,
// the starting places and the move to the Trash.
//
// The store works on absolute paths. Every path and name from a request or from the interface
// passes the rules before the file system is touched, and nothing is deleted: removing moves
// the item to the Trash. Errors are always one of the ten problems (fileProblem).
//
// Limits: a listing keeps at most 500000 entries, a walk visits at most 500000, a name is at
// most 250 bytes, a relative target path has 1 to 128 components. Part files of unfinished
// transfers (".orvu-" + 16 hex digits + ".part") are never listed or walked, and a name of
// that form is never created through the rules (usableName, cleanPath refuse it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attended/extras/protocol.h"
#include "base/context.h"
#include "base/result.h"

namespace platform {
class Trash;
}

namespace attended {

inline constexpr size_t maxEntries = 500000;
inline constexpr size_t maxNameBytes = 250;
inline constexpr size_t maxComponents = 128;
inline constexpr size_t listBatch = 1000;

inline const base::Error ErrNotTrashed = base::NewError("not moved to the Trash");

// One listed folder.
struct Folder {
  std::string Path;    // the cleaned absolute path
  std::string Parent;  // the folder above, "" for the root
  std::vector<Entry> Entries;
  // The path of a child: "/" as separator when Path begins with "/", else "\".
  std::string Join(const std::string& name) const;
};

// The browsing interface of a file manager pane.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual base::Result<Folder> List(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Error MakeFolder(const base::Context& ctx, const std::string& path,
                                 const std::string& name) = 0;
  virtual base::Result<std::vector<Place>> Places(const base::Context& ctx) = 0;
  virtual base::Error Remove(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Error Rename(const base::Context& ctx, const std::string& path,
                             const std::string& name) = 0;
};

// Storage on this computer's file system.
class LocalFiles final : public Storage {
 public:
  base::Result<Folder> List(const base::Context& ctx, const std::string& path) override;
  base::Error MakeFolder(const base::Context& ctx, const std::string& path,
                         const std::string& name) override;
  base::Result<std::vector<Place>> Places(const base::Context& ctx) override;
  base::Error Remove(const base::Context& ctx, const std::string& path) override;
  base::Error Rename(const base::Context& ctx, const std::string& path,
                     const std::string& name) override;
};

// Path rules: absolute, without NUL (else ErrNotFound), lexically cleaned; itemPath also
// refuses the root itself (ErrNoAccess).
base::Result<std::string> folderPath(std::string_view path);
base::Result<std::string> itemPath(std::string_view path);
// The path of a folder joined with components, lexically cleaned.
std::string joinClean(const std::string& folder, const std::vector<std::string>& components);

// Name rules.
std::string cleanFileName(std::string_view name);  // "" when the name cannot be used
bool usableName(std::string_view name);            // cleaning changes nothing but NFC
std::string nfc(std::string_view text);            // "" for invalid UTF-8
base::Result<std::vector<std::string>> cleanPath(const std::vector<std::string>& components);
std::string numbered(std::string_view name, int n);

// Folders, walks and items.
base::Error makeFolders(const std::string& folder, const std::vector<std::string>& components);
base::Error walk(const base::Context& ctx, const std::string& top,
                 const std::function<base::Error(const Entry&)>& visit);
base::Result<Entry> topEntry(const std::string& path);
// The entry of one item of an open folder; false when it is not usable.
bool describe(int folderFd, const std::string& name, Entry& out);
std::vector<Place> localPlaces();
base::Error discard(const std::string& path);

// The name of a part file: 27 bytes, ".orvu-" then 16 characters then ".part".
bool isPartName(std::string_view name);

// The Trash that discard uses; tests put a fake in. nullptr restores the system's.
void setTrash(std::shared_ptr<platform::Trash> trash);

// For tests: called with the target's name just before an item or a received file is
// renamed into place, after the target was found free (a file saved there meanwhile).
void setPlacingHookForTesting(std::function<void(const std::string& target)> hook);
void placingHook(const std::string& target);

}  // namespace attended
