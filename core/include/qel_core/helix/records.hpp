// Records of users, live streams and followed channels, as the REST and GraphQL answers give them.
#pragma once

#include <cstdint>
#include <string>

namespace qel_core::helix {

struct User {
  std::string id;
  std::string login;
  std::string display_name;
  std::string profile_image_url;

  bool operator==(const User&) const = default;
};

// One live stream.
struct StreamInfo {
  std::string user_name;
  std::string user_id;
  std::string id;
  std::string title;
  std::string game_name;
  std::int32_t viewer_count = 0;
  std::string started_at;  // RFC 3339, as the service sends it

  bool operator==(const StreamInfo&) const = default;
};

// One channel the viewer follows; the stream members are empty (0) while it is offline.
struct FollowedChannel {
  std::string id;
  std::string login;
  std::string display_name;
  std::string profile_image_url;
  bool live = false;
  std::string title;
  std::string game_name;
  std::int32_t viewer_count = 0;
  std::string thumbnail_url;  // 160x90 live preview
  std::string started_at;
  std::string duration;  // elapsed-time label, e.g. "1h 5m"

  bool operator==(const FollowedChannel&) const = default;
};

}  // namespace qel_core::helix

namespace qel_core {
using helix::FollowedChannel;
using helix::StreamInfo;
}  // namespace qel_core
