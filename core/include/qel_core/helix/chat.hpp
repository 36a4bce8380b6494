// What chat rendering and the emote picker need from the service's REST and GraphQL answers:
// Twitch emotes as CachedEmote values and the owners of the viewer's own emote sets.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qel_core/chat.hpp"
#include "qel_core/emotes/index.hpp"

namespace qel_core::helix {

// Owner channel id -> (name, avatar URL).
using OwnerMap = std::unordered_map<std::string, std::pair<std::string, std::string>>;

// "<static image base>/emoticons/v2/<id>/default/dark/2.0", the id inserted unchanged.
std::string emote_image_url(std::string_view id, std::string_view image_base = chat::default_static_image_base());

// The "data" array of a REST emote answer; anything else gives an empty list.
std::vector<emotes::CachedEmote> parse_helix_emotes(const nlohmann::json& answer,
                                                    std::string_view image_base = chat::default_static_image_base());

// The answer of the viewer's own emote sets query: every emote once (first set wins), owned,
// with its owner, and the owners' names and avatars (first entry wins). A missing "data" or
// "currentUser" gives empty results.
std::pair<std::vector<emotes::CachedEmote>, OwnerMap> parse_user_emotes(
    const nlohmann::json& answer, std::string_view image_base = chat::default_static_image_base());

// The GraphQL request body of the viewer's own emote sets query.
nlohmann::json user_emotes_request();

// The request paths of a users-by-id lookup: runs of up to 100 ids, each percent-encoded.
std::vector<std::string> users_by_ids_paths(const std::vector<std::string>& ids);

}  // namespace qel_core::helix
