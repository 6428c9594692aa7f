/*
 * Keeps the lists of desktops, newest first where rememberDesk builds them, and stores them as
 * preference strings of the form "id|time". Reading is strict and skips a malformed entry without
 * failing the rest. Both building and reading stop at kDeskListMax. Saving favourites also clears
 * the custom names of desktops that left the list.
 */
#include "client/internal/ui/workspace/desk.h"

#include <algorithm>
#include <charconv>

#include "agent/attended/deviceid/deviceid.h"
#include "client/internal/ui/app/prefs.h"

namespace ui {

std::vector<std::string> sectionNames(const appState& s) {
  // The order must match the values of deskSection, since sectionName uses the value as an index.
  return {s.tr("Workspace"),       s.tr("News"),       s.tr("Favorites"),
          s.tr("Recent sessions"), s.tr("Discovered"), s.tr("Invitations")};
}

std::string sectionName(const appState& s, deskSection section) {
  return sectionNames(s)[static_cast<size_t>(section)];
}

std::vector<deskRecord> rememberDesk(const std::vector<deskRecord>& list, const std::string& id,
                                     int64_t at) {
  if (deviceid::Parse(id).err) return list;
  // A known ID moves to the front with its new time: B added to A, B gives B, A. In a full list
  // the last entry drops out.
  std::vector<deskRecord> out{{id, at}};
  for (const deskRecord& r : list) {
    if (out.size() >= kDeskListMax) break;
    if (r.id != id) out.push_back(r);
  }
  return out;
}

std::vector<deskRecord> readDeskList(kit::Preferences& p, const std::string& key) {
  std::vector<deskRecord> out;
  for (const std::string& entry : p.StringList(key)) {
    if (out.size() >= kDeskListMax) break;
    size_t bar = entry.find('|');
    if (bar == std::string::npos) continue;
    std::string id = entry.substr(0, bar);
    auto [parsed, err] = deviceid::Parse(id);
    // Only the exact form that Parse returns is accepted.
    if (err || parsed != id) continue;
    std::string_view t = std::string_view(entry).substr(bar + 1);
    int64_t at = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), at);
    // The whole remainder must be a positive number, so "12x" and "0" are both skipped.
    if (ec != std::errc() || end != t.data() + t.size() || at <= 0) continue;
    out.push_back({id, at});
  }
  return out;
}

void saveDeskList(kit::Preferences& p, const std::string& key,
                  const std::vector<deskRecord>& records) {
  if (key == key::deskFavorites) {
    // Must run before the new list is written, because the old one is read from the same key.
    for (const deskRecord& old : readDeskList(p, key)) {
      bool kept = std::any_of(records.begin(), records.end(),
                              [&](const deskRecord& r) { return r.id == old.id; });
      if (!kept) p.Remove(deskNameKey(old.id));
    }
  }
  std::vector<std::string> entries;
  entries.reserve(records.size());
  for (const deskRecord& r : records) entries.push_back(r.id + "|" + std::to_string(r.at));
  p.SetStringList(key, entries);
}

std::string deskNameKey(const std::string& id) { return std::string(key::deskNamePrefix) + id; }

}  // namespace ui
