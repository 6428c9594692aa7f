// Header fields of requests and answers; names compare without regard to ASCII case.
#include <algorithm>

#include "base/text.h"
#include "client/internal/api/http.h"

namespace api {

// Appends without looking for an equal name, so repeated fields such as Set-Cookie are kept in
// order.
void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}
// Drops each field of that name first, so the new one goes to the end.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}
void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return base::EqualFoldASCII(f.name, name); }),
                fields_.end());
}
// The first match wins. An absent field and an empty one both give "", and Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFoldASCII(f.name, name)) return f.value;
  }
  return "";
}
bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFoldASCII(f.name, name)) return true;
  }
  return false;
}

}  // namespace api
