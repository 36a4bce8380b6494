// Chat badge image URLs as the service's REST answers give them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace qel_core::helix {

// Badge image URLs under two kinds of keys: "<set>/<version>" for one version, and "<set>"
// alone for the first version of the set that had an image. Keys compare exactly.
struct BadgeIndex {
  std::unordered_map<std::string, std::string> urls;

  bool empty() const { return urls.empty(); }
  // Adds every entry of `other`; on a shared key, `other` wins.
  void merge(BadgeIndex other);
  // The version key first, then the set key; nothing on an empty index.
  std::optional<std::string> lookup(std::string_view set_id, std::string_view version_id) const;
};

// Reads the "data" array of a badge answer; anything that does not fit gives an empty index.
BadgeIndex parse_helix_badges(const nlohmann::json& answer);

}  // namespace qel_core::helix
