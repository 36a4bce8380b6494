/*
 * Looks up a page file by its path with a binary search, so the table must be sorted by path in
 * byte order.
 */
#include <algorithm>
#include <string>

#include "qel_app/worker/assets.hpp"

namespace qel_app {

std::optional<SpaFile> find_spa_file(std::span<const SpaRecord> table, std::string_view path) {
  std::string key(path);
  // A path "js\app.js" thus matches a record "js/app.js".
  std::replace(key.begin(), key.end(), '\\', '/');
  // string_view compares as unsigned bytes (char_traits<char>::compare), a prefix sorting first.
  auto it = std::lower_bound(table.begin(), table.end(), std::string_view(key),
                             [](const SpaRecord& r, std::string_view k) { return r.path < k; });
  // The search gives the first path not below the key: a missing "a.js" may land on "b.js".
  if (it == table.end() || it->path != key) return std::nullopt;
  return SpaFile{it->data, it->sha256, it->last_modified, it->created, it->mime_type};
}

std::optional<SpaFile> SpaAssets::get(std::string_view path) { return find_spa_file(records(), path); }

}  // namespace qel_app
