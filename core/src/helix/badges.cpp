#include "qel_core/helix/badges.hpp"

#include <nlohmann/json.hpp>

#include "qel_core/json_read.hpp"

namespace qel_core::helix {

void BadgeIndex::merge(BadgeIndex other) {
  for (auto& [key, url] : other.urls) urls.insert_or_assign(key, std::move(url));
}

std::optional<std::string> BadgeIndex::lookup(std::string_view set_id, std::string_view version_id) const {
  if (urls.empty()) return std::nullopt;
  std::string key;
  key.reserve(set_id.size() + 1 + version_id.size());
  key.append(set_id).append("/").append(version_id);
  if (auto it = urls.find(key); it != urls.end()) return it->second;
  key.resize(set_id.size());
  if (auto it = urls.find(key); it != urls.end()) return it->second;
  return std::nullopt;
}

BadgeIndex parse_helix_badges(const nlohmann::json& answer) {
  BadgeIndex index;
  const auto* data = json_read::member(answer, "data");
  if (data == nullptr || !data->is_array()) return index;
  for (const auto& set : *data) {
    const std::string set_id = json_read::string_or_number(set, "set_id");
    const auto* versions = json_read::member(set, "versions");
    if (versions == nullptr || !versions->is_array()) continue;
    for (const auto& version : *versions) {
      const std::string version_id = json_read::string_or_number(version, "id");
      // The larger image when the version has one as text, even an empty one.
      std::string url = json_read::as_string(json_read::member(version, "image_url_2x"))
                            .value_or(json_read::string_member(version, "image_url_1x"));
      if (set_id.empty() || version_id.empty() || url.empty()) continue;
      index.urls.insert_or_assign(set_id + "/" + version_id, url);
      index.urls.try_emplace(set_id, std::move(url));
    }
  }
  return index;
}

}  // namespace qel_core::helix
