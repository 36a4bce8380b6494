#include "qel_core/helix/badges.hpp"

#include "qel_core/helix/client.hpp"

#include <nlohmann/json.hpp>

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
  if (!answer.is_object()) return index;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return index;
  for (const auto& set : *data) {
    const std::string set_id = json_str(set, "set_id");
    if (!set.is_object()) continue;
    auto versions = set.find("versions");
    if (versions == set.end() || !versions->is_array()) continue;
    for (const auto& version : *versions) {
      const std::string version_id = json_str(version, "id");
      std::string url;
      if (version.is_object()) {
        auto x2 = version.find("image_url_2x");
        auto x1 = version.find("image_url_1x");
        if (x2 != version.end() && x2->is_string()) url = x2->get<std::string>();
        else if (x1 != version.end() && x1->is_string()) url = x1->get<std::string>();
      }
      if (set_id.empty() || version_id.empty() || url.empty()) continue;
      index.urls.insert_or_assign(set_id + "/" + version_id, url);
      index.urls.try_emplace(set_id, std::move(url));
    }
  }
  return index;
}

}  // namespace qel_core::helix
